// The receive path through scripted ReadByte results: framing, cutting
// messages out of the payload, the queue, and the limits on what is kept.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core_fixture.h"

#include "driven_clock.h"
#include "protocol/receive.h"
#include "common/state.h"
#include "driver_library.h"
#include "fake_host.h"

namespace {

const std::string kA = "<Msg Command=\"keepAlive\" Sequence=\"1\"><Data Field=\"timestamp\" Value=\"x\" Type=\"String\"/></Msg>";
const std::string kB = "<Msg Command=\"roomStatus\" Sequence=\"2\"></Msg>";
const std::string kFrameEnd = "\x03";

std::string Frame(const std::string &payload)
{
    return std::string("\x02\x30\x31", 3) + payload + kFrameEnd;
}

class ReceiveTest : public CoreTest {
protected:
    std::string RxLine(const std::string &payload) const
    {
        std::string dump;
        char pair[4];
        for (unsigned char c : payload) {
            std::snprintf(pair, sizeof pair, "%02X ", c);
            dump += pair;
        }
        return "09:05:07 RX: " + payload + " (" + dump + ")\r\n";
    }

    int32_t Receive()
    {
        text.clear();
        return ReceivePacket(host.Context(), &text);
    }
    void NoByte() { host.reads.push_back(ScriptedRead{1, 0}); }
    int ReadCalls() const { return static_cast<int>(host.CallsStartingWith("ReadByte").size()); }

    std::string text;
};

TEST_F(ReceiveTest, OneFrameOneMessage)
{
    host.QueueBytes(Frame(kA));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(text, kA);
    EXPECT_EQ(host.shown, std::vector<std::string>{"Primljen je paket: " + kA});
    EXPECT_EQ(TraceText(), RxLine(kA));
    EXPECT_EQ(rxBuffer, "");
    EXPECT_TRUE(packetQueue.empty());
}

TEST_F(ReceiveTest, TwoMessagesInOneFrameAreShownAtOnceAndHandedOutInTurn)
{
    host.QueueBytes(Frame(kA + kB));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(text, kA);
    EXPECT_EQ(host.shown.size(), 2u);
    const int reads = ReadCalls();
    host.readAfter = -99;  // the queue is served without reading
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(text, kB);
    EXPECT_EQ(ReadCalls(), reads);
    EXPECT_EQ(Receive(), -1);
}

TEST_F(ReceiveTest, MessageSplitOverTwoFrames)
{
    host.QueueBytes(Frame(kA.substr(0, 20)));
    EXPECT_EQ(Receive(), 1);
    EXPECT_EQ(rxBuffer, kA.substr(0, 20));
    host.QueueBytes(Frame(kA.substr(20)));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(text, kA);
    EXPECT_EQ(TraceText(), RxLine(kA.substr(0, 20)) + RxLine(kA.substr(20)));
}

TEST_F(ReceiveTest, TagsInAnyLetterCase)
{
    const std::string upper = "<MSG Command=\"x\" Sequence=\"1\"></mSG>";
    host.QueueBytes(Frame("<Msg>no start</Msg>" + upper));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(text, upper);
    EXPECT_EQ(Receive(), 1);
}

TEST_F(ReceiveTest, BytesOutsideFramesAndEmptyFramesLeaveNoTrace)
{
    host.QueueBytes("noise\x03" + Frame("") + "between" + Frame(kB) + "after");
    EXPECT_EQ(Receive(), 1) << "a call reads up to one ETX: the empty frame's";
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(text, kB);
    EXPECT_EQ(Receive(), 1);  // "after" is outside a frame
    EXPECT_EQ(TraceText(), RxLine(kB));
    EXPECT_EQ(rxBuffer, "");
}

TEST_F(ReceiveTest, GarbageBeforeAMessageIsDroppedWithIt)
{
    host.QueueBytes(Frame("garbage" + kB + "tail<Ms"));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(text, kB);
    EXPECT_EQ(rxBuffer, "<Ms") << "only what may still begin a message stays";
    host.QueueBytes(Frame(kA.substr(3)));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(text, kA);
}

TEST_F(ReceiveTest, LineFeedBetweenMessagesGoesWithTheFirst)
{
    host.QueueBytes(Frame(kA + "\n" + kB + "\n"));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(host.shown, (std::vector<std::string>{"Primljen je paket: " + kA, "Primljen je paket: " + kB}));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(text, kB);
    EXPECT_EQ(rxBuffer, "");
}

TEST_F(ReceiveTest, LinkGoneWithAnEmptyQueue)
{
    host.QueueBytes(std::string("\x02\x30\x30", 3) + kA.substr(0, 10));
    host.reads.push_back(ScriptedRead{-99, 0});
    EXPECT_EQ(Receive(), -1);
    EXPECT_EQ(TraceText(), RxLine(kA.substr(0, 10))) << "the partial frame is traced";
    EXPECT_EQ(rxBuffer, kA.substr(0, 10)) << "bytes read stay for later";
    // The frame goes on once the link is back.
    host.QueueBytes(kA.substr(10) + kFrameEnd);
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(text, kA);
}

TEST_F(ReceiveTest, LinkGoneDoesNotCutWhatWasRead)
{
    host.QueueBytes(std::string("\x02\x30\x30", 3) + kA);
    host.reads.push_back(ScriptedRead{-99, 0});
    EXPECT_EQ(Receive(), -1);
    EXPECT_TRUE(host.shown.empty());
    EXPECT_TRUE(packetQueue.empty());
}

TEST_F(ReceiveTest, OtherReadResultsMeanNoByteNow)
{
    for (int32_t result : {1, -1, 7}) {
        host.reads.push_back(ScriptedRead{result, 0});
        EXPECT_EQ(Receive(), 1) << result;
    }
}

// A frame that trickles in over several polls is not lost.
TEST_F(ReceiveTest, FrameStateIsKeptBetweenPolls)
{
    const std::string bytes = Frame(kA);
    host.QueueBytes(bytes.substr(0, 2));  // STX and the first header byte
    NoByte();
    EXPECT_EQ(Receive(), 1);
    host.QueueBytes(bytes.substr(2, 30));
    NoByte();
    EXPECT_EQ(Receive(), 1);
    host.QueueBytes(bytes.substr(32));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(text, kA);
    // Each call traces the payload bytes it read.
    EXPECT_EQ(TraceText(), RxLine(bytes.substr(3, 29)) + RxLine(bytes.substr(32, bytes.size() - 33)));
}

TEST_F(ReceiveTest, EverySplitOfEveryByteGivesTheMessageOnce)
{
    const std::string bytes = Frame(kA) + Frame(kB + "\n");
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        ResetProcessState();
        host.reads.clear();
        host.QueueBytes(bytes.substr(0, cut));
        NoByte();
        host.QueueBytes(bytes.substr(cut));
        std::vector<std::string> got;
        for (int call = 0; call < 6; ++call) {
            if (Receive() == 0) got.push_back(text);
        }
        EXPECT_EQ(got, (std::vector<std::string>{kA, kB})) << "split at " << cut;
    }
}

TEST_F(ReceiveTest, NoByteBetweenAnyTwoBytes)
{
    for (unsigned char c : Frame(kA) + Frame(kB)) {
        host.reads.push_back(ScriptedRead{0, c});
        NoByte();
    }
    std::vector<std::string> got;
    for (int call = 0; call < 400; ++call) {
        if (Receive() == 0) got.push_back(text);
    }
    EXPECT_EQ(got, (std::vector<std::string>{kA, kB}));
}

TEST_F(ReceiveTest, StxInsideAFrameStartsItAfreshKeepingThePayload)
{
    host.QueueBytes(std::string("\x02\x30\x30", 3) + kA.substr(0, 12) + Frame(kA.substr(12)));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(text, kA);
}

TEST_F(ReceiveTest, ProtocolResetForgetsAFrameBegun)
{
    host.QueueBytes(std::string("\x02\x30\x30", 3) + kA.substr(0, 12));
    NoByte();
    EXPECT_EQ(Receive(), 1);
    ProtocolReset();
    host.QueueBytes(kA.substr(12) + kFrameEnd + Frame(kB));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(text, kB);
}

// A message broken off by a later one: the later one is handed out whole
// and the broken part is dropped.
TEST_F(ReceiveTest, IncompleteMessageIsNotMergedWithTheNext)
{
    host.QueueBytes(Frame(kA.substr(0, 40)));
    EXPECT_EQ(Receive(), 1);
    host.QueueBytes(Frame(kB));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(text, kB);
    EXPECT_EQ(host.shown, std::vector<std::string>{"Primljen je paket: " + kB});
    EXPECT_EQ(Receive(), 1);
    EXPECT_EQ(rxBuffer, "");
}

TEST_F(ReceiveTest, IncompleteMessageInsideOneFrame)
{
    host.QueueBytes(Frame(kA.substr(0, 40) + kB + kA.substr(0, 30) + kA));
    std::vector<std::string> got;
    for (int call = 0; call < 4; ++call) {
        if (Receive() == 0) got.push_back(text);
    }
    EXPECT_EQ(got, (std::vector<std::string>{kB, kA}));
}

TEST_F(ReceiveTest, PayloadWithoutAStartKeepsOnlyAPossibleBeginning)
{
    host.QueueBytes(Frame(std::string(100000, 'x') + "<mS"));
    EXPECT_EQ(Receive(), 1);
    EXPECT_EQ(rxBuffer, "<mS");
    host.QueueBytes(Frame(std::string(5000, '<')));
    EXPECT_EQ(Receive(), 1);
    EXPECT_EQ(rxBuffer, "<");
}

TEST_F(ReceiveTest, IncompleteMessagePast64KiBIsDropped)
{
    const std::string start = "<Msg Command=\"x\" Sequence=\"1\">";
    host.QueueBytes(Frame(start + std::string(kMaxPendingMessage - start.size(), 'y')));
    EXPECT_EQ(Receive(), 1);
    EXPECT_EQ(rxBuffer.size(), kMaxPendingMessage) << "up to the limit it waits for its end";
    host.QueueBytes(Frame("y"));
    EXPECT_EQ(Receive(), 1);
    EXPECT_EQ(rxBuffer, "");
    host.QueueBytes(Frame("</Msg>" + kB));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(text, kB);
}

TEST_F(ReceiveTest, AFrameThatNeverEndsStaysBounded)
{
    host.QueueBytes(std::string("\x02\x30\x30", 3));
    for (int i = 0; i < 20; ++i) host.QueueBytes(kA.substr(0, 50) + std::string(20000, 'z'));
    EXPECT_EQ(Receive(), 1);
    EXPECT_LE(rxBuffer.size(), 2 * kMaxPendingMessage);
}

TEST_F(ReceiveTest, LongFrameIsTracedInPiecesOfTheLimit)
{
    const size_t limit = kMaxPendingMessage;
    const struct {
        size_t payload;
        std::vector<size_t> pieces;
    } cases[] = {
        {1, {1}},
        {limit - 1, {limit - 1}},
        {limit, {limit}},
        {limit + 1, {limit, 1}},
        {2 * limit + 5, {limit, limit, 5}},
    };
    for (const auto &c : cases) {
        ResetProcessState();
        std::remove(TracePath().c_str());
        host.QueueBytes(Frame(std::string(c.payload, 'z')));
        EXPECT_EQ(Receive(), 1);
        std::string expected;
        for (size_t piece : c.pieces) expected += RxLine(std::string(piece, 'z'));
        EXPECT_EQ(TraceText(), expected) << c.payload << " bytes";
    }
}

TEST_F(ReceiveTest, MessageAcrossTheBufferLimitIsCutWhole)
{
    // rxBuffer is cut when it reaches twice the limit, in the middle of
    // this message; what follows completes it in the same call.
    const size_t before = 2 * kMaxPendingMessage - kA.size() / 2;
    const struct {
        size_t garbage;
    } cases[] = {{before}, {before - 1}, {before + 1}, {2 * kMaxPendingMessage - 1}};
    for (const auto &c : cases) {
        ResetProcessState();
        host.shown.clear();
        host.QueueBytes(std::string("\x02\x30\x30", 3) + std::string(c.garbage, 'z') + kA + kFrameEnd);
        EXPECT_EQ(Receive(), 0) << c.garbage;
        EXPECT_EQ(text, kA) << c.garbage;
        EXPECT_EQ(host.shown, std::vector<std::string>{"Primljen je paket: " + kA}) << c.garbage;
        EXPECT_EQ(rxBuffer, "") << c.garbage;
    }
}

TEST_F(ReceiveTest, LongMessageArrivingByteByByteIsSearchedOnce)
{
    // Also a check of the resumed search: an end tag that straddles two polls.
    std::string message = "<Msg Command=\"x\" Sequence=\"1\">" + std::string(3000, 'v') + "</Msg>";
    host.QueueBytes(std::string("\x02\x30\x30", 3));
    for (char c : message) {
        host.reads.push_back(ScriptedRead{0, static_cast<unsigned char>(c)});
        NoByte();
    }
    host.QueueBytes(kFrameEnd);
    std::vector<std::string> got;
    for (int call = 0; call < 4000; ++call) {
        if (Receive() == 0) got.push_back(text);
    }
    EXPECT_EQ(got, std::vector<std::string>{message});
}

TEST(FindNoCase, Positions)
{
    const struct {
        const char *needle;
        const char *haystack;
        int32_t start;
        int32_t found;
    } cases[] = {
        {"<msg ", "xx<MsG a", 0, 2},
        {"<msg ", "xx<MsG a", 3, -1},
        {"</msg>", "</Msg></MSG>", 1, 6},
        {"abc", "ab", 0, -1},
        {"", "abc", 1, 1},
        {"a", "", 0, -1},
        {"\x9A", "\x8A\x9A", 0, 1},  // bytes above 127 are compared as they are
        {"x", "axbx", -5, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FindNoCase(c.needle, c.haystack, c.start), c.found) << c.needle << " in " << c.haystack;
    }
}

}  // namespace
