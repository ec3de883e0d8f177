// The document and its element index: validity, messages, the records of
// every element, truncated texts, and the index in blocks.
#include "xml/xml_document.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Doc = CXmlDocument;
using Rec = CXmlDocument::ElementRecord;

constexpr uint32_t FC = Doc::FlagFirstChild;
constexpr uint32_t NE = Doc::FlagNotEnded;
constexpr uint32_t ER = Doc::FlagError;
constexpr uint32_t BAD = Doc::FlagInvalid;

// One element as the index must hold it; flags include the level.
struct Element {
    int32_t offset;
    int32_t length;
    uint32_t startSize;
    uint32_t endSize;
    uint32_t flags;
    int32_t parent;
    int32_t firstChild;
    int32_t nextSibling;
    int32_t prevSibling;
};

struct DocCase {
    const char *text;
    bool valid;
    const char *error;
    uint32_t documentFlags;
    std::vector<Element> elements;  // positions 1, 2, ...
};

void PrintTo(const DocCase &c, std::ostream *os) { *os << '"' << (c.text ? c.text : "(null)") << '"'; }

const DocCase docCases[] = {
    // No element at all.
    {nullptr, false, "Empty document", 0, {}},
    {"", false, "Empty document", 0, {}},
    {" \t\r\n", false, "No root element", 0, {}},
    {"abc", false, "No root element", 0, {}},
    {"<!-- c -->", false, "No root element", 0, {}},
    {"<?xml version=\"1.0\"?>", false, "No root element", 0, {}},
    {"</a>", false, "No root element", BAD | ER, {}},  // replaces the end tag's message
    {"<?><r/>", false, "No root element", BAD | ER, {}},  // "<?>" at offset 0 runs to the end
    // Well formed.
    {"<a/>", true, "", 0, {{0, 4, 4, 0, FC, 0, 0, 0, 1}}},
    {"abc<r/>", true, "", 0, {{3, 4, 4, 0, FC, 0, 0, 0, 1}}},
    {"a<?><r/>", true, "", 0, {{4, 4, 4, 0, FC, 0, 0, 0, 1}}},
    {"\n <r/>\n x", true, "", 0, {{2, 4, 4, 0, FC, 0, 0, 0, 1}}},
    {"<?xml version=\"1.0\"?><!DOCTYPE r [<!ELEMENT r EMPTY>]><!-- c --><r/> tail<?pi?>",
     true, "", 0, {{64, 4, 4, 0, FC, 0, 0, 0, 1}}},
    {"<!DOCTYPE r [<!-- > --><!ENTITY x 'a>b'>]><r/>", true, "", 0, {{42, 4, 4, 0, FC, 0, 0, 0, 1}}},
    {"<a x='1>2'/>", true, "", 0, {{0, 12, 12, 0, FC, 0, 0, 0, 1}}},
    {"<a x=\"1\"/>", true, "", 0, {{0, 10, 10, 0, FC, 0, 0, 0, 1}}},
    {"<a\n/>", true, "", 0, {{0, 5, 5, 0, FC, 0, 0, 0, 1}}},
    {"<r>a>b</r>", true, "", 0, {{0, 10, 3, 4, FC, 0, 0, 0, 1}}},
    {"<r><![CDATA[<a>]]></r>", true, "", 0, {{0, 22, 3, 4, FC, 0, 0, 0, 1}}},
    {"<r><?pi x?></r>", true, "", 0, {{0, 15, 3, 4, FC, 0, 0, 0, 1}}},
    {"<Msg C=\"1\"><Data F=\"a\"/><Data F=\"b\"></Data></Msg>", true, "", 0,
     {{0, 49, 11, 6, FC, 0, 2, 0, 1},
      {11, 13, 13, 0, FC | 1, 1, 0, 3, 3},
      {24, 19, 12, 7, 1, 1, 0, 0, 2}}},
    {"<a><b><c/></b></a>", true, "", 0,
     {{0, 18, 3, 4, FC, 0, 2, 0, 1}, {3, 11, 3, 4, FC | 1, 1, 3, 0, 2}, {6, 4, 4, 0, FC | 2, 2, 0, 0, 3}}},
    {"<r><a/><b/><c/></r>", true, "", 0,  // the first child's prevSibling designates the last
     {{0, 19, 3, 4, FC, 0, 2, 0, 1},
      {3, 4, 4, 0, FC | 1, 1, 0, 3, 4},
      {7, 4, 4, 0, 1, 1, 0, 4, 2},
      {11, 4, 4, 0, 1, 1, 0, 0, 3}}},
    {"<\x9A" "a\xE8/>", true, "", 0, {{0, 6, 6, 0, FC, 0, 0, 0, 1}}},
    // An end tag's name matches a start tag's name that goes on with ' ', '=', '/', '[' or ']'.
    {"<a=1></a>", true, "", 0, {{0, 9, 5, 4, FC, 0, 0, 0, 1}}},
    {"<a[1]></a>", true, "", 0, {{0, 10, 6, 4, FC, 0, 0, 0, 1}}},
    {"<ab></a>", false, "No start tag for end tag 'a' at offset 4", BAD | ER, {{0, 4, 4, 0, FC | NE, 0, 0, 0, 1}}},
    // Two top-level elements.
    {"<a/><b/>", false, "Root element has sibling", 0,
     {{0, 4, 4, 0, FC, 0, 0, 2, 2}, {4, 4, 4, 0, 0, 0, 0, 0, 1}}},
    // Elements closed without their end tag.
    {"<a><b></a>", false, "End tag 'a' at offset 7 does not match start tag 'b' at offset 3", BAD,
     {{0, 10, 3, 4, FC, 0, 2, 0, 1}, {3, 3, 3, 0, FC | NE | 1, 1, 0, 0, 2}}},
    {"<a>", false, "Element 'a' at offset 0 not ended", BAD, {{0, 3, 3, 0, FC | NE, 0, 0, 0, 1}}},
    {"<a x=1/>", false, "Element 'a' at offset 0 not ended", BAD, {{0, 8, 8, 0, FC | NE, 0, 0, 0, 1}}},
    {"<a b/>", false, "Element 'a' at offset 0 not ended", BAD, {{0, 6, 6, 0, FC | NE, 0, 0, 0, 1}}},
    {"<a/ >", false, "Element 'a' at offset 0 not ended", BAD, {{0, 5, 5, 0, FC | NE, 0, 0, 0, 1}}},
    // The children of an element closed without its end tag follow it as
    // siblings, keeping their levels and the links among themselves.
    {"<a><b><c/><d/></a>", false, "End tag 'a' at offset 15 does not match start tag 'b' at offset 3", BAD,
     {{0, 18, 3, 4, FC, 0, 2, 0, 1},
      {3, 3, 3, 0, FC | NE | 1, 1, 0, 3, 2},
      {6, 4, 4, 0, FC | 2, 1, 0, 4, 2},
      {10, 4, 4, 0, 2, 1, 0, 0, 3}}},
    // Closing the root without its end tag gives it a sibling: that message wins.
    {"<a><b></b>", false, "Root element has sibling", BAD,
     {{0, 3, 3, 0, FC | NE, 0, 0, 2, 1}, {3, 7, 3, 4, FC | 1, 0, 0, 0, 1}}},
    // End tags without a start tag; names are compared case-sensitively.
    {"<a></A>", false, "No start tag for end tag 'A' at offset 3", BAD | ER, {{0, 3, 3, 0, FC | NE, 0, 0, 0, 1}}},
    {"<a><b></c></b></a>", false, "No start tag for end tag 'c' at offset 6", BAD,
     {{0, 18, 3, 4, FC, 0, 2, 0, 1}, {3, 11, 3, 4, FC | ER | 1, 1, 0, 0, 2}}},
    // Error nodes: no element, the flag on the innermost open element.
    {"<r><1/></r>", false, "Incorrect tag name character at offset 3", BAD, {{0, 11, 3, 4, FC | ER, 0, 0, 0, 1}}},
    {"<r><-a/></r>", false, "Incorrect tag name character at offset 3", BAD, {{0, 12, 3, 4, FC | ER, 0, 0, 0, 1}}},
    {"<r><!x></r>", false, "Incorrect ! tag at offset 3", BAD, {{0, 11, 3, 4, FC | ER, 0, 0, 0, 1}}},
    {"<r><!-x></r>", false, "Incorrect comment tag at offset 3", BAD, {{0, 12, 3, 4, FC | ER, 0, 0, 0, 1}}},
    {"<r><![x></r>", false, "Incorrect tag at offset 3", BAD, {{0, 12, 3, 4, FC | ER, 0, 0, 0, 1}}},
    // The error flag moves to the parent when its element is closed without end tag.
    {"<a><b><1></a>", false, "Incorrect tag name character at offset 6", BAD,
     {{0, 13, 3, 4, FC | ER, 0, 2, 0, 1}, {3, 3, 3, 0, FC | NE | 1, 1, 0, 0, 2}}},
    // The text ends inside a node; the first message stays.
    {"<r><!-- c", false, "Comment at offset 3 unterminated", BAD | ER, {{0, 3, 3, 0, FC | NE, 0, 0, 0, 1}}},
    {"<r><![CDATA[x", false, "CDATA Section at offset 3 unterminated", BAD | ER, {{0, 3, 3, 0, FC | NE, 0, 0, 0, 1}}},
    {"<r><?pi", false, "Processing instruction at offset 3 unterminated", BAD | ER, {{0, 3, 3, 0, FC | NE, 0, 0, 0, 1}}},
    {"<r></r", false, "Element end tag at offset 3 unterminated", BAD | ER, {{0, 3, 3, 0, FC | NE, 0, 0, 0, 1}}},
    {"<r><a x='1", false, "Element tag at offset 3 unterminated", BAD | ER, {{0, 3, 3, 0, FC | NE, 0, 0, 0, 1}}},
    {"<r><!DOCTYPE", false, "Doctype at offset 3 unterminated", BAD | ER, {{0, 3, 3, 0, FC | NE, 0, 0, 0, 1}}},
    {"<r><!ELEMENT", false, "Doctype at offset 3 unterminated", BAD | ER, {{0, 3, 3, 0, FC | NE, 0, 0, 0, 1}}},
    {"<r><", false, "tag at offset 3 unterminated", BAD | ER, {{0, 3, 3, 0, FC | NE, 0, 0, 0, 1}}},
    {"<r><1", false, "tag at offset 3 unterminated", BAD | ER, {{0, 3, 3, 0, FC | NE, 0, 0, 0, 1}}},
};

void ExpectIndex(const Doc &doc, const DocCase &c)
{
    const int32_t length = c.text ? static_cast<int32_t>(std::strlen(c.text)) : 0;
    EXPECT_EQ(doc.Text(), c.text ? c.text : "");
    EXPECT_EQ(doc.IsValidDocument(), c.valid);
    EXPECT_EQ(doc.ErrorText(), c.error);
    EXPECT_EQ(doc.ParentPos(), 0);
    EXPECT_EQ(doc.CurrentPos(), 0);
    EXPECT_EQ(doc.ChildPos(), 0);
    EXPECT_EQ(doc.CurrentKind(), 0);
    ASSERT_EQ(doc.NextFree(), static_cast<int32_t>(c.elements.size()) + 1);

    const Rec &d = doc.Record(0);
    EXPECT_EQ(d.offset, 0);
    EXPECT_EQ(d.length, length);
    EXPECT_EQ(d.tagSizes, 0u);
    EXPECT_EQ(d.flags, c.documentFlags);
    EXPECT_EQ(d.parent, 0);
    EXPECT_EQ(d.firstChild, c.elements.empty() ? 0 : 1);
    EXPECT_EQ(d.nextSibling, 0);
    EXPECT_EQ(d.prevSibling, 0);

    for (size_t i = 0; i < c.elements.size(); ++i) {
        SCOPED_TRACE("element " + std::to_string(i + 1));
        const Element &e = c.elements[i];
        const Rec &r = doc.Record(static_cast<int32_t>(i + 1));
        EXPECT_EQ(r.offset, e.offset);
        EXPECT_EQ(r.length, e.length);
        EXPECT_EQ(r.tagSizes & 0x3FFFFF, e.startSize);
        EXPECT_EQ(r.tagSizes >> 22, e.endSize);
        EXPECT_EQ(r.flags, e.flags);
        EXPECT_EQ(r.parent, e.parent);
        EXPECT_EQ(r.firstChild, e.firstChild);
        EXPECT_EQ(r.nextSibling, e.nextSibling);
        EXPECT_EQ(r.prevSibling, e.prevSibling);
    }
}

class DocumentTable : public ::testing::TestWithParam<DocCase> {};

TEST_P(DocumentTable, NewDocument)
{
    Doc doc;
    EXPECT_EQ(doc.Parse(GetParam().text), GetParam().valid);
    ExpectIndex(doc, GetParam());
}

// A document that held a larger, invalid text indexes the same way: every
// field of a reused record is written again.
TEST_P(DocumentTable, ReusedDocument)
{
    Doc doc;
    std::string before = "<x a='1'><y><z></y></q>";
    for (int i = 0; i < 40; ++i)
        before += "<w><v/></w>";
    doc.Parse(before.c_str());
    doc.FindElement("x");
    doc.GetAttribute("a");
    EXPECT_EQ(doc.Parse(GetParam().text), GetParam().valid);
    ExpectIndex(doc, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Documents, DocumentTable, ::testing::ValuesIn(docCases));

TEST(Document, NewDocumentIsEmpty)
{
    Doc doc;
    EXPECT_EQ(doc.Capacity(), 8);
    EXPECT_EQ(doc.NextFree(), 1);
    EXPECT_EQ(doc.ErrorText(), "Empty document");
    EXPECT_FALSE(doc.IsValidDocument());
    EXPECT_EQ(doc.CurrentKind(), 0);
    EXPECT_FALSE(doc.FindElement(nullptr));
}

TEST(Document, ParseKeepsItsOwnCopy)
{
    Doc doc;
    char text[] = "<a x='1'/>";
    ASSERT_TRUE(doc.Parse(text));
    text[1] = 'b';
    EXPECT_EQ(doc.Text(), "<a x='1'/>");
    ASSERT_TRUE(doc.FindElement("a"));
    EXPECT_EQ(doc.GetAttribute("x"), "1");
    // A text of the document itself may be parsed again.
    EXPECT_TRUE(doc.Parse(doc.Text().c_str()));
    EXPECT_EQ(doc.Text(), "<a x='1'/>");
}

// Every prefix of a few constructs: never a crash, every record inside the
// text and linked within the index, valid only when complete, and the
// same index in a reused document as in a new one.
TEST(Document, EveryTruncation)
{
    static const char *const constructs[] = {
        "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY e \"v>\"><!-- > -->]><m a=\"1\" b='x>y' c>"
        "<!-- c --><![CDATA[<z>]]><n/>t&amp;<?p q?><o p=1/></o></m>",
        "<Msg Command=\"callInfo\" Sequence=\"12\"><Data Field=\"exten\" Value=\"101\" "
        "Type=\"String\"/><Data Field=\"name\" Value=\"Tom &amp; Jerry\"/></Msg>",
        "<a><b><c></b><d/></a>",
    };
    Doc reused;
    for (const char *construct : constructs) {
        const std::string full = construct;
        const bool fullValid = Doc().Parse(construct);
        for (size_t n = 0; n <= full.size(); ++n) {
            const std::string text = full.substr(0, n);
            SCOPED_TRACE(text);
            Doc doc;
            const bool valid = doc.Parse(text.c_str());
            EXPECT_EQ(valid, n == full.size() && fullValid);
            EXPECT_EQ(valid, doc.ErrorText().empty());
            const int32_t next = doc.NextFree();
            ASSERT_GE(next, 1);
            ASSERT_LE(next, doc.Capacity());
            for (int32_t p = 1; p < next; ++p) {
                const Rec &r = doc.Record(p);
                ASSERT_GE(r.offset, 0);
                ASSERT_LE(r.offset + r.length, static_cast<int32_t>(n));
                ASSERT_EQ(text[r.offset], '<');
                ASSERT_LE(static_cast<int32_t>(r.tagSizes & 0x3FFFFF), r.length);
                for (int32_t link : {r.parent, r.firstChild, r.nextSibling, r.prevSibling})
                    ASSERT_TRUE(link >= 0 && link < next);
            }
            // Walking and reading attributes stays inside the text.
            while (doc.FindChildElement(nullptr)) {
                doc.EnterElement();
                EXPECT_LE(doc.GetAttribute("a").size(), n);
                EXPECT_LE(doc.GetAttribute("Value").size(), n);
                doc.LeaveElement();
            }
            EXPECT_EQ(reused.Parse(text.c_str()), valid);
            ASSERT_EQ(reused.NextFree(), next);
            EXPECT_EQ(reused.ErrorText(), doc.ErrorText());
            for (int32_t p = 0; p < next; ++p)
                EXPECT_EQ(std::memcmp(&reused.Record(p), &doc.Record(p), sizeof(Rec)), 0) << p;
        }
    }
}

// ----------------------------------------------------------- Index blocks

TEST(ElementIndex, PositionsRunOnAcrossBlocks)
{
    constexpr int32_t count = 70000;
    std::string text = "<r>";
    for (int32_t i = 0; i < count; ++i)
        text += "<e/>";
    text += "</r>";
    Doc doc;
    ASSERT_TRUE(doc.Parse(text.c_str()));
    ASSERT_EQ(doc.NextFree(), count + 2);
    // From the estimate of 280007 / 64 + 8 = 4383 records, each growth adds
    // half of the records in use: 6574, 9861, 14791, 22186, 33279, 49918,
    // 74877 (the first block filled up and a second one begun).
    EXPECT_EQ(doc.Capacity(), 74877);

    const Rec &r = doc.Record(1);
    EXPECT_EQ(r.firstChild, 2);
    EXPECT_EQ(r.length, static_cast<int32_t>(text.size()));
    for (int32_t i = 0; i < count; ++i) {
        const int32_t position = i + 2;
        const Rec &e = doc.Record(position);
        ASSERT_EQ(e.offset, 3 + 4 * i) << position;
        ASSERT_EQ(e.parent, 1) << position;
        ASSERT_EQ(e.flags, (i == 0 ? FC : 0u) | 1u) << position;
        ASSERT_EQ(e.nextSibling, i + 1 < count ? position + 1 : 0) << position;
        ASSERT_EQ(e.prevSibling, i == 0 ? count + 1 : position - 1) << position;
    }

    int32_t visited = 0;
    ASSERT_TRUE(doc.FindElement("r"));
    while (doc.FindChildElement("e"))
        ++visited;
    EXPECT_EQ(visited, count);
    EXPECT_EQ(doc.ChildPos(), count + 1);
}

// One growth adds at most one block beyond the last; the capacity never
// shrinks, and a reused index keeps its records right.
TEST(ElementIndex, GrowsByAtMostOneBlock)
{
    const std::string big = "<r/>" + std::string(12800000, ' ');  // estimate 200008 records
    Doc doc;
    ASSERT_TRUE(doc.Parse(big.c_str()));
    EXPECT_EQ(doc.Capacity(), 2 * 65536);
    ASSERT_TRUE(doc.Parse(big.c_str()));
    EXPECT_EQ(doc.Capacity(), 3 * 65536);
    ASSERT_TRUE(doc.Parse(big.c_str()));
    EXPECT_EQ(doc.Capacity(), 200008);
    ASSERT_TRUE(doc.Parse(big.c_str()));
    EXPECT_EQ(doc.Capacity(), 200008);

    ASSERT_TRUE(doc.Parse("<a><b/></a>"));
    EXPECT_EQ(doc.Capacity(), 200008);
    ASSERT_EQ(doc.NextFree(), 3);
    EXPECT_EQ(doc.Record(2).parent, 1);
    EXPECT_EQ(doc.Record(2).offset, 3);
}

TEST(ElementIndex, NestingDeeperThanTheOpenStack)
{
    constexpr int depth = 300;
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<n>";
    for (int i = 0; i < depth; ++i)
        text += "</n>";
    Doc doc;
    ASSERT_TRUE(doc.Parse(text.c_str()));
    ASSERT_EQ(doc.NextFree(), depth + 1);
    for (int32_t p = 1; p <= depth; ++p) {
        const Rec &r = doc.Record(p);
        ASSERT_EQ(r.flags & 0xFFFF, static_cast<uint32_t>(p - 1));
        ASSERT_EQ(r.parent, p - 1);
        ASSERT_EQ(r.firstChild, p < depth ? p + 1 : 0);
        ASSERT_EQ(r.length, static_cast<int32_t>(text.size()) - 7 * (p - 1));
    }
    // Unclosed, the innermost is reported and every element follows its parent.
    text.resize(3 * depth);
    EXPECT_FALSE(doc.Parse(text.c_str()));
    EXPECT_EQ(doc.ErrorText(), "Root element has sibling");
    EXPECT_EQ(doc.Record(depth).parent, 0);
    EXPECT_EQ(doc.Record(1).nextSibling, 2);
}

}  // namespace
