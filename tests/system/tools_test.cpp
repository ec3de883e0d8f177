// The pieces of the simulator and the reference host that the system tests
// reach only through whole runs: code-page conversion, the wire reader and
// the date-times handed to the driver.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cp1250.h"
#include "driver_host.h"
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

}  // namespace
