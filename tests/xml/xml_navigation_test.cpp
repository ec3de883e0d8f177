// Reading a parsed document: the cursor movers, attribute values and the
// decoding of references.
#include "xml/xml_document.h"
#include "xml/xml_scan.h"
#include "xml_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Doc = CXmlDocument;

struct Cursor {
    int32_t parent, current, child, kind;
    bool operator==(const Cursor &o) const
    {
        return parent == o.parent && current == o.current && child == o.child && kind == o.kind;
    }
};

std::ostream &operator<<(std::ostream &os, const Cursor &c)
{
    return os << "{" << c.parent << ", " << c.current << ", " << c.child << ", " << c.kind << "}";
}

Cursor CursorOf(const Doc &doc)
{
    return Cursor{doc.ParentPos(), doc.CurrentPos(), doc.ChildPos(), doc.CurrentKind()};
}

// ------------------------------------------------------------- Navigation

// Positions: 1 Msg, 2 Data, 3 Note, 4 Data, 5 Data (with a child 6 Data).
const char *const message =
    "<Msg Command=\"callInfo\" Sequence=\"12\">"
    "<Data Field=\"exten\" Value=\"101\" Type=\"String\"/>"
    "<Note Field=\"skipped\" Value=\"x\"/>"
    "<Data Field=\"price\" Value=\"1.50\"/>"
    "<Data Field=\"guest\" Value=\"Tom &amp; Jerry\"><Data Field=\"inner\"/></Data>"
    "</Msg>";

class Navigation : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(doc.Parse(message)); }
    Doc doc;
};

TEST_F(Navigation, MessagePattern)
{
    ASSERT_TRUE(doc.FindElement("Msg"));
    EXPECT_EQ(doc.GetAttribute("Command"), "callInfo");
    EXPECT_EQ(doc.GetAttribute("Sequence"), "12");
    std::vector<std::pair<std::string, std::string>> fields;
    while (doc.FindChildElement("Data")) {
        EXPECT_TRUE(doc.EnterElement());
        fields.emplace_back(doc.GetAttribute("Field"), doc.GetAttribute("Value"));
        EXPECT_TRUE(doc.LeaveElement());
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"exten", "101"}, {"price", "1.50"}, {"guest", "Tom & Jerry"}};
    EXPECT_EQ(fields, expected);
    EXPECT_EQ(CursorOf(doc), (Cursor{0, 1, 5, 1}));  // the failed search left it
    EXPECT_FALSE(doc.FindChildElement("Data"));
}

TEST_F(Navigation, CursorAfterEachMove)
{
    EXPECT_EQ(CursorOf(doc), (Cursor{0, 0, 0, 0}));
    EXPECT_EQ(doc.GetAttribute("Command"), "");  // nothing current yet
    ASSERT_TRUE(doc.FindElement("Msg"));
    EXPECT_EQ(CursorOf(doc), (Cursor{0, 1, 0, 1}));
    ASSERT_TRUE(doc.FindChildElement("Data"));
    EXPECT_EQ(CursorOf(doc), (Cursor{0, 1, 2, 1}));
    EXPECT_EQ(doc.GetAttribute("Command"), "callInfo");  // the child is not current
    ASSERT_TRUE(doc.FindChildElement("Data"));
    EXPECT_EQ(CursorOf(doc), (Cursor{0, 1, 4, 1}));  // Note is passed over
    ASSERT_TRUE(doc.EnterElement());
    EXPECT_EQ(CursorOf(doc), (Cursor{1, 4, 0, 1}));
    EXPECT_EQ(doc.GetAttribute("Field"), "price");
    ASSERT_TRUE(doc.LeaveElement());
    EXPECT_EQ(CursorOf(doc), (Cursor{0, 1, 4, 1}));
    EXPECT_FALSE(doc.LeaveElement());  // at the top level nothing changes
    EXPECT_EQ(CursorOf(doc), (Cursor{0, 1, 4, 1}));
}

TEST_F(Navigation, EnterWithoutChildSearchesTheChildren)
{
    ASSERT_TRUE(doc.FindElement("Msg"));
    ASSERT_TRUE(doc.EnterElement());
    EXPECT_EQ(CursorOf(doc), (Cursor{1, 0, 0, 0}));
    EXPECT_EQ(doc.GetAttribute("Command"), "");
    EXPECT_FALSE(doc.EnterElement());
    ASSERT_TRUE(doc.FindElement("Data"));
    EXPECT_EQ(CursorOf(doc), (Cursor{1, 2, 0, 1}));
    ASSERT_TRUE(doc.FindElement("Data"));
    EXPECT_EQ(CursorOf(doc), (Cursor{1, 4, 0, 1}));
    ASSERT_TRUE(doc.FindElement(nullptr));
    EXPECT_EQ(CursorOf(doc), (Cursor{1, 5, 0, 1}));
    EXPECT_FALSE(doc.FindElement(""));  // no more siblings: unchanged
    EXPECT_EQ(CursorOf(doc), (Cursor{1, 5, 0, 1}));
    ASSERT_TRUE(doc.FindChildElement(""));
    EXPECT_EQ(CursorOf(doc), (Cursor{1, 5, 6, 1}));
}

TEST_F(Navigation, ChildSearchWithNothingCurrentTakesTheNextElementFirst)
{
    ASSERT_TRUE(doc.FindChildElement("Data"));
    EXPECT_EQ(CursorOf(doc), (Cursor{0, 1, 2, 1}));
}

// Entering a childless element leaves nothing current; the preliminary
// search then finds nothing, and the child search runs at the document level.
TEST_F(Navigation, ChildSearchInsideAChildlessElement)
{
    ASSERT_TRUE(doc.FindElement("Msg"));
    ASSERT_TRUE(doc.FindChildElement("Data"));
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.EnterElement());
    EXPECT_EQ(CursorOf(doc), (Cursor{2, 0, 0, 0}));
    EXPECT_FALSE(doc.FindChildElement("Data"));
    ASSERT_TRUE(doc.FindChildElement("Msg"));
    EXPECT_EQ(CursorOf(doc), (Cursor{0, 0, 1, 0}));
    EXPECT_EQ(doc.GetAttribute("Command"), "");
}

TEST_F(Navigation, NamesMatchExactly)
{
    EXPECT_FALSE(doc.FindElement("msg"));
    EXPECT_FALSE(doc.FindElement("Ms"));
    EXPECT_FALSE(doc.FindElement("MsgX"));
    EXPECT_EQ(CursorOf(doc), (Cursor{0, 0, 0, 0}));
    ASSERT_TRUE(doc.FindElement("Msg[1]"));  // what follows '[' is ignored
    EXPECT_FALSE(doc.FindChildElement("data"));
    ASSERT_TRUE(doc.FindChildElement("Data[1]"));
    EXPECT_EQ(doc.ChildPos(), 2);
    ASSERT_TRUE(doc.FindChildElement("Data x"));
    EXPECT_EQ(doc.ChildPos(), 4);
}

// Element searches compare the name while they read it; that must be the
// name token and the comparison taken one after the other, as the rules
// (the reference model) take them.
TEST(ElementNames, ReadAndComparedInOnePass)
{
    static const char *const tails[] = {"", "a", "ab", "=", " ", "/", ">", "?", "!", "\\", "<", "[", "]",
                                        "x", "\t", "\x9A"};
    static const char *const wanted[] = {"a", "ab", "abc", "a b", "a=", "a/", "a[", "a]", "a]x", "a!",
                                         "a?", "ax", "a\x9A", "b"};
    std::mt19937 random(11);
    for (int round = 0; round < 20000; ++round) {
        std::string text = "<a";
        for (unsigned i = random() % 4; i > 0; --i)
            text += tails[random() % (sizeof tails / sizeof tails[0])];
        text += "/>";
        for (const char *name : wanted) {
            const xmlmodel::Span token = xmlmodel::NameToken(text, 1);
            const bool expected = xmlmodel::NameMatches(text, token, name);
            int32_t end = -1;
            ASSERT_EQ(pbxxml::ElementNameMatches(text.c_str(), 1, name, end), expected) << text << " [" << name << "]";
            if (expected) {
                ASSERT_EQ(end, token.end + 1) << text;
            }
            pbxxml::ScanCursor cursor{0, -1, 1, text.c_str(), 0};
            pbxxml::ScanName(cursor);
            ASSERT_EQ(cursor.start, token.start) << text;
            ASSERT_EQ(cursor.end, token.end) << text;
            ASSERT_EQ(pbxxml::NameMatches(text.c_str() + cursor.start, cursor.end - cursor.start + 1, name), expected)
                << text << " [" << name << "]";
        }
    }
}

// A name whose bytes the compiler cannot see, so that the searches take it
// by the rules.
const char *AtRunTime(const char *name)
{
    static std::string copies[16];
    static size_t next = 0;
    std::string &copy = copies[next++ % 16];
    copy = name;
    const char *volatile hidden = copy.c_str();
    return hidden;
}

// One step of a walk: a search by a literal name (compared as a whole where
// the caller is compiled) or by the same name given at run time, a move in
// or out, or a read of the attribute the reader placed by the search meets.
#define PBX_LITERAL_NAMES(X) X(0, "Data") X(1, "Dat") X(2, "D") X(3, "Msg") X(4, "Datax") X(5, "e")

const char *const walkNames[] = {"Data", "Dat", "D", "Msg", "Datax", "e"};

bool Search(Doc &doc, bool child, int name, bool literal)
{
    if (!literal)
        return child ? doc.FindChildElement(AtRunTime(walkNames[name])) : doc.FindElement(AtRunTime(walkNames[name]));
    switch (name) {
#define PBX_CASE(n, s) \
    case n: return child ? doc.FindChildElement(s) : doc.FindElement(s);
        PBX_LITERAL_NAMES(PBX_CASE)
#undef PBX_CASE
    }
    return false;
}

std::string Step(Doc &doc, int op, int name, bool literal)
{
    std::string out;
    switch (op) {
    case 0: out = Search(doc, true, name, literal) ? "T" : "F"; break;
    case 1: out = Search(doc, false, name, literal) ? "T" : "F"; break;
    case 2: out = doc.EnterElement() ? "T" : "F"; break;
    case 3: out = doc.LeaveElement() ? "T" : "F"; break;
    default:
        // Literal attribute names take the compiled path; the same names at
        // run time take the general lookup.
        out = literal ? std::string(doc.GetAttributeView("a")) + "|" + doc.GetAttribute("b")
                      : std::string(doc.GetAttributeView(AtRunTime("a"))) + "|" + doc.GetAttribute(AtRunTime("b"));
        break;
    }
    const Cursor c = CursorOf(doc);
    return out + " " + std::to_string(c.parent) + "," + std::to_string(c.current) + "," +
           std::to_string(c.child) + "," + std::to_string(c.kind);
}

// The same step taken by the reference model.
std::string ModelStep(xmlmodel::Navigator &model, int op, int name)
{
    std::string out;
    std::string a, b;
    switch (op) {
    case 0: out = model.FindChildElement(walkNames[name]) ? "T" : "F"; break;
    case 1: out = model.FindElement(walkNames[name]) ? "T" : "F"; break;
    case 2: out = model.EnterElement() ? "T" : "F"; break;
    case 3: out = model.LeaveElement() ? "T" : "F"; break;
    default:
        model.GetAttribute("a", &a);
        model.GetAttribute("b", &b);
        out = a + "|" + b;
        break;
    }
    const xmlmodel::Cursor &c = model.At();
    return out + " " + std::to_string(c.parent) + "," + std::to_string(c.current) + "," +
           std::to_string(c.child) + "," + std::to_string(c.kind);
}

// Random texts of `pieces` (from `seed`), each walked at random by a
// literal name, by the same name at run time and by the reference model
// side by side; with `anyCase`, names are matched in any letter case.
template <size_t N>
void CheckWalksAgainstTheModel(const char *const (&pieces)[N], uint32_t seed, bool anyCase)
{
    std::mt19937 random(seed);
    const size_t nameCount = sizeof walkNames / sizeof walkNames[0];
    for (int round = 0; round < 6000; ++round) {
        std::string text;
        for (unsigned i = 1 + random() % 24; i > 0; --i)
            text += pieces[random() % N];
        Doc literal, rules;
        literal.MatchNamesInAnyCase(anyCase);
        rules.MatchNamesInAnyCase(anyCase);
        literal.Parse(text.c_str());
        rules.Parse(text.c_str());
        const xmlmodel::Index index = xmlmodel::BuildIndex(text, anyCase);
        xmlmodel::Navigator model(text, index, anyCase);
        for (int k = 0; k < 40; ++k) {
            const int op = static_cast<int>(random() % 6);
            const int name = static_cast<int>(random() % nameCount);
            const std::string expected = ModelStep(model, op, name);
            ASSERT_EQ(Step(literal, op, name, true), expected)
                << text << " step " << k << " op " << op << " [" << walkNames[name] << "]";
            ASSERT_EQ(Step(rules, op, name, false), expected)
                << text << " step " << k << " op " << op << " [" << walkNames[name] << "]";
        }
    }
}

// Searches by a literal name give what the searches by a name at run time
// give, and both what the rules (the reference model) give: names that
// begin others or go on with bytes that end a name token or may follow a
// matched name, elements at the very end of the text, and the attributes
// then read from where the search left the reader.
TEST(ElementNames, LiteralNamesAgreeWithTheRules)
{
    static const char *const pieces[] = {
        "<Data", "<Dat", "<Datax", "<D", "<Msg", "<e", "<Data[1]", "<Data]", " a=\"1\"", " b='2'", " a='&amp;'",
        "a=\"3\"", "/>", ">", "</Data>", "</e>", "</Msg>", "\t", "\n", "=", "!", "?", "\\", "<", "[", "]", " ",
        "/", "x", "<r>", "</r>",
    };
    CheckWalksAgainstTheModel(pieces, 1931, false);
}

// The same with names matched in any letter case: elements and attributes
// in other cases before, between and after those in their own, end tags in
// another case than their start tags.
TEST(ElementNames, NamesInAnyCaseAgreeWithTheRules)
{
    static const char *const pieces[] = {
        "<Data", "<DATA", "<data", "<Dat", "<DATAX", "<D", "<Msg", "<MSG", "<msG", "<e", "<E", "<DATA[1]",
        "<daTa\"", " a=\"1\"", " A=\"4\"", " b='2'", " B='5'", " a='&amp;'", "A=\"3\"", "/>", ">", "</Data>",
        "</data>", "</DATA x>", "</e>", "</E>", "</Msg>", "</MSG>", "</msg=", "\t", "=", "!", "\\", "<", "[", " ",
        "/", "x", "<r>", "</R>",
    };
    CheckWalksAgainstTheModel(pieces, 2024, true);
}

TEST(NavigationWithout, ParseForgetsTheAttributesRead)
{
    Doc doc;
    doc.Parse("<a x='1'/>");
    ASSERT_TRUE(doc.FindElement(nullptr));
    EXPECT_EQ(doc.GetAttribute("x"), "1");
    doc.Parse("<bb y='2' x='3'/>");
    ASSERT_TRUE(doc.FindElement(nullptr));
    EXPECT_EQ(doc.GetAttribute("x"), "3");
    EXPECT_EQ(doc.GetAttribute("y"), "2");
}

TEST(NavigationWithout, NoUsableElement)
{
    for (const char *text : {static_cast<const char *>(nullptr), "", "no xml at all", "</Msg>", "<1>"}) {
        SCOPED_TRACE(text ? text : "(null)");
        Doc doc;
        doc.Parse(text);
        EXPECT_FALSE(doc.FindElement("Msg"));
        EXPECT_EQ(doc.GetAttribute("Command"), "");
        EXPECT_FALSE(doc.FindChildElement("Data"));
        EXPECT_FALSE(doc.EnterElement());
        EXPECT_FALSE(doc.LeaveElement());
        EXPECT_EQ(CursorOf(doc), (Cursor{0, 0, 0, 0}));
    }
}

TEST(NavigationWithout, InvalidDocumentsCanStillBeRead)
{
    Doc doc;
    EXPECT_FALSE(doc.Parse("<a k='v'><b/></c></a>"));
    ASSERT_TRUE(doc.FindElement("a"));
    EXPECT_EQ(doc.GetAttribute("k"), "v");
    EXPECT_TRUE(doc.FindChildElement("b"));
    // Closed without end tags, a's children follow it as its siblings.
    EXPECT_FALSE(doc.Parse("<a><b/><c>"));
    ASSERT_TRUE(doc.FindElement("a"));
    EXPECT_FALSE(doc.FindChildElement(nullptr));
    EXPECT_TRUE(doc.FindElement("c"));
    EXPECT_EQ(doc.CurrentPos(), 3);
}

// ------------------------------------------------------------- Attributes

struct AttributeCase {
    const char *tag;
    const char *name;
    const char *value;
};

void PrintTo(const AttributeCase &c, std::ostream *os) { *os << c.tag << " [" << c.name << "]"; }

const AttributeCase attributeCases[] = {
    {"<e a=\"1\"/>", "a", "1"},
    {"<e a='1'/>", "a", "1"},
    {"<e a=\"\"/>", "a", ""},
    {"<e a = \"1\" />", "a", "1"},  // blanks around '='
    {"<e a\t=\n'1'>", "a", "1"},
    {"<e a='say \"hi\"'/>", "a", "say \"hi\""},  // the other quote belongs to the value
    {"<e a=\"it's\"/>", "a", "it's"},
    {"<e a=\"x>y\"/>", "a", "x>y"},
    {"<e a=\"1\"b=\"2\"/>", "b", "2"},
    // Unquoted values run to a blank or '>', '/' included.
    {"<e a=1 b=2/>", "a", "1"},
    {"<e a=1 b=2/>", "b", "2/"},
    {"<e a=x/>", "a", "x/"},
    {"<e a=1\tb=2>", "b", "2"},
    {"<e a=>", "a", ">"},  // an expected value takes the next token, whatever it is
    // Valueless attributes have their own name as value.
    {"<e a b c='1'/>", "a", "a"},
    {"<e a b c='1'/>", "b", "b"},
    {"<e a b c='1'/>", "c", "1"},
    {"<e a b c='1'/>", "d", ""},
    {"<e a/>", "a", "a"},
    {"<e a>", "a", "a"},
    {"<e a 'v'/>", "a", "a"},  // a quoted token that is no value
    {"<e a='1' 'stray' b='2'/>", "b", "2"},
    // Names: exact, the first match wins, the element's own name is none.
    {"<e ab=\"1\" a=\"2\"/>", "a", "2"},
    {"<e ab=\"1\"/>", "a", ""},
    {"<e a=\"1\"/>", "ab", ""},
    {"<e a=\"1\" a=\"2\"/>", "a", "1"},
    {"<e Field=\"1\"/>", "field", ""},
    {"<e a=\"1\"/>", "a[2]", "1"},
    {"<e a=\"1\"/>", "a=", "1"},
    {"<e a =\"1\"/>", "a x", "1"},
    {"<e a=\"1\"/>", "", ""},
    {"<e x=\"1\"/>", "e", ""},
    // '>', '/' and '?' end the attribute list.
    {"<e a=\"1\" / b=\"2\">", "b", ""},
    {"<e ?a=\"1\">", "a", ""},
    {"<e a=\"1\">b=\"2\"</e>", "b", ""},
    // The element's own name for attributes runs to a blank, '=', '>', '/' or '?'.
    {"<e!x a='1'/>", "!x", ""},
    {"<e!x a='1'/>", "a", "1"},
    {"<e\\x=1 a='1'/>", "x", ""},
    {"<e=x a='1'/>", "x", ""},  // a value of nothing
    {"<e=x a='1'/>", "a", "1"},
};

class AttributeTable : public ::testing::TestWithParam<AttributeCase> {};

TEST_P(AttributeTable, Value)
{
    Doc doc;
    doc.Parse(GetParam().tag);
    ASSERT_TRUE(doc.FindElement("e"));
    EXPECT_EQ(doc.GetAttribute(GetParam().name), GetParam().value);
    EXPECT_EQ(doc.GetAttribute(GetParam().name), GetParam().value);  // read again from the reader's store
    EXPECT_EQ(doc.GetAttribute(nullptr), "");
    EXPECT_EQ(doc.GetAttributeView(GetParam().name), GetParam().value);
    EXPECT_EQ(doc.GetAttributeView(GetParam().name), GetParam().value);
    EXPECT_EQ(doc.GetAttributeView(nullptr), "");
    EXPECT_EQ(CursorOf(doc), (Cursor{0, 1, 0, 1}));  // reading never moves the cursor
}

// A value without references is handed out in place, in the document's own
// text; a decoded one in the document's storage, which later reads reuse.
TEST(AttributeView, InPlaceOrInReusedStorage)
{
    Doc doc;
    ASSERT_TRUE(doc.Parse("<e a='plain' b=bare c='x&lt;y' d='&amp;' f='a&lt;much&gt;longer&amp;value'/>"));
    ASSERT_TRUE(doc.FindElement("e"));
    const std::string &text = doc.Text();
    for (const char *name : {"a", "b"}) {
        const std::string_view v = doc.GetAttributeView(name);
        ASSERT_FALSE(v.empty()) << name;
        EXPECT_GE(v.data(), text.data()) << name;
        EXPECT_LE(v.data() + v.size(), text.data() + text.size()) << name;
    }
    const std::string_view longest = doc.GetAttributeView("f");
    EXPECT_EQ(longest, "a<much>longer&value");
    const char *storage = longest.data();
    EXPECT_TRUE(storage < text.data() || storage > text.data() + text.size());
    EXPECT_EQ(doc.GetAttributeView("c"), "x<y");
    EXPECT_EQ(doc.GetAttributeView("c").data(), storage);
    EXPECT_EQ(doc.GetAttributeView("d"), "&");
    EXPECT_EQ(doc.GetAttributeView("d").data(), storage);
    EXPECT_TRUE(doc.GetAttributeView("g").empty());
    // The storage outlives a parse, and so does its capacity.
    ASSERT_TRUE(doc.Parse("<e v='&quot;q&quot;'/>"));
    ASSERT_TRUE(doc.FindElement("e"));
    EXPECT_EQ(doc.GetAttributeView("v"), "\"q\"");
    EXPECT_EQ(doc.GetAttributeView("v").data(), storage);
}

INSTANTIATE_TEST_SUITE_P(Attributes, AttributeTable, ::testing::ValuesIn(attributeCases));

// ------------------------------------------------------------- References

struct ReferenceCase {
    const char *raw;
    const char *decoded;
};

void PrintTo(const ReferenceCase &c, std::ostream *os) { *os << c.raw; }

const ReferenceCase referenceCases[] = {
    {"&lt;", "<"},
    {"&amp;", "&"},
    {"&gt;", ">"},
    {"&apos;", "'"},
    {"&quot;", "\""},
    {"&lt", "&lt"},  // without ';' a reference stays as written
    {"&amp", "&amp"},
    {"&quot", "&quot"},
    {"&LT;", "&LT;"},
    {"&#65;", "A"},
    {"&#x41;", "A"},
    {"&#x4a;&#x4A;", "JJ"},
    {"&#X41;", "&#X41;"},  // only a lower-case x selects hexadecimal
    {"&#0;", "&#0;"},
    {"&#x0;", "&#x0;"},
    {"&#;", "&#;"},
    {"&#0000065;", "A"},  // 7 bytes of number text
    {"&#00000065;", "&#00000065;"},  // 8 bytes
    {"&#x0000041;", "A"},
    {"&#x00000041;", "&#x00000041;"},
    {"&#65", "&#65"},
    {"&#65x;", "A"},  // the number is what the text begins with
    {"&#+65;", "A"},
    {"&# 65;", "A"},  // read as strtol reads: blanks first,
    {"&#x0x41;", "A"},  // in base 16 an optional 0x,
    {"&#-65;", "&#-65;"},  // a sign (no byte for the code of -65)
    {"&#65601;", "A"},  // the value taken as a 16-bit code
    {"&#154;", "\x9A"},
    {"&#xe8;", "\xE8"},
    {"&#255;", "\xFF"},
    {"&#256;", "&#256;"},  // no single byte for it
    {"&amp;lt;", "&lt;"},  // a single pass
    {"a&", "a&"},
    {"&", "&"},
    {"&&lt;", "&<"},
    {"x&lt;y&gt;z", "x<y>z"},
    {"a longer value with &lt;references&gt; in it", "a longer value with <references> in it"},
};

class ReferenceTable : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ReferenceTable, Decoded)
{
    const ReferenceCase &c = GetParam();
    const char quote = std::strchr(c.raw, '\'') != nullptr ? '"' : '\'';
    for (const char *tail : {"/>", "/>                                                                  "}) {
        const std::string text = std::string("<e v=") + quote + c.raw + quote + tail;
        Doc doc;
        doc.Parse(text.c_str());
        ASSERT_TRUE(doc.FindElement("e"));
        EXPECT_EQ(doc.GetAttribute("v"), c.decoded) << text;
        EXPECT_EQ(doc.GetAttributeView("v"), c.decoded) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(References, ReferenceTable, ::testing::ValuesIn(referenceCases));

// ------------------------------------------ The attribute reader as a whole

// The value a lookup by the rules (the reference model) gives; empty when
// the attribute is absent.
std::string ValueByTheRules(const std::string &text, const char *name)
{
    xmlmodel::Span range;
    std::string value;
    if (xmlmodel::AttributeRange(text, 0, name, &range)) {
        EXPECT_TRUE(xmlmodel::Unescape(text, range, &value));
    }
    return value;
}

// The document's lookups resume one reader per element and remember what
// it yielded; in any order of names, also past the number remembered and
// in tags longer than a block of bytes, they give what the rules give.
TEST(AttributeReader, AgreesWithTheRules)
{
    static const char *const pieces[] = {"a", "b", "ab", "a=", "=", " ", "  ", "\t", "'1'", "\"2\"", "!", "\\",
                                         "'x>y'", "3", "/", "?", "\"", "'", "a b", "c='&lt;'",
                                         "long_attribute_name=\"a rather long value here\""};
    // Names that begin with a byte that ends an element's name but not the
    // tag's first token: a search by name must not let the lookups take
    // what follows the element's name for attributes.
    static const char *const names[] = {"a", "b", "ab", "c", "long_attribute_name", "a[1]", "e", "x", "!b", "\\b"};
    std::mt19937 random(7);
    const size_t pieceCount = sizeof pieces / sizeof pieces[0];
    for (int round = 0; round < 20000; ++round) {
        std::string text = round % 2 ? "<e " : "<e";
        const unsigned length = random() % (round % 5 == 0 ? 60u : 12u);
        for (unsigned i = 0; i < length; ++i)
            text += pieces[random() % pieceCount];
        text += random() % 2 ? ">" : "/>";
        text += std::string(random() % 80, ' ');
        Doc doc;
        doc.Parse(text.c_str());
        if (doc.NextFree() < 2 || doc.Record(1).offset != 0)
            continue;  // the tag did not end up as an element
        // Found as any element, or by name (when the name reads as e) given
        // as a literal or at run time.
        const bool byName = round % 3 == 1 ? doc.FindElement("e") : round % 3 == 2 && doc.FindElement(AtRunTime("e"));
        if (!byName) {
            ASSERT_TRUE(doc.FindElement(nullptr));
        }
        for (int k = 0; k < 12; ++k) {
            const char *name = names[random() % (sizeof names / sizeof names[0])];
            const std::string expected = ValueByTheRules(text, name);
            ASSERT_EQ(doc.GetAttribute(name), expected) << text << " [" << name << "]";
            ASSERT_EQ(doc.GetAttributeView(name), expected) << text << " [" << name << "]";

            pbxxml::ScanCursor cursor{0, -1, 1, text.c_str(), static_cast<int32_t>(text.size()) + 1};
            const bool found = pbxxml::ScanAttributes(cursor, name);
            xmlmodel::Span range;
            ASSERT_EQ(found, xmlmodel::AttributeRange(text, 0, name, &range)) << text << " [" << name << "]";
            if (found) {
                ASSERT_EQ(cursor.start, range.start) << text;
                ASSERT_EQ(cursor.end, range.end) << text;
                ASSERT_EQ(pbxxml::UnescapeText(text.c_str(), cursor.start, cursor.end), expected) << text;
            }
        }
    }
}

// Lookups one after another on the same element: each resumes the reader
// where the previous stopped or answers from the attributes already read,
// and gives what a lookup on its own gives, whether the values are copied,
// viewed in place or both in turn.
struct ReadSequence {
    const char *tag;
    std::vector<std::pair<const char *, const char *>> reads;  // name, value
};

const ReadSequence readSequences[] = {
    {"<e Field=\"exten\" Value=\"101\" Type=\"String\"/>",
     {{"Field", "exten"}, {"Value", "101"}, {"Type", "String"}, {"Field", "exten"}, {"Value", "101"}}},
    {"<e Field=\"exten\" Value=\"101\" Type=\"String\"/>", {{"Value", "101"}, {"Field", "exten"}, {"Type", "String"}}},
    {"<e Field=\"exten\" Value=\"101\" Type=\"String\"/>", {{"Type", "String"}, {"Value", "101"}, {"Missing", ""}}},
    // Names that begin others, in the tag and among the names asked for.
    {"<e ab=\"1\" a=\"2\" abc=\"3\"/>", {{"a", "2"}, {"ab", "1"}, {"abc", "3"}, {"abcd", ""}, {"a", "2"}}},
    {"<e a=\"1\" ab=\"2\"/>", {{"ab", "2"}, {"a", "1"}, {"ab", "2"}}},
    {"<e a=\"1\" ab=\"2\"/>", {{"a", "1"}, {"ab", "2"}, {"b", ""}}},
    {"<e Fieldx=\"1\" Field=\"2\" F=\"3\"/>", {{"Field", "2"}, {"F", "3"}, {"Fieldx", "1"}, {"Fiel", ""}}},
    {"<e a[1]=\"x\" a=\"y\"/>", {{"a", "y"}, {"a[1]", "x"}, {"a[2]", "y"}}},
    {"<e a[1]=\"x\" a=\"y\"/>", {{"a[1]", "x"}, {"a", "y"}}},
    {"<e a=\"1\" a=\"2\" b=\"3\"/>", {{"b", "3"}, {"a", "1"}}},
    // Quotes of both kinds; the other quote belongs to the value.
    {"<e a='say \"hi\"' b=\"it's\" c='' d=\"x\"/>", {{"b", "it's"}, {"a", "say \"hi\""}, {"c", ""}, {"d", "x"}}},
    {"<e a='1' b=\"2\" c='3'/>", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"b", "2"}}},
    // References are decoded, before and after plain values.
    {"<e a='x&amp;y' b=\"&lt;\" c=\"plain\"/>", {{"a", "x&y"}, {"b", "<"}, {"c", "plain"}, {"a", "x&y"}}},
    {"<e a='x&amp;y' b=\"&lt;\" c=\"plain\"/>", {{"c", "plain"}, {"b", "<"}, {"a", "x&y"}}},
    // Other separators than one space, and other forms between the usual ones.
    {"<e\ta=\"1\"\n b=\"2\"  c=\"3\"/>", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
    {"<e a = \"1\" b=2 c d=\"4\"/>", {{"d", "4"}, {"c", "c"}, {"b", "2"}, {"a", "1"}}},
    {"<e a=\"1\" b=\"2\"/>", {{"a=", "1"}, {"b x", "2"}, {"b", "2"}}},
    // Asked-for names holding bytes that end a name token.
    {"<e a==\"1\"/>", {{"a=", "=\"1\"/"}, {"a", "=\"1\"/"}}},
    {"<e a/=\"1\"/>", {{"a/", "a"}}},
    {"<e a?=\"1\"/>", {{"a?", ""}}},
    {"<e a\t=\"1\"/>", {{"a\t", ""}, {"a", "1"}}},
    {"<e 'a=\"1\"' b=\"2\"/>", {{"'a", ""}, {"b", "2"}}},
    {"<e =\"1\" b=\"2\"/>", {{"", ""}, {"b", "2"}, {"", ""}}},
    {"<e a=\"1\" b=\"x>y\" c=\"3\">text</e>", {{"b", "x>y"}, {"c", "3"}, {"a", "1"}}},
};

TEST(AttributeReader, ReadsInSequence)
{
    for (const ReadSequence &c : readSequences) {
        for (int mode = 0; mode < 3; ++mode) {  // copied, viewed, in turn
            SCOPED_TRACE(std::string(c.tag) + " mode " + std::to_string(mode));
            Doc doc;
            doc.Parse(c.tag);
            ASSERT_TRUE(doc.FindElement("e"));
            int k = 0;
            for (const auto &read : c.reads) {
                const bool view = mode == 1 || (mode == 2 && k++ % 2 == 1);
                if (view) {
                    EXPECT_EQ(doc.GetAttributeView(read.first), read.second) << read.first;
                } else {
                    EXPECT_EQ(doc.GetAttribute(read.first), read.second) << read.first;
                }
            }
        }
    }
}

// Names written as literals are checked where the lookup is compiled; they
// give what the same names built at run time give: every step is taken in
// two documents of the same text, with the literal in one and the name at
// run time in the other.
TEST(AttributeReader, LiteralNames)
{
    Doc doc;
    Doc twin;
    const char *const text = "<r><e a==\"1\"/><e a/=\"1\"/><e a?=\"1\"/><e 'a=\"1\"' b=\"2\"/><e =\"1\"/>"
                             "<e Field=\"f\" Value=\"v&amp;w\"/></r>";
    ASSERT_TRUE(doc.Parse(text));
    ASSERT_TRUE(twin.Parse(text));
#define PBX_BOTH(step) ASSERT_TRUE(doc.step && twin.step)
#define PBX_VIEW(name, expected)                                           \
    EXPECT_EQ(doc.GetAttributeView(name), expected) << name;               \
    EXPECT_EQ(twin.GetAttributeView(AtRunTime(name)), expected) << name
#define PBX_COPY(name, expected)                                           \
    EXPECT_EQ(doc.GetAttribute(name), expected) << name;                   \
    EXPECT_EQ(twin.GetAttribute(AtRunTime(name)), expected) << name
    PBX_BOTH(FindChildElement("e"));
    PBX_BOTH(EnterElement());
    PBX_VIEW("a=", "=\"1\"/");
    PBX_COPY("a=", "=\"1\"/");
    PBX_BOTH(FindElement("e"));
    PBX_VIEW("a/", "a");
    PBX_BOTH(FindElement("e"));
    PBX_VIEW("a?", "");
    PBX_COPY("a?", "");
    PBX_BOTH(FindElement("e"));
    PBX_VIEW("'a", "");
    PBX_COPY("b", "2");
    PBX_BOTH(FindElement("e"));
    PBX_VIEW("", "");
    PBX_COPY("", "");
    PBX_BOTH(FindElement("e"));
    PBX_COPY("Field", "f");
    PBX_VIEW("Value", "v&w");
    PBX_VIEW("Field", "f");
    PBX_COPY("Value", "v&w");
#undef PBX_COPY
#undef PBX_VIEW
#undef PBX_BOTH
}

// The usual path reads a value four bytes a step: every length, with a
// reference or the other quote at every place in it, the closing quote at
// every place of a step.
TEST(AttributeReader, ValuesOfEveryLengthAndMark)
{
    for (const char quote : {'"', '\''}) {
        const char other = quote == '"' ? '\'' : '"';
        for (size_t length = 0; length < 11; ++length) {
            for (size_t mark = 0; mark <= length; ++mark) {
                for (const char *insert : {"", "&amp;", "&lt;", "&", "\x01", "x"}) {
                    std::string raw(length, 'v');
                    raw.insert(mark, insert);
                    if (mark < raw.size() && insert[0] == 0)
                        raw[mark] = other;
                    std::string expected;
                    ASSERT_TRUE(xmlmodel::Unescape(raw, {0, static_cast<int32_t>(raw.size()) - 1}, &expected));
                    const std::string q(1, quote);
                    const std::string text =
                        "<e Field=" + q + "f" + q + " Value=" + q + raw + q + " Type=" + q + "t" + q + "/>";
                    SCOPED_TRACE(text);
                    Doc doc;
                    ASSERT_TRUE(doc.Parse(text.c_str()));
                    ASSERT_TRUE(doc.FindElement("e"));
                    EXPECT_EQ(doc.GetAttributeView("Field"), "f");
                    EXPECT_EQ(doc.GetAttributeView("Value"), expected);
                    EXPECT_EQ(doc.GetAttribute("Type"), "t");
                    EXPECT_EQ(doc.GetAttribute("Value"), expected);
                }
            }
        }
    }
}

TEST(AttributeReader, ManyAttributes)
{
    std::string text = "<e";
    for (int i = 0; i < 40; ++i)
        text += " n" + std::to_string(i) + "='v" + std::to_string(i) + "'";
    text += "/>";
    Doc doc;
    ASSERT_TRUE(doc.Parse(text.c_str()));
    ASSERT_TRUE(doc.FindElement("e"));
    for (int i : {39, 0, 17, 16, 15, 38, 1, 39})
        EXPECT_EQ(doc.GetAttribute(("n" + std::to_string(i)).c_str()), "v" + std::to_string(i));
    EXPECT_EQ(doc.GetAttribute("n40"), "");
    EXPECT_EQ(doc.GetAttribute("n3"), "v3");
    for (int i : {39, 2, 16, 20})
        EXPECT_EQ(doc.GetAttributeView(("n" + std::to_string(i)).c_str()), "v" + std::to_string(i));
    EXPECT_EQ(doc.GetAttributeView("n40"), "");
}

}  // namespace
