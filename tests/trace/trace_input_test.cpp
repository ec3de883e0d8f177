// pbx_trace on hand-made input: the line forms, damaged and hostile lines,
// the pairing rules on short exchanges, the filters.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cp1250.h"
#include "driver_lines.h"
#include "trace_reader.h"

namespace {

using Lines = std::vector<std::string>;

std::string Hex(const std::string &text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// A line as the driver writes it.
std::string Rx(const char *time, const std::string &text)
{
    return std::string(time) + " RX: " + text + " (" + Hex(text) + ")\r\n";
}
std::string Tx(const char *time, const std::string &text)
{
    return std::string(time) + " TX: " + text + "\n (" + Hex(text + "\n") + ")\r\n";
}
std::string Ev(const char *time, const std::string &text)
{
    return std::string(time) + " " + text + "\r\n";
}

std::string Msg(const std::string &command, int sequence, const std::string &data = "")
{
    return "<Msg Command=\"" + command + "\" Sequence=\"" + std::to_string(sequence) + "\">" + data + "</Msg>";
}
std::string D(const char *field, const std::string &value)
{
    return "<Data Field=\"" + std::string(field) + "\" Value=\"" + value + "\" Type=\"String\"/>";
}
std::string Ack(int sequence, bool positive = true)
{
    return Msg("*Acknowledgement*", sequence,
               D("Success", positive ? "TRUE" : "FALSE") + D("ErrorCode", positive ? "0" : "7") +
                   D("ErrorMsg", positive ? "OK" : "busy"));
}

std::vector<TraceRecord> Scan(const std::string &bytes, size_t piece = 0)
{
    std::vector<TraceRecord> records;
    TraceScanner scanner([&records](const TraceRecord &r) { records.push_back(r); });
    if (piece == 0) piece = bytes.size() + 1;
    for (size_t at = 0; at < bytes.size(); at += piece) scanner.Feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    scanner.Finish();
    return records;
}

struct Reading {
    Lines lines;
    TraceAnalysis analysis;
    explicit Reading(const std::string &bytes, TraceOptions options = TraceOptions())
        : analysis(options, [this](const std::string &l) { lines.push_back(l); })
    {
        analysis.BeginFile(0, "test.trace", "");
        TraceScanner scanner([this](const TraceRecord &r) { analysis.Record(r); });
        scanner.Feed(bytes.data(), bytes.size());
        scanner.Finish();
        analysis.Finish();
        lines.erase(lines.begin());  // the file's heading
    }
    Lines Problems() const
    {
        Lines found;
        for (const std::string &l : lines) {
            if (l.compare(9, 3, "!! ") == 0) found.push_back(l);
        }
        return found;
    }
    uint64_t Count(const char *kind) const
    {
        const auto p = analysis.Problems().find(kind);
        return p == analysis.Problems().end() ? 0 : p->second;
    }
};

TEST(TraceScan, TheThreeLineFormsInAnyPieces)
{
    const std::string sent = Msg("checkIn", 3, D("exten", "101"));
    const std::string bytes = Ev("09:05:07", "Pokretanje komunikacije") + Tx("09:05:08", sent) +
                              Rx("09:05:09", Ack(3)) + Rx("23:59:59", "OK");
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{64}}) {
        const auto r = Scan(bytes, piece);
        ASSERT_EQ(r.size(), 4u) << piece;
        EXPECT_EQ(r[0].kind, TraceRecord::kEvent);
        EXPECT_EQ(r[0].seconds, 9 * 3600 + 5 * 60 + 7);
        EXPECT_EQ(r[0].text, "Pokretanje komunikacije");
        EXPECT_EQ(r[1].kind, TraceRecord::kSent);
        EXPECT_EQ(r[1].text, sent + "\n") << "the split line is one record again";
        EXPECT_EQ(r[1].line, 2u);
        EXPECT_EQ(r[2].kind, TraceRecord::kReceived);
        EXPECT_EQ(r[2].text, Ack(3));
        EXPECT_EQ(r[2].line, 4u);
        EXPECT_EQ(r[3].text, "OK");
        for (const auto &one : r) EXPECT_EQ(one.note, "") << one.text;
    }
}

TEST(TraceScan, TextsHoldingWhatLooksLikeADumpOrALineFeed)
{
    // The dump's length names the text's: a " (" inside the text is not its start.
    const std::string tricky = "<Msg Command=\"x\" Sequence=\"1\"><Data Field=\"a\" Value=\"b (41 )\"/></Msg>";
    const std::string withLf = "<Msg Command=\"x\" Sequence=\"2\">\n\r\n</Msg>\n";
    const auto r = Scan(Rx("10:00:00", tricky) + "10:00:01 RX: " + withLf + " (" + Hex(withLf) + ")\r\n");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].text, tricky);
    EXPECT_EQ(r[1].text, withLf);
    EXPECT_EQ(r[1].note, "");
}

TEST(TraceScan, DamagedLinesAreNamedAndReadingGoesOn)
{
    const std::string good = Msg("roomStatus", 4, D("exten", "101"));
    const std::string dump = Hex(good);
    std::string badPair = Rx("10:00:03", good);
    badPair.replace(badPair.find(" (") + 2 + 6, 2, "G1");
    std::string changed = Rx("10:00:04", good);
    changed[changed.find("roomStatus")] = 'R';  // the text no longer matches its dump
    const struct {
        const char *name;
        std::string bytes;
        TraceRecord::Kind kind;
        std::string text;
        const char *note;  // a part of the note
    } cases[] = {
        {"cut before its dump", "10:00:01 TX: " + good + "\n", TraceRecord::kSent, good, "cut before its hex dump"},
        {"cut in its dump", "10:00:01 RX: " + good + " (" + dump.substr(0, 20), TraceRecord::kReceived, good,
         "cut in its hex dump"},
        {"cut in its text", "10:00:01 RX: <Msg Comm", TraceRecord::kReceived, "<Msg Comm", "cut before"},
        {"bad hex pair", badPair, TraceRecord::kReceived, good, "bad hex pair \"G1\" at column 7"},
        {"text changed", changed, TraceRecord::kReceived, good, "differs from its hex dump"},
        {"re-encoded text", "10:00:05 RX: \xC5\xA1 (9A )\r\n", TraceRecord::kReceived, "\x9A", "different lengths"},
        {"no time", "garbage\r\n", TraceRecord::kDamaged, "garbage", "without a time"},
        {"impossible time", "25:00:00 RX: x (78 )\r\n", TraceRecord::kDamaged, "25:00:00 RX: x (78 )", "without a time"},
        {"event without CR LF", "10:00:06 Pokretanje\n", TraceRecord::kEvent, "Pokretanje", "without its CR LF"},
        {"empty line", "\r\n", TraceRecord::kDamaged, "", "empty line"},
    };
    for (const auto &c : cases) {
        // The damaged line, then a good one: both are read.
        const auto r = Scan(c.bytes + (c.bytes.back() == '\n' ? "" : "\r\n") + Ev("11:00:00", "Pokretanje komunikacije"));
        ASSERT_GE(r.size(), 2u) << c.name;
        EXPECT_EQ(r[0].kind, c.kind) << c.name;
        EXPECT_EQ(r[0].text, c.text) << c.name;
        EXPECT_NE(r[0].note.find(c.note), std::string::npos) << c.name << ": " << r[0].note;
        EXPECT_EQ(r.back().text, "Pokretanje komunikacije") << c.name;
        EXPECT_EQ(r.back().note, "") << c.name;
    }
}

TEST(TraceScan, LineCutAtTheEndOfTheFile)
{
    const auto r = Scan(Ev("10:00:00", "Pokretanje komunikacije") + "10:00:01 TX: <Msg Command=\"checkIn\"");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].kind, TraceRecord::kSent);
    EXPECT_EQ(r[1].text, "<Msg Command=\"checkIn\"");
    EXPECT_NE(r[1].note.find("cut"), std::string::npos);
}

TEST(TraceScan, OverlongLineIsSkippedWithBoundedMemory)
{
    // Four times the longest text and more, with no line feed in it.
    std::string huge = "10:00:00 RX: <Msg ";
    huge.append(4 * kMaxRecordText + 1000, 'A');
    const auto r = Scan(huge + "\r\n" + Rx("10:00:01", "OK"), 4096);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].kind, TraceRecord::kDamaged);
    EXPECT_NE(r[0].note.find("longer than any the driver writes"), std::string::npos) << r[0].note;
    EXPECT_LE(r[0].text.size(), 24u);
    EXPECT_EQ(r[1].text, "OK");
}

TEST(TraceMessage, FieldsEntitiesAndOddities)
{
    Message m;
    std::string problem;
    ASSERT_TRUE(ParseMessage("<Msg Sequence='0012' Command=\"callInfo\"><Data Field=\"exten\" Value=\"101\"/>"
                             "<Data Field=\"dst\" Value=\"A &amp; B &lt;&#65;&gt;\"/><Data Field=\"EXTEN\" Value=\"102\"/></Msg>",
                             &m, &problem));
    EXPECT_EQ(problem, "");
    EXPECT_EQ(m.command, "callInfo");
    EXPECT_EQ(m.sequence, 12);
    EXPECT_EQ(m.Field("exten"), "102") << "the last occurrence counts, letter case ignored";
    EXPECT_EQ(m.Field("dst"), "A & B <A>");
    EXPECT_EQ(DescribeMessage(m), "callInfo #0012 exten=101 dst=\"A & B <A>\" EXTEN=102");

    ASSERT_TRUE(ParseMessage("<Msg Command=\"x\" Sequence=\"7b\"><Data Field=\"note\" Value=\"\x8Aime\x1B[2J\"/></Msg>", &m,
                             &problem));
    EXPECT_EQ(problem, "Sequence \"7b\" is not a number");
    EXPECT_EQ(m.sequence, 7);
    EXPECT_EQ(DescribeMessage(m), "x #7b note=\"\xC5\xA0ime\\x1B[2J\"") << "UTF-8, and no escape reaches the terminal";

    EXPECT_FALSE(ParseMessage("<Msg Command=\"x", &m, &problem));
    EXPECT_EQ(problem, "start tag unreadable: attribute Command without its closing quote");
    EXPECT_FALSE(ParseMessage("hello", &m, &problem));
}

TEST(TracePairing, AnsweredRefusedAndUnanswered)
{
    const std::string bytes =
        Ev("09:00:00", "Pokretanje komunikacije") + Tx("09:00:01", Msg("checkIn", 0, D("exten", "101"))) +
        Rx("09:00:02", Ack(0)) + Tx("09:00:03", Msg("checkOut", 1, D("exten", "102"))) + Rx("09:00:03", Ack(1, false)) +
        Tx("09:00:04", Msg("setAlarm", 2, D("exten", "103"))) + Ev("09:00:20", "Timeout: Komunikacija je prekinuta") +
        Tx("09:00:21", Msg("keepAlive", 0)) + Ev("09:00:37", "Timeout:Komunikacija je prekinuta");
    Reading run(bytes);
    EXPECT_EQ(run.lines[2], "09:00:02 RX ack #0 positive for TX checkIn #0 after 1 s");
    EXPECT_EQ(run.Problems(),
              (Lines{"09:00:03 !! RX ack #1 NEGATIVE 7:busy: the exchange refused TX checkOut #1 exten=102",
                     "09:00:20 !! TIMEOUT command unanswered, link reset (Timeout: Komunikacija je prekinuta): TX "
                     "setAlarm #2 exten=103 sent 09:00:04",
                     "09:00:20 !! TX setAlarm #2 exten=103 (sent 09:00:04) never acknowledged: command timeout",
                     "09:00:37 !! TIMEOUT keep-alive unanswered, link reset (Timeout:Komunikacija je prekinuta): TX "
                     "keepAlive #0 sent 09:00:21",
                     "09:00:37 !! TX keepAlive #0 (sent 09:00:21) never acknowledged: keep-alive timeout"}));
    const auto &k = run.analysis.Kinds();
    EXPECT_EQ(k.at("TX checkIn").acknowledged, 1u);
    EXPECT_EQ(k.at("TX checkOut").refused, 1u);
    EXPECT_EQ(k.at("TX setAlarm").unanswered, 1u);
    EXPECT_EQ(k.at("TX keepAlive").unanswered, 1u);
    ASSERT_EQ(run.analysis.UnansweredList().size(), 2u);
}

TEST(TracePairing, TheExchangesMessagesGapsRepeatsAndStrays)
{
    const std::string call = D("exten", "101") + D("dst", "0981") + D("billsec", "65") + D("price", "1.50");
    const std::string bytes =
        Ev("09:00:00", "Pokretanje komunikacije") +
        // Two messages in one frame, answered in turn.
        Rx("09:00:01", Msg("callInfo", 5, call) + "\n" + Msg("roomStatus", 6, D("exten", "102"))) +
        Tx("09:00:01", Ack(5)) + Tx("09:00:01", Ack(6)) +
        // The same call again under a new number, after a gap.
        Rx("09:00:02", Msg("callInfo", 9, call)) + Tx("09:00:02", Ack(9)) +
        // A message split over two frames.
        Rx("09:00:03", "<Msg Command=\"callInfo\" Sequence=\"10\">" + D("exten", "102")) +
        Rx("09:00:03", D("billsec", "10") + D("price", "0,25") + "</Msg>") + Tx("09:00:03", Ack(10)) +
        // An acknowledgement nobody waits for, and one of the driver's that answers nothing.
        Rx("09:00:04", Ack(3)) + Tx("09:00:05", Ack(77)) +
        // Unknown word: the driver refuses it.
        Rx("09:00:06", Msg("xyz", 11)) +
        Tx("09:00:06", Msg("*Acknowledgement*", 11, D("Success", "FALSE") + D("ErrorCode", "255") +
                                                          D("ErrorMsg", "Unsupported command"))) +
        // Received, and never answered: the link drops.
        Rx("09:00:07", Msg("callInfo", 12, D("exten", "103") + D("price", "9"))) +
        Ev("09:00:08", "Detektiran je prekid komunikacije") + Ev("09:03:20", "Komunikacija je ponovo uspostavljena") +
        // Sent again after the recovery, and answered this time: charged once.
        Rx("09:03:21", Msg("callInfo", 0, D("exten", "103") + D("price", "9"))) + Tx("09:03:21", Ack(0)) +
        Ev("09:04:00", "Detektiran je prekid komunikacije");
    Reading run(bytes);
    EXPECT_EQ(run.lines[1], "09:00:01 RX callInfo #5 exten=101 dst=0981 billsec=65 price=1.50");
    EXPECT_EQ(run.lines[3], "09:00:01 TX ack #5 positive for RX callInfo #5");
    EXPECT_EQ(run.Problems(),
              (Lines{"09:00:02 !! RX sequence gap: #7 to #8 missing before callInfo #9",
                     "09:00:02 !! RX callInfo #9 repeats the event received 09:00:01: the hotel may charge this call twice",
                     "09:00:04 !! RX ack #3 positive answers nothing the driver awaits (dropped)",
                     "09:00:05 !! TX ack #77 positive answers no message received",
                     "09:00:06 !! TX ack #11 NEGATIVE 255:Unsupported command: the driver refused RX xyz #11",
                     "09:00:08 !! LINK lost (Detektiran je prekid komunikacije)",
                     "09:03:20 !! RX callInfo #12 exten=103 price=9 (received 09:00:07) never acknowledged: the link "
                     "came up again before the driver acknowledged it; the call may not have reached the hotel",
                     "09:03:21 !! RX callInfo #0 is the event received 09:00:07 again, which the driver had not "
                     "acknowledged",
                     "09:04:00 !! LINK lost (Detektiran je prekid komunikacije)"}));
    EXPECT_EQ(run.lines.back(), "09:04:00 LINK still down at the end of the trace, since 09:04:00");
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(),
                        "09:03:20 LINK back up (Komunikacija je ponovo uspostavljena): down 3 min 12 s since 09:00:08"),
              run.lines.end());
    const auto &calls = run.analysis.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls.at("103").calls, 1u) << "the first one was never acknowledged, so never handed to the hotel";
    EXPECT_EQ(calls.at("103").repeats, 0u);
    EXPECT_EQ(calls.at("101").calls, 2u);
    EXPECT_EQ(calls.at("101").repeats, 1u);
    EXPECT_EQ(calls.at("101").billsec, 130);
    EXPECT_DOUBLE_EQ(calls.at("101").price, 3.0);
    EXPECT_DOUBLE_EQ(calls.at("102").price, 0.25) << "a decimal comma as well as a point";
    const auto &outages = run.analysis.Outages();
    ASSERT_EQ(outages.size(), 2u);
    EXPECT_EQ(outages[0].to - outages[0].from, 192);
    EXPECT_EQ(outages[1].to, -1);
}

TEST(TracePairing, DriversOwnSequenceAndRestarts)
{
    const std::string bytes = Ev("09:00:00", "Pokretanje komunikacije") + Tx("09:00:01", Msg("checkIn", 0)) +
                              Rx("09:00:01", Ack(0)) + Tx("09:00:02", Msg("checkOut", 2)) +  // #1 failed to send
                              Rx("09:00:02", Msg("roomStatus", 40)) +                          // answered never: restart
                              Ev("09:00:05", "Pokretanje komunikacije") + Tx("09:00:06", Msg("checkOut", 0)) +
                              Rx("09:00:06", Ack(0));
    Reading run(bytes);
    EXPECT_EQ(run.Problems(),
              (Lines{"09:00:02 !! TX sequence skips #1 to #1: a message the driver numbered was not sent (its send failed)",
                     "09:00:05 !! DRIVER ended without its end line (a crash or a kill), last heard 09:00:02",
                     "09:00:05 !! TX checkOut #2 (sent 09:00:02) never acknowledged: the driver started again",
                     "09:00:05 !! RX roomStatus #40 (received 09:00:02) never acknowledged: the driver started again "
                     "before acknowledging it"}));
}

// The end line of Run: the time until the next start is the driver not
// running, not an outage, even when the link was down as it ended; a start
// without an end before it is a run that never returned.
TEST(TracePairing, EndLinesSeparateStopsFromOutagesAndCrashes)
{
    const std::string bytes =
        Ev("08:00:00", "Pokretanje komunikacije") + Ev("08:10:00", "Detektiran je prekid komunikacije") +
        Ev("08:20:00", "Kraj komunikacije: zaustavljeno na zahtjev (IsStopRequested 1), nakon 1200000 ms") +
        Ev("09:20:00", "Pokretanje komunikacije") + Tx("09:20:01", Msg("checkIn", 0)) +
        Ev("09:25:00", "Pokretanje komunikacije") +  // no end line before it: a crash
        Ev("09:30:00", "Kraj komunikacije: zaustavljeno na zahtjev (IsStopRequested 1), nakon 300000 ms") +
        Ev("09:40:00", "Pokretanje komunikacije") + Ev("09:40:00", "DriverContext odbijen: nedostaje PostRoomEvent") +
        Ev("09:40:00", "Kraj komunikacije: DriverContext odbijen");
    Reading run(bytes);
    ASSERT_EQ(run.analysis.Outages().size(), 1u);
    EXPECT_EQ(run.analysis.Outages()[0].from, 8 * 3600 + 600);
    EXPECT_EQ(run.analysis.Outages()[0].to, 8 * 3600 + 1200);  // ended with the run, not with the next start
    EXPECT_EQ(run.analysis.Outages()[0].end, "driver ended");
    EXPECT_EQ(run.analysis.EndsWithoutEndLine(), 1u);
    EXPECT_EQ(run.analysis.NotRunningSeconds(), 3600 + 600);  // 08:20 to 09:20, 09:30 to 09:40
    EXPECT_EQ(run.Count("driver ended without its end line"), 1u);
    EXPECT_EQ(run.Count("record refused"), 1u);
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "09:20:00 DRIVER not running from 08:20:00 (1 h 00 min 00 s)"),
              run.lines.end());
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(),
                        "09:25:00 !! TX checkIn #0 (sent 09:20:01) never acknowledged: the driver started again"),
              run.lines.end());
    std::ostringstream summary;
    run.analysis.WriteSummary(summary);
    EXPECT_NE(summary.str().find("Driver: 4 starts, 3 ends with the end line, 1 without it (a crash or a kill); "
                                 "not running 1 h 10 min 00 s in all"),
              std::string::npos)
        << summary.str();
}

// The driver's lines about its host are problems of their own kinds, the
// message that a failed send did not carry among them. The lines are made
// from the driver's table, as the driver makes them.
TEST(TracePairing, HostWarningsChecksAndFailedSends)
{
    const std::string mistake = FillLine(pbxtext::kCheckMistake, {"ReadByte", pbxtext::kExpectStoredByte, pbxtext::kCameNoByte});
    const std::string summary =
        FillLine(pbxtext::kCheckSummary, {"1", FillLine(pbxtext::kCheckSummaryKinds, {"ReadByte 1"})});
    const std::string bytes =
        Ev("10:00:00", "Pokretanje komunikacije") + Ev("10:00:01", pbxtext::kLinkTwiceWarning) +
        Ev("10:00:02", FillLine(pbxtext::kSendFailedWarning, {"37", "", "<Msg Command=\"checkIn\" Sequence=\"0\"></Msg>"})) +
        Ev("10:00:03", mistake) +
        Ev("10:00:04", "Kraj komunikacije: zaustavljeno na zahtjev (IsStopRequested 1), nakon 4000 ms") +
        Ev("10:00:04", summary) + Ev("11:00:00", "Pokretanje komunikacije") +
        Ev("11:00:01", "Kraj komunikacije: zaustavljeno na zahtjev (IsStopRequested 1), nakon 1000 ms") +
        Ev("11:00:01", pbxtext::kCheckSummaryNone);
    Reading run(bytes);
    // The summaries are shown, the one with a count marked, and neither
    // counted again as a mistake.
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(),
                        "10:00:04 !! CHECKS Provjera: kraj rada, 1 gre\u0161aka doma\u0107ina: ReadByte 1"),
              run.lines.end());
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(),
                        "11:00:01 CHECKS Provjera: kraj rada, nijedna gre\u0161ka doma\u0107ina"),
              run.lines.end());
    EXPECT_EQ(run.Count("host warning"), 1u);
    EXPECT_EQ(run.Count("send failed"), 1u);
    EXPECT_EQ(run.Count("host mistake (checking module)"), 1u);
    EXPECT_EQ(run.Count("unknown line"), 0u);
    EXPECT_EQ(run.Problems().at(2), "10:00:03 !! HOST " + Cp1250ToUtf8(mistake));
    // A summary after its end line is where the module writes it, not a
    // jump of the clock.
    for (const std::string &line : run.lines) EXPECT_EQ(line.find("CLOCK"), std::string::npos) << line;
}

// What each trace row of the table is read as: a problem's kind, or a line
// of its own ("" for the start, the end and the summaries).
const std::map<std::string, std::string> &TraceRowKinds()
{
    static const std::map<std::string, std::string> kinds = {
        {"kRunStart", ""},
        {"kEndRefused", ""},
        {"kEndStopped", ""},
        {"kEndOutOfMemory", ""},
        {"kContextRefused", "record refused"},
        {"kDriverNameRefused", "record refused"},
        {"kRunAlreadyRunning", "run refused"},
        {"kLossTraced", "link lost"},
        {"kRecoveryTraced", ""},
        {"kCommandTimeoutTraced", "command timeout"},
        {"kKeepAliveTimeoutTraced", "keep-alive timeout"},
        {"kEmptyCommandWarning", "host warning"},
        {"kSpinWarning", "host warning"},
        {"kSlowCallbackWarning", "host warning"},
        {"kLinkTwiceWarning", "host warning"},
        {"kLinkRangeWarning", "host warning"},
        {"kSendFailedWarning", "send failed"},
        {"kCheckMistake", "host mistake (checking module)"},
        {"kCheckSummaryNone", ""},
        {"kCheckSummary", ""},
    };
    return kinds;
}

// The rows a host's line may be written again with its count, and the text
// that adds the count.
const std::map<std::string, const char *> &RepeatedRows()
{
    static const std::map<std::string, const char *> repeated = {
        {"kEmptyCommandWarning", pbxtext::kWarningRepeated}, {"kSpinWarning", pbxtext::kWarningRepeated},
        {"kSlowCallbackWarning", pbxtext::kWarningRepeated}, {"kLinkTwiceWarning", pbxtext::kWarningRepeated},
        {"kLinkRangeWarning", pbxtext::kWarningRepeated},    {"kSendFailedWarning", pbxtext::kWarningRepeated},
        {"kCheckMistake", pbxtext::kCheckRepeated}};
    return repeated;
}

// A random value for a row's pattern; only the last may hold spaces and
// punctuation.
std::string RandomRowValue(std::mt19937 &random, bool last)
{
    static const std::string inner = "abcXYZ019-_>";
    static const std::string any = inner + " :;,()'\x9A\xE8";
    const std::string &from = last ? any : inner;
    // Never empty, nor ending in a space: the driver's values are not,
    // and the reader drops a line's trailing spaces.
    std::string text;
    for (size_t n = 1 + random() % 10; n > 0; --n) text += from[random() % from.size()];
    if (text.back() == ' ') text.back() = 'x';
    return text;
}

// The row's line filled with random values, in odd rounds with its count
// written again where the row has one.
std::string RandomRowLine(const pbxtext::Row &row, int round, std::mt19937 &random)
{
    std::vector<std::string> values;
    const size_t count = PatternValues(row.text);
    for (size_t i = 0; i < count; ++i) values.push_back(RandomRowValue(random, i + 1 == count));
    std::string line = FillLine(row.text, values);
    const auto again = RepeatedRows().find(row.id);
    if (again != RepeatedRows().end() && round % 2 == 1) {
        line += FillLine(again->second, {std::to_string(random() % 100000)});
    }
    return line;
}

// Every line of the driver's table that the trace holds is read as what it
// tells, whatever its values, and a host's line written again with its
// count as well: the reader takes the lines from the table, so that a line
// reworded there is reworded for it too, and a line it does not know, or
// two lines it cannot tell apart, fail here.
TEST(TracePairing, EveryTraceLineOfTheTableIsReadAsWhatItTells)
{
    const std::map<std::string, std::string> &kinds = TraceRowKinds();
    std::mt19937 random(2730);
    for (const pbxtext::Row &row : pbxtext::kRows) {
        if (row.shown != PBX_TRACE_LINE && row.shown != PBX_OPERATOR_AND_TRACE_LINE) continue;
        SCOPED_TRACE(row.id);
        const auto kind = kinds.find(row.id);
        ASSERT_NE(kind, kinds.end()) << "a trace line the reader's test does not know: " << row.text;
        for (int round = 0; round < 50; ++round) {
            const std::string line = RandomRowLine(row, round, random);
            const bool ofItsOwn = std::string(row.id) == "kRunStart" || std::string(row.id) == "kEndRefused" ||
                                  std::string(row.id) == "kEndStopped" || std::string(row.id) == "kEndOutOfMemory";
            // Inside a run, where a problem of the host is written.
            const std::string bytes = ofItsOwn ? Ev("10:00:00", line)
                                               : Ev("10:00:00", pbxtext::kRunStart) + Ev("10:00:01", line);
            Reading run(bytes);
            EXPECT_EQ(run.Count("unknown line"), 0u) << line;
            if (kind->second.empty()) {
                EXPECT_TRUE(run.Problems().empty() || std::string(row.id) == "kCheckSummary") << line;
            } else {
                EXPECT_EQ(run.Count(kind->second.c_str()), 1u) << line;
            }
        }
    }
}

TEST(TraceFilters, TimeExtensionCommandAndProblems)
{
    const std::string bytes = Ev("09:00:00", "Pokretanje komunikacije") +
                              Tx("09:00:01", Msg("checkIn", 0, D("exten", "101"))) + Rx("09:00:01", Ack(0)) +
                              Tx("10:00:01", Msg("roomChange", 1, D("oldexten", "102") + D("newexten", "205"))) +
                              Rx("10:00:01", Ack(1, false)) + Ev("11:00:00", "Detektiran je prekid komunikacije");
    const struct {
        const char *name;
        TraceOptions options;
        Lines lines;
    } cases[] = {
        {"extension 205, as the room moved to", {-1, -1, {"205"}, {}, false},
         {"09:00:00 LINK driver started (Pokretanje komunikacije)", "10:00:01 TX roomChange #1 oldexten=102 newexten=205",
          "10:00:01 !! RX ack #1 NEGATIVE 7:busy: the exchange refused TX roomChange #1 oldexten=102 newexten=205",
          "11:00:00 !! LINK lost (Detektiran je prekid komunikacije)",
          "11:00:00 LINK still down at the end of the trace, since 11:00:00"}},
        {"command checkIn", {-1, -1, {}, {"CHECKIN"}, false},
         {"09:00:00 LINK driver started (Pokretanje komunikacije)", "09:00:01 TX checkIn #0 exten=101",
          "09:00:01 RX ack #0 positive for TX checkIn #0 after 0 s",
          "11:00:00 !! LINK lost (Detektiran je prekid komunikacije)",
          "11:00:00 LINK still down at the end of the trace, since 11:00:00"}},
        {"from 10:00 to 10:30", {36000, 37800, {}, {}, false},
         {"10:00:01 TX roomChange #1 oldexten=102 newexten=205",
          "10:00:01 !! RX ack #1 NEGATIVE 7:busy: the exchange refused TX roomChange #1 oldexten=102 newexten=205"}},
        {"acknowledgements about 205", {-1, -1, {"205"}, {"ack"}, false},
         {"09:00:00 LINK driver started (Pokretanje komunikacije)",
          "10:00:01 !! RX ack #1 NEGATIVE 7:busy: the exchange refused TX roomChange #1 oldexten=102 newexten=205",
          "11:00:00 !! LINK lost (Detektiran je prekid komunikacije)",
          "11:00:00 LINK still down at the end of the trace, since 11:00:00"}},
        {"problems only", {-1, -1, {}, {}, true},
         {"10:00:01 !! RX ack #1 NEGATIVE 7:busy: the exchange refused TX roomChange #1 oldexten=102 newexten=205",
          "11:00:00 !! LINK lost (Detektiran je prekid komunikacije)",
          "11:00:00 LINK still down at the end of the trace, since 11:00:00"}},
    };
    for (const auto &c : cases) {
        Reading run(bytes, c.options);
        EXPECT_EQ(run.lines, c.lines) << c.name;
    }
    Reading range(bytes, TraceOptions{36000, 37800, {}, {}, false});
    EXPECT_EQ(range.analysis.Kinds().count("TX checkIn"), 0u) << "the figures cover the range only";
    EXPECT_EQ(range.analysis.Kinds().at("TX roomChange").refused, 1u);
}

// Several dated files read in order, as pbx_trace reads a folder's, on the
// day TODAY (day numbers from 1970-01-01).
struct DaysReading {
    Lines lines;
    TraceAnalysis analysis;
    DaysReading(const std::vector<std::pair<int64_t, std::string>> &files, int64_t today)
        : analysis(WithToday(today), [this](const std::string &l) { lines.push_back(l); })
    {
        Read(files);
    }
    void Read(const std::vector<std::pair<int64_t, std::string>> &files)
    {
        for (const auto &file : files) {
            // A negative day: a file whose name holds no date.
            analysis.BeginFile(file.first, "day.trace", file.first < 0 ? std::string() : "day " + std::to_string(file.first));
            TraceScanner scanner([this](const TraceRecord &r) { analysis.Record(r); });
            scanner.Feed(file.second.data(), file.second.size());
            scanner.Finish();
        }
        analysis.Finish();
    }
    DaysReading(const std::vector<std::pair<int64_t, std::string>> &files, int64_t today, bool)
        : DaysReading(files, today, SetBackIn(files))
    {
    }
    DaysReading(const std::vector<std::pair<int64_t, std::string>> &files, int64_t today, TraceOptions options)
        : analysis(WithToday(options, today), [this](const std::string &l) { lines.push_back(l); })
    {
        Read(files);
    }
    static TraceOptions WithToday(TraceOptions options, int64_t today)
    {
        options.today = today;
        return options;
    }
    static TraceOptions WithToday(int64_t today) { return WithToday(TraceOptions(), today); }
    // As pbx_trace reads them: told whether the clock jumps in them, or in
    // the files of the days before and after them (BEFORE, AFTER, when not
    // read).
    static TraceOptions SetBackIn(const std::vector<std::pair<int64_t, std::string>> &files,
                                  const std::string &before = std::string(), const std::string &after = std::string())
    {
        std::vector<std::string> texts{before};
        for (const auto &file : files) texts.push_back(file.second);
        texts.push_back(after);
        std::vector<ClockSetBackScan> scans(texts.size());
        std::vector<const ClockSetBackScan *> days;
        for (size_t i = 0; i < texts.size(); ++i) {
            scans[i].Feed(texts[i].data(), texts[i].size());
            days.push_back(texts[i].empty() ? nullptr : &scans[i]);
        }
        TraceOptions options;
        options.clockSetBack = ClockJumpsAcross(days);
        return options;
    }
    uint64_t Count(const char *kind) const
    {
        const auto p = analysis.Problems().find(kind);
        return p == analysis.Problems().end() ? 0 : p->second;
    }
    std::string Summary() const
    {
        std::ostringstream out;
        analysis.WriteSummary(out);
        return out.str();
    }
};

// A run with no end line ends at the next start, or at the end of the file
// of an earlier day (the driver writes into the file of the day it runs);
// at the end of today's file it may still be running, and the summary says
// so rather than counting it either way.
TEST(TracePairing, ARunWithoutItsEndLineEndsAtTheNextStartOrWithAnEarlierDaysFile)
{
    const int64_t today = 20000;
    const std::string start = Ev("08:00:00", "Pokretanje komunikacije");
    const std::string work = Tx("08:00:01", Msg("checkIn", 0)) + Rx("08:00:01", Ack(0));
    const std::string end = Ev("17:00:00", "Kraj komunikacije: zaustavljeno na zahtjev (IsStopRequested 1), nakon 1 ms");
    const std::string crashAndStart = Ev("12:00:00", "Pokretanje komunikacije") + Tx("12:00:01", Msg("checkOut", 0)) +
                                      Rx("12:00:01", Ack(0));
    struct Case {
        const char *what;
        std::vector<std::pair<int64_t, std::string>> files;
        uint64_t withoutEndLine;
        bool stillRunning;
    } cases[] = {
        {"yesterday's run ends with the file", {{today - 1, start + work}}, 1, false},
        {"a run of a week ago ends with the file", {{today - 7, start + work}}, 1, false},
        {"today's run may still be going", {{today, start + work}}, 0, true},
        {"yesterday's run with its end line", {{today - 1, start + work + end}}, 0, false},
        {"yesterday: a crash, a new start, its file ends", {{today - 1, start + work + crashAndStart}}, 2, false},
        {"today: a crash, a new start still going", {{today, start + work + crashAndStart}}, 1, true},
        {"yesterday's run goes on past midnight into today's file",
         {{today - 1, start + work}, {today, Tx("00:00:05", Msg("keepAlive", 1)) + Rx("00:00:05", Ack(1))}}, 0, true},
        {"a run goes on past midnight into yesterday's file and ends with it",
         {{today - 2, Ev("23:58:00", "Pokretanje komunikacije") + Tx("23:59:00", Msg("keepAlive", 1)) + Rx("23:59:00", Ack(1))},
          {today - 1, Tx("00:00:05", Msg("keepAlive", 2)) + Rx("00:00:05", Ack(2))}},
         1, false},
        {"a run of an undated file (today unknown to it)", {{-1, start + work}}, 0, true},
    };
    for (const Case &c : cases) {
        DaysReading run(c.files, today);
        EXPECT_EQ(run.analysis.EndsWithoutEndLine(), c.withoutEndLine) << c.what;
        EXPECT_EQ(run.Count("driver ended without its end line"), c.withoutEndLine) << c.what;
        EXPECT_EQ(run.analysis.RunningAtEnd(), c.stillRunning) << c.what;
        const std::string summary = run.Summary();
        EXPECT_NE(summary.find(", " + std::to_string(c.withoutEndLine) + " without it (a crash or a kill)"),
                  std::string::npos)
            << c.what << "\n" << summary;
        EXPECT_EQ(summary.find("still running, or ended without it") != std::string::npos, c.stillRunning)
            << c.what << "\n" << summary;
        EXPECT_EQ(run.Count("unacknowledged"), 0u) << c.what;
    }
}

// A correct run of the driver written as the driver writes it while the
// wall clock jumps at random moments (back an hour, back across midnight,
// forward an hour or a day, a few seconds back): every line goes to the file
// of its wall clock's day, at its wall clock's time. The messages are
// answered at once, as a correct exchange and driver do.
struct ClockJumpRun {
    std::map<int64_t, std::string> files;  // day: the file's bytes
    std::vector<std::string> jumps;        // what the clock did, for the failure message
    ClockJumpRun(uint32_t seed, int64_t firstDay)
    {
        std::mt19937 random(seed);
        int64_t now = firstDay * 86400 + 22 * 3600 + random() % 7200;  // the first midnight comes in the run
        int64_t offset = 0;
        const int64_t startWall = now;
        auto line = [&](const std::function<std::string(const char *)> &make) {
            if (jumps.size() < 4 && random() % 40 == 0) Jump(random, now, startWall, &offset);
            const int64_t wall = now + offset;
            const int64_t day = wall / 86400, second = wall % 86400;
            char clock[16];
            std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", static_cast<int>(second / 3600),
                          static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
            files[day] += make(clock);
        };
        line([](const char *c) { return Ev(c, "Pokretanje komunikacije"); });
        line([](const char *c) { return Ev(c, "Komunikacija je ponovo uspostavljena"); });
        int tx = 0, rx = static_cast<int>(random() % 16000);
        const int steps = 40 + static_cast<int>(random() % 160);
        for (int step = 0; step < steps; ++step) {
            now += random() % 90;
            switch (random() % 3) {
            case 0:
            case 1: {
                const std::string command = random() % 2 ? "checkIn" : "keepAlive";
                const int sequence = tx;
                tx = tx == 16380 ? 0 : tx + 1;
                line([&](const char *c) { return Tx(c, Msg(command, sequence, D("exten", "101"))); });
                now += random() % 2;
                line([&](const char *c) { return Rx(c, Ack(sequence)); });
                break;
            }
            default: {
                const int sequence = rx;
                rx = rx == 16380 ? 0 : rx + 1;
                const std::string call = Msg("callInfo", sequence,
                                             D("exten", "10" + std::to_string(step % 10)) + D("dst", "0981234567") +
                                                 D("billsec", std::to_string(step + 1)) + D("price", "1.50"));
                line([&](const char *c) { return Rx(c, call); });
                line([&](const char *c) { return Tx(c, Ack(sequence)); });
                break;
            }
            }
        }
        now += 5;
        line([](const char *c) { return Ev(c, "Kraj komunikacije: zaustavljeno na zahtjev (IsStopRequested 1), nakon 1 ms"); });
    }
    // A jump of the wall clock (at most four a run), never back to before
    // the run's start (where a start line would be read after what follows
    // it).
    void Jump(std::mt19937 &random, int64_t now, int64_t startWall, int64_t *offset)
    {
        const int64_t wall = now + *offset, second = wall % 86400;
        int64_t by = 0;
        switch (random() % 5) {
        case 0: by = -3600; break;
        case 1: by = -(second + 1 + static_cast<int64_t>(random() % 3600)); break;  // back across midnight
        case 2: by = 3600; break;
        case 3: by = 86400; break;
        default: by = -static_cast<int64_t>(5 + random() % 120); break;
        }
        if (wall + by <= startWall) return;
        *offset += by;
        jumps.push_back(std::to_string(wall) + (by < 0 ? " back " : " forward ") + std::to_string(by < 0 ? -by : by));
    }
    std::string Day(int64_t day) const
    {
        const auto file = files.find(day);
        return file == files.end() ? std::string() : file->second;
    }
    std::string Story() const
    {
        std::string out;
        for (const std::string &j : jumps) out += j + "; ";
        return out;
    }
};

TEST(TraceClock, ACorrectRunReadsWithoutAProblemWhateverTheClockJumps)
{
    const int64_t firstDay = 20000;
    // The problems that a jump once made up, read from one day's file alone.
    const char *const falseOnes[] = {"sequence gap", "unacknowledged", "stray acknowledgement",
                                     "acknowledgement of another message", "time going back", "repeat", "sent again"};
    uint64_t jumps = 0, brokenFiles = 0;
    for (uint32_t seed = 1; seed <= 2000; ++seed) {
        const ClockJumpRun run(seed, firstDay);
        std::vector<std::pair<int64_t, std::string>> files(run.files.begin(), run.files.end());
        // All the files of the run, in the order of their days, on a later day.
        const DaysReading all(files, files.back().first + 1, true);
        std::string problems;
        for (const auto &p : all.analysis.Problems()) problems += p.first + " " + std::to_string(p.second) + "; ";
        EXPECT_TRUE(all.analysis.Problems().empty()) << "seed " << seed << ": " << problems << "\n" << run.Story();
        EXPECT_EQ(all.analysis.UnpairedAcrossJumps(), 0u) << "seed " << seed << ": " << run.Story();
        EXPECT_EQ(all.analysis.EndsWithoutEndLine(), 0u) << "seed " << seed;
        EXPECT_FALSE(all.analysis.RunningAtEnd() && files.size() == 1) << "seed " << seed;
        jumps += all.analysis.ClockJumps();
        // Each day's file alone: what it cannot pair is said, never counted
        // as a problem (a file that ends in the middle of the day, after a
        // jump forward, may still read as a run that ended there).
        for (const auto &file : files) {
            const DaysReading one({file}, file.first, DaysReading::SetBackIn({file}, run.Day(file.first - 1), run.Day(file.first + 1)));
            for (const char *kind : falseOnes) {
                EXPECT_EQ(one.Count(kind), 0u) << "seed " << seed << ", day " << file.first << ": " << kind << "\n"
                                               << run.Story();
            }
            if (one.analysis.UnpairedAcrossJumps() > 0) ++brokenFiles;
        }
    }
    // The runs did jump, and did split their pairs across files.
    EXPECT_GT(jumps, 100u);
    EXPECT_GT(brokenFiles, 100u);
}

// The table's rows: the clock back an hour across midnight, and forward a
// day, with a message in flight at the jump.
TEST(TraceClock, AJumpWithAMessageInFlightPairsItAcrossTheFiles)
{
    const int64_t day = 20000;
    // 00:30 on day 2 set back to 23:30 of day 1: the keep-alive sent at 00:30
    // is answered in day 1's file, and day 2's file goes on from 00:00 again.
    const std::string one = Ev("23:00:00", "Pokretanje komunikacije") + Tx("23:59:59", Msg("keepAlive", 0)) +
                            Rx("23:30:00", Ack(1)) + Rx("23:40:00", Msg("callInfo", 7, D("exten", "101"))) +
                            Tx("23:40:00", Ack(7)) + Tx("23:59:30", Msg("checkIn", 2, D("exten", "102")));
    const std::string two = Rx("00:00:00", Ack(0)) + Tx("00:30:00", Msg("keepAlive", 1)) + Rx("00:00:01", Ack(2)) +
                            Ev("00:10:00", "Kraj komunikacije: zaustavljeno na zahtjev (IsStopRequested 1), nakon 1 ms");
    const DaysReading both({{day, one}, {day + 1, two}}, day + 2, true);
    EXPECT_TRUE(both.analysis.Problems().empty());
    EXPECT_EQ(both.analysis.UnpairedAcrossJumps(), 0u);
    EXPECT_EQ(both.analysis.ClockJumps(), 2u);
    EXPECT_EQ(both.analysis.Kinds().at("TX keepAlive").acknowledged, 2u);
    EXPECT_EQ(both.analysis.Kinds().at("TX checkIn").acknowledged, 1u);
    EXPECT_EQ(both.analysis.Calls().at("101").calls, 1u);
    // Forward a day at 10:00 with a check-in in flight.
    const std::string before = Ev("09:00:00", "Pokretanje komunikacije") + Tx("10:00:00", Msg("checkIn", 0, D("exten", "103")));
    const std::string after = Rx("10:00:01", Ack(0)) + Tx("10:01:00", Msg("keepAlive", 1)) + Rx("10:01:00", Ack(1)) +
                              Ev("10:02:00", "Kraj komunikacije: zaustavljeno na zahtjev (IsStopRequested 1), nakon 1 ms");
    const DaysReading forward({{day, before}, {day + 1, after}}, day + 2, true);
    EXPECT_TRUE(forward.analysis.Problems().empty());
    EXPECT_EQ(forward.analysis.Kinds().at("TX checkIn").acknowledged, 1u);
    // Day 2's file alone: the answers to day 1's messages are said, not problems.
    const DaysReading alone({{day + 1, two}}, day + 2, true);
    EXPECT_TRUE(alone.analysis.Problems().empty());
    EXPECT_GT(alone.analysis.UnpairedAcrossJumps(), 0u);
}

TEST(TraceFileNames, DayFromTheName)
{
    int64_t day = 0;
    std::string date;
    ASSERT_TRUE(DayOfFileName("20090305-PBX-2.trace", &day, &date));
    EXPECT_EQ(date, "2009-03-05");
    int64_t next = 0;
    ASSERT_TRUE(DayOfFileName("20090306-PBX-2.trace", &next, &date));
    EXPECT_EQ(next - day, 1);
    ASSERT_TRUE(DayOfFileName("19700101", &day, &date));
    EXPECT_EQ(day, 0);
    for (const char *bad : {"PBX.trace", "20090230-PBX-2.trace", "2009030-PBX.trace", "20091305-x.trace"}) {
        EXPECT_FALSE(DayOfFileName(bad, &day, &date)) << bad;
    }
}

}  // namespace
