// The exchange's messages through the dispatcher: the operator lines, the
// events the host receives and, after them, the acknowledgement on the wire.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "calendar.h"
#include "driven_clock.h"
#include "formatting.h"
#include "common/datetime.h"
#include "common/state.h"
#include "common/text.h"
#include "events/events.h"
#include "fake_host.h"
#include "protocol/protocol.h"

namespace {

using Lines = std::vector<std::string>;

// Feeds messages of the exchange to ProcessIncoming and compares what the fake host recorded, in
// order, with the expected transcript: the lines shown, the events posted and the acknowledgement
// sent. Small helpers build the message texts and the expected lines, and most cases are rows of
// one table run by a parameterised test. Separate tests cover long charge lines, failed sending,
// gaps in the sequence numbers and the comparison of words without regard to letter case. The
// fixture's clock must stand at the moment written in kNow, since shown lines and several events
// carry it.
const std::string kNow = "2009-03-05 09:05:07";

// The exact text of a positive acknowledgement as the fake host records it, including the line
// feed at the end. It repeats the sequence number of the message being answered.
std::string Ack(int sequence)
{
    return "SendData 0 <Msg Command=\"*Acknowledgement*\" Sequence=\"" + std::to_string(sequence) +
           "\"><Data Field=\"Success\" Value=\"TRUE\" Type=\"Boolean\"/>"
           "<Data Field=\"ErrorCode\" Value=\"0\" Type=\"Numerical\"/>"
           "<Data Field=\"ErrorMsg\" Value=\"OK\" Type=\"String\"/></Msg>\n";
}

// The answer to a command the driver does not know. A known command with an empty required field
// still gets the positive one; see NotTaken.
std::string Nak(int sequence)
{
    return "SendData 0 <Msg Command=\"*Acknowledgement*\" Sequence=\"" + std::to_string(sequence) +
           "\"><Data Field=\"Success\" Value=\"FALSE\" Type=\"Boolean\"/>"
           "<Data Field=\"ErrorCode\" Value=\"255\" Type=\"Numerical\"/>"
           "<Data Field=\"ErrorMsg\" Value=\"Unsupported command\" Type=\"String\"/></Msg>\n";
}

std::string Shown(const std::string &line)
{
    return "ShowMessage " + kNow + " " + line;
}

// Expected first in every row, even for text that is no message at all, where the command is
// empty. The command appears decoded and in the letter case it arrived in.
std::string Received(const std::string &command)
{
    return Shown("Primljena je poruka s '" + command + "'");
}

// A message of the exchange with the given Data fields (field, value pairs).
std::string Message(const std::string &command, const std::string &sequence,
                    const std::vector<std::pair<std::string, std::string>> &fields)
{
    // Nothing is escaped here, so a test can put references such as &amp; into a value itself. The
    // sequence is text for the same reason: tests pass an empty one, one with leading zeros and
    // one too large for 32 bits.
    std::string text = "<Msg Command=\"" + command + "\" Sequence=\"" + sequence + "\">";
    for (const auto &f : fields) text += "<Data Field=\"" + f.first + "\" Value=\"" + f.second + "\" Type=\"String\"/>";
    return text + "</Msg>";
}

// One row of the table test: the text given to the dispatcher, the result it must return and the
// complete list of host calls in order. The name becomes part of the test's name, so it must be
// unique and made of letters, digits or underscores.
struct Incoming {
    const char *name;
    std::string text;
    int32_t result;
    Lines calls;
};

// An event the driver acknowledges but cannot take: its first empty
// required field `field`; the operator sees the message whole.
Incoming NotTaken(const char *name, const std::string &command, int sequence,
                  const std::vector<std::pair<std::string, std::string>> &fields, const std::string &field)
{
    // Built once and used both as the input and inside the expected line, so the two cannot
    // differ. No event is listed, because nothing may be posted for such a message.
    const std::string text = Message(command, std::to_string(sequence), fields);
    return {name, text, 0,
            {Received(command), Shown("Poruka nije preuzeta, prazno polje " + field + ": " + text), Ack(sequence)}};
}

// A message with a NUL: refused, and shown with the NUL as <00>.
std::string Refused(int sequence)
{
    return "SendData 0 <Msg Command=\"*Acknowledgement*\" Sequence=\"" + std::to_string(sequence) +
           "\"><Data Field=\"Success\" Value=\"FALSE\" Type=\"Boolean\"/>"
           "<Data Field=\"ErrorCode\" Value=\"254\" Type=\"Numerical\"/>"
           "<Data Field=\"ErrorMsg\" Value=\"Not well-formed\" Type=\"String\"/></Msg>\n";
}

// The length is given because a string built from a plain literal would end at the NUL. The
// literal is split after \0, otherwise \001 would be read as one character. Whoever edits the text
// must count the 78 characters again.
const std::string kNulInValue("<Msg Command=\"callInfo\" Sequence=\"17\"><Data Field=\"exten\" Value=\"1\0" "01\"/></Msg>", 78);
const std::string kNulInAnswer("<Msg Command=\"*Acknowledgement*\" Sequence=\"18\">\0</Msg>", 54);

// Named because the row needs the text twice: a price of zero makes the driver show the whole
// message as well.
const std::string kZeroPrice = Message("callInfo", "6", {{"exten", "22"}, {"dst", "091"}, {"price", "0.00"}});

// Each row lists every host call, so an extra or missing one fails too. In the callInfo rows the
// dialled number loses its leading zero (0981 becomes 981), the price may have a point or a comma,
// and a repeated field counts with its last value. An alarm for 31 April is still posted, with an
// invalid time. Literals are split after \xF0 because the following e would be read as another hex
// digit. The rows use constants built at start-up, so those must stay defined above the table.
const Incoming kIncoming[] = {
    {"CallInfo",
     Message("callInfo", "5",
             {{"exten", "21"}, {"dst", "0981"}, {"billsec", "65"}, {"price", "1.50"}, {"callDate", "2025-03-07 06:30:15"}}),
     0,
     {Received("callInfo"), Shown("Razgovor 21: 981 07.03.2025 06:30:15       1,50\n"),
      "PostCallRecord 105 2025-03-07 06:30:15 | 2025-03-07 06:30:15 separate | 65s/0 | 21 | 0 | 1.5000 | 981", Ack(5)}},
    {"CallInfoInCapitals",
     Message("CALLINFO", "5",
             {{"EXTEN", "21"}, {"Dst", "5"}, {"BillSec", "3725"}, {"Price", "12,50"}, {"CALLDATE", "2025-03-07T06:30:15"}}),
     0,
     {Received("CALLINFO"), Shown("Razgovor 21: 5 07.03.2025 06:30:15      12,50\n"),
      "PostCallRecord 105 2025-03-07 06:30:15 | 2025-03-07 06:30:15 separate | 3725s/0 | 21 | 0 | 12.5000 | 5", Ack(5)}},
    {"CallInfoLastOccurrenceCounts",
     Message("callInfo", "5", {{"exten", "21"}, {"price", "3.00"}, {"price", "4.00"}, {"exten", "23"}}),
     0,
     {Received("callInfo"), Shown("Razgovor 23:  " + std::string(kInvalidDateText) + "       4,00\n"),
      "PostCallRecord 105 invalid | invalid separate | 0s/0 | 23 | 0 | 4.0000 | ", Ack(5)}},
    {"CallInfoPriceZeroShowsTheMessage",
     kZeroPrice,
     0,
     {Received("callInfo"), Shown("Razgovor 22: 91 " + std::string(kInvalidDateText) + "       0,00\n"),
      Shown(kZeroPrice), "PostCallRecord 105 invalid | invalid separate | 0s/0 | 22 | 0 | 0.0000 | 91", Ack(6)}},
    NotTaken("CallInfoWithoutExten", "callInfo", 7, {{"exten", ""}, {"price", "2"}}, "exten"),
    {"RoomStatus",
     Message("roomStatus", "8", {{"exten", "101"}, {"statusCode", "3"}}),
     0,
     {Received("roomStatus"), Shown("Room status 3  101"),
      "PostRoomEvent 21 " + kNow + " | " + kNow + " separate | 101 | 0001 | 3", Ack(8)}},
    NotTaken("RoomStatusWithoutStatusCode", "roomStatus", 8, {{"exten", "101"}}, "statusCode"),
    NotTaken("RoomStatusWithoutExten", "roomStatus", 8, {{"statusCode", "3"}}, "exten"),
    NotTaken("DoNotDisturbWithoutFlag", "doNotDisturb", 9, {{"exten", "101"}, {"flag", ""}}, "flag"),
    {"DoNotDisturb",
     Message("doNotDisturb", "9", {{"exten", "101"}, {"flag", "TRUE"}}),
     0,
     {Received("doNotDisturb"), Shown("Do Not Disturb: TRUE za 101"), Ack(9)}},
    {"AlarmSet",
     Message("alarmSet", "10", {{"exten", "101"}, {"timestamp", "2025-03-07 06:30:00"}}),
     0,
     {Received("alarmSet"), Shown("Postavljanje bu\xF0" "enja za 101: 2025-03-07 06:30:00"),
      "PostWakeUpEvent 14 " + kNow + " | 2025-03-07 06:30:00 separate | 101 | 4=6 | ", Ack(10)}},
    {"AlarmSetOn31April",
     Message("alarmSet", "10", {{"exten", "101"}, {"timestamp", "2025-04-31 06:30:00"}}),
     0,
     {Received("alarmSet"), Shown("Postavljanje bu\xF0" "enja za 101: 2025-04-31 06:30:00"),
      "PostWakeUpEvent 14 " + kNow + " | invalid separate | 101 | 4=6 | ", Ack(10)}},
    NotTaken("AlarmSetWithoutTimestamp", "alarmSet", 10, {{"exten", "101"}}, "timestamp"),
    NotTaken("AlarmUnsetWithoutExten", "alarmUnset", 11, {}, "exten"),
    {"AlarmUnset",
     Message("alarmUnset", "11", {{"exten", "101"}}),
     0,
     {Received("alarmUnset"), Shown("Brisanje bu\xF0" "enja za 101"),
      "PostWakeUpEvent 15 " + kNow + " | " + kNow + " separate | 101 | 4=6 | ", Ack(11)}},
    {"AlarmStatus",
     Message("alarmStatus", "12", {{"exten", "101"}, {"status", "2"}}),
     0,
     {Received("alarmStatus"), Shown("Status bu\xF0" "enja 2 za 101"),
      "PostWakeUpEvent 22 " + kNow + " | " + kNow + " separate | 101 | 4=6 | 2", Ack(12)}},
    NotTaken("AlarmStatusWithoutStatus", "alarmStatus", 12, {{"exten", "101"}}, "status"),
    {"KeepAlive",
     Message("keepAlive", "13", {{"timestamp", "2025-03-07 06:30:00"}}),
     0,
     {Received("keepAlive"), Shown("Primljena je Keep Alive poruka (2025-03-07 06:30:00)"), Ack(13)}},
    {"KeepAliveWithoutTimestamp", Message("keepalive", "13", {}), 0,
     {Received("keepalive"), Shown("Primljena je Keep Alive poruka ()"), Ack(13)}},
    {"ValuesAreDecoded",
     Message("doNotDisturb", "14", {{"exten", "1&amp;2"}, {"flag", "&lt;on&gt;"}}),
     0,
     {Received("doNotDisturb"), Shown("Do Not Disturb: <on> za 1&2"), Ack(14)}},
    // The command word holds a reference, and so does the sequence read
    // after it: the word is still the decoded one when it is routed.
    {"CommandWordAndSequenceAreDecoded",
     Message("alarm&#85;nset", "&#49;&#53;", {{"exten", "101"}}),
     0,
     {Received("alarmUnset"), Shown("Brisanje bu\xF0" "enja za 101"),
      "PostWakeUpEvent 15 " + kNow + " | " + kNow + " separate | 101 | 4=6 | ", Ack(15)}},
    {"AcknowledgementOutsideAWait", Message("*acknowledgement*", "15", {}), 0, {Received("*acknowledgement*")}},
    {"UnknownCommand", Message("xyz", "16", {{"exten", "101"}}), 0, {Received("xyz"), Nak(16)}},
    {"NoMsgElement", "<Data Field=\"exten\"/>", 0, {Received(""), Nak(0)}},
    {"NotXmlAtAll", "garbage", 0, {Received(""), Nak(0)}},
    {"NoSequence", "<Msg Command=\"roomStatus\"></Msg>", 0,
     {Received("roomStatus"), Shown("Poruka nije preuzeta, prazno polje exten: <Msg Command=\"roomStatus\"></Msg>"),
      Ack(0)}},
    // Names in another letter case are read as the driver's own.
    {"NamesInCapitals",
     "<MSG COMMAND=\"roomStatus\" SEQUENCE=\"19\"><DATA FIELD=\"exten\" VALUE=\"101\" TYPE=\"String\"/>"
     "<data field=\"statusCode\" value=\"3\"/></MSG>",
     0,
     {Received("roomStatus"), Shown("Room status 3  101"),
      "PostRoomEvent 21 " + kNow + " | " + kNow + " separate | 101 | 0001 | 3", Ack(19)}},
    // A NUL anywhere: refused, shown whole; an answer that holds one is
    // dropped.
    {"NulInAValue", kNulInValue, 0,
     {Received("callInfo"),
      Shown("Poruka je odbijena, sadr\x9Ei NUL: <Msg Command=\"callInfo\" Sequence=\"17\"><Data Field=\"exten\" "
            "Value=\"1<00>01\"/></Msg>"),
      Refused(17)}},
    {"NulInAnAnswer", kNulInAnswer, 0,
     {Received("*Acknowledgement*"),
      Shown("Poruka je odbijena, sadr\x9Ei NUL: <Msg Command=\"*Acknowledgement*\" Sequence=\"18\"><00></Msg>")}},
    {"SequenceWithLeadingZeros", Message("keepAlive", "0012", {}), 0,
     {Received("keepAlive"), Shown("Primljena je Keep Alive poruka ()"), Ack(12)}},
};

// googletest finds this function through the namespace of Incoming and prints the row's name in
// its messages; without it the row would appear as raw bytes.
void PrintTo(const Incoming &c, std::ostream *out)
{
    *out << c.name;
}

// Gives each test a fresh host and a reset driver. Tests call Process to hand in a message and
// then look at Calls or at the host's own records.
class EventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The driver keeps state between messages, such as the last sequence number; left over
        // from another test, it would add a gap warning to the transcript.
        ResetProcessState();
        DrivenClockSetMs(5000);
        // Must be the same moment as kNow.
        DrivenClockSetLocal(2009, 3, 5, 9, 5, 7);
        host.driverName = "no-such-folder/EV";  // no trace file: the transcript is what counts
    }
    int32_t Process(const std::string &text) { return ProcessIncoming(host.Context(), text); }
    // The transcript without the trace file's failure lines.
    Lines Calls() const
    {
        Lines found;
        for (const std::string &line : host.calls) {
            // The folder in the driver's name does not exist, so the driver reports that it cannot
            // write its trace. Those lines are left out here, and the tables need not list them.
            if (line.find("TRACE datoteku") == std::string::npos) found.push_back(line);
        }
        return found;
    }
    FakeHost host;
};

// Joins the fixture with the table's rows; googletest creates a new object for each row, so no row
// sees the host calls of another.
class IncomingMessages : public EventsTest, public ::testing::WithParamInterface<Incoming> {};

TEST_P(IncomingMessages, AreAcknowledgedShownAndHandedOn)
{
    const Incoming &c = GetParam();
    // The message is processed before the transcript is read. Both checks are expectations, so a
    // wrong result still shows the calls that were made.
    EXPECT_EQ(Process(c.text), c.result);
    EXPECT_EQ(Calls(), c.calls);
}

// Names each test after its row instead of its index, so a failure reads as .../AlarmSetOn31April
// and a single row can be run by name.
INSTANTIATE_TEST_SUITE_P(Events, IncomingMessages, ::testing::ValuesIn(kIncoming),
                         [](const ::testing::TestParamInfo<Incoming> &row) { return row.param.name; });

// The call charge line for extensions and dialled numbers of every length,
// short ones and ones longer than a line's usual storage, alone and together.
TEST_F(EventsTest, CallChargeLinesOfLongAndShortParts)
{
    // The lengths crowd around 150 and 160, where a buffer that is one character short would show.
    // All 144 pairs are tried, because the two parts share one line and its length is their sum.
    const size_t lengths[] = {1, 9, 70, 140, 147, 148, 149, 150, 159, 160, 161, 300};
    for (const size_t extenLength : lengths) {
        for (const size_t dialledLength : lengths) {
            std::string exten;
            std::string dialled;
            for (size_t i = 0; i < extenLength; ++i) exten += static_cast<char>('a' + i % 26);
            // Starts at 1 and reaches 0 only at the tenth digit. The message puts a 0 in front,
            // which the driver removes; a number starting with 0 would make it unclear how many
            // zeros had gone.
            for (size_t i = 0; i < dialledLength; ++i) dialled += static_cast<char>('0' + (i + 1) % 10);
            // Without this a line left from an earlier pair could satisfy the search.
            host.shown.clear();
            Process(Message("callInfo", "5",
                            {{"exten", exten}, {"dst", "0" + dialled}, {"price", "1.50"}, {"callDate", "2025-03-07 06:30:15"}}));
            const std::string expected = "Razgovor " + exten + ": " + dialled + " 07.03.2025 06:30:15       1,50\n";
            // Searches all the lines shown, since the charge line is not the only one a message
            // produces.
            EXPECT_NE(std::find(host.shown.begin(), host.shown.end(), expected), host.shown.end())
                << extenLength << " and " << dialledLength;
        }
    }
}

// The host's codes are not passed on as they are: with an unknown command, -99 from sending comes
// back as -1 and 5 as 3. The operator is told of the failure in the last line shown.
TEST_F(EventsTest, NegativeAcknowledgementResultIsTheDispatchersResult)
{
    host.sendResults = {-99};
    EXPECT_EQ(Process(Message("xyz", "1", {})), -1);
    host.sendResults = {5};
    EXPECT_EQ(Process(Message("xyz", "2", {})), 3);
    EXPECT_EQ(host.shown.back(), "Neuspjelo slanje paketa");
}

// The same failure as for an unknown command, but here the result stays 0 and the event is posted
// exactly once. The acknowledgement goes out after the event, so its failure cannot take the event
// back.
TEST_F(EventsTest, KnownCommandIsHandledWhenItsAcknowledgementFails)
{
    host.sendResults = {-99};
    EXPECT_EQ(Process(Message("roomStatus", "1", {{"exten", "101"}, {"statusCode", "3"}})), 0);
    EXPECT_EQ(host.CallsStartingWith("PostRoomEvent").size(), 1u);
}

TEST_F(EventsTest, SequenceGaps)
{
    // A warning names the numbers skipped: after 5, a 9 reports 6 to 8 and a 7 reports 6 to 6. A
    // repeated number, a smaller one and a return to 0 give none. An empty sequence reads as 0.
    // One too large is held at 2147483647, so the last missing number is 2147483646; with that
    // value already stored, adding one to find the next would overflow.
    const struct {
        int32_t last;
        const char *sequence;
        const char *warning;  // nullptr: none
        int32_t lastAfter;
    } cases[] = {
        {-1, "9", nullptr, 9},
        {5, "6", nullptr, 6},
        {5, "9", "Upozorenje - Nisu primljeni paketi od sekvence 6 do 8", 9},
        {5, "7", "Upozorenje - Nisu primljeni paketi od sekvence 6 do 6", 7},
        {5, "5", nullptr, 5},
        {5, "3", nullptr, 3},
        {16380, "0", nullptr, 0},
        {5, "", nullptr, 0},
        {2147483647, "2147483647", nullptr, 2147483647},
        {0, "99999999999", "Upozorenje - Nisu primljeni paketi od sekvence 1 do 2147483646", 2147483647},
    };
    for (const auto &c : cases) {
        host.shown.clear();
        // Sets the driver's own variable, so each row starts from its stated number and not from
        // what the previous row left.
        lastRxSequence = c.last;
        Process(Message("keepAlive", c.sequence, {}));
        // The warning comes before the line about the received message, so it must be the first
        // one shown; rfind from position 0 tests only the start of the text.
        const bool warned = host.shown.front().rfind("Upozorenje", 0) == 0;
        EXPECT_EQ(warned, c.warning != nullptr) << c.last << " then " << c.sequence;
        // When the warning is missing, the check above has already failed, and comparing the texts
        // would only repeat it.
        if (c.warning && warned) {
            EXPECT_EQ(host.shown.front(), c.warning);
        }
        // The stored number follows the message even backwards: after 5, a 3 leaves 3, so the next
        // expected number is 4.
        EXPECT_EQ(lastRxSequence, c.lastAfter);
    }
}

// The protocol's words compare with only the ASCII letters folded: every
// pair of bytes as LowerAscii of both tells, and words of every kind.
TEST(Words, LetterCaseOnlyOfAsciiLetters)
{
    // All 65536 pairs, including bytes above 127, which are negative where char is signed.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const char ca = static_cast<char>(a);
            const char cb = static_cast<char>(b);
            ASSERT_EQ(SameNoCase(ca, cb), LowerAscii(ca) == LowerAscii(cb)) << a << " " << b;
        }
    }
    // The characters @ [ and ` { stand next to the letters in ASCII and differ by the same bit as
    // upper and lower case, so folding by that bit alone would make them equal. The pairs above
    // 127 must stay different too.
    const struct {
        const char *a;
        const char *b;
        bool equal;
    } cases[] = {{"callInfo", "CALLINFO", true}, {"callInfo", "callInf", false}, {"callInf", "callInfo", false},
                 {"", "", true},  {"@[`{", "@[`{", true},  {"@", "`", false}, {"[", "{", false},
                 {"\xC8", "\xE8", false}, {"\x8A", "\x9A", false}, {"exten", "price", false}};
    for (const auto &c : cases) {
        EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal) << c.a << " " << c.b;
        // The same words given as a view, which carries its length instead of relying on a closing
        // NUL.
        EXPECT_EQ(EqualsNoCase(std::string_view(c.a), c.b), c.equal) << c.a << " " << c.b;
    }
    // Three characters with a NUL as the last. The comparison has to use the full length: stopping
    // at the NUL would find the text equal to AB.
    const std::string withZero("ab\0", 3);
    EXPECT_FALSE(EqualsNoCase(std::string_view(withZero), "abc"));
    EXPECT_FALSE(EqualsNoCase(std::string_view(withZero), "AB"));
}

}  // namespace
