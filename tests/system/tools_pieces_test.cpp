// The small pieces of the simulator and the reference host: code-page
// conversion, the wire reader, the date-times handed to the driver, and
// the acknowledgements held until their group is committed.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ack_hold.h"
#include "civil_date.h"
#include "cp1250.h"
#include "driver_host.h"
#include "front_desk.h"
#include "hotel_db.h"
#include "os.h"
#include "received.h"
#include "trace_retention.h"
#include "wire.h"

namespace {

TEST(Cp1250, EveryAssignedByteSurvivesTheRoundTrip)
{
    int assigned = 0;
    for (int byte = 1; byte < 256; ++byte) {
        const std::string one(1, static_cast<char>(byte));
        const std::string utf8 = Cp1250ToUtf8(one);
        if (utf8 == "\xEF\xBF\xBD") continue;  // unassigned: 0x81, 0x83, 0x88, 0x90, 0x98
        ++assigned;
        std::string back, bad;
        ASSERT_TRUE(Utf8ToCp1250(utf8, &back, &bad)) << byte;
        EXPECT_EQ(back, one) << byte;
    }
    EXPECT_EQ(assigned, 250);
}

// ASCII is itself in both directions, and a text of every byte converts as
// its bytes do one by one.
TEST(Cp1250, TextsConvertAsTheirBytes)
{
    std::string ascii, all, joined;
    for (int byte = 1; byte < 128; ++byte) ascii += static_cast<char>(byte);
    EXPECT_EQ(Cp1250ToUtf8(ascii), ascii);
    std::string back, bad;
    ASSERT_TRUE(Utf8ToCp1250(ascii, &back, &bad));
    EXPECT_EQ(back, ascii);
    for (int round = 0; round < 3; ++round) {
        for (int byte = 1; byte < 256; ++byte) {
            const int b = (byte * 37 + round * 11) % 255 + 1;  // every byte, in another order each round
            all += static_cast<char>(b);
            joined += Cp1250ToUtf8(std::string(1, static_cast<char>(b)));
        }
    }
    EXPECT_EQ(Cp1250ToUtf8(all), joined);
}

// A text of ASCII with one byte above it anywhere (inside an eight-byte
// word or in the tail after the last) is converted, in both conversions,
// as its bytes are one by one.
TEST(Cp1250, OneByteAboveAsciiAnywhereIsConverted)
{
    std::mt19937 random(20270105);
    for (int i = 0; i < 2000; ++i) {
        std::string text(random() % 40, 'a');
        for (char &c : text) c = static_cast<char>(' ' + random() % 95);
        if (!text.empty() && random() % 8 != 0) text[random() % text.size()] = static_cast<char>(0x80 + random() % 128);
        std::string joined, joinedKept;
        for (const char c : text) {
            joined += Cp1250ToUtf8(std::string(1, c));
            joinedKept += Cp1250ToUtf8Kept(std::string(1, c));
        }
        EXPECT_EQ(Cp1250ToUtf8(text), joined) << text;
        EXPECT_EQ(Cp1250ToUtf8Kept(text), joinedKept) << text;
    }
}

TEST(Cp1250, CroatianLettersHaveTheirBytes)
{
    std::string out, bad;
    ASSERT_TRUE(Utf8ToCp1250("\xC5\xA0\xC4\x90\xC4\x8C\xC4\x86\xC5\xBD \xC5\xA1\xC4\x91\xC4\x8D\xC4\x87\xC5\xBE", &out, &bad));
    EXPECT_EQ(out, "\x8A\xD0\xC8\xC6\x8E \x9A\xF0\xE8\xE6\x9E");
}

TEST(Cp1250, RefusesWhatItCannotHold)
{
    const struct {
        const char *utf8;
        const char *bad;  // the character reported; empty for malformed input
    } kCases[] = {
        {"Li \xE6\x9D\x8E", "\xE6\x9D\x8E"},  // a Chinese character
        {"\xF0\x9F\x99\x82", "\xF0\x9F\x99\x82"},  // an emoji
        {"\xC3\xB1", "\xC3\xB1"},          // n with tilde: Latin-1, not Windows-1250
        {"\xC5", ""},                      // cut short
        {"\xC0\x80", ""},                  // overlong zero
        {"\xED\xA0\x80", ""},              // a surrogate
        {"\x80", ""},                      // a lone continuation byte
        {"Horv\xE1t", ""},                 // Windows-1250 typed where UTF-8 belongs
    };
    for (const auto &c : kCases) {
        std::string out, bad;
        EXPECT_FALSE(Utf8ToCp1250(c.utf8, &out, &bad)) << c.utf8;
        EXPECT_EQ(bad, c.bad) << c.utf8;
    }
}

TEST(Wire, ReadsTheDriversMessageWithEntities)
{
    WireMessage m;
    ASSERT_TRUE(ParseWireMessage("<Msg Command=\"checkIn\" Sequence=\"12\"><Data Field=\"exten\" Value=\"101\" "
                                 "Type=\"String\"/><Data Field=\"guestName\" Value=\"A &amp; B &quot;C&quot;\" "
                                 "Type=\"String\"/></Msg>",
                                 &m));
    EXPECT_EQ(m.command, "checkIn");
    EXPECT_EQ(m.sequence, 12);
    EXPECT_EQ(m.Field("EXTEN"), "101");
    EXPECT_EQ(m.Field("guestName"), "A & B \"C\"");
    EXPECT_EQ(m.Field("missing"), "");
    EXPECT_FALSE(ParseWireMessage("<Other/>", &m));
}

TEST(Wire, BuildsWhatItReads)
{
    WireMessage sent;
    sent.command = "callInfo";
    sent.sequence = 16380;
    sent.fields = {{"exten", "101", "String"}, {"dst", "<0&9>", "String"}, {"price", "1.50", "Numerical"}};
    const std::string text = BuildWireMessage(sent);
    WireMessage read;
    ASSERT_TRUE(ParseWireMessage(text, &read));
    EXPECT_EQ(read.command, "callInfo");
    EXPECT_EQ(read.sequence, 16380);
    ASSERT_EQ(read.fields.size(), 3u);
    EXPECT_EQ(read.Field("dst"), "<0&9>");
    EXPECT_EQ(read.fields[2].type, "Numerical");
    EXPECT_EQ(FrameWireText("x"), std::string("\x02" "00x\x03"));
}

TEST(Wire, CutsMessagesAtAnyPointOfArrival)
{
    const std::string stream = "<Msg Command=\"a\" Sequence=\"1\"></Msg>\n<Msg Command=\"b\" Sequence=\"2\">"
                               "<Data Field=\"x\" Value=\"1\"/></Msg>\n";
    for (size_t split = 0; split <= stream.size(); ++split) {
        std::string pending = stream.substr(0, split);
        std::vector<std::string> cut = CutWireMessages(&pending);
        pending += stream.substr(split);
        for (const std::string &m : CutWireMessages(&pending)) cut.push_back(m);
        ASSERT_EQ(cut.size(), 2u) << split;
        EXPECT_EQ(cut[0], "<Msg Command=\"a\" Sequence=\"1\"></Msg>") << split;
        EXPECT_EQ(cut[1].substr(0, 29), "<Msg Command=\"b\" Sequence=\"2\"") << split;
        EXPECT_TRUE(pending.empty() || pending == "\n") << split;
    }
}

TEST(CivilDate, DayCountsAndDatesAreInverseAndConsecutive)
{
    EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
    EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
    EXPECT_EQ(DaysFromCivil(1899, 12, 30), -25569);
    // Every day from 1599 to 2401: the next day's count is one more, and
    // the count gives the date back (leap days, century years, 2000).
    int64_t expected = DaysFromCivil(1599, 1, 1);
    for (int64_t year = 1599; year <= 2401; ++year) {
        for (int month = 1; month <= 12; ++month) {
            static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
            const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
            for (int day = 1; day <= days; ++day, ++expected) {
                ASSERT_EQ(DaysFromCivil(year, month, day), expected) << year << "-" << month << "-" << day;
                int64_t y = 0;
                int m = 0, d = 0;
                CivilFromDays(expected, &y, &m, &d);
                ASSERT_EQ(y * 10000 + m * 100 + d, year * 10000 + month * 100 + day) << expected;
            }
        }
    }
}

TEST(HostDateTime, TextsAndDayCountsAgree)
{
    const struct {
        const char *text;
        double days;
    } kCases[] = {
        {"1899-12-30 00:00:00", 0.0},
        {"1900-01-01 00:00:00", 2.0},
        {"2009-03-06 00:00:00", 39878.0},
        {"2009-03-06 07:00:00", 39878.0 + 7.0 / 24},
        {"2024-02-29 23:59:59", 45351.0 + 86399.0 / 86400},
        {"1800-01-01 00:00:00", -36522.0},
        {"0100-03-01 12:34:56", -657375.0 + 45296.0 / 86400},
        {"9999-12-31 23:59:59", 2958465.0 + 86399.0 / 86400},
    };
    for (const auto &c : kCases) {
        const DateTimeValue value = DateTimeFromText(c.text);
        EXPECT_EQ(value.status, PBX_DATETIME_VALID) << c.text;
        EXPECT_NEAR(value.value, c.days, 1e-9) << c.text;
        EXPECT_EQ(TextFromDateTime(value), c.text);
    }
    EXPECT_EQ(DateTimeFromText("tomorrow").status, PBX_DATETIME_INVALID);
    EXPECT_EQ(DateTimeFromText("2009-03-06 07:00:00x").status, PBX_DATETIME_INVALID);
    EXPECT_EQ(TextFromDateTime(DateTimeValue{39878.0, PBX_DATETIME_INVALID}), "");
}

// Date-times one after another, as the lines of a day come (many in one
// second, the next second, a jump), each read back as the second it is.
TEST(HostDateTime, EachValueInTurnIsItsOwnSecond)
{
    std::mt19937 random(20270105);
    double days = 46000.0;
    for (int i = 0; i < 5000; ++i) {
        const unsigned step = random() % 10;
        if (step < 5) {
            days += (random() % 1000) / 1000.0 / 86400;  // within the second, or just into the next
        } else if (step < 9) {
            days += 1.0 / 86400;
        } else {
            days += static_cast<double>(random() % 100000) / 86400 - 0.5;  // a jump, back or ahead
        }
        const std::string text = TextFromDateTime(DateTimeValue{days, PBX_DATETIME_VALID});
        const DateTimeValue back = DateTimeFromText(text);
        ASSERT_EQ(back.status, PBX_DATETIME_VALID) << text;
        EXPECT_NEAR(back.value, days, 0.5 / 86400 + 1e-9) << text;
    }
}

// ---------------------------------------------------------------- Holding acknowledgements

// The store and the link as AckHold sees them, with a record of what went
// out.
struct FakeGroup {
    AckHold hold;
    bool open = false, waiting = false, commitFails = false;
    size_t size = 0;
    long long age = 0;
    int failSendAt = -1;  // the send of this number (from 0) finds the link gone
    std::vector<std::string> sent;
    int commits = 0;

    FakeGroup()
    {
        hold.groupOpen = [this] { return open; };
        hold.groupSize = [this] { return size; };
        hold.groupAgeMs = [this] { return age; };
        hold.byteWaiting = [this] { return waiting; };
        hold.commitGroup = [this] {
            open = false;
            size = 0;
            age = 0;  // the next group begins young
            ++commits;
            hold.GroupEnded(!commitFails);
        };
        hold.send = [this](const char *bytes, int32_t length) {
            if (static_cast<int>(sent.size()) == failSendAt) return -99;
            sent.emplace_back(bytes, static_cast<size_t>(length));
            return 0;
        };
        hold.limit = 3;
        hold.boundMs = 20;
    }
    // An event joined the group and the driver acknowledges it.
    int32_t Event(int sequence)
    {
        open = true;
        ++size;
        return Send(Ack(sequence));
    }
    int32_t Send(const std::string &text) { return hold.Send(text.data(), static_cast<int32_t>(text.size())); }
    static std::string Ack(int sequence)
    {
        return "<Msg Command=\"*Acknowledgement*\" Sequence=\"" + std::to_string(sequence) +
               "\"><Data Field=\"Success\" Value=\"TRUE\" Type=\"Boolean\"/></Msg>\n";
    }
};

const std::string kKeepAlive = "<Msg Command=\"keepAlive\" Sequence=\"4\"><Data Field=\"timestamp\"/></Msg>\n";

TEST(AckHold, AcknowledgementsGoOnlyAfterTheCommitAndInOrder)
{
    FakeGroup g;
    g.waiting = true;
    EXPECT_EQ(g.Event(1), 0);
    EXPECT_EQ(g.Event(2), 0);
    g.hold.BeforeRead();
    EXPECT_TRUE(g.sent.empty()) << "sent before the commit";
    // A message of the driver's own commits the group and follows its
    // acknowledgements.
    // The held acknowledgements go in one send.
    EXPECT_EQ(g.Send(kKeepAlive), 0);
    EXPECT_EQ(g.commits, 1);
    EXPECT_EQ(g.sent, (std::vector<std::string>{FakeGroup::Ack(1) + FakeGroup::Ack(2), kKeepAlive}));
    // Outside a group an acknowledgement goes at once.
    g.sent.clear();
    EXPECT_EQ(g.Send(FakeGroup::Ack(7)), 0);
    EXPECT_EQ(g.sent, std::vector<std::string>{FakeGroup::Ack(7)});
    EXPECT_EQ(g.commits, 1);
}

TEST(AckHold, TheGroupEndsWhenDue)
{
    const struct {
        const char *what;
        bool waiting;
        long long age;
        int events;
        int commits;  // after the events and a read
    } kCases[] = {
        {"bytes waiting, young, below the limit", true, 0, 2, 0},
        {"nothing waiting", false, 0, 1, 1},
        {"bytes waiting but the group is old", true, 20, 2, 1},
        {"the limit of events reached", true, 0, 3, 1},
        {"the limit twice", true, 0, 6, 2},
    };
    for (const auto &c : kCases) {
        FakeGroup g;
        g.waiting = c.waiting;
        g.age = c.age;
        for (int i = 0; i < c.events; ++i) g.Event(i);
        if (g.open) g.hold.BeforeRead();
        EXPECT_EQ(g.commits, c.commits) << c.what;
        EXPECT_EQ(g.sent.size(), static_cast<size_t>(c.commits)) << c.what << ": one send a commit";
        std::string released;
        for (const std::string &s : g.sent) released += s;
        std::string expected;
        for (int i = 0; i < c.events - static_cast<int>(g.hold.Held()); ++i) expected += FakeGroup::Ack(i);
        EXPECT_EQ(released, expected) << c.what << ": the released acknowledgements, in order";
        EXPECT_EQ(g.hold.Held() > 0, g.open) << c.what << ": held without an open group";
    }
}

TEST(AckHold, AFailedCommitDropsTheAcknowledgementsAndALostLinkTheRest)
{
    FakeGroup failing;
    failing.waiting = true;
    failing.commitFails = true;
    failing.Event(1);
    failing.Event(2);
    EXPECT_EQ(failing.Send(kKeepAlive), 0);
    EXPECT_EQ(failing.sent, std::vector<std::string>{kKeepAlive});
    EXPECT_EQ(failing.hold.Held(), 0u);

    // The release is one send: a link lost under it takes all of the
    // group's acknowledgements, and the next group starts empty.
    FakeGroup lost;
    lost.waiting = true;
    lost.failSendAt = 0;
    lost.Event(1);
    lost.Event(2);
    lost.Event(3);  // the limit: committed, the release finds the link gone
    EXPECT_TRUE(lost.sent.empty());
    EXPECT_EQ(lost.hold.Held(), 0u);
    lost.failSendAt = -1;
    lost.waiting = false;
    lost.Event(4);  // nothing waiting: committed at once
    EXPECT_EQ(lost.sent, std::vector<std::string>{FakeGroup::Ack(4)});
}

TEST(AckHold, KnowsAnAcknowledgementByItsCommandWord)
{
    EXPECT_TRUE(IsAcknowledgementText(FakeGroup::Ack(12).data(), static_cast<int32_t>(FakeGroup::Ack(12).size())));
    EXPECT_FALSE(IsAcknowledgementText(kKeepAlive.data(), static_cast<int32_t>(kKeepAlive.size())));
    const std::string checkIn = "<Msg Command=\"checkIn\" Sequence=\"1\"><Data Field=\"guestName\""
                                " Value=\"&quot;*Acknowledgement*&quot;\" Type=\"String\"/></Msg>\n";
    EXPECT_FALSE(IsAcknowledgementText(checkIn.data(), static_cast<int32_t>(checkIn.size())));
    EXPECT_FALSE(IsAcknowledgementText("\"*Ack", 5));
}

}  // namespace
