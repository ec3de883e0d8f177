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
#include "trace_lines.h"

namespace {

// The same bytes go through Scan whole and in pieces of 1, 7 and 64 bytes, and the same four
// records must come out. A piece may end inside a time, a text or a hex pair, so the scanner has
// to carry its state from one Feed to the next.
TEST(TraceScan, TheThreeLineFormsInAnyPieces)
{
    const std::string sent = Msg("checkIn", 3, D("exten", "101"));
    // Tx puts a line feed between the text and its dump, so these four records fill five lines of
    // the file: the event is on 1, the sent message on 2 and 3, the acknowledgement on 4. A
    // record's line is the one it starts on.
    const std::string bytes = Ev("09:05:07", "Pokretanje komunikacije") + Tx("09:05:08", sent) +
                              Rx("09:05:09", Ack(3)) + Rx("23:59:59", "OK");
    // Piece 0 makes Scan feed everything in one call.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{64}}) {
        const auto r = Scan(bytes, piece);
        ASSERT_EQ(r.size(), 4u) << piece;
        EXPECT_EQ(r[0].kind, TraceRecord::kEvent);
        // Seconds are counted from midnight: 32400 + 300 + 7 = 32707 for 09:05:07.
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
    // Holds a bare line feed, a CR LF and a closing line feed, so neither kind of line end may
    // close a record whose dump has not come yet.
    const std::string withLf = "<Msg Command=\"x\" Sequence=\"2\">\n\r\n</Msg>\n";
    const auto r = Scan(Rx("10:00:00", tricky) + "10:00:01 RX: " + withLf + " (" + Hex(withLf) + ")\r\n");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].text, tricky);
    EXPECT_EQ(r[1].text, withLf);
    EXPECT_EQ(r[1].note, "");
}

TEST(TraceScan, DamagedLinesAreNamedAndReadingGoesOn)
{
    // The undamaged message is also the text most cases expect back, since a damaged line still
    // gives up whatever can be read of it.
    const std::string good = Msg("roomStatus", 4, D("exten", "101"));
    const std::string dump = Hex(good);
    std::string badPair = Rx("10:00:03", good);
    // The 2 skips the " (" and the 6 skips two pairs of three characters each, so the third pair
    // is overwritten. Offset 6 in the dump, counted from one, is the column 7 that the note must
    // name.
    badPair.replace(badPair.find(" (") + 2 + 6, 2, "G1");
    std::string changed = Rx("10:00:04", good);
    changed[changed.find("roomStatus")] = 'R';  // the text no longer matches its dump
    // Where text and dump disagree, the dump is believed: the changed line gives back the small
    // "r", and the re-encoded one gives the single byte 9A instead of the two UTF-8 bytes before
    // it. Where the dump is cut or has a bad pair, the readable text stands in. A line with a
    // usable time keeps its kind however damaged it is; one without a time, hour 25 included, is
    // kDamaged.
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
    // Cases that stop in mid-line get a CR LF first, so that the good event after them starts on a
    // line of its own. The back() call needs each case to hold at least one byte.
    for (const auto &c : cases) {
        // The damaged line, then a good one: both are read.
        const auto r = Scan(c.bytes + (c.bytes.back() == '\n' ? "" : "\r\n") + Ev("11:00:00", "Pokretanje komunikacije"));
        // At least two, not exactly two: a damaged line may break into more records. Only the
        // first and the last are checked, and the assertion keeps both accesses valid.
        ASSERT_GE(r.size(), 2u) << c.name;
        EXPECT_EQ(r[0].kind, c.kind) << c.name;
        EXPECT_EQ(r[0].text, c.text) << c.name;
        // The table holds just a part of each note, so the note may say more without breaking the
        // test.
        EXPECT_NE(r[0].note.find(c.note), std::string::npos) << c.name << ": " << r[0].note;
        EXPECT_EQ(r.back().text, "Pokretanje komunikacije") << c.name;
        EXPECT_EQ(r.back().note, "") << c.name;
    }
}

TEST(TraceScan, LineCutAtTheEndOfTheFile)
{
    // No line end follows the second line, so only Finish, which Scan calls after the last piece,
    // tells the scanner that the line is over. What was read until then must come out as a record,
    // not be lost.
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
    // Pieces of 4096 bytes spread the line over many Feed calls, so the scanner has to give it up
    // while it is still arriving and then find its end.
    const auto r = Scan(huge + "\r\n" + Rx("10:00:01", "OK"), 4096);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].kind, TraceRecord::kDamaged);
    EXPECT_NE(r[0].note.find("longer than any the driver writes"), std::string::npos) << r[0].note;
    // A damaged record keeps a short piece of the line at most, enough to recognise it by.
    EXPECT_LE(r[0].text.size(), 24u);
    EXPECT_EQ(r[1].text, "OK");
}

TEST(TraceMessage, FieldsEntitiesAndOddities)
{
    // One Message and one problem text serve all the parses below, so each parse also shows that
    // nothing is left over from the one before, such as the sequence 12 when 7 is expected.
    Message m;
    std::string problem;
    // Single and double quotes are mixed and Sequence stands before Command, since neither the
    // quote character nor the order of attributes may matter.
    ASSERT_TRUE(ParseMessage("<Msg Sequence='0012' Command=\"callInfo\"><Data Field=\"exten\" Value=\"101\"/>"
                             "<Data Field=\"dst\" Value=\"A &amp; B &lt;&#65;&gt;\"/><Data Field=\"EXTEN\" Value=\"102\"/></Msg>",
                             &m, &problem));
    EXPECT_EQ(problem, "");
    EXPECT_EQ(m.command, "callInfo");
    // Leading zeros do not make the number octal: 0012 is 12, not 10.
    EXPECT_EQ(m.sequence, 12);
    EXPECT_EQ(m.Field("exten"), "102") << "the last occurrence counts, letter case ignored";
    EXPECT_EQ(m.Field("dst"), "A & B <A>");
    // The description shows the message as it came, not as it was understood: the sequence keeps
    // its zeros, and both fields named exten are listed in their own letter case. A value with
    // spaces in it is put in quotes.
    EXPECT_EQ(DescribeMessage(m), "callInfo #0012 exten=101 dst=\"A & B <A>\" EXTEN=102");

    // A bad Sequence does not make the message unreadable. ParseMessage still returns true, names
    // the trouble in problem and takes the leading digits, so "7b" gives 7.
    ASSERT_TRUE(ParseMessage("<Msg Command=\"x\" Sequence=\"7b\"><Data Field=\"note\" Value=\"\x8Aime\x1B[2J\"/></Msg>", &m,
                             &problem));
    EXPECT_EQ(problem, "Sequence \"7b\" is not a number");
    EXPECT_EQ(m.sequence, 7);
    // Byte 8A is the letter S with a caron in code page 1250, which is C5 A0 in UTF-8. The escape
    // byte 1B is written out as the four characters \x1B.
    EXPECT_EQ(DescribeMessage(m), "x #7b note=\"\xC5\xA0ime\\x1B[2J\"") << "UTF-8, and no escape reaches the terminal";

    // A start tag that cannot be read to its end is a failure, unlike the odd Sequence above, and
    // problem tells where the reading stopped.
    EXPECT_FALSE(ParseMessage("<Msg Command=\"x", &m, &problem));
    EXPECT_EQ(problem, "start tag unreadable: attribute Command without its closing quote");
    EXPECT_FALSE(ParseMessage("hello", &m, &problem));
}

TEST(TracePairing, AnsweredRefusedAndUnanswered)
{
    // Three commands meet three fates: #0 is accepted, #1 is refused and #2 runs into a timeout,
    // after which a keepAlive does the same. The two timeout lines differ only in the space after
    // the colon. The keepAlive starts again from #0 after #2, and no sequence skip may be reported
    // for it.
    const std::string bytes =
        Ev("09:00:00", "Pokretanje komunikacije") + Tx("09:00:01", Msg("checkIn", 0, D("exten", "101"))) +
        Rx("09:00:02", Ack(0)) + Tx("09:00:03", Msg("checkOut", 1, D("exten", "102"))) + Rx("09:00:03", Ack(1, false)) +
        Tx("09:00:04", Msg("setAlarm", 2, D("exten", "103"))) + Ev("09:00:20", "Timeout: Komunikacija je prekinuta") +
        Tx("09:00:21", Msg("keepAlive", 0)) + Ev("09:00:37", "Timeout:Komunikacija je prekinuta");
    Reading run(bytes);
    // Index 2 is the third line of the trace, as Reading has removed the heading. The second named
    // here is the time between sending and acknowledgement.
    EXPECT_EQ(run.lines[2], "09:00:02 RX ack #0 positive for TX checkIn #0 after 1 s");
    // A timeout gives two problem lines, one for the link reset and one for the message that stays
    // unanswered, so three failures make five lines.
    EXPECT_EQ(run.Problems(),
              (Lines{"09:00:03 !! RX ack #1 NEGATIVE 7:busy: the exchange refused TX checkOut #1 exten=102",
                     "09:00:20 !! TIMEOUT command unanswered, link reset (Timeout: Komunikacija je prekinuta): TX "
                     "setAlarm #2 exten=103 sent 09:00:04",
                     "09:00:20 !! TX setAlarm #2 exten=103 (sent 09:00:04) never acknowledged: command timeout",
                     "09:00:37 !! TIMEOUT keep-alive unanswered, link reset (Timeout:Komunikacija je prekinuta): TX "
                     "keepAlive #0 sent 09:00:21",
                     "09:00:37 !! TX keepAlive #0 (sent 09:00:21) never acknowledged: keep-alive timeout"}));
    // Figures are kept by direction and command together, so a command that goes both ways would
    // have two entries.
    const auto &k = run.analysis.Kinds();
    EXPECT_EQ(k.at("TX checkIn").acknowledged, 1u);
    EXPECT_EQ(k.at("TX checkOut").refused, 1u);
    EXPECT_EQ(k.at("TX setAlarm").unanswered, 1u);
    EXPECT_EQ(k.at("TX keepAlive").unanswered, 1u);
    // The refused checkOut is not in this list: a negative acknowledgement is an answer too.
    ASSERT_EQ(run.analysis.UnansweredList().size(), 2u);
}

TEST(TracePairing, TheExchangesMessagesGapsRepeatsAndStrays)
{
    // Shared by the messages #5 and #9, so that they differ in nothing but their number and the
    // reader has to see the repeat from the fields alone.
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
    // Received numbers are followed through the whole trace: after #6 comes #9, so #7 and #8 are
    // missing, while the refused xyz #11 still counts as a number seen. The callInfo #0 after the
    // recovery starts a new count and is no gap.
    Reading run(bytes);
    // One received record holding two messages gives two lines, callInfo #5 here and roomStatus #6
    // at index 2, which puts the first acknowledgement at index 3.
    EXPECT_EQ(run.lines[1], "09:00:01 RX callInfo #5 exten=101 dst=0981 billsec=65 price=1.50");
    EXPECT_EQ(run.lines[3], "09:00:01 TX ack #5 positive for RX callInfo #5");
    // The callInfo #12 is reported when the link comes back at 09:03:20, not when it is lost at
    // 09:00:08. Its second sending is worded differently from the repeat of #5: the driver never
    // acknowledged the first one, so there is no double charge to warn of. The message split over
    // two frames causes no problem at all.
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
    // Written as the trace ends, because the last loss has no recovery after it. It has no "!!"
    // mark, so Problems does not return it.
    EXPECT_EQ(run.lines.back(), "09:04:00 LINK still down at the end of the trace, since 09:04:00");
    // From 09:00:08 to 09:03:20 is 192 seconds, or 3 min 12 s. The search compares whole lines, so
    // the wording must match exactly.
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(),
                        "09:03:20 LINK back up (Komunikacija je ponovo uspostavljena): down 3 min 12 s since 09:00:08"),
              run.lines.end());
    // Calls are summed by extension, and only acknowledged ones count. A repeat that was
    // acknowledged is added to the sums as well as to repeats, so extension 101 has 65 + 65 = 130
    // seconds and 1.50 + 1.50 = 3.00.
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
    // An outage still open at the end of the trace has -1 as its end, so it must not be used in a
    // subtraction like the one above.
    EXPECT_EQ(outages[1].to, -1);
}

TEST(TracePairing, DriversOwnSequenceAndRestarts)
{
    // The first number received, #40, sets the start of its count and is no gap. The driver's
    // checkOut #0 after the restart is no skip either, since a new run numbers from zero again.
    const std::string bytes = Ev("09:00:00", "Pokretanje komunikacije") + Tx("09:00:01", Msg("checkIn", 0)) +
                              Rx("09:00:01", Ack(0)) + Tx("09:00:02", Msg("checkOut", 2)) +  // #1 failed to send
                              Rx("09:00:02", Msg("roomStatus", 40)) +                          // answered never: restart
                              Ev("09:00:05", "Pokretanje komunikacije") + Tx("09:00:06", Msg("checkOut", 0)) +
                              Rx("09:00:06", Ack(0));
    Reading run(bytes);
    // A skip names the first and the last missing number, which are the same when just one is
    // missing. At the restart the lost run is reported first, then what the exchange left
    // unanswered, then what the driver did.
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
    // Four runs: the first ends at 08:20 with its link down, the second breaks off when the third
    // starts at 09:25, the third ends at 09:30, and the fourth is refused in the second it starts.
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
    // 08:10:00, when the loss was traced.
    EXPECT_EQ(run.analysis.Outages()[0].from, 8 * 3600 + 600);
    EXPECT_EQ(run.analysis.Outages()[0].to, 8 * 3600 + 1200);  // ended with the run, not with the next start
    EXPECT_EQ(run.analysis.Outages()[0].end, "driver ended");
    // Only the run started at 09:20 counts, as another start follows it with no end line between.
    EXPECT_EQ(run.analysis.EndsWithoutEndLine(), 1u);
    // The lost run adds nothing here, because the trace does not tell when it stopped: 3600 + 600
    // = 4200 seconds, the 1 h 10 min of the summary.
    EXPECT_EQ(run.analysis.NotRunningSeconds(), 3600 + 600);  // 08:20 to 09:20, 09:30 to 09:40
    EXPECT_EQ(run.Count("driver ended without its end line"), 1u);
    // The refusal shows in two lines, the event and the end line after it, but is counted once.
    EXPECT_EQ(run.Count("record refused"), 1u);
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "09:20:00 DRIVER not running from 08:20:00 (1 h 00 min 00 s)"),
              run.lines.end());
    // A command still waiting when its run breaks off is closed by the next start, so it cannot be
    // paired with an acknowledgement meant for the new run.
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(),
                        "09:25:00 !! TX checkIn #0 (sent 09:20:01) never acknowledged: the driver started again"),
              run.lines.end());
    std::ostringstream summary;
    run.analysis.WriteSummary(summary);
    // The refused run counts as a start and as an end, which makes four starts against three end
    // lines and one crash.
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
    // FillLine puts the values into the row's pattern in order, so the test follows the table when
    // a line is reworded there.
    const std::string mistake = FillLine(pbxtext::kCheckMistake, {"ReadByte", pbxtext::kExpectStoredByte, pbxtext::kCameNoByte});
    // A filled line can itself be a value: the inner call makes the list of kinds and the outer
    // one sets it after the count.
    const std::string summary =
        FillLine(pbxtext::kCheckSummary, {"1", FillLine(pbxtext::kCheckSummaryKinds, {"ReadByte 1"})});
    // Two runs: the first has one warning, one failed send and one mistake and closes with a
    // count, the second closes with the line that says there were none. Both summaries stand after
    // the end line with the same time.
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
    // Third in order, after the link warning and the failed send; the marked summary follows it.
    // The driver's text is in code page 1250 and the reader's lines are UTF-8, hence the
    // conversion.
    EXPECT_EQ(run.Problems().at(2), "10:00:03 !! HOST " + Cp1250ToUtf8(mistake));
    // A summary after its end line is where the module writes it, not a
    // jump of the clock.
    for (const std::string &line : run.lines) EXPECT_EQ(line.find("CLOCK"), std::string::npos) << line;
}

// What each trace row of the table is read as: a problem's kind, or a line
// of its own ("" for the start, the end and the summaries).
const std::map<std::string, std::string> &TraceRowKinds()
{
    // Keys are the ids of the table's rows, and values are the names the analysis counts problems
    // under. A new row that is shown in the trace needs an entry here, or the test over the whole
    // table stops at it.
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
    // Host warnings and the checking module's mistakes add their count with different texts, so
    // each row names its own. A row that is not listed never gets a count.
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
    // A value in the middle of a line has fixed words after it, so it gets no space, colon or
    // bracket that could pass for the start of those words.
    static const std::string inner = "abcXYZ019-_>";
    // The last two bytes are letters with a caron in code page 1250, so bytes above 7F are tried
    // as well.
    static const std::string any = inner + " :;,()'\x9A\xE8";
    const std::string &from = last ? any : inner;
    // Never empty, nor ending in a space: the driver's values are not,
    // and the reader drops a line's trailing spaces.
    std::string text;
    // One to ten characters, which also makes the back() below valid.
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
    // With a single value the first is also the last, so it may hold any of the characters; a
    // pattern without values leaves the list empty.
    for (size_t i = 0; i < count; ++i) values.push_back(RandomRowValue(random, i + 1 == count));
    std::string line = FillLine(row.text, values);
    const auto again = RepeatedRows().find(row.id);
    // The count, 0 to 99999, comes right after the last value, the one that may hold punctuation,
    // so the reader has to find where the value ends and the count begins.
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
    // A fixed seed, and remainders instead of a library distribution, give the same lines on each
    // run and platform, so a failure can be repeated.
    std::mt19937 random(2730);
    for (const pbxtext::Row &row : pbxtext::kRows) {
        // Rows that are not written to the trace are left out, as the reader never meets them.
        if (row.shown != PBX_TRACE_LINE && row.shown != PBX_OPERATOR_AND_TRACE_LINE) continue;
        SCOPED_TRACE(row.id);
        const auto kind = kinds.find(row.id);
        // Ends the test instead of going on, because kind is dereferenced below.
        ASSERT_NE(kind, kinds.end()) << "a trace line the reader's test does not know: " << row.text;
        for (int round = 0; round < 50; ++round) {
            const std::string line = RandomRowLine(row, round, random);
            // The start line and the three end lines are fed alone. A run start before them would
            // test two lines at once, and for kRunStart it would look like a crash.
            const bool ofItsOwn = std::string(row.id) == "kRunStart" || std::string(row.id) == "kEndRefused" ||
                                  std::string(row.id) == "kEndStopped" || std::string(row.id) == "kEndOutOfMemory";
            // Inside a run, where a problem of the host is written.
            const std::string bytes = ofItsOwn ? Ev("10:00:00", line)
                                               : Ev("10:00:00", pbxtext::kRunStart) + Ev("10:00:01", line);
            Reading run(bytes);
            EXPECT_EQ(run.Count("unknown line"), 0u) << line;
            // A row without a kind must give no marked line. The summary with a count is the
            // exception: it is marked but counted under no kind.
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
    // One accepted command for 101, one refused move from 102 to 205 and a loss of the link, an
    // hour apart, so that each filter keeps a different part.
    const std::string bytes = Ev("09:00:00", "Pokretanje komunikacije") +
                              Tx("09:00:01", Msg("checkIn", 0, D("exten", "101"))) + Rx("09:00:01", Ack(0)) +
                              Tx("10:00:01", Msg("roomChange", 1, D("oldexten", "102") + D("newexten", "205"))) +
                              Rx("10:00:01", Ack(1, false)) + Ev("11:00:00", "Detektiran je prekid komunikacije");
    // The options are given by position: from, to, extensions, commands, problems only. A time of
    // -1 sets no limit and an empty list lets everything through; 36000 is 10:00 and 37800 is
    // 10:30.
    const struct {
        const char *name;
        TraceOptions options;
        // Lines about the link pass the extension and command filters but not the time range. An
        // acknowledgement is kept for the message it answers, so 205 brings in the refusal, though
        // the acknowledgement itself names no extension. Problems only drops the driver's start
        // but keeps the line about the link still being down.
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
    // The checkIn at 09:00:01 lies before the range, so it has no entry at all, not one with
    // zeros.
    Reading range(bytes, TraceOptions{36000, 37800, {}, {}, false});
    EXPECT_EQ(range.analysis.Kinds().count("TX checkIn"), 0u) << "the figures cover the range only";
    EXPECT_EQ(range.analysis.Kinds().at("TX roomChange").refused, 1u);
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
    // Days are counted from 1 January 1970, and the eight digits are enough without the rest of
    // the name.
    ASSERT_TRUE(DayOfFileName("19700101", &day, &date));
    EXPECT_EQ(day, 0);
    // No digits, a 30 February, seven digits and a month 13: the digits must be eight and must
    // make a real date.
    for (const char *bad : {"PBX.trace", "20090230-PBX-2.trace", "2009030-PBX.trace", "20091305-x.trace"}) {
        EXPECT_FALSE(DayOfFileName(bad, &day, &date)) << bad;
    }
}

}  // namespace
