// The receive path through scripted ReadByte results: framing, cutting
// messages out of the payload, the queue, and the limits on what is kept.
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "discarded_lines.h"
#include "protocol/discarded.h"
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
        {{"<Msg a>< msg </ msg></Msg >x</MSG>"}, {"<Msg a>< msg </ msg></Msg >"}},  // blanks end an end tag's name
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
    // The garbage after them, cut with them, is shown as text that is no
    // message (its first kMaxDiscardedShown bytes).
    const std::string garbage = "Primljeno, a nije poruka: " + std::string(kMaxDiscardedShown, 'z') + "... (jo\x9A ";
    ASSERT_EQ(host.shown.size(), 3u);
    EXPECT_EQ(host.shown[0], "Primljen je paket: " + kA);
    EXPECT_EQ(host.shown[1], "Primljen je paket: " + kB);
    EXPECT_EQ(host.shown[2].compare(0, garbage.size(), garbage), 0) << host.shown[2].substr(0, 60);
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
        // The noise outside the frame is shown once, as text that is no
        // message: the first piece (of kMaxPendingMessage bytes) with its
        // first kMaxDiscardedShown bytes.
        EXPECT_EQ(host.shown, std::vector<std::string>{"Primljeno, a nije poruka: " + std::string(kMaxDiscardedShown, 'n') +
                                                       "... (jo\x9A " +
                                                       std::to_string(kMaxPendingMessage - kMaxDiscardedShown) +
                                                       " bajtova)"})
            << c.noise;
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
    EXPECT_EQ(host.shown, (std::vector<std::string>{"Primljeno, a nije poruka: " + kA.substr(0, 40),
                                                    "Primljen je paket: " + kB}));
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
        ReportDiscardedNow(host.Context());
        EXPECT_EQ(OtherLines(host.shown), std::vector<std::string>{"Primljen je paket: " + kA}) << c.garbage;
        EXPECT_EQ(ReadDiscarded(host.shown).Bytes(), c.garbage);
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

// The blanks XML allows after a tag's name: a tab, CR or LF after "<Msg"
// starts a message as a blank does, and blanks before the '>' of "</Msg"
// end it; the XML engine reads both.
TEST_F(ReceiveTest, BlanksThatXmlAllowsInTheTags)
{
    const char *const forms[] = {
        "<Msg\tCommand=\"keepAlive\" Sequence=\"1\"></Msg>",
        "<Msg\nCommand=\"keepAlive\" Sequence=\"1\"></Msg>",
        "<Msg\rCommand=\"keepAlive\" Sequence=\"1\"></Msg>",
        "<msg\r\n\tCommand=\"keepAlive\" Sequence=\"1\"></Msg>",
        "<Msg Command=\"keepAlive\" Sequence=\"1\"></Msg >",
        "<Msg Command=\"keepAlive\" Sequence=\"1\"></Msg\n>",
        "<Msg Command=\"keepAlive\" Sequence=\"1\"></MSG \t\r\n >",
        "<Msg\tCommand=\"keepAlive\" Sequence=\"1\"></Msg\t>",
    };
    for (const char *form : forms) {
        ResetProcessState();
        host.shown.clear();
        host.QueueBytes(Frame(form));
        EXPECT_EQ(Receive(), 0) << form;
        EXPECT_EQ(text, form);
        EXPECT_EQ(host.shown, std::vector<std::string>{std::string("Primljen je paket: ") + form});
        EXPECT_EQ(rxBuffer, "");
    }
}

// Texts that are no message: each reaches the operator once, with its
// text; what follows them is read as ever.
TEST_F(ReceiveTest, TextThatIsNoMessageIsShownWithItsText)
{
    const struct {
        std::string frame;
        std::vector<std::string> shown;  // without the kB that follows
    } cases[] = {
        {"<Msg>no attributes</Msg>", {"<Msg>no attributes</Msg>"}},
        {"<Msgx Command=\"x\"></Msgx>", {"<Msgx Command=\"x\"></Msgx>"}},
        {"<Msg a></Msg x>", {"<Msg a></Msg x>"}},  // no end: broken off by kB
        {"stray text", {"stray text"}},
        {std::string("nul\0inside", 10), {"nul<00>inside"}},
        {" \r\n\t", {}},  // blanks between messages: layout
    };
    for (const auto &c : cases) {
        ResetProcessState();
        host.shown.clear();
        host.QueueBytes(Frame(c.frame + kB));
        EXPECT_EQ(Receive(), 0) << c.frame;
        EXPECT_EQ(text, kB);
        std::vector<std::string> expected;
        for (const std::string &t : c.shown) expected.push_back("Primljeno, a nije poruka: " + t);
        expected.push_back("Primljen je paket: " + kB);
        EXPECT_EQ(host.shown, expected) << c.frame;
    }
}

// Bytes outside frames and the text left at a protocol reset (a frame cut
// off) reach the operator too; blanks between frames do not.
TEST_F(ReceiveTest, BytesOutsideFramesAndAFrameCutOffAreShown)
{
    host.QueueBytes("\r\n<Msg Command=\"keepAlive\" Sequence=\"1\"></Msg>\r\n" + Frame(kB));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(text, kB);
    host.QueueBytes(std::string("\x02\x30\x30", 3) + kA.substr(0, 30));
    NoByte();
    EXPECT_EQ(Receive(), 1);
    ReportUnreadText(host.Context());
    ReportDiscardedNow(host.Context());
    EXPECT_EQ(host.shown, (std::vector<std::string>{
                              "Primljeno, a nije poruka: \r\n<Msg Command=\"keepAlive\" Sequence=\"1\"></Msg>\r\n",
                              "Primljen je paket: " + kB,
                              "Primljeno, a nije poruka, jo\x9A 1 puta: " + kA.substr(0, 30)}));
}

// The throttle: the first piece at once, the rest of the window said when
// it ends (at the first call after it), a run of equal pieces once with its
// count; then a new window.
TEST_F(ReceiveTest, TextThatIsNoMessageIsThrottled)
{
    const struct {
        uint64_t advanceMs;
        std::string frame;
        std::vector<std::string> shown;
    } steps[] = {
        {0, "<Msg>a", {"Primljeno, a nije poruka: <Msg>a"}},
        {5000, "<Msg>a", {}},
        {5000, "<Msg>a", {}},
        {5000, "bb", {}},
        {5000, "bb", {}},
        {5000, "cc", {}},
        {kDiscardedWindowMs - 25001, "", {}},
        {1, "", {"Primljeno, a nije poruka, jo\x9A 5 puta: <Msg>a (2 puta) | bb (2 puta) | cc"}},
        {1, "", {}},
        {1000, "<Msg>a", {"Primljeno, a nije poruka: <Msg>a"}},
        {kDiscardedWindowMs, "dd", {"Primljeno, a nije poruka: dd"}},  // the window passed: said alone
        {1, "<Msg>a", {}},
    };
    int n = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        DrivenClockAdvanceMs(step.advanceMs);
        host.shown.clear();
        if (!step.frame.empty()) host.QueueBytes(Frame(step.frame));
        while (Receive() == 0) {
        }
        EXPECT_EQ(host.shown, step.shown);
    }
    host.shown.clear();
    ReportDiscardedNow(host.Context());
    EXPECT_EQ(host.shown, std::vector<std::string>{"Primljeno, a nije poruka, jo\x9A 1 puta: <Msg>a"});
}

// Every split of a stream of the blank forms, with texts that are no
// message between them, into two polls: each message once, and the texts
// told once each.
TEST_F(ReceiveTest, EverySplitOfTheBlankFormsGivesEachMessageOnce)
{
    const std::string m1 = "<Msg\tCommand=\"keepAlive\" Sequence=\"1\"></Msg >";
    const std::string m2 = "<Msg\nCommand=\"keepAlive\" Sequence=\"2\"></Msg\n\t>";
    const std::string bytes = "noise" + Frame(m1 + "<Msg>x") + Frame("</Msg\t>" + m2) + "tail";
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        SCOPED_TRACE("split at " + std::to_string(cut));
        EXPECT_EQ(InTwoPolls(bytes, cut), (std::vector<std::string>{m1, m2}));
        ReportUnreadText(host.Context());
        ReportDiscardedNow(host.Context());
        const DiscardedSaid said = ReadDiscarded(host.shown);
        std::string told;
        for (const auto &piece : said.pieces) {
            for (unsigned long i = 0; i < piece.second; ++i) told += piece.first;
        }
        std::string all = told;
        std::sort(all.begin(), all.end());
        std::string expected = "noise<Msg>x</Msg\t>tail";
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(all, expected) << told;
        EXPECT_EQ(said.bytesNotShown, 0u);
    }
}

// Random streams of messages in every accepted form, texts that are no
// message (starts it does not know, end tags of another form, stray text,
// a message broken off by the next), bytes outside frames, split into
// frames and polls anywhere, at random moments: every message is handed out
// once, in order; every byte that never became one is told exactly once;
// and the operator gets at most two such lines in any window.
TEST_F(ReceiveTest, EveryByteThatNeverBecameAMessageIsToldOnce)
{
    const char *const starts[] = {"<Msg ", "<Msg\t", "<Msg\n", "<Msg\r", "<MSG "};
    const char *const ends[] = {"</Msg>", "</Msg >", "</Msg\n>", "</msg\t\r\n>", "</MSG>"};
    const char *const noMessage[] = {"<Msg>", "<Msgx", "</Msg", "x>", "<", "</Msg_>", "<Ms", "garbage", "=\"", "/"};
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        ResetProcessState();
        host.reads.clear();
        host.shown.clear();
        std::remove(TracePath().c_str());
        std::vector<std::string> messages;
        std::string payload, junk;  // junk: every byte that is no message, in any order
        int sequence = 0;
        auto message = [&]() {
            const std::string m = std::string(starts[random() % 5]) + "Command=\"keepAlive\" Sequence=\"" +
                                  std::to_string(++sequence) + "\">" + ends[random() % 5];
            messages.push_back(m);
            payload += m;
        };
        for (int unit = 0; unit < 30; ++unit) {
            const uint32_t pick = random() % 10;
            if (pick < 5) {
                message();
            } else if (pick < 7) {
                // A start without its end, broken off by the next message.
                const std::string broken = std::string(starts[random() % 5]) + "Command=\"cut" + std::to_string(unit);
                payload += broken;
                junk += broken;
                message();
            } else {
                const std::string stray = std::string(noMessage[random() % 10]) + "j" + std::to_string(unit);
                payload += stray;
                junk += stray;
            }
        }
        // Frames cut anywhere in the payload, with noise outside them.
        std::string bytes;
        for (size_t at = 0; at < payload.size();) {
            const size_t take = std::min(payload.size() - at, static_cast<size_t>(1 + random() % 80));
            if (random() % 3 == 0) {
                const std::string noise = "o" + std::to_string(at);
                bytes += noise;
                junk += noise;
            }
            bytes += Frame(payload.substr(at, take));
            at += take;
        }
        ASSERT_LT(junk.size(), kMaxDiscardedShown) << "a window's line shows it all";
        // Polls end anywhere; the clock moves between them.
        for (size_t at = 0; at < bytes.size();) {
            const size_t take = std::min(bytes.size() - at, static_cast<size_t>(1 + random() % 40));
            host.QueueBytes(bytes.substr(at, take));
            NoByte();
            at += take;
        }
        std::vector<std::string> got;
        std::vector<std::pair<uint64_t, std::string>> told;  // the clock when each such line was said
        for (int call = 0; call < 2000 && (!host.reads.empty() || !packetQueue.empty()); ++call) {
            DrivenClockAdvanceMs(random() % 60000);
            const size_t before = host.shown.size();
            if (Receive() == 0) got.push_back(text);
            for (size_t i = before; i < host.shown.size(); ++i) {
                if (OtherLines({host.shown[i]}).empty()) told.emplace_back(DrivenClockMs(), host.shown[i]);
            }
        }
        ReportUnreadText(host.Context());
        ReportDiscardedNow(host.Context());
        EXPECT_EQ(got, messages);
        const DiscardedSaid said = ReadDiscarded(host.shown);
        std::string all;
        for (const auto &piece : said.pieces) {
            for (unsigned long i = 0; i < piece.second; ++i) all += piece.first;
        }
        std::sort(all.begin(), all.end());
        std::sort(junk.begin(), junk.end());
        EXPECT_EQ(all, junk);
        EXPECT_EQ(said.bytesNotShown, 0u);
        // At most two lines (the first piece, the window's line) in any
        // window's time.
        for (size_t i = 0; i + 2 < told.size(); ++i) {
            EXPECT_GE(told[i + 2].first - told[i].first, uint64_t{kDiscardedWindowMs}) << told[i + 2].second;
        }
    }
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
