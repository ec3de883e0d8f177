// Reference models of the XML document engine, for the tests and the fuzz
// target: the node scanner, the index builder, name matching, attribute
// lookup, reference decoding and the cursor, each taken from the engine's
// documented rules one character at a time, plainly, without the engine's
// shortcuts and without calling or including any of its code. Where a
// model and the engine disagree, one of them departs from the rules.
//
// Texts are std::string without NUL bytes (the engine reads up to the first
// NUL, so a caller cuts there); offsets are 0-based byte offsets. Names are
// compared byte for byte, letter case included: a name asked for with a
// name in the text in NameMatches (through SameBytes), an end tag's name
// with the open start tags' in the index builder (StoredNameMatches). With
// names in any case (the engine's MatchNamesInAnyCase), both comparisons
// take ASCII letters in either case.
#ifndef PBX_TEST_XML_MODEL_H
#define PBX_TEST_XML_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xmlmodel {

// ------------------------------------------------------------- Characters

bool IsBlank(char c);  // space, tab, LF, CR
// ':', 'A' to 'Z', '_' or any byte from 0x61 on.
bool IsNameStart(unsigned char c);

// A range of the text, first and last offset; empty when end < start.
struct Span {
    int32_t start = 0;
    int32_t end = -1;
};

std::string TextOf(const std::string &t, Span s);

// ------------------------------------------------------------ Names

// The one comparison of names: the first n bytes of `a` and `b` byte for
// byte, letter case included, or with `anyCase` ASCII letters in either
// case.
bool SameBytes(const char *a, const char *b, size_t n, bool anyCase);

// The name token by which elements are found: from `next`, after blanks, a
// run up to a blank, one of "<>=\/?!" or the end; such a delimiter alone is
// a token. At the end of the text the token is empty at `next`.
Span NameToken(const std::string &t, int32_t next);

// A token names `wanted` when their first n bytes agree (n the token's
// length; with `anyCase`, ASCII letters in either case) and `wanted` ends
// there or goes on with ' ', '=', '/', '[' or ']'.
bool NameMatches(const std::string &t, Span token, const char *wanted, bool anyCase = false);

// ------------------------------------------------------------ Attributes

// The range of the value that a lookup of `name` gives in the start tag at
// `offset` (the offset of its '<'); false when the attribute is absent. An
// attribute without a value gives its own name's range. With `anyCase`
// names are compared in any letter case.
bool AttributeRange(const std::string &t, int32_t offset, const char *name, Span *value, bool anyCase = false);

// The attribute names of the start tag at `offset` in the order the lookup
// meets them, at most `limit` of them.
std::vector<std::string> AttributeNames(const std::string &t, int32_t offset, size_t limit);

// The range decoded: the five named references and the numeric ones whose
// value is a code from 1 to 255; anything else stays as written. False when
// the range holds a numeric reference of a non-zero value whose 16-bit code
// is 0, whose decoding the rules leave to the C runtime's locale.
bool Unescape(const std::string &t, Span range, std::string *out);

// ------------------------------------------------------------ Node scanner

enum Kind : int32_t {
    KindEndTag = 0,
    KindStartTag = 1,
    KindText = 2,
    KindWhitespace = 4,
    KindCData = 8,
    KindProcessing = 16,
    KindComment = 32,
    KindDeclaration = 64,
    KindError = -1,
    KindEndOfText = -2,
};

// The last token read (an end tag's name) and where the next scan begins.
struct ScanPoint {
    int32_t start = 0;
    int32_t end = -1;
    int32_t next = 0;
};

struct Node {
    int32_t kind = KindEndOfText;
    int32_t offset = 0;
    int32_t length = 0;
    bool empty = false;  // a start tag closed by "/>"
    std::string text;    // start tag or processing instruction: the name; error: the message
};

// Scans the node at `at.next` and returns its kind.
int32_t ScanNode(const std::string &t, ScanPoint &at, Node &node);

// ------------------------------------------------------------ Element index

constexpr uint32_t kLevelBits = 0xFFFF;
constexpr uint32_t kFirstChild = 0x80000;
constexpr uint32_t kNotEnded = 0x100000;
constexpr uint32_t kErrorInside = 0x200000;
constexpr uint32_t kInvalid = 0x800000;

// One element (or, at position 0, the document), with the fields of the
// engine's records. The tag sizes are also kept in full: the record's
// fields hold 22 and 10 bits, and how larger sizes are stored is open.
struct Record {
    int32_t offset = 0;
    int32_t length = 0;
    uint32_t tagSizes = 0;
    uint32_t flags = 0;
    int32_t parent = 0;
    int32_t firstChild = 0;
    int32_t nextSibling = 0;
    int32_t prevSibling = 0;
    int32_t startSize = 0;
    int32_t endSize = 0;
};

struct Index {
    std::vector<Record> records;  // position 0 is the document
    std::string errorText;
    bool valid = false;  // well formed: no invalid mark, one top-level element
};

// With `anyCase`, an end tag's name and the open start tags' are compared
// with ASCII letters in either case.
Index BuildIndex(const std::string &t, bool anyCase = false);

// The capacity of a new document after parsing a text of `textLength`
// bytes that holds `elements` elements: 8 from construction, the estimate
// from the text, then half again whenever the next free position reaches it.
int64_t Capacity(int64_t textLength, int64_t elements);

// ------------------------------------------------------------ Cursor

struct Cursor {
    int32_t parent = 0;
    int32_t current = 0;
    int32_t child = 0;
    int32_t kind = 0;
    bool operator==(const Cursor &o) const
    {
        return parent == o.parent && current == o.current && child == o.child && kind == o.kind;
    }
};

// The cursor movers and the attribute lookup over a model index. The text
// and the index must outlive the navigator.
class Navigator {
public:
    // With `anyCase`, the searches and lookups compare names in any letter
    // case.
    Navigator(const std::string &t, const Index &index, bool anyCase = false)
        : t_(t), ix_(index), anyCase_(anyCase)
    {
    }

    bool FindElement(const char *name);
    bool FindChildElement(const char *name);
    bool EnterElement();
    bool LeaveElement();

    // The decoded value that a lookup of `name` on the current element
    // gives (empty when nothing is current or the name is null); false when
    // the decoding is left open (see Unescape).
    bool GetAttribute(const char *name, std::string *value) const;

    // The range of that value in the text; false when there is none.
    bool AttributeAt(const char *name, Span *range) const;

    const Cursor &At() const { return at_; }
    const Record &RecordAt(int32_t position) const { return ix_.records[static_cast<size_t>(position)]; }

private:
    int32_t Seek(int32_t level, int32_t after, const char *name) const;

    const std::string &t_;
    const Index &ix_;
    bool anyCase_;
    Cursor at_;
};

}  // namespace xmlmodel

#endif
