// The receive path through scripted ReadByte results: framing, cutting
// messages out of the payload, the queue, and the limits on what is kept.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "receive_fixture.h"

#include "driven_clock.h"
#include "protocol/receive.h"
#include "common/state.h"
#include "common/text.h"
#include "driver_library.h"
#include "fake_host.h"

namespace {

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

// Texts that look like tags but are not, and tags split between frames: the
// messages handed out, in order, after every frame has been read.
TEST_F(ReceiveTest, OnlyWholeTagsStartAndEndMessages)
{
    const struct {
        std::vector<std::string> frames;
        std::vector<std::string> messages;
    } cases[] = {
        {{"<Msg a></msgx><Msg b></Msg>"}, {"<Msg b></Msg>"}},
        {{"<Msg a><msgx></Msg>"}, {"<Msg a><msgx></Msg>"}},
        {{"<Msg a>< msg </ msg></Msg >x</MSG>"}, {"<Msg a>< msg </ msg></Msg >x</MSG>"}},
        {{"<Msg a><mSg b></Msg>"}, {"<mSg b></Msg>"}},
        {{"<Msg a></Ms", "g>"}, {"<Msg a></Msg>"}},
        {{"<Msg a><msg", " b></Msg>"}, {"<msg b></Msg>"}},
        {{"<Msg a><", "/msg><Msg c></Msg>"}, {"<Msg a></msg>", "<Msg c></Msg>"}},
        {{"<<<Msg a<</Msg>"}, {"<Msg a<</Msg>"}},
        {{"<Msg a></Msg"}, {}},
    };
    for (const auto &c : cases) {
        ResetProcessState();
        for (const std::string &frame : c.frames) host.QueueBytes(Frame(frame));
        std::vector<std::string> got;
        for (size_t call = 0; call < c.frames.size() + c.messages.size() + 1; ++call) {
            if (Receive() == 0) got.push_back(text);
        }
        EXPECT_EQ(got, c.messages) << c.frames.front();
    }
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

// A message cut while the call still reads (the buffer reached its limit
// behind it), then the link gone: nothing is handed out with -1, and the
// message comes with the next call, without reading.
TEST_F(ReceiveTest, MessageCutBeforeTheLinkWentWaitsForTheNextCall)
{
    host.QueueBytes(std::string("\x02\x30\x30", 3) + kA + kB + std::string(2 * kMaxPendingMessage, 'z'));
    host.reads.push_back(ScriptedRead{-99, 0});
    EXPECT_EQ(Receive(), -1);
    EXPECT_EQ(host.shown, (std::vector<std::string>{"Primljen je paket: " + kA, "Primljen je paket: " + kB}));
    EXPECT_FALSE(packetQueue.empty());
    const int reads = ReadCalls();
    host.readAfter = -99;
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(text, kA);
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(text, kB);
    EXPECT_EQ(ReadCalls(), reads);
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

// A link that never pauses: one call makes exactly kMaxReadsPerPoll reads,
// wherever the last of them falls (outside a frame, on its STX, in its
// header, in its payload, on an STX that starts the frame afresh), answers
// "none available", and the next call goes on with the very next byte.
TEST_F(ReceiveTest, ACallReadsAtMostItsShareOfANeverPausingLink)
{
    const size_t most = kMaxReadsPerPoll;
    const size_t none = std::string::npos;
    const std::string message = "<Msg Command=\"keepAlive\" Sequence=\"1\"><Data Field=\"timestamp\" Value=\"" +
                                std::string(600, 'v') + "\" Type=\"String\"/></Msg>";
    const struct {
        size_t noise;        // bytes outside a frame before it
        size_t restartAt;    // where in the message a second STX and header come, or none
        size_t payloadRead;  // message bytes the first call reads
    } cases[] = {
        {most, none, 0},      // the next call begins at the STX
        {most - 1, none, 0},  // the STX is the last read
        {most - 2, none, 0},  // ... then one header byte
        {most - 3, none, 0},  // ... then both
        {most - 4, none, 1},
        {most - 3 - 255, none, 255},
        {most - 3 - 256, none, 256},
        {most - 3 - 257, none, 257},
        {most - 3 - message.size() + 1, none, message.size() - 1},
        {most - 3 - 10, 10, 10},     // the restarting STX comes next
        {most - 3 - 11, 10, 10},     // it is the last read
        {most - 3 - 13, 10, 10},     // ... then its header
        {most - 6 - 300, 10, 300},
        {most - 6 - 300, 256, 300},
    };
    for (const auto &c : cases) {
        ResetProcessState();
        host.reads.clear();
        host.calls.clear();
        host.shown.clear();
        std::remove(TracePath().c_str());
        const std::string header("\x02\x30\x30", 3);
        if (c.restartAt == none) {
            host.QueueBytes(std::string(c.noise, 'n') + Frame(message));
        } else {
            host.QueueBytes(std::string(c.noise, 'n') + header + message.substr(0, c.restartAt) + header +
                            message.substr(c.restartAt) + kFrameEnd);
        }
        EXPECT_EQ(Receive(), 1) << c.noise;
        EXPECT_EQ(static_cast<size_t>(ReadCalls()), most) << c.noise;
        EXPECT_EQ(rxBuffer, message.substr(0, c.payloadRead)) << c.noise;
        EXPECT_EQ(TraceText(), c.payloadRead == 0 ? "" : RxLine(message.substr(0, c.payloadRead))) << c.noise;
        EXPECT_TRUE(host.shown.empty()) << c.noise;
        EXPECT_EQ(Receive(), 0) << c.noise;
        EXPECT_EQ(text, message) << c.noise;
        EXPECT_EQ(static_cast<size_t>(ReadCalls()), c.noise + message.size() + 4 + (c.restartAt == none ? 0 : 3))
            << "every byte read once";
    }
}

// A ReadByte that reports a byte without storing one delivers byte 0, as
// the driver's own byte starts out, whatever came before it.
TEST_F(ReceiveTest, AByteReportedButNotStoredIsZero)
{
    struct SilentRead {
        std::deque<ScriptedRead> reads;
        static int32_t PBX_CALL Read(PbxHostHandle handle, unsigned char *out)
        {
            auto *self = static_cast<SilentRead *>(handle);
            if (self->reads.empty()) return 1;
            const ScriptedRead next = self->reads.front();
            self->reads.pop_front();
            if (next.result == 0 && next.byte != 0) *out = next.byte;
            return next.result;
        }
        static void PBX_CALL Show(PbxHostHandle, const DateTimeValue *, const char *) {}
    } silent;
    const std::string payload = "<Msg A=\"1\">" + std::string("x\0y\0\0z", 6) + "</Msg>";
    for (unsigned char c : Frame(payload)) silent.reads.push_back(ScriptedRead{0, c});
    DriverContext context = *host.Context();
    context.hostHandle = &silent;
    context.ReadByte = &SilentRead::Read;
    context.ShowMessage = &SilentRead::Show;
    text.clear();
    EXPECT_EQ(ReceivePacket(&context, &text), 0);
    EXPECT_EQ(text, payload);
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
