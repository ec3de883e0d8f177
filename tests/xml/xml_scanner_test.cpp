// The node scanner: kinds, extents, names and messages of single nodes.
#include "xml/xml_scan.h"
#include "xml_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using pbxxml::NodeScan;
using pbxxml::ScanCursor;

constexpr uint32_t Empty = pbxxml::FlagEmptyTag;
const char *const Any = nullptr;  // the node's text is not checked

struct Node {
    int32_t kind;
    int32_t offset;
    int32_t length;
    uint32_t flags;
    const char *text;  // name or message, or Any
};

struct ScanCase {
    const char *input;
    std::vector<Node> nodes;  // then the end of the text
};

ScanCursor CursorOn(const std::string &text)
{
    return ScanCursor{0, -1, 0, text.c_str(), static_cast<int32_t>(text.size()) + 1};
}

const ScanCase scanCases[] = {
    // Text and whitespace before tags.
    {"text<a>", {{2, 0, 4, 0, Any}, {1, 4, 3, 0, "a"}}},
    {"  \n<a/>", {{4, 0, 3, 0, Any}, {1, 3, 4, Empty, "a"}}},
    {"  ", {{4, 0, 2, 0, Any}}},
    {"ab", {{2, 0, 2, 0, Any}}},
    {" x <", {{2, 0, 3, 0, Any}, {-1, 3, 1, 0, "tag at offset 3 unterminated"}}},
    {"a>b<c>", {{2, 0, 2, 0, Any}, {2, 2, 1, 0, Any}, {1, 3, 3, 0, "c"}}},
    {">x>y", {{2, 0, 3, 0, Any}, {2, 3, 1, 0, Any}}},  // a leading '>' does not end the text
    // Quotes in start tags.
    {"<a x='>'>", {{1, 0, 9, 0, "a"}}},
    {"<a x=\"'\" y='\"'>", {{1, 0, 15, 0, "a"}}},
    {"<a\"b>c\">", {{1, 0, 5, 0, "a\"b"}, {2, 5, 3, 0, Any}}},  // a name ends at a blank, '/' or '>' only
    // Empty-element marks: '/' before '>' after a blank, a quote or the name.
    {"<a/>", {{1, 0, 4, Empty, "a"}}},
    {"<a\t/>", {{1, 0, 5, Empty, "a"}}},
    {"<a x='1'/>", {{1, 0, 10, Empty, "a"}}},
    {"<a x=\"/\"/>", {{1, 0, 10, Empty, "a"}}},
    {"<a x=1/>", {{1, 0, 8, 0, "a"}}},
    {"<a b/>", {{1, 0, 6, 0, "a"}}},
    {"<a/ >", {{1, 0, 5, 0, "a"}}},
    // Name start characters.
    {"<\x9A/>", {{1, 0, 4, Empty, "\x9A"}}},
    {"<{/>", {{1, 0, 4, Empty, "{"}}},
    {"<:_/>", {{1, 0, 5, Empty, ":_"}}},
    {"<1>", {{-1, 0, 3, 0, "Incorrect tag name character at offset 0"}}},
    {"<-a>", {{-1, 0, 4, 0, "Incorrect tag name character at offset 0"}}},
    {"<.a>", {{-1, 0, 4, 0, "Incorrect tag name character at offset 0"}}},
    {"x<1>", {{2, 0, 1, 0, Any}, {-1, 1, 3, 0, "Incorrect tag name character at offset 1"}}},
    // End tags.
    {"</a >", {{0, 0, 5, 0, Any}}},
    {"</a x=\">\">", {{0, 0, 8, 0, Any}, {2, 8, 2, 0, Any}}},  // no quotes in end tags
    // Comments, CDATA, processing instructions, declarations.
    {"<!-- a > b -->", {{32, 0, 14, 0, Any}}},
    {"<!-->", {{32, 0, 5, 0, Any}}},  // the "--" of the opening counts
    {"<![CDATA[<x>]]>", {{8, 0, 15, 0, Any}}},
    {"<?xml v='1'?>", {{16, 0, 13, 0, "xml"}}},
    {"a<?>", {{2, 0, 1, 0, Any}, {16, 1, 3, 0, ""}}},
    {"<?>", {{-1, 0, 3, 0, "Processing instruction at offset 0 unterminated"}}},  // "?>" needs an offset past 2
    {"<!DOCTYPE r [<!ELEMENT r ANY><!-- > -->]>", {{64, 0, 41, 0, Any}}},
    {"<!DOCTYPE r [<!ENTITY x 'a>b'>]><r/>", {{64, 0, 32, 0, Any}, {1, 32, 4, Empty, "r"}}},
    {"<!ENTITY x>", {{64, 0, 11, 0, Any}}},
    {"<!ATTLIST a>", {{64, 0, 12, 0, Any}}},
    {"<!NOTATION n>", {{64, 0, 13, 0, Any}}},
    {"<!ENTITY x \"a>b\">", {{64, 0, 17, 0, Any}}},
    // Bad characters after '<', '<!', '<!-' and '<!['.
    {"<!x>", {{-1, 0, 4, 0, "Incorrect ! tag at offset 0"}}},
    {"<!-x>", {{-1, 0, 5, 0, "Incorrect comment tag at offset 0"}}},
    {"<![x>", {{-1, 0, 5, 0, "Incorrect tag at offset 0"}}},
    // An error node ends at the next '>' outside quotes, or before a '<'.
    {"<1 '<'>", {{-1, 0, 4, 0, "Incorrect tag name character at offset 0"},
                 {-1, 4, 3, 0, "Incorrect tag name character at offset 4"}}},
    {"<1 '>'>x", {{-1, 0, 7, 0, "Incorrect tag name character at offset 0"}, {2, 7, 1, 0, Any}}},
    // Inside a declaration: an error before '<' ends the whole node; the
    // offset in its message is that of the last nested '>' met.
    {"<!DOCTYPE [<1 <a>]>",
     {{-1, 0, 14, 0, "Incorrect tag name character at offset 0"}, {1, 14, 3, 0, "a"}, {2, 17, 2, 0, Any}}},
    {"<!DOCTYPE [<!--x--><1 <a>",
     {{-1, 0, 22, 0, "Incorrect tag name character at offset 18"}, {1, 22, 3, 0, "a"}}},
    // The text ends inside a node.
    {"<a", {{-1, 0, 2, 0, "Element tag at offset 0 unterminated"}}},
    {"<a x='>", {{-1, 0, 7, 0, "Element tag at offset 0 unterminated"}}},
    {"</a", {{-1, 0, 3, 0, "Element end tag at offset 0 unterminated"}}},
    {"</a ", {{-1, 0, 4, 0, "Element end tag at offset 0 unterminated"}}},
    {"<!-- x", {{-1, 0, 6, 0, "Comment at offset 0 unterminated"}}},
    {"<![CDATA[x", {{-1, 0, 10, 0, "CDATA Section at offset 0 unterminated"}}},
    {"<?p", {{-1, 0, 3, 0, "Processing instruction at offset 0 unterminated"}}},
    {"<!DOCTYPE x", {{-1, 0, 11, 0, "Doctype at offset 0 unterminated"}}},
    {"<!DOCTYPE x [<a>", {{-1, 0, 16, 0, "Doctype at offset 0 unterminated"}}},
    {"<!ELEMENT", {{-1, 0, 9, 0, "Doctype at offset 0 unterminated"}}},
    {"<", {{-1, 0, 1, 0, "tag at offset 0 unterminated"}}},
    {"<!", {{-1, 0, 2, 0, "tag at offset 0 unterminated"}}},
    {"<![", {{-1, 0, 3, 0, "tag at offset 0 unterminated"}}},
    {"<1", {{-1, 0, 2, 0, "tag at offset 0 unterminated"}}},
    {"ab<c", {{2, 0, 2, 0, Any}, {-1, 2, 2, 0, "Element tag at offset 2 unterminated"}}},
};

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, NodesInOrder)
{
    const ScanCase &c = GetParam();
    const std::string text = c.input;
    for (bool generic : {false, true}) {
        SCOPED_TRACE(generic ? "rule machine" : "ScanNode");
        ScanCursor cursor = CursorOn(text);
        NodeScan node;
        for (size_t i = 0; i < c.nodes.size(); ++i) {
            SCOPED_TRACE("node " + std::to_string(i));
            const Node &want = c.nodes[i];
            node.text = "(unset)";
            const int32_t kind = generic ? pbxxml::ScanNodeGeneric(cursor, node) : pbxxml::ScanNode(cursor, node);
            EXPECT_EQ(kind, want.kind);
            EXPECT_EQ(node.kind, want.kind);
            EXPECT_EQ(node.offset, want.offset);
            EXPECT_EQ(node.length, want.length);
            EXPECT_EQ(node.flags, want.flags);
            EXPECT_EQ(cursor.next, want.offset + want.length);
            if (want.text != Any) {
                EXPECT_EQ(node.text, want.text);
            }
        }
        const int32_t next = cursor.next;
        EXPECT_EQ(pbxxml::ScanNode(cursor, node), pbxxml::KindEndOfText);
        EXPECT_EQ(node.length, 0);
        EXPECT_EQ(node.offset, next);
        EXPECT_EQ(cursor.next, next);  // the end of the text does not move the cursor
        EXPECT_EQ(next, static_cast<int32_t>(text.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Scanner, ScanTable, ::testing::ValuesIn(scanCases));

TEST(Scanner, EndTagNameIsLeftInTheCursor)
{
    const std::string text = "<a></ab\n>";
    ScanCursor cursor = CursorOn(text);
    NodeScan node;
    ASSERT_EQ(pbxxml::ScanNode(cursor, node), pbxxml::KindStartTag);
    ASSERT_EQ(pbxxml::ScanNode(cursor, node), pbxxml::KindEndTag);
    EXPECT_EQ(cursor.start, 5);
    EXPECT_EQ(cursor.end, 6);
    EXPECT_EQ(pbxxml::RangeText(cursor), "ab");

    const std::string empty = "</>";
    cursor = CursorOn(empty);
    ASSERT_EQ(pbxxml::ScanNode(cursor, node), pbxxml::KindEndTag);
    EXPECT_EQ(pbxxml::RangeText(cursor), "");
}

TEST(Scanner, NameCanBeLeftUncopied)
{
    const std::string text = "<Data Field='x'/>";
    ScanCursor cursor = CursorOn(text);
    NodeScan node;
    node.text = "kept";
    ASSERT_EQ(pbxxml::ScanNode(cursor, node, false), pbxxml::KindStartTag);
    EXPECT_EQ(node.text, "kept");
    EXPECT_EQ(node.nameStart, 1);
    EXPECT_EQ(node.nameLength, 4);
}

// What a scan gives: the kind, extent, flags and where the next scan
// begins; the name or message of a start tag, processing instruction or
// error; the name's range of an end tag.
std::string Described(int32_t kind, int32_t offset, int32_t length, uint32_t flags, int32_t next,
                      const std::string &nodeText, int32_t start, int32_t end)
{
    std::string out = std::to_string(kind) + " at " + std::to_string(offset) + "+" + std::to_string(length) +
                      " flags " + std::to_string(flags) + " next " + std::to_string(next);
    if (kind == pbxxml::KindStartTag || kind == pbxxml::KindProcessing || kind == pbxxml::KindError)
        out += " [" + nodeText + "]";
    if (kind == pbxxml::KindEndTag)
        out += " name " + std::to_string(start) + "-" + std::to_string(end);
    return out;
}

std::string Described(int32_t kind, const ScanCursor &cursor, const NodeScan &node)
{
    return Described(kind, node.offset, node.length, node.flags, cursor.next, node.text, cursor.start, cursor.end);
}

std::string Described(int32_t kind, const xmlmodel::ScanPoint &point, const xmlmodel::Node &node)
{
    return Described(kind, node.offset, node.length, node.empty ? Empty : 0u, point.next, node.text, point.start,
                     point.end);
}

// ScanNode's loops for the common nodes must agree with the character by
// character rules on any text, in long texts too, where it tests bytes in
// blocks (and near the end of the text, in the last block of the text):
// with the engine's own ScanNodeGeneric, and with the rules as the
// reference model takes them.
TEST(Scanner, FastPathsAgreeWithTheRules)
{
    static const char *const pieces[] = {
        "<", ">", "/", "!", "?", "-", "[", "]", "'", "\"", "=", " ", "\n", "\t", "a", "Data", "1",
        "\x9A", "<!--", "-->", "<![CDATA[", "]]>", "<!DOCTYPE", "<!E", "?>", "<a x='", "\">", "/>",
        "</", "abcdefghijklmnopqrstuvwxyz0123456789", "                                  ",
    };
    std::mt19937 random(20240305);
    const size_t pieceCount = sizeof pieces / sizeof pieces[0];
    for (int round = 0; round < 40000; ++round) {
        std::string text;
        const unsigned length = random() % (round % 4 == 0 ? 120u : 24u);
        for (unsigned i = 0; i < length; ++i)
            text += pieces[random() % pieceCount];
        ScanCursor fast = CursorOn(text);
        ScanCursor rules = CursorOn(text);
        xmlmodel::ScanPoint modelPoint;
        xmlmodel::Node model;
        NodeScan a, b;
        for (;;) {
            a.text = b.text = "(unset)";
            const int32_t kind = pbxxml::ScanNode(fast, a);
            const std::string got = Described(kind, fast, a);
            ASSERT_EQ(got, Described(pbxxml::ScanNodeGeneric(rules, b), rules, b)) << text;
            const int32_t modelKind = xmlmodel::ScanNode(text, modelPoint, model);
            ASSERT_EQ(got, Described(modelKind, modelPoint, model)) << text;
            if (kind == pbxxml::KindEndOfText)
                break;
            ASSERT_GT(a.length, 0) << text;
        }
    }
}

}  // namespace
