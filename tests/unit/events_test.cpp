// The exchange's messages through the dispatcher: the operator lines, the
// events the host receives and, after them, the acknowledgement on the wire.
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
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
#include "link_model.h"
#include "protocol/protocol.h"

namespace {

using Lines = std::vector<std::string>;

const std::string kNow = "2009-03-05 09:05:07";

std::string Ack(int sequence)
{
    return "SendData 0 <Msg Command=\"*Acknowledgement*\" Sequence=\"" + std::to_string(sequence) +
           "\"><Data Field=\"Success\" Value=\"TRUE\" Type=\"Boolean\"/>"
           "<Data Field=\"ErrorCode\" Value=\"0\" Type=\"Numerical\"/>"
           "<Data Field=\"ErrorMsg\" Value=\"OK\" Type=\"String\"/></Msg>\n";
}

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

std::string Received(const std::string &command)
{
    return Shown("Primljena je poruka s '" + command + "'");
}

// A message of the exchange with the given Data fields (field, value pairs).
std::string Message(const std::string &command, const std::string &sequence,
                    const std::vector<std::pair<std::string, std::string>> &fields)
{
    std::string text = "<Msg Command=\"" + command + "\" Sequence=\"" + sequence + "\">";
    for (const auto &f : fields) text += "<Data Field=\"" + f.first + "\" Value=\"" + f.second + "\" Type=\"String\"/>";
    return text + "</Msg>";
}

struct Incoming {
    const char *name;
    std::string text;
    int32_t result;
    Lines calls;
};

const std::string kZeroPrice = Message("callInfo", "6", {{"exten", "22"}, {"dst", "091"}, {"price", "0.00"}});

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
    {"CallInfoWithoutExten", Message("callInfo", "7", {{"exten", ""}, {"price", "2"}}), 0, {Received("callInfo"), Ack(7)}},
    {"RoomStatus",
     Message("roomStatus", "8", {{"exten", "101"}, {"statusCode", "3"}}),
     0,
     {Received("roomStatus"), Shown("Room status 3  101"),
      "PostRoomEvent 21 " + kNow + " | " + kNow + " separate | 101 | 0001 | 3", Ack(8)}},
    {"RoomStatusWithoutStatusCode", Message("roomStatus", "8", {{"exten", "101"}}), 0, {Received("roomStatus"), Ack(8)}},
    {"RoomStatusWithoutExten", Message("roomStatus", "8", {{"statusCode", "3"}}), 0, {Received("roomStatus"), Ack(8)}},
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
    {"AlarmSetWithoutTimestamp", Message("alarmSet", "10", {{"exten", "101"}}), 0, {Received("alarmSet"), Ack(10)}},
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
    {"AlarmStatusWithoutStatus", Message("alarmStatus", "12", {{"exten", "101"}}), 0, {Received("alarmStatus"), Ack(12)}},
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
    {"NoSequence", "<Msg Command=\"roomStatus\"></Msg>", 0, {Received("roomStatus"), Ack(0)}},
    {"SequenceWithLeadingZeros", Message("keepAlive", "0012", {}), 0,
     {Received("keepAlive"), Shown("Primljena je Keep Alive poruka ()"), Ack(12)}},
};

void PrintTo(const Incoming &c, std::ostream *out)
{
    *out << c.name;
}

class EventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetProcessState();
        DrivenClockSetMs(5000);
        DrivenClockSetLocal(2009, 3, 5, 9, 5, 7);
        host.driverName = "no-such-folder/EV";  // no trace file: the transcript is what counts
    }
    int32_t Process(const std::string &text) { return ProcessIncoming(host.Context(), text); }
    // The transcript without the trace file's failure lines.
    Lines Calls() const
    {
        Lines found;
        for (const std::string &line : host.calls) {
            if (line.find("TRACE datoteku") == std::string::npos) found.push_back(line);
        }
        return found;
    }
    FakeHost host;
};

class IncomingMessages : public EventsTest, public ::testing::WithParamInterface<Incoming> {};

TEST_P(IncomingMessages, AreAcknowledgedShownAndHandedOn)
{
    const Incoming &c = GetParam();
    EXPECT_EQ(Process(c.text), c.result);
    EXPECT_EQ(Calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(Events, IncomingMessages, ::testing::ValuesIn(kIncoming),
                         [](const ::testing::TestParamInfo<Incoming> &row) { return row.param.name; });

// The call charge line for extensions and dialled numbers of every length,
// short ones and ones longer than a line's usual storage, alone and together.
TEST_F(EventsTest, CallChargeLinesOfLongAndShortParts)
{
    const size_t lengths[] = {1, 9, 70, 140, 147, 148, 149, 150, 159, 160, 161, 300};
    for (const size_t extenLength : lengths) {
        for (const size_t dialledLength : lengths) {
            std::string exten;
            std::string dialled;
            for (size_t i = 0; i < extenLength; ++i) exten += static_cast<char>('a' + i % 26);
            for (size_t i = 0; i < dialledLength; ++i) dialled += static_cast<char>('0' + (i + 1) % 10);
            host.shown.clear();
            Process(Message("callInfo", "5",
                            {{"exten", exten}, {"dst", "0" + dialled}, {"price", "1.50"}, {"callDate", "2025-03-07 06:30:15"}}));
            const std::string expected = "Razgovor " + exten + ": " + dialled + " 07.03.2025 06:30:15       1,50\n";
            EXPECT_NE(std::find(host.shown.begin(), host.shown.end(), expected), host.shown.end())
                << extenLength << " and " << dialledLength;
        }
    }
}

TEST_F(EventsTest, NegativeAcknowledgementResultIsTheDispatchersResult)
{
    host.sendResults = {-99};
    EXPECT_EQ(Process(Message("xyz", "1", {})), -1);
    host.sendResults = {5};
    EXPECT_EQ(Process(Message("xyz", "2", {})), 3);
    EXPECT_EQ(host.shown.back(), "Neuspjelo slanje paketa");
}

TEST_F(EventsTest, KnownCommandIsHandledWhenItsAcknowledgementFails)
{
    host.sendResults = {-99};
    EXPECT_EQ(Process(Message("roomStatus", "1", {{"exten", "101"}, {"statusCode", "3"}})), 0);
    EXPECT_EQ(host.CallsStartingWith("PostRoomEvent").size(), 1u);
}

TEST_F(EventsTest, SequenceGaps)
{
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
        lastRxSequence = c.last;
        Process(Message("keepAlive", c.sequence, {}));
        const bool warned = host.shown.front().rfind("Upozorenje", 0) == 0;
        EXPECT_EQ(warned, c.warning != nullptr) << c.last << " then " << c.sequence;
        if (c.warning && warned) {
            EXPECT_EQ(host.shown.front(), c.warning);
        }
        EXPECT_EQ(lastRxSequence, c.lastAfter);
    }
}

TEST(ParseExchangeTime, ReadsByPosition)
{
    const struct {
        const char *text;
        const char *value;  // as the tests' calendar writes it, or "invalid"
    } cases[] = {
        {"2024-02-29 07:05:09", "2024-02-29 07:05:09"},
        {"2000-02-29 23:59:59", "2000-02-29 23:59:59"},
        {"2023-02-29 07:05:09", "invalid"},
        {"1900-02-29 00:00:00", "invalid"},
        {"2025-04-31 06:30:00", "invalid"},
        {"2025-03-07T06:30:15", "2025-03-07 06:30:15"},
        {"2025/03/07_06.30.15", "2025-03-07 06:30:15"},
        {"2025-03-07", "2025-03-07 00:00:00"},
        {"", "invalid"},
        {"0099-12-31 00:00:00", "invalid"},
        {"0100-01-01 00:00:00", "0100-01-01 00:00:00"},
        {"9999-12-31 23:59:59", "9999-12-31 23:59:59"},
        {"2025-03-07 24:00:00", "invalid"},
        {"2025-13-07 06:30:00", "invalid"},
        {"abcd-ef-gh ij:kl:mn", "invalid"},
    };
    for (const auto &c : cases) {
        const DateTimeValue v = ParseExchangeTime(c.text);
        EXPECT_EQ(OleDateText(v), c.value) << c.text;
        if (std::string(c.value) == "invalid") {
            EXPECT_EQ(v.value, 0.0) << c.text;
        }
    }
}

// Time texts with a digit at every position read are read where they lie;
// any other text goes the general way. Both agree with the rule itself
// (each number read from its positions in the manner of atoi, by the
// reference model rather than by the driver's own reader, missing ones 0),
// over texts with one position that is no digit, shorter and longer texts,
// and a spread of digits.
TEST(ParseExchangeTime, EveryTextAsTheRuleReadsIt)
{
    const auto byRule = [](const std::string &text) {
        const auto part = [&text](size_t from, size_t count) {
            return from < text.size() ? linkmodel::ReadLeadingInteger(std::string_view(text).substr(from, count)) : 0;
        };
        return MakeDateTime(part(0, 4), part(5, 2), part(8, 2), part(11, 2), part(14, 2), part(17, 2));
    };
    std::vector<std::string> texts = {"2025-03-07 06:30:15", "2025-03-07 06:30:15 and more", "2025-03-07 06:30:1",
                                      "2025-03-07 06:30:15.250", "1999-12-31 23:59:59", "2038-01-19 03:14:07",
                                      "0100-01-01 00:00:00", "9999-12-31 23:59:59", "0000-00-00 00:00:00"};
    for (size_t at = 0; at < 19; ++at) {
        for (const char c : {'x', ' ', '-', '+', '/', '\0'}) {
            std::string text = "2024-02-29 23:59:58";
            text[at] = c;
            texts.push_back(text);
        }
    }
    uint32_t state = 12345;
    for (int i = 0; i < 3000; ++i) {
        std::string text = "dddd-dd-dd dd:dd:dd";
        for (char &c : text) {
            state = state * 1103515245u + 12345u;
            if (c == 'd') c = static_cast<char>('0' + (state >> 16) % 10);
        }
        texts.push_back(text);
    }
    for (const std::string &text : texts) {
        const DateTimeValue v = ParseExchangeTime(text);
        const DateTimeValue expected = byRule(text);
        EXPECT_EQ(v.status, expected.status) << text;
        EXPECT_EQ(std::memcmp(&v.value, &expected.value, sizeof v.value), 0) << text;
    }
}

// The protocol's words compare with only the ASCII letters folded: every
// pair of bytes as LowerAscii of both tells, and words of every kind.
TEST(Words, LetterCaseOnlyOfAsciiLetters)
{
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const char ca = static_cast<char>(a);
            const char cb = static_cast<char>(b);
            ASSERT_EQ(SameNoCase(ca, cb), LowerAscii(ca) == LowerAscii(cb)) << a << " " << b;
        }
    }
    const struct {
        const char *a;
        const char *b;
        bool equal;
    } cases[] = {{"callInfo", "CALLINFO", true}, {"callInfo", "callInf", false}, {"callInf", "callInfo", false},
                 {"", "", true},  {"@[`{", "@[`{", true},  {"@", "`", false}, {"[", "{", false},
                 {"\xC8", "\xE8", false}, {"\x8A", "\x9A", false}, {"exten", "price", false}};
    for (const auto &c : cases) {
        EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal) << c.a << " " << c.b;
        EXPECT_EQ(EqualsNoCase(std::string_view(c.a), c.b), c.equal) << c.a << " " << c.b;
    }
    const std::string withZero("ab\0", 3);
    EXPECT_FALSE(EqualsNoCase(std::string_view(withZero), "abc"));
    EXPECT_FALSE(EqualsNoCase(std::string_view(withZero), "AB"));
}

TEST(Numbers, IntegersAsTheExchangeWritesThem)
{
    const struct {
        const char *text;
        int32_t value;
    } cases[] = {{"65", 65}, {"0012", 12}, {"  -7x", -7}, {"+3", 3}, {"", 0}, {"abc", 0}, {"12abc", 12},
                 {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1},
                 {"123456789", 123456789}, {"2147483647", 2147483647}, {"2147483648", 2147483647},
                 {"000000000012", 12}, {"7 ", 7}, {"0", 0}};
    for (const auto &c : cases) EXPECT_EQ(ReadInteger(c.text), c.value) << c.text;
}

TEST(Numbers, DecimalsWithPointOrComma)
{
    const struct {
        const char *text;
        double value;
    } cases[] = {{"12.50", 12.5}, {"12,50", 12.5}, {" -1,5", -1.5}, {"+2", 2.0},  {"", 0.0},
                 {"x1", 0.0},     {"3.", 3.0},     {",5", 0.5},     {"1,5.7", 1.5}, {"2e3", 2000.0},
                 {"2e", 2.0},     {"1.5e-2", 0.015}, {"7 kn", 7.0}};
    for (const auto &c : cases) EXPECT_DOUBLE_EQ(ReadDecimal(c.text), c.value) << c.text;
}

// Plain decimals ("digits[.digits]" or with a comma, up to 15 digits and 9
// decimals) are read in integers, without the general reading's rewriting.
// Each text here is also read the general way (behind a blank, which sends
// it there) and by the standard conversion: all three give the same bits,
// for short and long prices, zeros, the limits of the plain form and past
// them, and a spread of digit strings of every length.
TEST(Numbers, PlainDecimalsAsTheGeneralReading)
{
    std::vector<std::string> texts = {"0", "0.00", "0,0", "00", "1", "1.5", "1,50", "12.", "2.675", "0.1", "0.3",
                                      "0.000000001", "0.0000000001", "1.000000001", "999999999999999",
                                      "9999999999999999", "99999.999999999", "99999.9999999999", "123456.789012345",
                                      "4503599627370497", "900719925474099", "0.999999999", "000000000000001.5",
                                      "1.7976931348623157", "5e-324", "1.5e3", "3.14159265", "100000000000000.1",
                                      "65536.00001", "0.5", "0,25", "8.125", "17.0000000"};
    uint64_t state = 0x2545F4914F6CDD1Du;
    for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const int whole = 1 + static_cast<int>(state >> 60) % 15;            // 1 to 15 digits
        const int decimals = static_cast<int>(state >> 56 & 15) % 11;        // 0 to 10 after the separator
        std::string text;
        uint64_t digits = state;
        for (int d = 0; d < whole + decimals; ++d) {
            if (d == whole) text += (state >> 20 & 1) ? ',' : '.';
            text += static_cast<char>('0' + digits % 10);
            digits = digits / 10 ^ (state >> (d % 32));
        }
        texts.push_back(text);
    }
    for (const std::string &text : texts) {
        const double plain = ReadDecimal(text);
        const double general = ReadDecimal(" " + text);
        std::string point = text;
        for (char &c : point) {
            if (c == ',') c = '.';
        }
        double standard = -1.0;
        std::from_chars(point.data(), point.data() + point.size(), standard);
        EXPECT_EQ(std::memcmp(&plain, &general, sizeof plain), 0) << text;
        EXPECT_EQ(std::memcmp(&plain, &standard, sizeof plain), 0) << text;
    }
}

// A price as the standard conversion writes it with two decimals, in the
// driver's form: a decimal comma, blanks before it to ten characters.
std::string StandardPriceText(double price)
{
    char digits[400];
    const auto done = std::to_chars(digits, digits + sizeof digits, price, std::chars_format::fixed, 2);
    std::string text(digits, done.ptr);
    for (char &c : text) {
        if (c == '.') c = ',';
    }
    if (text.size() < 10) text.insert(0, 10 - text.size(), ' ');
    return text;
}

// Prices of about 2^32 cents, where the writing changes from 32-bit to
// 64-bit arithmetic, as the standard conversion writes them.
TEST(Numbers, PriceFormatAroundTheWidthOfItsArithmetic)
{
    for (const double price : {42949672.95, 42949672.96, 42949672.94, 42949672.955, 42949672.965, -42949672.96,
                               -42949672.95, 42949673.0, 4294967.296, 429496729.6, 99999999.99, 100000000.0}) {
        const std::string expected = StandardPriceText(price);
        EXPECT_EQ(FormatPrice(price), expected) << expected;
    }
}

TEST(Numbers, PriceFormat)
{
    EXPECT_EQ(FormatPrice(1.5), "      1,50");
    EXPECT_EQ(FormatPrice(0.0), "      0,00");
    EXPECT_EQ(FormatPrice(-12.345), "    -12,35");
    EXPECT_EQ(FormatPrice(1234567890.125), "1234567890,12");
    EXPECT_EQ(FormatPrice(2.675), "      2,67");  // 2.675 is a little less in binary
}

// Prices are written from their exact binary value, rounded to the nearest
// hundredth and a tie to the even one, as the standard's own conversion
// writes them; that conversion is the reference here, for the ties, the
// smallest and largest magnitudes, the signs and a spread of ordinary ones.
TEST(Numbers, PriceFormatAsTheStandardConversion)
{
    std::vector<double> prices = {0.125, 0.375, 0.625, 0.875, 1.005, 2.675, 0.005, 0.015, 0.0049999999,
                                  -0.0, -0.001, -0.005, 5e-324, -5e-324, 2.2250738585072014e-308,
                                  1e-3, 0.01, 0.1, 99.995, 1e14 + 0.125, 999999999999999.875,
                                  999999999999999.9, 1e15, -1e15, 1e15 + 2, 4.5e15, 1e300,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()};
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const double scale = std::pow(10.0, static_cast<int>(state >> 60) - 3);  // 1e-3 .. 1e12
        double price = static_cast<double>(state >> 11) / 9007199254740992.0 * scale;
        if (state & 1) price = -price;
        prices.push_back(price);
        prices.push_back(std::round(price * 1000.0) / 1000.0);  // three decimals, as exchanges send
    }
    for (const double price : prices) {
        char shown[40];
        std::snprintf(shown, sizeof shown, "%.17g", price);
        EXPECT_EQ(FormatPrice(price), StandardPriceText(price)) << shown;
    }
}

// The host may have set a locale of its own: numbers must not follow it.
TEST(Numbers, DoNotDependOnTheHostsLocale)
{
    const char *names[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "German_Germany.1252", "de-DE", "German"};
    const char *set = nullptr;
    for (const char *name : names) {
        if ((set = std::setlocale(LC_ALL, name)) != nullptr) break;
    }
    if (set == nullptr) GTEST_SKIP() << "no locale with a decimal comma on this machine";
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    EXPECT_DOUBLE_EQ(ReadDecimal("12.50"), 12.5);
    EXPECT_DOUBLE_EQ(ReadDecimal("12,50"), 12.5);
    EXPECT_EQ(FormatPrice(1.5), "      1,50");
    std::setlocale(LC_ALL, "en_US.UTF-8");
    EXPECT_EQ(FormatPrice(1.5), "      1,50");
    std::setlocale(LC_ALL, "C");
}

TEST(ReadDataFields, LastOccurrenceAndCase)
{
    CXmlDocument document;
    document.Parse("<Msg Command=\"x\"><Data Field=\"exten\" Value=\"1\"/><Other Field=\"exten\" Value=\"9\"/>"
                   "<Data Field=\"EXTEN\" Value=\"2\"/><Data Field=\"dst\" Value=\"5\"/></Msg>");
    ASSERT_TRUE(document.FindElement("Msg"));
    const char *const names[] = {"exten", "missing", "Dst"};
    std::string values[3] = {"stale", "stale", "stale"};
    ReadDataFields(&document, names, values, 3);
    EXPECT_EQ(values[0], "2");
    EXPECT_EQ(values[1], "");
    EXPECT_EQ(values[2], "5");
}

// Names and values that need their references decoded: reading the value
// may reuse the storage that held the decoded name, and a name wanted twice
// gets the value in both places.
TEST(ReadDataFields, DecodedNamesAndValues)
{
    CXmlDocument document;
    document.Parse("<Msg Command=\"x\"><Data Field=\"e&#120;ten\" Value=\"a&amp;b\"/>"
                   "<Data Field=\"d&#115;t\" Value=\"0981\"/>"
                   "<Data Field=\"price\" Value=\"&#49;,50\"/>"
                   "<Data Field=\"&#99;urrency\" Value=\"&lt;EUR&gt;\"/></Msg>");
    ASSERT_TRUE(document.FindElement("Msg"));
    const char *const names[] = {"exten", "dst", "EXTEN", "price", "currency"};
    std::string values[5];
    ReadDataFields(&document, names, values, 5);
    EXPECT_EQ(values[0], "a&b");
    EXPECT_EQ(values[1], "0981");
    EXPECT_EQ(values[2], "a&b");
    EXPECT_EQ(values[3], "1,50");
    EXPECT_EQ(values[4], "<EUR>");
}

// Many wanted names at once (more than any handler asks for), names of the
// same length that differ in one letter, and repeats far apart: each name
// gets its own field's last value, however many names are asked for.
TEST(ReadDataFields, ManyNamesAndNamesOfOneLength)
{
    const char *const text = "<Msg Command=\"x\"><Data Field=\"f1\" Value=\"a\"/><Data Field=\"F2\" Value=\"b\"/>"
                   "<Data Field=\"f3\" Value=\"c\"/><Data Field=\"f4\" Value=\"d\"/>"
                   "<Data Field=\"g1\" Value=\"e\"/><Data Field=\"f5\" Value=\"f\"/>"
                   "<Data Field=\"f6\" Value=\"g\"/><Data Field=\"f7\" Value=\"h\"/>"
                   "<Data Field=\"f8\" Value=\"i\"/><Data Field=\"f9\" Value=\"j\"/>"
                   "<Data Field=\"f1\" Value=\"k\"/><Data Field=\"f10\" Value=\"l\"/></Msg>";
    const char *const names[] = {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "F1", "g1", "f10", "f0"};
    const char *const expected[] = {"k", "b", "c", "d", "f", "g", "h", "i", "j", "k", "e", "l", ""};
    for (size_t count = 1; count <= 13; ++count) {
        CXmlDocument document;
        document.Parse(text);
        ASSERT_TRUE(document.FindElement("Msg"));
        std::string values[13];
        ReadDataFields(&document, names, values, count);
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(values[i], expected[i]) << names[i] << " of " << count;
    }
}

// The reader of views gives what the copying reader gives, for plain and
// decoded values, repeats and names wanted twice; a plain value is a view
// of the document's text, and a decoded one stays what it was when later
// reads decode other values.
TEST(ReadDataFields, ViewsAreTheCopiedValues)
{
    const struct {
        const char *text;
        bool inText[6];  // for each name: its value is a view of the text
    } cases[] = {
        {"<Msg Command=\"x\"><Data Field=\"e&#120;ten\" Value=\"a&amp;b\"/><Data Field=\"dst\" Value=\"0981\"/>"
         "<Data Field=\"price\" Value=\"&#49;,50\"/><Data Field=\"&#99;urrency\" Value=\"&lt;EUR&gt;\"/></Msg>",
         {false, true, false, false, false, false}},
        {"<Msg Command=\"x\"><Data Field=\"exten\" Value=\"&#49;\"/><Data Field=\"exten\" Value=\"2\"/>"
         "<Data Field=\"price\" Value=\"3\"/><Data Field=\"PRICE\" Value=\"&#52;\"/></Msg>",
         {true, false, true, false, false, false}},
        {"<Msg Command=\"x\"></Msg>", {false, false, false, false, false, false}},
    };
    const char *const names[] = {"exten", "dst", "EXTEN", "price", "currency", "missing"};
    for (const auto &c : cases) {
        CXmlDocument copying;
        copying.Parse(c.text);
        ASSERT_TRUE(copying.FindElement("Msg"));
        std::string copied[6];
        ReadDataFields(&copying, names, copied, 6);

        CXmlDocument document;
        document.Parse(c.text);
        ASSERT_TRUE(document.FindElement("Msg"));
        std::string_view views[6];
        std::string decoded[6];
        ReadDataFieldViews(&document, names, views, decoded, 6);
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(views[i], copied[i]) << names[i] << " in " << c.text;
            EXPECT_EQ(!views[i].empty() && document.IsInText(views[i]), c.inText[i]) << names[i] << " in " << c.text;
        }
    }
}

}  // namespace
