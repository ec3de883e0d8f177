// The node scanner: reads a document text one markup node at a time.
//
// ScanNodeGeneric is the scanner's full rule machine, one character per
// step. ScanNode takes the common nodes (start and end tags, text,
// whitespace, comments) with tight loops that give exactly the same result
// and hands everything else to the rule machine.
#include "xml_scan.h"

#include <cassert>
#include <cstring>

namespace pbxxml {

namespace {

using uchar = unsigned char;

// ------------------------------------------------------------ Completion

int32_t Complete(ScanCursor &cursor, NodeScan &node, int32_t kind, int32_t end)
{
    cursor.next = end + 1;
    node.kind = kind;
    node.length = end + 1 - node.offset;
    return kind;
}

// The text ended inside a node that needs a terminator.
int32_t Unterminated(ScanCursor &cursor, NodeScan &node, const char *what, int32_t end)
{
    node.text = FormatMessage("%s at offset %d unterminated", {what, node.offset});
    return Complete(cursor, node, KindError, end);
}

const char *UnterminatedName(int32_t kind, bool inDoctype)
{
    if (inDoctype || kind == KindDeclaration)
        return "Doctype";
    switch (kind) {
    case KindStartTag: return "Element tag";
    case KindEndTag: return "Element end tag";
    case KindCData: return "CDATA Section";
    case KindProcessing: return "Processing instruction";
    case KindComment: return "Comment";
    default: return "tag";
    }
}

bool IsEmptyMarkBefore(uchar c)
{
    return c == 0 || HasClass(c, ClassSpace) || c == '\'' || c == '"';
}

// ------------------------------------------------------------- Fast paths

// Text from `p` on (the node's first character already taken): ends just
// before a '<', at a '>', or at the end of the text.
int32_t ScanTextFrom(ScanCursor &cursor, NodeScan &node, const uchar *t, int32_t p)
{
    p = FindClass<ProbeTextStop>(cursor.text, p, cursor.limit, ClassTextStop);
    return Complete(cursor, node, KindText, t[p] == '>' ? p : p - 1);
}

int32_t ScanTextOrSpace(ScanCursor &cursor, NodeScan &node, const uchar *t, int32_t p)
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
int32_t FindTagEnd(const char *t, int32_t p, int32_t limit)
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

int32_t ScanStartTag(ScanCursor &cursor, NodeScan &node, const uchar *t, int32_t o, bool copyName)
{
    int32_t p = FindClass<ProbeTagNameEnd>(cursor.text, o + 2, cursor.limit, ClassTagNameEnd);
    if (t[p] == 0)
        return Unterminated(cursor, node, "Element tag", p - 1);
    node.nameStart = o + 1;
    node.nameLength = p - o - 1;
    if (copyName)
        node.text.assign(reinterpret_cast<const char *>(t) + o + 1, p - o - 1);
    const int32_t nameEnd = p;  // the character that ended the name
    p = FindTagEnd(cursor.text, p, cursor.limit);
    if (t[p] == 0)
        return Unterminated(cursor, node, "Element tag", p - 1);
    // The two characters before '>' that followed the name, as remembered.
    const uchar last = p - 1 >= nameEnd ? t[p - 1] : 0;
    const uchar beforeLast = p - 2 >= nameEnd ? t[p - 2] : 0;
    if (last == '/' && IsEmptyMarkBefore(beforeLast))
        node.flags = FlagEmptyTag;
    return Complete(cursor, node, KindStartTag, p);
}

int32_t ScanEndTag(ScanCursor &cursor, NodeScan &node, const uchar *t, int32_t o)
{
    int32_t p = FindClass<ProbeTagNameEnd>(cursor.text, o + 2, cursor.limit, ClassTagNameEnd);
    if (t[p] == 0)
        return Unterminated(cursor, node, "Element end tag", p - 1);
    cursor.start = o + 2;
    cursor.end = p - 1;
    p = FindByte(cursor.text, p, cursor.limit, '>');
    if (t[p] == 0)
        return Unterminated(cursor, node, "Element end tag", p - 1);
    return Complete(cursor, node, KindEndTag, p);
}

// "<!--" taken: ends at a '>' preceded by "--" (which may be the "--" of
// the opening itself).
int32_t ScanComment(ScanCursor &cursor, NodeScan &node, const uchar *t, int32_t o)
{
    int32_t p = o + 4;
    for (;;) {
        p = FindByte(cursor.text, p, cursor.limit, '>');
        if (t[p] == 0)
            return Unterminated(cursor, node, "Comment", p - 1);
        if (t[p - 1] == '-' && t[p - 2] == '-')
            return Complete(cursor, node, KindComment, p);
        ++p;
    }
}

// ------------------------------------------------------------ Rule machine

enum class Mode { None, LeadingSpace, AfterLt, AfterBang, AfterBangDash, AfterBangBracket, Doctype };

constexpr int32_t KindUndetermined = 0x7fffffff;

}  // namespace

int32_t ScanNodeGeneric(ScanCursor &cursor, NodeScan &node, bool copyName)
{
    const uchar *t = reinterpret_cast<const uchar *>(cursor.text);
    const int32_t offset = cursor.next;
    node.offset = offset;
    node.flags = 0;
    if (t[offset] == 0) {
        node.kind = KindEndOfText;
        node.length = 0;
        return KindEndOfText;
    }

    int32_t kind = KindUndetermined;
    Mode mode = Mode::None;
    bool inDoctype = false;
    bool inDouble = false, inSingle = false;
    const char *terminator = nullptr;
    int32_t terminatorLength = 0;
    bool collecting = false;
    int32_t nameStart = 0;
    uchar last = 0, beforeLast = 0;
    int32_t end = offset;

    // The modes that end after one character fall back to the declaration
    // when one is open.
    auto endMode = [&]() { mode = inDoctype ? Mode::Doctype : Mode::None; };
    auto setTerminator = [&](const char *s) {
        terminator = s;
        terminatorLength = static_cast<int32_t>(std::strlen(s));
    };
    auto incorrect = [&](const char *what) {
        kind = KindError;
        setTerminator(">");
        node.text = FormatMessage("Incorrect %s at offset %d", {what, end});
    };

    for (int32_t p = offset;; ++p) {
        const uchar c = t[p];
        if (c == 0) {
            end = p - 1;
            if (kind == KindText || kind == KindWhitespace)
                return Complete(cursor, node, kind, end);
            return Unterminated(cursor, node, UnterminatedName(kind, inDoctype), end);
        }
        if (collecting) {
            if (!HasClass(c, ClassTagNameEnd))
                continue;
            if (kind == KindEndTag) {
                cursor.start = nameStart;
                cursor.end = p - 1;
            } else {
                node.nameStart = nameStart;
                node.nameLength = p - nameStart;
                if (copyName)
                    node.text.assign(cursor.text + nameStart, p - nameStart);
            }
            collecting = false;
            last = beforeLast = 0;
        }
        if (terminatorLength != 0) {
            if (c == '>' && !inDouble && !inSingle) {
                end = p;
                bool cleared = false;
                if (terminatorLength == 1) {
                    cleared = true;
                    if (kind == KindStartTag && last == '/' && IsEmptyMarkBefore(beforeLast))
                        node.flags |= FlagEmptyTag;
                } else if (end > terminatorLength &&
                           std::memcmp(t + end - (terminatorLength - 1), terminator,
                                       terminatorLength - 1) == 0) {
                    cleared = true;
                }
                if (cleared) {
                    terminatorLength = 0;
                    if (!inDoctype)
                        return Complete(cursor, node, kind, end);
                }
                continue;
            }
            if (c == '<' && (kind == KindText || kind == KindError))
                return Complete(cursor, node, kind, p - 1);
            if (kind == KindStartTag || kind == KindDeclaration || kind == KindError) {
                if (c == '"' && !inSingle)
                    inDouble = !inDouble;
                else if (c == '\'' && !inDouble)
                    inSingle = !inSingle;
            }
            if (kind == KindStartTag) {
                beforeLast = last;
                last = c;
            }
            continue;
        }
        switch (mode) {
        case Mode::None:
            if (c == '<') {
                mode = Mode::AfterLt;
            } else if (HasClass(c, ClassSpace)) {
                kind = KindWhitespace;
                mode = Mode::LeadingSpace;
            } else {
                kind = KindText;
                setTerminator("<");
            }
            break;
        case Mode::LeadingSpace:
            if (c == '<')
                return Complete(cursor, node, KindWhitespace, p - 1);
            if (!HasClass(c, ClassSpace)) {
                mode = Mode::None;
                kind = KindText;
                setTerminator("<");
            }
            break;
        case Mode::AfterLt:
            endMode();
            if (HasClass(c, ClassNameStart)) {
                kind = KindStartTag;
                setTerminator(">");
                collecting = true;
                nameStart = p;
            } else if (c == '/') {
                kind = KindEndTag;
                setTerminator(">");
                collecting = true;
                nameStart = p + 1;
            } else if (c == '!') {
                mode = Mode::AfterBang;
            } else if (c == '?') {
                kind = KindProcessing;
                setTerminator("?>");
                collecting = true;
                nameStart = p + 1;
            } else {
                incorrect("tag name character");
            }
            break;
        case Mode::AfterBang:
            if (c == '-') {
                mode = Mode::AfterBangDash;
            } else if (!inDoctype && c == '[') {
                mode = Mode::AfterBangBracket;
            } else if (!inDoctype && c == 'D') {
                mode = Mode::Doctype;
                inDoctype = true;
            } else {
                endMode();
                if (c == 'E' || c == 'A' || c == 'N') {
                    kind = KindDeclaration;
                    setTerminator(">");
                } else {
                    incorrect("! tag");
                }
            }
            break;
        case Mode::AfterBangDash:
            endMode();
            if (c == '-') {
                kind = KindComment;
                setTerminator("-->");
            } else {
                incorrect("comment tag");
            }
            break;
        case Mode::AfterBangBracket:
            endMode();
            if (c == 'C') {
                kind = KindCData;
                setTerminator("]]>");
            } else {
                incorrect("tag");
            }
            break;
        case Mode::Doctype:
            if (c == '<') {
                mode = Mode::AfterLt;
            } else if (c == '>') {
                return Complete(cursor, node, KindDeclaration, p);
            }
            break;
        }
    }
}

int32_t ScanNode(ScanCursor &cursor, NodeScan &node, bool copyName)
{
    const uchar *t = reinterpret_cast<const uchar *>(cursor.text);
    const int32_t o = cursor.next;
    const uchar c = t[o];
    if (c != '<') {
        if (c == 0)
            return ScanNodeGeneric(cursor, node, copyName);
        node.offset = o;
        node.flags = 0;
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

std::string RangeText(const ScanCursor &cursor)
{
    if (cursor.start > cursor.end)
        return std::string();
    return std::string(cursor.text + cursor.start, cursor.end - cursor.start + 1);
}

std::string FormatMessage(const char *pattern, std::initializer_list<MessageArg> args)
{
    std::string out;
    const MessageArg *arg = args.begin();
    for (const char *p = pattern; *p; ++p) {
        if (p[0] == '%' && (p[1] == 's' || p[1] == 'd')) {
            assert(arg != args.end());
            if (p[1] == 's')
                out.append(arg->chars, arg->size);
            else
                out += std::to_string(arg->number);
            ++arg;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace pbxxml
