// pbx_trace on the driver's own trace file: a day run through Run against an
// exchange that answers, refuses, stays silent, repeats a call, skips
// numbers and drops the link; the reader must tell exactly that story.
// The file is kept beside the test program for the command-line test.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "run_fixture.h"
#include "trace_reader.h"

namespace {

using Lines = std::vector<std::string>;

std::string Event(const std::string &command, int sequence, const std::string &fields)
{
    return "<Msg Command=\"" + command + "\" Sequence=\"" + std::to_string(sequence) + "\">" + fields + "</Msg>";
}

std::string Field(const char *name, const char *value)
{
    return "<Data Field=\"" + std::string(name) + "\" Value=\"" + value + "\" Type=\"String\"/>";
}

const std::string kCall = Field("exten", "101") + Field("dst", "0981") + Field("billsec", "65") +
                          Field("price", "1.50") + Field("callDate", "2009-03-05 09:04:00");

class TraceDayTest : public RunTest {
protected:
    // The day: one pass a poll, 30 seconds apart (an empty read waits a
    // second more).
    void RunTheDay()
    {
        // The order fixes the numbers the test expects: checkIn #0, checkOut #1 and setAlarm #2,
        // with doNotDisturb last.
        host.commands = {Command("76", "101"), Command("77", "102"), Command("64", "103"), Command("53", "101")};
        // The name holds Windows-1250 letters beyond ASCII; the test expects it on the wire in
        // plain letters, as Sime Djuric.
        host.guests["101"] = Guest{"\x8Aime", "\xD0uri\xE6", "hrvatski"};
        host.linkStates = {0, 0, 0, -1, -1, 1, 0, 0, 0, 0, 0, 0};
        host.emptyReadMs = 1000;
        host.exchange = [this](const std::string &message) -> std::string {
            // The driver's own acknowledgements are sorted out first: an empty string means no
            // reply, and anything else would acknowledge an acknowledgement.
            if (message.find("*Acknowledgement*") != std::string::npos) return std::string();
            // Sequence=" is 10 characters long, so the pointer lands on the first digit and atoi
            // stops at the closing quote. A message that gets this far must carry the attribute.
            const int sequence = std::atoi(message.c_str() + message.find("Sequence=\"") + 10);
            if (message.find("\"checkOut\"") != std::string::npos) return FakeHost::AckFrame(sequence, false);
            if (message.find("\"setAlarm\"") != std::string::npos) return std::string();  // silence: a timeout
            if (message.find("\"keepAlive\"") != std::string::npos && silentKeepAlive) return std::string();
            return FakeHost::AckFrame(sequence);
        };
        host.beforeLinkPoll = [this](int poll) {
            // The clock moves before anything is queued, so an event bears this poll's time. The
            // start is at 09:05:07, the first poll at 09:05:37, and with the second of an empty
            // read the next is at 09:06:08, where callInfo #10 arrives.
            DrivenClockAdvanceMs(30000);
            switch (poll) {
            case 2: host.QueueFrame(Event("callInfo", 10, kCall)); break;
            case 7: host.QueueFrame(Event("callInfo", 20, kCall)); break;   // after the reset: no gap
            case 8: host.QueueFrame(Event("callInfo", 21, kCall)); break;   // the same call again
            case 9: host.QueueFrame(Event("roomStatus", 24, Field("exten", "102") + Field("statusCode", "3"))); break;
            case 10: host.QueueFrame(Event("xyz", 25, Field("note", "\x8Aime"))); break;
            case 11:
                // Silence is switched on before the clock jumps, so the keepAlive that follows the
                // long quiet gets no answer and the trace ends up with a keep-alive timeout.
                silentKeepAlive = true;
                DrivenClockAdvanceMs(125000);
                break;
            }
        };
        host.stopAfterPasses = 12;
        RunDriver();
    }

    bool silentKeepAlive = false;
};

struct Reading {
    Lines lines;
    // The callback holds this object's address and fills lines, so lines is declared first and a
    // Reading must stay where it was built: a copy's analysis would write to the original.
    TraceAnalysis analysis{TraceOptions(), [this](const std::string &l) { lines.push_back(l); }};
    Lines Problems() const
    {
        Lines found;
        for (const std::string &l : lines) {
            // A line begins with an eight-character time and a space, which puts the mark at 9.
            // The length test keeps compare from throwing on a short line such as the file's
            // heading.
            if (l.size() > 12 && l.compare(9, 3, "!! ") == 0) found.push_back(l);
        }
        return found;
    }
    bool Has(const std::string &line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

TEST_F(TraceDayTest, TheReaderTellsTheDayAsItWas)
{
    RunTheDay();
    Reading r;
    // BeginFile brings the heading as lines[0], so the first record of the trace is found at
    // lines[1].
    r.analysis.BeginFile(0, "day", "");
    std::string error;
    ASSERT_TRUE(ReadTraceFile(TracePath(), &r.analysis, &error)) << error;
    r.analysis.Finish();
    std::ostringstream all;
    for (const std::string &l : r.lines) all << l << "\n";
    SCOPED_TRACE(all.str());

    EXPECT_EQ(r.analysis.Damaged(), 0u) << "the driver's own file reads without damage";
    EXPECT_EQ(r.lines[1], "09:05:07 LINK driver started (Pokretanje komunikacije)");
    EXPECT_TRUE(r.Has("09:05:37 TX checkIn #0 exten=101 guestName=\"Sime Djuric\" guestLang=HR"));
    EXPECT_TRUE(r.Has("09:05:37 RX ack #0 positive for TX checkIn #0 after 0 s"));
    EXPECT_TRUE(r.Has("09:06:08 RX callInfo #10 exten=101 dst=0981 billsec=65 price=1.50 callDate=\"2009-03-05 09:04:00\""));
    EXPECT_TRUE(r.Has("09:06:08 TX ack #10 positive for RX callInfo #10"));

    const Lines problems = r.Problems();
    auto has = [&problems](const std::string &part) {
        for (const std::string &p : problems) {
            if (p.find(part) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(has("RX ack #1 NEGATIVE 7:busy: the exchange refused TX checkOut #1 exten=102"));
    EXPECT_TRUE(has("TX setAlarm #2 exten=103 timestamp=")) << "the silent wake-up call";
    EXPECT_TRUE(has("never acknowledged: command timeout"));
    EXPECT_TRUE(has("LINK lost (Detektiran je prekid komunikacije)"));
    EXPECT_TRUE(has("RX callInfo #21 repeats the event received"));
    EXPECT_TRUE(has("RX sequence gap: #22 to #23 missing before roomStatus #24"));
    EXPECT_TRUE(has("TX ack #25 NEGATIVE 255:Unsupported command: the driver refused RX xyz #25 note=\xC5\xA0ime"));
    EXPECT_TRUE(has("TIMEOUT keep-alive unanswered, link reset (Timeout:Komunikacija je prekinuta): TX keepAlive"));
    // #20 is the next number after #10; a count carried over the loss would report #11 to #19 as
    // missing.
    EXPECT_FALSE(has("RX sequence gap: #11")) << "the reset after the loss starts the count afresh";

    const auto &kinds = r.analysis.Kinds();
    EXPECT_EQ(kinds.at("TX checkIn").acknowledged, 1u);
    EXPECT_EQ(kinds.at("TX checkOut").refused, 1u);
    EXPECT_EQ(kinds.at("TX setAlarm").unanswered, 1u);
    EXPECT_EQ(kinds.at("TX doNotDisturb").acknowledged, 1u);
    EXPECT_EQ(kinds.at("RX callInfo").count, 3u);
    EXPECT_EQ(kinds.at("RX xyz").refused, 1u);
    const auto &calls = r.analysis.Calls();
    ASSERT_EQ(calls.count("101"), 1u);
    EXPECT_EQ(calls.at("101").calls, 3u);
    EXPECT_EQ(calls.at("101").repeats, 2u) << "#20 after the reset and #21 repeat #10";
    EXPECT_EQ(calls.at("101").billsec, 195);
    EXPECT_DOUBLE_EQ(calls.at("101").price, 4.5);
    const auto &outages = r.analysis.Outages();
    ASSERT_FALSE(outages.empty());
    EXPECT_EQ(outages[0].end, "recovered");
    EXPECT_GT(outages[0].to, outages[0].from);

    // Kept for the command-line test, with a damaged copy beside it.
    const std::string kept = ProgramFolder() + "20090305-TRACEDAY-1.trace";
    {
        // The inner block closes the stream, so the copy is written out when it ends; binary mode
        // keeps the CR LF pairs as they are.
        std::ofstream out(kept, std::ios::binary);
        out << TraceText();
    }
    std::ofstream damaged(ProgramFolder() + "20090306-TRACEDAY-1.trace", std::ios::binary);
    // Three kinds of damage: a dump whose last pair 7G is no hex number, a line with no time, and
    // a message cut before its dump and its line end.
    damaged << "00:00:05 RX: <Msg Command=\"callInfo\" Sequence=\"30\">" << Field("exten", "104") << "</Msg> (3C 4D 7G )\r\n"
            << "garbage without a time\r\n"
            << "00:10:00 TX: <Msg Command=\"checkOut\" Sequence=\"0\">";
}

}  // namespace
