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

#include "xml/xml_chars.h"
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

// The text ended inside a node that needs a terminator: an error node to
// `end`, with its message.
int32_t ScanUnterminated(ScanCursor &cursor, NodeScan &node, const char *what, int32_t end);

// The fast paths of ScanNode, inline, so that the index builder takes them
// without a call (and with the name never copied).
namespace scan {

using uchar = unsigned char;

PBX_XML_INLINE int32_t Complete(ScanCursor &cursor, NodeScan &node, int32_t kind, int32_t end)
{
    cursor.next = end + 1;
    node.kind = kind;
    node.length = end + 1 - node.offset;
    return kind;
}

PBX_XML_INLINE bool IsEmptyMarkBefore(uchar c)
{
    return c == 0 || HasClass(c, ClassSpace) || c == '\'' || c == '"';
}

// Text from `p` on (the node's first character already taken): ends just
// before a '<', at a '>', or at the end of the text.
PBX_XML_INLINE int32_t ScanTextFrom(ScanCursor &cursor, NodeScan &node, const uchar *t, int32_t p)
{
    p = FindClass<ProbeTextStop>(cursor.text, p, cursor.limit, ClassTextStop);
    return Complete(cursor, node, KindText, t[p] == '>' ? p : p - 1);
}

PBX_XML_INLINE int32_t ScanTextOrSpace(ScanCursor &cursor, NodeScan &node, const uchar *t, int32_t p)
{
    if (!HasClass(t[p], ClassSpace))
        return ScanTextFrom(cursor, node, t, p + 1);
    do
        ++p;
    while (HasClass(t[p], ClassSpace));
    if (t[p] == '<' || t[p] == 0)
        return Complete(cursor, node, KindWhitespace, p - 1);
    return ScanTextFrom(cursor, node, t, p + 1);  // the non-blank is text already
}

#if defined(PBX_XML_BLOCKS)
// The bits of 64 bytes (four blocks) that equal `c`.
PBX_XML_INLINE uint64_t BlockBits(__m128i v0, __m128i v1, __m128i v2, __m128i v3, char c)
{
    const auto bits = [c](__m128i v) {
        return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(Equal(v, c))));
    };
    return bits(v0) | bits(v1) << 16 | bits(v2) << 32 | bits(v3) << 48;
}
#endif

// From `p` inside a start tag: the '>' that closes it, outside quoted
// values, or the terminating NUL. Where SSE2 is available, 64 bytes at a
// time are turned into bit masks of '>', the two quotes and NUL, and the
// quoted values are stepped over in the masks: the search for one token no
// longer waits for the load of the one before.
PBX_XML_INLINE int32_t FindTagEnd(const char *t, int32_t p, int32_t limit)
{
#if defined(PBX_XML_BLOCKS)
    while (limit >= 64) {
        // The 64 bytes from p, or near the end the last 64 of the text,
        // shifted so that bit 0 stands for p.
        const int32_t base = limit - p >= 64 ? p : limit - 64;
        const int shift = p - base;
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + base));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + base + 16));
        const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + base + 32));
        const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + base + 48));
        const uint64_t gt = BlockBits(v0, v1, v2, v3, '>') >> shift;
        const uint64_t dq = BlockBits(v0, v1, v2, v3, '"') >> shift;
        const uint64_t sq = BlockBits(v0, v1, v2, v3, '\'') >> shift;
        const uint64_t nul = BlockBits(v0, v1, v2, v3, 0) >> shift;
        uint64_t stops = gt | dq | sq | nul;
        while (stops != 0) {
            const uint64_t bit = stops & (0 - stops);
            const int32_t at = p + __builtin_ctzll(stops);
            if ((gt | nul) & bit)
                return at;
            // A quote: the next of the same kind closes it. Masks of the bits
            // above a bit b are ~((b << 1) - 1), which is 0 for the top bit.
            const uint64_t closers = (((dq & bit) ? dq : sq) | nul) & ~((bit << 1) - 1);
            if (closers == 0) {  // the value goes on past this block
                const int32_t e = FindByte(t, p + 64, limit, t[at]);
                if (t[e] == 0)
                    return e;
                p = e + 1;
                break;
            }
            const uint64_t close = closers & (0 - closers);
            if (nul & close)
                return p + __builtin_ctzll(closers);
            stops &= ~((close << 1) - 1);
        }
        if (stops == 0)
            p += 64;  // (a block that holds the NUL always returns)
    }
#endif
    for (;;) {
        p = FindClass<ProbeTagStop>(t, p, limit, ClassTagStop);
        // A quoted value: the other quote character is ordinary in it.
        const char c = t[p];
        if (c == '"')
            p = FindByte(t, p + 1, limit, '"');
        else if (c == '\'')
            p = FindByte(t, p + 1, limit, '\'');
        else
            return p;  // '>' or the NUL
        if (t[p] == 0)
            return p;
        ++p;
    }
}

PBX_XML_INLINE int32_t ScanStartTag(ScanCursor &cursor, NodeScan &node, const uchar *t, int32_t o, bool copyName)
{
    int32_t p = FindClass<ProbeTagNameEnd>(cursor.text, o + 2, cursor.limit, ClassTagNameEnd);
    if (t[p] == 0)
        return ScanUnterminated(cursor, node, "Element tag", p - 1);
    node.nameStart = o + 1;
    node.nameLength = p - o - 1;
    if (copyName)
        node.text.assign(reinterpret_cast<const char *>(t) + o + 1, p - o - 1);
    const int32_t nameEnd = p;  // the character that ended the name
    p = FindTagEnd(cursor.text, p, cursor.limit);
    if (t[p] == 0)
        return ScanUnterminated(cursor, node, "Element tag", p - 1);
    // The two characters before '>' that followed the name, as remembered.
    const uchar last = p - 1 >= nameEnd ? t[p - 1] : 0;
    const uchar beforeLast = p - 2 >= nameEnd ? t[p - 2] : 0;
    if (last == '/' && IsEmptyMarkBefore(beforeLast))
        node.flags = FlagEmptyTag;
    return Complete(cursor, node, KindStartTag, p);
}

PBX_XML_INLINE int32_t ScanEndTag(ScanCursor &cursor, NodeScan &node, const uchar *t, int32_t o)
{
    int32_t p = FindClass<ProbeTagNameEnd>(cursor.text, o + 2, cursor.limit, ClassTagNameEnd);
    if (t[p] == 0)
        return ScanUnterminated(cursor, node, "Element end tag", p - 1);
    cursor.start = o + 2;
    cursor.end = p - 1;
    p = FindByte(cursor.text, p, cursor.limit, '>');
    if (t[p] == 0)
        return ScanUnterminated(cursor, node, "Element end tag", p - 1);
    return Complete(cursor, node, KindEndTag, p);
}

// "<!--" taken: ends at a '>' preceded by "--" (which may be the "--" of
// the opening itself).
PBX_XML_INLINE int32_t ScanComment(ScanCursor &cursor, NodeScan &node, const uchar *t, int32_t o)
{
    int32_t p = o + 4;
    for (;;) {
        p = FindByte(cursor.text, p, cursor.limit, '>');
        if (t[p] == 0)
            return ScanUnterminated(cursor, node, "Comment", p - 1);
        if (t[p - 1] == '-' && t[p - 2] == '-')
            return Complete(cursor, node, KindComment, p);
        ++p;
    }
}

PBX_XML_INLINE int32_t ScanNodeFast(ScanCursor &cursor, NodeScan &node, bool copyName)
{
    const uchar *t = reinterpret_cast<const uchar *>(cursor.text);
    const int32_t o = cursor.next;
    const uchar c = t[o];
    if (c != '<') {
        node.offset = o;
        node.flags = 0;
        if (c == 0) {  // the end of the text, where the cursor stays
            node.kind = KindEndOfText;
            node.length = 0;
            return KindEndOfText;
        }
        return ScanTextOrSpace(cursor, node, t, o);
    }
    const uchar c1 = t[o + 1];
    if (HasClass(c1, ClassNameStart)) {
        node.offset = o;
        node.flags = 0;
        return ScanStartTag(cursor, node, t, o, copyName);
    }
    if (c1 == '/') {
        node.offset = o;
        node.flags = 0;
        return ScanEndTag(cursor, node, t, o);
    }
    if (c1 == '!' && t[o + 2] == '-' && t[o + 3] == '-') {
        node.offset = o;
        node.flags = 0;
        return ScanComment(cursor, node, t, o);
    }
    return ScanNodeGeneric(cursor, node, copyName);
}

}  // namespace scan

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
// bytes (with `anyCase`, letters in either case), and `wanted` ends there or
// goes on with ' ', '=', '/', '[' or ']'.
PBX_XML_INLINE bool NameMatches(const char *token, int32_t length, const char *wanted, bool anyCase = false)
{
    for (int32_t i = 0; i < length; ++i)
        if (wanted[i] != token[i] && !(anyCase && SameLetterInAnyCase(wanted[i], token[i])))
            return false;  // a shorter wanted name stops at its NUL
    return HasClass(static_cast<unsigned char>(wanted[length]), ClassNameFollow);
}

// ScanName from `offset` and NameMatches of its token with `wanted` (with
// `anyCase`, letters in either case), in one pass, for the name of an
// element: it starts right at `offset` (after the '<') with a character
// that ends no token. On a match `end` is the offset after the token.
// Element searches use it; one loop spares the mispredicted exit of a
// second.
PBX_XML_INLINE bool ElementNameMatches(const char *text, int32_t offset, const char *wanted, int32_t &end,
                                       bool anyCase = false)
{
    int32_t i = 0;
    do {
        if (wanted[i] != text[offset + i] && !(anyCase && SameLetterInAnyCase(wanted[i], text[offset + i])))
            return false;  // a shorter wanted name stops at its NUL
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
