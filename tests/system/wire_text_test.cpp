// The tools' reading of the wire's texts (tools/common/wire_text.h): the
// letter case, entity, attribute and message rules that the simulator and
// the trace reader share.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wire_text.h"

namespace {

TEST(WireText, LetterCaseIsAsciiOnly)
{
    EXPECT_TRUE(EqualNoCase("*ACKNOWLEDGEMENT*", "*acknowledgement*"));
    EXPECT_TRUE(EqualNoCase("", ""));
    EXPECT_FALSE(EqualNoCase("keepAlive", "keepAliv"));
    // Windows-1250 capital and small C with caron: other letters to an
    // ASCII reading, whatever the C library's locale says.
    EXPECT_FALSE(EqualNoCase("\xC8", "\xE8"));
    EXPECT_FALSE(EqualNoCase("[", "{"));  // 0x5B and 0x7B differ by 0x20 too
    EXPECT_TRUE(StartsWithNoCase("xx</MSG>", 2, "</msg>"));
    EXPECT_FALSE(StartsWithNoCase("xx</MSG", 2, "</msg>"));
    EXPECT_FALSE(StartsWithNoCase("ab", 3, ""));
    EXPECT_TRUE(StartsWithNoCase("ab", 2, ""));
}

TEST(WireText, FindsAWordInAnyLetterCase)
{
    const struct {
        const char *text;
        const char *word;
        size_t from;
        size_t found;
    } kCases[] = {
        {"xx<mSg y", "<Msg ", 0, 2},
        {"aBcbc", "bc", 0, 1},
        {"aBcbc", "bc", 2, 3},
        {"aBcbc", "bc", 4, std::string::npos},
        {"Bb", "bb", 0, 0},
        {"<Ms", "<Msg ", 0, std::string::npos},
        {"abc", "", 0, std::string::npos},
        {"abc", "c", 9, std::string::npos},
        {"<a<<mSG", "<msg", 0, 3},
        {"<ms<MS", "<ms", 1, 3},
        {"xAba", "ab", 2, std::string::npos},
    };
    for (const auto &c : kCases) EXPECT_EQ(FindNoCase(c.text, c.word, c.from), c.found) << c.text << " " << c.word;
}

TEST(WireText, DecodesReferencesAsTheDriverDoes)
{
    const struct {
        const char *value;
        const char *decoded;
    } kCases[] = {
        {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
        {"A &amp; B", "A & B"},
        {"&amp", "&amp"},                   // no ';': as written
        {"&AMP;", "&AMP;"},                 // named references in their own case only
        {"&amp;lt;", "&lt;"},               // one pass
        {"&&amp;", "&&"},
        {"&#65;&#x41;", "AA"},
        {"&#X41;", "&#X41;"},               // lowercase x only
        {"&#xe8;", "\xE8"},
        {"&#65abc;", "A"},                  // the number the text begins with
        {"&#0000065;", "A"},                // 7 bytes of number text
        {"&#00000065;", "&#00000065;"},     // 8 are too many
        {"&#x0000041;", "A"},
        {"&#0;", "&#0;"},
        {"&#256;", "&#256;"},               // not one byte
        {"&#65601;", "A"},                  // a 16-bit code: 65601 is 65 + 65536
        {"&#;&#x;&#65", "&#;&#x;&#65"},
        {"&#", "&#"},
        {"&", "&"},
        {"\xE8&#x9A;", "\xE8\x9A"},
    };
    for (const auto &c : kCases) EXPECT_EQ(DecodeEntities(c.value), c.decoded) << c.value;
}

TEST(WireText, EscapesWhatDecodingReadsBack)
{
    const std::string text = "<\"a\" & 'b'>\xE8";
    EXPECT_EQ(EscapeEntities(text), "&lt;&quot;a&quot; &amp; &apos;b&apos;&gt;\xE8");
    EXPECT_EQ(DecodeEntities(EscapeEntities(text)), text);
    EXPECT_EQ(EscapeEntities("&amp;"), "&amp;amp;");
}

TEST(WireText, ReadsTheAttributesOfOneTag)
{
    const struct {
        const char *tag;  // what follows the element's name
        bool read;
        std::vector<WireAttribute> attributes;
        bool selfClosing;
        const char *problem;
        size_t end;  // where *at is left
    } kCases[] = {
        {" a=\"1\" b='2'>rest", true, {{"a", "1"}, {"b", "2"}}, false, "", 13},
        {"\ta = \"x>y'\"\r\n/>", true, {{"a", "x>y'"}}, true, "", 15},
        {" a=\"&lt;&#65;\"/>", true, {{"a", "<A"}}, true, "", 16},
        {">", true, {}, false, "", 1},
        {" a", false, {}, false, "attribute a without a value", 0},
        {" a=1>", false, {}, false, "attribute a without quotes", 0},
        {" b=\"2\" a=\"1", false, {{"b", "2"}}, false, "attribute a without its closing quote", 0},
        {" a=\"1\"", false, {{"a", "1"}}, false, "tag without its end", 0},
        {" =\"1\">", false, {}, false, "stray character in a tag", 0},
        {" a=\"1\" / >", false, {{"a", "1"}}, false, "stray character in a tag", 0},
    };
    for (const auto &c : kCases) {
        size_t at = 0;
        std::vector<WireAttribute> attributes;
        bool selfClosing = !c.selfClosing;
        std::string problem;
        EXPECT_EQ(ReadWireAttributes(c.tag, &at, &attributes, &selfClosing, &problem), c.read) << c.tag;
        ASSERT_EQ(attributes.size(), c.attributes.size()) << c.tag;
        for (size_t i = 0; i < attributes.size(); ++i) {
            EXPECT_EQ(attributes[i].name, c.attributes[i].name) << c.tag;
            EXPECT_EQ(attributes[i].value, c.attributes[i].value) << c.tag;
        }
        if (c.read) {
            EXPECT_EQ(selfClosing, c.selfClosing) << c.tag;
        }
        EXPECT_EQ(problem, c.problem) << c.tag;
        EXPECT_EQ(at, c.end) << c.tag;
    }
}

TEST(WireText, KeepsAtMostTheAttributesAskedForAndFindsTheFirstOfAName)
{
    const std::string tag = " a=\"1\" A=\"2\" a=\"3\" b=\"4\">";
    size_t at = 0;
    std::vector<WireAttribute> attributes;
    bool selfClosing = false;
    std::string problem;
    ASSERT_TRUE(ReadWireAttributes(tag, &at, &attributes, &selfClosing, &problem, 3));
    EXPECT_EQ(at, tag.size());
    ASSERT_EQ(attributes.size(), 3u);
    ASSERT_NE(FindWireAttribute(attributes, "a"), nullptr);
    EXPECT_EQ(*FindWireAttribute(attributes, "a"), "1");
    EXPECT_EQ(*FindWireAttribute(attributes, "A"), "2");
    EXPECT_EQ(FindWireAttribute(attributes, "b"), nullptr);  // read, not kept
}

TEST(WireText, FindsMessagesAsTheDriverCutsThem)
{
    const size_t npos = std::string::npos;
    const struct {
        const char *text;
        size_t from;
        size_t start;
        size_t end;
    } kCases[] = {
        {"<Msg a=\"1\"></Msg>", 0, 0, 17},
        {"x\n<MSG a=\"1\"></msg>tail", 0, 2, 19},
        {"<Msg a><Msg b></Msg>", 0, 0, 20},       // the first end after the first start
        {"<Msg a><Msg b></Msg>", 1, 7, 20},
        {"<Msg a=\"</Msg>\"></Msg>", 0, 0, 14},   // cut by bytes, not by reading the tag
        {"<Msg a=\"1\"></Ms", 0, 0, npos},
        {"<Msg>", 0, npos, npos},                 // "<Msg " starts a message
        {"<Message a></Message>", 0, npos, npos},
        {"", 0, npos, npos},
    };
    for (const auto &c : kCases) {
        const WireMessageSpan span = FindWireMessage(c.text, c.from);
        EXPECT_EQ(span.start, c.start) << c.text;
        EXPECT_EQ(span.end, c.end) << c.text;
    }
}

}  // namespace
