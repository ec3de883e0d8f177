// Attribute reading: reference decoding, the token reader for start tags,
// and the document's attribute lookups.
//
// Attributes are not indexed: a lookup reads the start tag from just after
// its '<', token by token.
#include "xml/xml_document.h"

#include "xml_scan.h"

#include <cstring>

namespace pbxxml {

namespace {

using uchar = unsigned char;

inline uchar At(const char *text, int32_t offset)
{
    return static_cast<uchar>(text[offset]);
}

// ---------------------------------------------------------- References

int DigitValue(uchar c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

// The number that [p, e) begins with, read like strtol in `base`: leading
// blanks, a sign, for base 16 a "0x" / "0X" prefix, then digits. At most 7
// bytes are read, so the value cannot overflow.
long LeadingNumber(const uchar *p, const uchar *e, int base)
{
    while (p < e && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        ++p;
    bool negative = false;
    if (p < e && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (base == 16 && e - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        DigitValue(p[2]) < 16)
        p += 2;
    long value = 0;
    for (; p < e; ++p) {
        const int d = DigitValue(*p);
        if (d >= base)
            break;
        value = value * base + d;
    }
    return negative ? -value : value;
}

// A numeric reference at text[amp] ("&#"): on success the decoded byte and
// the offset of its ';'.
bool DecodeNumeric(const char *text, int32_t amp, int32_t end, char &decoded, int32_t &semicolon)
{
    int32_t digits = amp + 2;
    int base = 10;
    if (digits <= end && text[digits] == 'x') {
        base = 16;
        ++digits;
    }
    const int32_t lastAllowed = digits + 7 < end ? digits + 7 : end;  // 7 bytes of number text
    int32_t s = digits;
    while (s <= lastAllowed && text[s] != ';')
        ++s;
    if (s > lastAllowed)
        return false;
    const uchar *p = reinterpret_cast<const uchar *>(text);
    const long value = LeadingNumber(p + digits, p + s, base);
    // A 16-bit character code; in the single-byte code page the codes 1 to
    // 255 are the bytes themselves and higher codes do not convert.
    const unsigned code = static_cast<uint16_t>(value);
    if (value == 0 || code == 0 || code > 255)
        return false;
    decoded = static_cast<char>(code);
    semicolon = s;
    return true;
}

struct NamedReference {
    const char *afterAmp;  // bytes after '&', with the ';'
    int32_t size;
    char decoded;
};

const NamedReference namedReferences[] = {
    {"lt;", 3, '<'}, {"amp;", 4, '&'}, {"gt;", 3, '>'}, {"apos;", 5, '\''}, {"quot;", 5, '"'},
};

// UnescapeText for a range that holds an '&' at `amp`, appended to `out`.
void DecodeReferencesInto(std::string &out, const char *text, int32_t start, int32_t amp, int32_t end)
{
    out.append(text + start, text + amp);
    for (int32_t i = amp; i <= end; ++i) {
        const char c = text[i];
        if (c != '&') {
            out += c;
            continue;
        }
        if (i + 1 <= end && text[i + 1] == '#') {
            char decoded;
            int32_t semicolon;
            if (DecodeNumeric(text, i, end, decoded, semicolon)) {
                out += decoded;
                i = semicolon;
                continue;
            }
        } else {
            bool matched = false;
            for (const NamedReference &r : namedReferences) {
                if (i + r.size <= end && std::memcmp(text + i + 1, r.afterAmp, r.size) == 0) {
                    out += r.decoded;
                    i += r.size;
                    matched = true;
                    break;
                }
            }
            if (matched)
                continue;
        }
        out += '&';
    }
}

std::string DecodeReferences(const char *text, int32_t start, int32_t amp, int32_t end)
{
    std::string out;
    out.reserve(static_cast<size_t>(end - start + 1));
    DecodeReferencesInto(out, text, start, amp, end);
    return out;
}

}  // namespace

std::string UnescapeText(const char *text, int32_t start, int32_t end)
{
    for (int32_t i = start; i <= end; ++i)
        if (text[i] == '&')
            return DecodeReferences(text, start, i, end);
    return start <= end ? std::string(text + start, static_cast<size_t>(end - start + 1)) : std::string();
}

std::string_view UnescapeView(const char *text, int32_t start, int32_t end, std::string &storage)
{
    for (int32_t i = start; i <= end; ++i)
        if (text[i] == '&') {
            storage.clear();
            DecodeReferencesInto(storage, text, start, i, end);
            return std::string_view(storage);
        }
    return start <= end ? std::string_view(text + start, static_cast<size_t>(end - start + 1))
                        : std::string_view();
}

// ------------------------------------------------------------ Start tags

namespace {

// Passes over the quoted token whose quote is at `q` (the other quote is
// ordinary inside it); returns the offset after the closing quote, or that
// of the NUL.
PBX_XML_INLINE int32_t SkipQuoted(const char *t, int32_t limit, int32_t q)
{
    const int32_t e = FindByte(t, q + 1, limit, t[q]);
    return t[e] != 0 ? e + 1 : e;
}

// A quoted value from its quote at `q` into `span`, noting whether it
// holds an '&' to decode; returns the offset after the closing quote.
PBX_XML_INLINE int32_t QuotedValue(const char *t, int32_t limit, int32_t q, AttributeSpan &span)
{
    bool amp;
    const int32_t e = FindByteNoting(t, q + 1, limit, t[q], '&', amp);
    span.valueStart = q + 1;
    span.valueEnd = e - 1;
    span.plain = !amp;
    return t[e] != 0 ? e + 1 : e;
}

// The end of the unquoted token at `q`; a delimiter alone is a token.
PBX_XML_INLINE int32_t NameEnd(const char *t, int32_t limit, int32_t q)
{
    if (HasClass(At(t, q), ClassAttrNameEnd))
        return q + 1;
    return FindClass<ProbeAttrNameEnd>(t, q + 1, limit, ClassAttrNameEnd);
}

PBX_XML_INLINE int32_t ValueEnd(const char *t, int32_t limit, int32_t q)
{
    if (HasClass(At(t, q), ClassValueEnd))
        return q + 1;
    return FindClass<ProbeValueEnd>(t, q + 1, limit, ClassValueEnd);
}

// The end of the attribute name at `p`, compared with `wanted` (if not
// null) on the way, with `anyCase` letters in either case: `matched` tells
// whether the name matches it. Most lookups ask for the very next name,
// which is then read only once.
PBX_XML_INLINE int32_t NameEndMatching(const char *t, int32_t limit, int32_t p, const char *wanted,
                                       bool &matched, bool anyCase)
{
    matched = false;
    if (wanted == nullptr)
        return NameEnd(t, limit, p);
    int32_t i = 0;
    while (!HasClass(At(t, p + i), ClassAttrNameEnd)) {
        if (wanted[i] != t[p + i] && !(anyCase && SameLetterInAnyCase(wanted[i], t[p + i])))
            // a shorter wanted name stops at its NUL
            return FindClass<ProbeAttrNameEnd>(t, p + i + 1, limit, ClassAttrNameEnd);
        ++i;
    }
    matched = HasClass(static_cast<uchar>(wanted[i]), ClassNameFollow);
    return p + i;
}

// The value of the attribute whose name in `span` ends at `e` where no
// quoted value follows it directly: after blanks, '=' and the value (quoted
// or up to a blank or '>'); else the name's own range, and a quoted token
// right after the name is passed over. Returns the offset at which the
// reader goes on.
PBX_XML_INLINE int32_t ValueAfterName(const char *t, int32_t limit, int32_t e, AttributeSpan &span)
{
    span.valueStart = span.nameStart;
    span.valueEnd = e - 1;
    span.plain = false;
    int32_t q = e;
    if (!SkipSpaces(t, q))
        return q;
    const uchar n = At(t, q);
    if (n == '"' || n == '\'')
        return SkipQuoted(t, limit, q);  // a stray value: the name stands
    if (n != '=')
        return e;
    span.valueStart = span.valueEnd = q;  // the '=' itself, if the text ends
    ++q;
    if (!SkipSpaces(t, q))
        return q;
    if (At(t, q) == '"' || At(t, q) == '\'')
        return QuotedValue(t, limit, q, span);
    const int32_t ve = ValueEnd(t, limit, q);
    span.valueStart = q;
    span.valueEnd = ve - 1;
    return ve;
}

// The next attribute of the reader's start tag into `span`, with `matched`
// telling whether its name matches `wanted` (with `anyCase`, letters in
// either case); false when the tag (or the text) ends. Where no value is expected, a quoted token is passed over and
// '=' makes the next token a value (read up to a blank or '>'); '>', '/' or
// '?' end the tag. After a name its own range is the result unless '='
// follows; a token other than '=' or a quoted one is left for the next
// call, as the next name or the end of the tag.
bool ReadAttribute(AttributeReader &reader, AttributeSpan &span, const char *wanted, bool &matched, bool anyCase)
{
    const char *t = reader.text;
    const int32_t limit = reader.limit;
    int32_t p = reader.next;
    while (reader.state != AttributeReader::Done) {
        if (!SkipSpaces(t, p))
            break;
        const uchar c = At(t, p);
        if (c == '"' || c == '\'') {
            p = SkipQuoted(t, limit, p);
            continue;
        }
        if (c == '=') {
            ++p;
            if (!SkipSpaces(t, p))
                break;
            if (At(t, p) == '"' || At(t, p) == '\'')
                p = SkipQuoted(t, limit, p);
            else
                p = ValueEnd(t, limit, p);
            continue;
        }
        if (c == '>' || c == '/' || c == '?')
            break;
        if (reader.state == AttributeReader::OwnName) {
            const int32_t e = NameEnd(t, limit, p);
            reader.state = AttributeReader::Names;
            p = e;
            continue;
        }
        const int32_t e = NameEndMatching(t, limit, p, wanted, matched, anyCase);
        span.nameStart = p;
        span.nameLength = e - p;
        if (t[e] == '=' && (t[e + 1] == '"' || t[e + 1] == '\'')) {  // the usual name="value"
            reader.next = QuotedValue(t, limit, e + 1, span);
            return true;
        }
        reader.next = ValueAfterName(t, limit, e, span);
        return true;
    }
    reader.next = p;
    reader.state = AttributeReader::Done;
    return false;
}

// ReadAttribute for the usual case, inlined into the lookups: the reader
// past the element's own name at `next`, one space, then name="value" (or
// with single quotes). False, with nothing changed, for anything else,
// which ReadAttribute then takes; it would read the same. On success
// `next` is past the closing quote and `matched` tells whether the name
// matches `wanted`.
PBX_XML_INLINE bool ReadUsualAttribute(const char *t, int32_t limit, int32_t &next, AttributeSpan &span,
                                       const char *wanted, bool &matched, bool anyCase)
{
    const int32_t p = next + 1;
    if (t[next] != ' ')
        return false;
    const uchar c = At(t, p);
    if (HasClass(c, ClassAttrNameEnd) || c == '"' || c == '\'')
        return false;
    const int32_t e = NameEndMatching(t, limit, p, wanted, matched, anyCase);
    if (t[e] != '=' || (t[e + 1] != '"' && t[e + 1] != '\''))
        return false;
    span.nameStart = p;
    span.nameLength = e - p;
    next = QuotedValue(t, limit, e + 1, span);
    return true;
}

}  // namespace

bool ScanAttributes(ScanCursor &cursor, const char *name)
{
    AttributeReader reader{cursor.text, cursor.next, AttributeReader::OwnName, cursor.limit};
    AttributeSpan span;
    bool matched;
    while (ReadAttribute(reader, span, name, matched, false)) {
        if (matched) {
            cursor.start = span.valueStart;
            cursor.end = span.valueEnd;
            cursor.next = reader.next;
            return true;
        }
    }
    cursor.next = reader.next;
    return false;
}

}  // namespace pbxxml

// ------------------------------------------------------ Document lookups

namespace {

PBX_XML_INLINE std::string ValueText(const char *text, const pbxxml::AttributeSpan &span)
{
    if (span.plain)
        return std::string(text + span.valueStart, static_cast<size_t>(span.valueEnd - span.valueStart + 1));
    return pbxxml::UnescapeText(text, span.valueStart, span.valueEnd);
}

}  // namespace

// The lookups of one element share one attribute reader: each resumes it
// where the previous stopped, and the attributes it yielded are matched
// first, in order (so the first matching attribute still wins). At most
// AttributeCacheSize of them are kept; beyond, the reader starts again
// after the last one kept. The attribute found, or null; the reader writes
// each attribute straight into its place in the store (past the store's
// end, into the spare entry after it).
PBX_XML_INLINE const pbxxml::AttributeSpan *CXmlDocument::FindAttributeAt(int32_t position,
                                                                          const char *name) const
{
    static_assert(ReaderNames == pbxxml::AttributeReader::Names, "one state of the reader for both paths");
    if (position == 0 || currentKind != 1 || name == nullptr)
        return nullptr;
    const char *t = text.c_str();
    const int32_t limit = static_cast<int32_t>(text.size()) + 1;
    pbxxml::AttributeSpan *spans = attributeSpans;
    if (attributeElement != position) {
        const pbxxml::AttributeReader start = pbxxml::StartAttributes(t, limit, At(position).offset);
        attributeElement = position;
        attributeNext = start.next;
        attributeState = start.state;
        attributeCount = 0;
    }
    const bool anyCase = namesInAnyCase;
    for (int32_t i = 0; i < attributeCount; ++i)
        if (pbxxml::NameMatches(t + spans[i].nameStart, spans[i].nameLength, name, anyCase))
            return &spans[i];
    int32_t next = attributeNext;
    int32_t state = attributeState;
    for (;;) {
        const bool kept = attributeCount < AttributeCacheSize;
        pbxxml::AttributeSpan &span = spans[kept ? attributeCount : AttributeCacheSize];
        bool more = true;
        bool matched;
        if (state != pbxxml::AttributeReader::Names ||
            !pbxxml::ReadUsualAttribute(t, limit, next, span, name, matched, anyCase)) {
            pbxxml::AttributeReader reader{t, next, state, limit};
            bool found = false;
            more = pbxxml::ReadAttribute(reader, span, name, found, anyCase);
            matched = found;
            next = reader.next;
            state = reader.state;
        }
        if (kept) {
            if (more)
                ++attributeCount;
            attributeNext = next;
            attributeState = state;
        }
        if (!more)
            return nullptr;
        if (matched)
            return &span;
    }
}

std::string CXmlDocument::LookUpAttribute(const char *name) const
{
    const pbxxml::AttributeSpan *span = FindAttributeAt(currentPos, name);
    if (span == nullptr)
        return std::string();
    return ValueText(text.c_str(), *span);
}

std::string_view CXmlDocument::LookUpAttributeView(const char *name)
{
    const pbxxml::AttributeSpan *span = FindAttributeAt(currentPos, name);
    if (span == nullptr)
        return std::string_view();
    const char *t = text.c_str();
    if (span->plain)
        return std::string_view(t + span->valueStart, static_cast<size_t>(span->valueEnd - span->valueStart + 1));
    return pbxxml::UnescapeView(t, span->valueStart, span->valueEnd, decodedValue);
}
