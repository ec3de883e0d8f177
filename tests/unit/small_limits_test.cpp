// The driver's limits reached with small inputs: this program links the
// driver built with its limits shrunk (common/limits.h) and its asserts
// kept, so that each limit and each edge of a buffer is met, and passed,
// at many positions in a few hundred bytes.
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/limits.h"
#include "common/state.h"
#include "common/text.h"
#include "protocol/fields.h"
#include "discarded_lines.h"
#include "protocol/discarded.h"
#include "receive_fixture.h"
#include "xml/xml_document.h"

static_assert(kMaxPendingMessage < 1024 && kReadChunkSize < 16 && kAppendAllBuffer < 16 && kMaxQuickFieldNames < 4,
              "this program tests the build with the shrunk limits");

namespace {

// A message of exactly `size` bytes (at least 37), its Value padded with 'v'.
std::string MessageOfSize(size_t size)
{
    const std::string head = "<Msg Command=\"x\" Sequence=\"1\">";
    const std::string tail = "</Msg>";
    return head + std::string(size - head.size() - tail.size(), 'v') + tail;
}

class SmallLimitsTest : public ReceiveTest {
};

// An incomplete message waits while it is at most kMaxPendingMessage long;
// one byte more and it is dropped. A message that comes whole in one call
// is cut whatever its length, until rxBuffer reaches twice the limit in the
// middle of it.
TEST_F(SmallLimitsTest, PendingMessageUpToItsLimit)
{
    const size_t limit = kMaxPendingMessage;
    const struct {
        size_t size;       // of the message
        size_t firstPart;  // bytes of it in the first call; the rest in the second
        bool delivered;
    } cases[] = {
        {limit + 20, limit - 1, true},
        {limit + 20, limit, true},
        {limit + 20, limit + 1, false},
        {2 * limit - 1, limit, true},
        {2 * limit, limit, true},               // complete just as rxBuffer reaches its limit
        {2 * limit + 1, limit, false},          // rxBuffer reaches its limit before the message's end
        {limit, limit - 1, true},
        {limit + 1, limit + 1, true},           // whole in the first call
        {2 * limit, 2 * limit, true},
        {2 * limit + 1, 2 * limit + 1, false},
        {2 * limit + 20, 2 * limit + 20, false},
    };
    for (const auto &c : cases) {
        const std::string message = MessageOfSize(c.size);
        const std::string first = Frame(message.substr(0, c.firstPart));
        const std::vector<std::string> got = InTwoPolls(first + Frame(message.substr(c.firstPart)), first.size());
        const std::vector<std::string> expected =
            c.delivered ? std::vector<std::string>{message} : std::vector<std::string>{};
        EXPECT_EQ(got, expected) << c.size << " split at " << c.firstPart;
        EXPECT_LE(rxBuffer.size(), limit) << c.size << " split at " << c.firstPart;
        // The link goes on as before.
        host.QueueBytes(Frame(kB));
        EXPECT_EQ(Drain(), std::vector<std::string>{kB}) << c.size << " split at " << c.firstPart;
    }
}

// A link that never pauses, with its frame after every count of noise
// bytes up to a whole poll, and the same frame begun afresh by a second STX
// inside it: each call that hands out nothing has made exactly
// kMaxReadsPerPoll reads, wherever the last read falls (outside the frame,
// on an STX, in a header, at every place in the chunk), and the message is
// handed out once, with every byte up to it read once.
TEST_F(SmallLimitsTest, ReadsOfAPollWhereverTheyEnd)
{
    const std::string message = MessageOfSize(kMaxPendingMessage - 3);
    const std::string header("\x02\x30\x30", 3);
    const std::string frames[] = {Frame(message),
                                  header + message.substr(0, 10) + header + message.substr(10) + kFrameEnd};
    for (const std::string &frame : frames) {
        for (size_t noise = 0; noise <= kMaxReadsPerPoll; ++noise) {
            ResetProcessState();
            host.reads.clear();
            host.calls.clear();
            host.QueueBytes(std::string(noise, 'n') + frame + std::string(kMaxReadsPerPoll, 'n'));
            std::vector<std::string> got;
            size_t readsBefore = 0;
            for (int call = 0; call < 4 && got.empty(); ++call) {
                const int32_t result = Receive();
                const size_t reads = static_cast<size_t>(ReadCalls()) - readsBefore;
                readsBefore += reads;
                if (result == 0) {
                    got.push_back(text);
                } else {
                    EXPECT_EQ(reads, kMaxReadsPerPoll) << noise << " noise bytes, call " << call;
                }
            }
            EXPECT_EQ(got, std::vector<std::string>{message}) << noise << " noise bytes";
            // Up to the ETX; when the message's last byte is the last read of
            // a poll, the message is cut then, and the ETX waits.
            const bool endsAPoll = (noise + frame.size() - 1) % kMaxReadsPerPoll == 0;
            EXPECT_EQ(readsBefore, noise + frame.size() - (endsAPoll ? 1 : 0)) << noise << " noise bytes";
        }
    }
}

// A frame longer than kMaxPendingMessage is traced in pieces of that size,
// for every length up to beyond three pieces (past twice the limit, where
// rxBuffer is cut in the middle of the frame).
TEST_F(SmallLimitsTest, FrameTracedInPiecesOfTheLimit)
{
    const size_t limit = kMaxPendingMessage;
    for (size_t payload = 1; payload <= 3 * limit + kReadChunkSize + 1; ++payload) {
        ResetProcessState();
        host.reads.clear();
        std::remove(TracePath().c_str());
        host.QueueBytes(Frame(std::string(payload, 'z')));
        EXPECT_EQ(Receive(), 1);
        std::string expected;
        for (size_t left = payload; left > 0; left -= std::min(left, limit)) {
            expected += RxLine(std::string(std::min(left, limit), 'z'));
        }
        ASSERT_EQ(TraceText(), expected) << payload << " bytes";
        EXPECT_EQ(rxBuffer, "") << payload << " bytes";
    }
}

// rxBuffer is cut when it reaches twice the limit: a message that the cut
// meets anywhere (before it, on each of its bytes, after it) is handed out
// whole, once.
TEST_F(SmallLimitsTest, MessageMetByTheBufferLimitAnywhere)
{
    const size_t buffer = 2 * kMaxPendingMessage;
    for (size_t garbage = buffer - kA.size() - kReadChunkSize; garbage <= buffer + kReadChunkSize; ++garbage) {
        ResetProcessState();
        host.reads.clear();
        host.shown.clear();
        host.QueueBytes(std::string("\x02\x30\x30", 3) + std::string(garbage, 'z') + kA + kB + kFrameEnd);
        EXPECT_EQ(Drain(), (std::vector<std::string>{kA, kB})) << garbage;
        ReportDiscardedNow(host.Context());
        EXPECT_EQ(OtherLines(host.shown),
                  (std::vector<std::string>{"Primljen je paket: " + kA, "Primljen je paket: " + kB}))
            << garbage;
        // The garbage, in the pieces the cut made of it, is told whole.
        EXPECT_EQ(ReadDiscarded(host.shown).Bytes(), garbage);
        EXPECT_EQ(rxBuffer, "") << garbage;
    }
}

// Two frames split into two polls at every byte, with the messages shifted
// by every offset in the read chunk: each message is handed out once.
TEST_F(SmallLimitsTest, EverySplitAtEveryOffsetOfTheChunk)
{
    for (size_t shift = 0; shift <= kReadChunkSize; ++shift) {
        const std::string first = std::string(shift, 'g') + kA;
        const std::string bytes = Frame(first) + Frame(kB + "\n" + kA);
        for (size_t cut = 0; cut <= bytes.size(); ++cut) {
            ASSERT_EQ(InTwoPolls(bytes, cut), (std::vector<std::string>{kA, kB, kA}))
                << "shift " << shift << ", split at " << cut;
        }
    }
}

// AppendAll gathers parts in a buffer of kAppendAllBuffer bytes: parts that
// fill it to one short, exactly, one over, and parts longer than it, in
// every order, give the parts one after the other.
TEST(SmallLimits, AppendAllAroundItsBuffer)
{
    const size_t b = kAppendAllBuffer;
    const size_t sizes[] = {0, 1, b - 1, b, b + 1, 2 * b + 3};
    char letter = 'a';
    for (size_t x : sizes) {
        for (size_t y : sizes) {
            for (size_t z : sizes) {
                const std::string px(x, letter);
                const std::string py(y, static_cast<char>(letter + 1));
                const std::string pz(z, static_cast<char>(letter + 2));
                letter = letter == 'w' ? 'a' : static_cast<char>(letter + 1);
                std::string out = "kept:";
                AppendAll(&out, {px, py, pz});
                ASSERT_EQ(out, "kept:" + px + py + pz) << x << " " << y << " " << z;
            }
        }
    }
}

// ASCII letters folded, by the rule and nothing else.
bool SameName(const std::string &a, const std::string &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The Data readers compare at most kMaxQuickFieldNames wanted names by
// their lengths first and more the plain way: for every count of names
// around that, with names asked for twice, in other letter cases and of
// one length, each gets the value of the last field of its name.
TEST(SmallLimits, DataFieldsAroundTheQuickNames)
{
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"ab", "1"}, {"cd", "2"}, {"AB", "3"}, {"e", "4"}, {"cde", "5"}, {"Ef", "6"}, {"e", "7"}, {"gh", "8"}};
    std::string message = "<Msg Command=\"x\">";
    for (const auto &f : fields) message += "<Data Field=\"" + f.first + "\" Value=\"" + f.second + "\"/>";
    message += "</Msg>";
    const std::vector<std::string> pool = {"ab", "E", "cd", "Ab", "ef", "zz", "cde", "e", "GH", "c"};
    for (size_t count = 1; count <= kMaxQuickFieldNames + 3; ++count) {
        for (size_t first = 0; first + count <= pool.size(); ++first) {
            std::vector<const char *> names;
            for (size_t i = 0; i < count; ++i) names.push_back(pool[first + i].c_str());
            std::vector<std::string> copied(count, "stale");
            CXmlDocument document;
            document.Parse(message.c_str());
            ASSERT_TRUE(document.FindElement("Msg"));
            ReadDataFields(&document, names.data(), copied.data(), count);

            std::vector<std::string_view> views(count);
            std::vector<std::string> decoded(count);
            CXmlDocument again;
            again.Parse(message.c_str());
            ASSERT_TRUE(again.FindElement("Msg"));
            ReadDataFieldViews(&again, names.data(), views.data(), decoded.data(), count);
            for (size_t i = 0; i < count; ++i) {
                std::string expected;
                for (const auto &f : fields) {
                    if (SameName(f.first, names[i])) expected = f.second;
                }
                EXPECT_EQ(copied[i], expected) << names[i] << " of " << count << " from " << first;
                EXPECT_EQ(views[i], expected) << names[i] << " of " << count << " from " << first;
            }
        }
    }
}

}  // namespace
