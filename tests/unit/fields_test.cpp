// The readers of a received message's Data fields and of the exchange's
// time texts.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "calendar.h"
#include "common/datetime.h"
#include "common/numbers.h"
#include "link_model.h"
#include "protocol/fields.h"
#include "xml/xml_document.h"

namespace {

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
