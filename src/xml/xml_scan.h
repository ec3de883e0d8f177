// Internals of the XML document engine: the node scanner, the token readers
// behind the attribute lookups, and the character classes they share.
//
// Texts are NUL-terminated single-byte strings (Windows-1250 here), so the
// readers step byte by byte; every loop stops at the terminating NUL.
#ifndef PBX_XML_SCAN_H
#define PBX_XML_SCAN_H

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "xml/xml_document.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pbxxml {

// ---------------------------------------------------------------- Node kinds

enum NodeKind : int32_t {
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

constexpr uint32_t FlagEmptyTag = 0x10000;  // start tag closed with "/>"

// Where a scan stands in a text: the last token read runs from `start`
// through `end` (inclusive, empty when start > end); the next scan begins
// at `next`. `limit` is the number of bytes that may be read from `text`
// (its length + 1), or 0 when not known; it only lets the scan test bytes
// in blocks, every scan stops at the NUL all the same.
struct ScanCursor {
    int32_t start;
    int32_t end;
    int32_t next;
    const char *text;
    int32_t limit;
};

// One scanned node. `text` is the name of a start tag or processing
// instruction (unless the scan was asked not to copy it), or the message of
// an error node; other kinds leave it as it was, so a reused entry keeps its
// capacity. The name of a start tag or processing instruction is also
// given as its range in the document text.
struct NodeScan {
    int32_t kind;
    int32_t offset;
    int32_t length;
    uint32_t flags;
    std::string text;
    int32_t nameStart;
    int32_t nameLength;
};

// --------------------------------------------------------- Character classes

enum : uint16_t {
    ClassSpace = 0x01,        // space, tab, LF, CR
    ClassTagNameEnd = 0x02,   // ends a tag name: blanks, '/', '>', NUL
    ClassNameStart = 0x04,    // may follow '<' in a start tag
    ClassTextStop = 0x08,     // ends a text node: '<', '>', NUL
    ClassTagStop = 0x10,      // inside a start tag: '>', quotes, NUL
    ClassTokenEnd = 0x20,     // ends a ScanName token
    ClassAttrNameEnd = 0x40,  // ends an unquoted token where no value is expected
    ClassValueEnd = 0x80,     // ends an unquoted value
    ClassNameFollow = 0x100,  // may follow a matched name in a wanted name (or NUL)
    ClassDoubleQuoteEnd = 0x200,  // ends a value in double quotes: '"', NUL
    ClassSingleQuoteEnd = 0x400,  // ends a value in single quotes: '\'', NUL
    ClassCloseEnd = 0x800,        // ends a search for the closing '>': '>', NUL
};

constexpr std::array<uint16_t, 256> MakeCharClasses()
{
    std::array<uint16_t, 256> c{};
    auto add = [&c](const char *set, uint16_t bit, bool withNul) {
        for (const char *p = set; *p; ++p)
            c[static_cast<unsigned char>(*p)] |= bit;
        if (withNul)
            c[0] |= bit;
    };
    add(" \t\n\r", ClassSpace, false);
    add(" \t\n\r/>", ClassTagNameEnd, true);
    add(":_ABCDEFGHIJKLMNOPQRSTUVWXYZ", ClassNameStart, false);
    for (int i = 0x61; i <= 0xFF; ++i)
        c[i] |= ClassNameStart;
    add("<>", ClassTextStop, true);
    add(">\"'", ClassTagStop, true);
    add(" \t\n\r<>=\\/?!", ClassTokenEnd, true);
    add("= \t\n\r>/?", ClassAttrNameEnd, true);
    add(" \t\n\r>", ClassValueEnd, true);
    add(" =/[]", ClassNameFollow, true);
    add("\"", ClassDoubleQuoteEnd, true);
    add("'", ClassSingleQuoteEnd, true);
    add(">", ClassCloseEnd, true);
    return c;
}

inline constexpr std::array<uint16_t, 256> charClasses = MakeCharClasses();

// Small readers on the hot paths are inlined into their callers
// (PBX_XML_INLINE, from xml_document.h).

PBX_XML_INLINE bool HasClass(unsigned char c, uint16_t bits)
{
    return (charClasses[c] & bits) != 0;
}

// The first offset from `p` whose byte is in the class `bits`, which must
// hold the NUL: four bytes a step, each tested in turn, so that no byte
// after the one found (nor after the NUL) is read.
PBX_XML_INLINE int32_t SkipToClass(const char *text, int32_t p, uint16_t bits)
{
    const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
    for (;; p += 4) {
        if (HasClass(t[p], bits))
            return p;
        if (HasClass(t[p + 1], bits))
            return p + 1;
        if (HasClass(t[p + 2], bits))
            return p + 2;
        if (HasClass(t[p + 3], bits))
            return p + 3;
    }
}


// ------------------------------------------------------------- Block search

// FindClass: the first offset from `p` whose byte is in the class `bits`.
// Where SSE2 is available, 16 bytes at a time are tested by `Probe` (which
// computes the same class), as long as they lie below `limit`; near the end
// the last 16 bytes of the text are taken, whose NUL ends every search.
// Without SSE2, and for texts shorter than a block, bytes are tested one by
// one. Tokens and values are short and of varying length: testing a block
// at once spares the mispredicted branch at the end of a byte loop.
#if defined(__SSE2__)
#define PBX_XML_BLOCKS 1

PBX_XML_INLINE __m128i Equal(__m128i v, char c)
{
    return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
}

// Space, tab, LF, CR and NUL.
PBX_XML_INLINE __m128i BlanksAndNul(__m128i v)
{
    return _mm_or_si128(_mm_or_si128(Equal(v, ' '), Equal(v, '\t')),
                        _mm_or_si128(_mm_or_si128(Equal(v, '\n'), Equal(v, '\r')), Equal(v, 0)));
}

struct ProbeTagStop {  // ClassTagStop: '>', '"', '\'', NUL
    __m128i operator()(__m128i v) const
    {
        return _mm_or_si128(_mm_or_si128(Equal(v, '>'), Equal(v, '"')),
                            _mm_or_si128(Equal(v, '\''), Equal(v, 0)));
    }
};

struct ProbeTextStop {  // ClassTextStop: '<', '>', NUL
    __m128i operator()(__m128i v) const
    {
        return _mm_or_si128(_mm_or_si128(Equal(v, '<'), Equal(v, '>')), Equal(v, 0));
    }
};

struct ProbeTagNameEnd {  // ClassTagNameEnd: blanks, '/', '>', NUL
    __m128i operator()(__m128i v) const
    {
        return _mm_or_si128(BlanksAndNul(v), _mm_or_si128(Equal(v, '/'), Equal(v, '>')));
    }
};

struct ProbeValueEnd {  // ClassValueEnd: blanks, '>', NUL
    __m128i operator()(__m128i v) const { return _mm_or_si128(BlanksAndNul(v), Equal(v, '>')); }
};

struct ProbeAttrNameEnd {  // ClassAttrNameEnd: blanks, '=', '>', '/', '?', NUL
    __m128i operator()(__m128i v) const
    {
        const __m128i marks = _mm_or_si128(_mm_or_si128(Equal(v, '='), Equal(v, '>')),
                                           _mm_or_si128(Equal(v, '/'), Equal(v, '?')));
        return _mm_or_si128(BlanksAndNul(v), marks);
    }
};

struct ProbeByte {  // one byte or NUL
    explicit ProbeByte(char c) : wanted(_mm_set1_epi8(c)) {}
    __m128i operator()(__m128i v) const { return _mm_or_si128(_mm_cmpeq_epi8(v, wanted), Equal(v, 0)); }
    __m128i wanted;
};

// The probe's bits for the block that holds `p`: the 16 bytes from `p`, or
// near the end the last 16 bytes of the text, shifted so that bit 0 stands
// for `p`. False when the text is shorter than a block.
template <class Probe>
PBX_XML_INLINE bool BlockMask(const char *text, int32_t p, int32_t limit, const Probe &probe, unsigned &mask)
{
    int32_t base = p;
    if (limit - p < 16) {
        if (limit < 16)
            return false;
        base = limit - 16;
    }
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + base));
    mask = static_cast<unsigned>(_mm_movemask_epi8(probe(v))) >> (p - base);
    return true;
}

template <class Probe>
PBX_XML_INLINE int32_t FindClass(const char *text, int32_t p, int32_t limit, uint16_t bits)
{
    const Probe probe;
    unsigned mask;
    while (BlockMask(text, p, limit, probe, mask)) {
        if (mask != 0)
            return p + __builtin_ctz(mask);
        p += 16;
    }
    return SkipToClass(text, p, bits);
}

// The first offset from `p` holding `c` or the NUL.
PBX_XML_INLINE int32_t FindByte(const char *text, int32_t p, int32_t limit, char c)
{
    const ProbeByte probe(c);
    unsigned mask;
    while (BlockMask(text, p, limit, probe, mask)) {
        if (mask != 0)
            return p + __builtin_ctz(mask);
        p += 16;
    }
    while (text[p] != c && text[p] != 0)
        ++p;
    return p;
}

// FindByte that also tells whether `noted` occurs before the byte found.
PBX_XML_INLINE int32_t FindByteNoting(const char *text, int32_t p, int32_t limit, char c, char noted,
                                      bool &seen)
{
    const ProbeByte probe(c);
    const __m128i other = _mm_set1_epi8(noted);
    seen = false;
    while (limit >= 16) {
        const int32_t base = limit - p >= 16 ? p : limit - 16;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + base));
        const int shift = p - base;
        const unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(probe(v))) >> shift;
        const unsigned marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, other))) >> shift;
        if (stop != 0) {
            const int at = __builtin_ctz(stop);
            seen = seen || (marks & ((1u << at) - 1)) != 0;
            return p + at;
        }
        seen = seen || marks != 0;
        p += 16;  // (the last block holds the NUL and always stops)
    }
    while (text[p] != c && text[p] != 0) {
        seen = seen || text[p] == noted;
        ++p;
    }
    return p;
}

#else

struct ProbeTagStop {};
struct ProbeTextStop {};
struct ProbeTagNameEnd {};
struct ProbeValueEnd {};
struct ProbeAttrNameEnd {};

template <class Probe>
PBX_XML_INLINE int32_t FindClass(const char *text, int32_t p, int32_t, uint16_t bits)
{
    return SkipToClass(text, p, bits);
}

PBX_XML_INLINE int32_t FindByte(const char *text, int32_t p, int32_t, char c)
{
    // Each class as a constant, so that a byte costs one test.
    if (c == '"')
        return SkipToClass(text, p, ClassDoubleQuoteEnd);
    if (c == '\'')
        return SkipToClass(text, p, ClassSingleQuoteEnd);
    if (c == '>')
        return SkipToClass(text, p, ClassCloseEnd);
    while (text[p] != c && text[p] != 0)
        ++p;
    return p;
}

inline int32_t FindByteNoting(const char *text, int32_t p, int32_t, char c, char noted, bool &seen)
{
    seen = false;
    while (text[p] != c && text[p] != 0) {
        seen = seen || text[p] == noted;
        ++p;
    }
    return p;
}

#endif

// ------------------------------------------------------------- Node scanner

// Reads the node that begins at cursor.next into `node` and returns its
// kind; cursor.next is left just after the node. At the end of the text the
// kind is KindEndOfText, the length 0 and the cursor does not move. An end
// tag leaves its name's range in cursor.start / cursor.end.
// With copyName false the name of a start tag or processing instruction is
// given by its range only.
int32_t ScanNode(ScanCursor &cursor, NodeScan &node, bool copyName = true);

// The same scan, taken character by character through every rule. ScanNode
// uses it for the rare node kinds; tests hold the fast paths against it.
int32_t ScanNodeGeneric(ScanCursor &cursor, NodeScan &node, bool copyName = true);

// The bytes from cursor.start through cursor.end; empty when start > end.
std::string RangeText(const ScanCursor &cursor);

// ---------------------------------------------------------------- Messages

// One argument of a message pattern: a text for %s, a number for %d.
struct MessageArg {
    MessageArg(const std::string &s) : chars(s.data()), size(s.size()), number(0) {}
    MessageArg(const char *s) : chars(s), size(std::char_traits<char>::length(s)), number(0) {}
    MessageArg(const char *s, size_t n) : chars(s), size(n), number(0) {}
    MessageArg(int32_t n) : chars(nullptr), size(0), number(n) {}
    const char *chars;
    size_t size;
    int32_t number;
};

// The pattern with each %s and %d replaced by the next argument; numbers
// are written as signed decimals.
std::string FormatMessage(const char *pattern, std::initializer_list<MessageArg> args);

// --------------------------------------------------------- Token readers

// Advances `offset` over spaces, tabs, LFs and CRs; false when it reaches
// the terminating NUL.
PBX_XML_INLINE bool SkipSpaces(const char *text, int32_t &offset)
{
    while (HasClass(static_cast<unsigned char>(text[offset]), ClassSpace))
        ++offset;
    return text[offset] != 0;
}

// Reads one name token from cursor.next (after blanks) into cursor.start /
// cursor.end. A delimiter character is a token of its own. False, with an
// empty token, at the end of the text. This is the token by which elements
// are found by name (see ElementNameMatches).
PBX_XML_INLINE bool ScanName(ScanCursor &cursor)
{
    int32_t p = cursor.next;
    const bool more = SkipSpaces(cursor.text, p);
    cursor.start = p;
    if (more) {
        if (HasClass(static_cast<unsigned char>(cursor.text[p]), ClassTokenEnd))
            ++p;
        else
            do
                ++p;
            while (!HasClass(static_cast<unsigned char>(cursor.text[p]), ClassTokenEnd));
    }
    cursor.end = p - 1;
    cursor.next = p;
    return more;
}

// True when the token of `length` bytes at `token` names `wanted`: equal
// bytes, and `wanted` ends there or goes on with ' ', '=', '/', '[' or ']'.
PBX_XML_INLINE bool NameMatches(const char *token, int32_t length, const char *wanted)
{
    if (length > 0 && wanted[0] != token[0])  // most names that differ do so at once
        return false;
    for (int32_t i = 1; i < length; ++i)
        if (wanted[i] != token[i])  // a shorter wanted name stops at its NUL
            return false;
    return HasClass(static_cast<unsigned char>(wanted[length]), ClassNameFollow);
}

// ScanName from `offset` and NameMatches of its token with `wanted`, in
// one pass, for the name of an element: it starts right at `offset` (after
// the '<') with a character that ends no token. On a match `end` is the
// offset after the token. Element searches use it; one loop spares the
// mispredicted exit of a second.
PBX_XML_INLINE bool ElementNameMatches(const char *text, int32_t offset, const char *wanted, int32_t &end)
{
    int32_t i = 0;
    do {
        if (wanted[i] != text[offset + i])  // a shorter wanted name stops at its NUL
            return false;
        ++i;
    } while (!HasClass(static_cast<unsigned char>(text[offset + i]), ClassTokenEnd));
    end = offset + i;
    return HasClass(static_cast<unsigned char>(wanted[i]), ClassNameFollow);
}

// With cursor.next just after the '<' of a start tag, looks for the
// attribute `name`; true with the value's range in cursor.start /
// cursor.end. An attribute without '=' has its own name as value.
bool ScanAttributes(ScanCursor &cursor, const char *name);

// The state of an attribute lookup, which the document keeps for the
// element read last so that its next lookup resumes where this one stopped.
// The start tag is a sequence of tokens (names, '=', values quoted or not,
// and '>', '/' or '?' closing it); the first name is the element's own. For
// every later name the reader yields the range that a lookup of that name
// gives: the value after '=', or the name itself when no '=' follows. A
// lookup is thus the first yielded name that matches. (AttributeSpan, one
// yielded attribute, is in xml_document.h.)
struct AttributeReader {
    const char *text;
    int32_t next;
    int32_t state;  // AttributeReader::OwnName, Names or Done
    int32_t limit;  // as in ScanCursor

    enum : int32_t { OwnName, Names, Done };
};

// A reader placed just after the '<' of a start tag at `offset`.
inline AttributeReader StartAttributes(const char *text, int32_t limit, int32_t offset)
{
    return AttributeReader{text, offset + 1, AttributeReader::OwnName, limit};
}


// Decodes the named references (&lt; &amp; &gt; &apos; &quot;) and the
// numeric ones (&#65; &#x41;) in text[start..end], in a single pass;
// whatever cannot be decoded is copied as written.
std::string UnescapeText(const char *text, int32_t start, int32_t end);

// The same decoding as a view: into the text itself when the range holds
// no '&', else into `storage` (cleared and refilled, its capacity kept).
std::string_view UnescapeView(const char *text, int32_t start, int32_t end, std::string &storage);

}  // namespace pbxxml

#endif
