// libFuzzer target for CXmlDocument.
//
// Every input is parsed as a document text; the element index is then
// checked record by record, the cursor is driven through every element and
// along a pseudo-random path, and attributes are read. A broken invariant
// prints what was expected and traps, so libFuzzer keeps the input.
//
// The cursor movers and the attribute reader are compared step by step with
// small models of their documented rules, computed from the (checked) index
// and the document's own text. Numeric character references convert codes
// 1 to 255 to the byte of that value; only a reference whose non-zero value
// gives the 16-bit code 0 is left open (there only bounds are checked).
#include "xml/xml_document.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

#define XCHECK(cond)                                                        \
    do {                                                                    \
        if (!(cond)) {                                                      \
            std::fprintf(stderr, "xml_fuzz: invariant violated at line %d: %s\n", \
                         __LINE__, #cond);                                  \
            __builtin_trap();                                               \
        }                                                                   \
    } while (0)

using Doc = CXmlDocument;
using Rec = CXmlDocument::ElementRecord;

constexpr uint32_t kLevelMask = 0xFFFF;
constexpr uint32_t kElementFlags =
    kLevelMask | Doc::FlagFirstChild | Doc::FlagNotEnded | Doc::FlagError;
constexpr int kRandomSteps = 96;
constexpr int kMaxAttributeElements = 400;  // elements whose attributes are read per walk
constexpr int kMaxNamesPerElement = 24;  // more than the engine's attribute cache holds

// ---------------------------------------------------------------------------
// Text helpers

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool InSet(char c, const char *set) { return c != '\0' && std::strchr(set, c) != nullptr; }

bool IsNameStart(unsigned char c) {
    return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x61;
}

uint32_t Level(const Rec &r) { return r.flags & kLevelMask; }
int32_t StartSize(const Rec &r) { return static_cast<int32_t>(r.tagSizes & 0x3FFFFF); }
int32_t EndSize(const Rec &r) { return static_cast<int32_t>(r.tagSizes >> 22); }

// A name token of n bytes at tok matches the wanted name when the first n
// bytes agree and the wanted name ends there or goes on with " =/[]".
bool NameMatches(const char *tok, int n, const char *want) {
    for (int i = 0; i < n; ++i)
        if (want[i] != tok[i]) return false;
    char c = want[n];
    return c == '\0' || c == ' ' || c == '=' || c == '/' || c == '[' || c == ']';
}

// The element-name token used by the element search: after blanks, a run up
// to a blank, one of "<>=\/?!" or the end; a delimiter alone is one token.
struct Span {
    int start;
    int end;  // inclusive; end < start for an empty token
};

Span ElementNameToken(const std::string &t, int next) {
    const char *s = t.c_str();
    while (IsBlank(s[next])) ++next;
    if (s[next] == '\0') return {next, next - 1};
    const char *delims = " \t\n\r<>=\\/?!";
    if (InSet(s[next], delims)) return {next, next};
    int j = next;
    while (s[j] != '\0' && !InSet(s[j], delims)) ++j;
    return {next, j - 1};
}

// ---------------------------------------------------------------------------
// Attribute reader model: the range of the value that the start tag at
// `offset` yields for `name`, or false when the attribute is absent.

struct AttrToken {
    int start;
    int end;
    bool quoted;
};

bool ModelAttributeRange(const std::string &t, int offset, const char *name, Span *out) {
    const char *s = t.c_str();
    int next = offset + 1;
    bool expectValue = false;
    bool ownName = true;
    bool found = false;
    Span foundName{0, -1};
    AttrToken last{0, -1, false};
    for (;;) {
        while (IsBlank(s[next])) ++next;
        if (s[next] == '\0') {
            if (!found) return false;
            *out = expectValue ? Span{last.start, last.end} : foundName;
            return true;
        }
        char q = s[next];
        AttrToken tok{};
        if (q == '"' || q == '\'') {
            int j = next + 1;
            while (s[j] != '\0' && s[j] != q) ++j;
            tok = {next + 1, j - 1, true};
            next = s[j] == q ? j + 1 : j;
        } else {
            const char *delims = expectValue ? " \t\n\r>" : "= \t\n\r>/?";
            if (InSet(q, delims)) {
                tok = {next, next, false};
                next += 1;
            } else {
                int j = next;
                while (s[j] != '\0' && !InSet(s[j], delims)) ++j;
                tok = {next, j - 1, false};
                next = j;
            }
        }
        last = tok;
        if (expectValue || tok.quoted) {
            if (found) {
                *out = expectValue ? Span{tok.start, tok.end} : foundName;
                return true;
            }
            expectValue = false;
            continue;
        }
        if (q == '=') {
            expectValue = true;
            continue;
        }
        if (q == '>' || q == '/' || q == '?') {
            if (!found) return false;
            *out = foundName;
            return true;
        }
        if (found) {
            *out = foundName;
            return true;
        }
        if (ownName) {
            ownName = false;
        } else if (NameMatches(s + tok.start, tok.end - tok.start + 1, name)) {
            found = true;
            foundName = {tok.start, tok.end};
        }
        expectValue = false;
    }
}

// Attribute names as the reader sees them in the start tag at `offset`.
std::vector<std::string> AttributeNames(const std::string &t, int offset, int limit) {
    std::vector<std::string> names;
    const char *s = t.c_str();
    int next = offset + 1;
    bool expectValue = false;
    bool ownName = true;
    while (static_cast<int>(names.size()) < limit) {
        while (IsBlank(s[next])) ++next;
        char q = s[next];
        if (q == '\0' || (!expectValue && (q == '>' || q == '/' || q == '?'))) break;
        if (q == '"' || q == '\'') {
            int j = next + 1;
            while (s[j] != '\0' && s[j] != q) ++j;
            next = s[j] == q ? j + 1 : j;
            expectValue = false;
            continue;
        }
        const char *delims = expectValue ? " \t\n\r>" : "= \t\n\r>/?";
        int j = next;
        if (InSet(q, delims)) {
            j = next + 1;
        } else {
            while (s[j] != '\0' && !InSet(s[j], delims)) ++j;
        }
        if (!expectValue && q == '=') {
            expectValue = true;
        } else {
            if (!expectValue) {
                if (!ownName) names.emplace_back(s + next, s + j);
                ownName = false;
            }
            expectValue = false;
        }
        next = j;
    }
    return names;
}

// Decoding of the value range. Returns false when the range holds a numeric
// reference whose decoding this model leaves open (see the file comment).
bool ModelUnescape(const std::string &t, Span r, std::string *out) {
    static const struct {
        const char *rest;
        char ch;
    } kNamed[] = {{"lt;", '<'}, {"amp;", '&'}, {"gt;", '>'}, {"apos;", '\''}, {"quot;", '"'}};
    out->clear();
    int i = r.start;
    while (i <= r.end) {
        if (t[i] != '&') {
            out->push_back(t[i++]);
            continue;
        }
        if (i + 1 <= r.end && t[i + 1] == '#') {
            int numStart = i + 2;
            int base = 10;
            if (numStart <= r.end && t[numStart] == 'x') {
                base = 16;
                ++numStart;
            }
            int semi = -1;
            for (int k = numStart; k <= r.end && k <= numStart + 7; ++k)
                if (t[k] == ';') {
                    semi = k;
                    break;
                }
            if (semi < 0) {
                out->push_back('&');
                ++i;
                continue;
            }
            std::string digits = t.substr(numStart, semi - numStart);
            long value = std::strtol(digits.c_str(), nullptr, base);
            const unsigned code = static_cast<uint16_t>(value);  // a 16-bit character code
            if (value != 0 && code == 0) return false;  // whether code 0 converts is open
            if (value != 0 && code <= 255) {  // codes 1-255 are single bytes
                out->push_back(static_cast<char>(code));
                i = semi + 1;
            } else {
                out->push_back('&');
                ++i;
            }
            continue;
        }
        bool matched = false;
        for (const auto &row : kNamed) {
            int n = static_cast<int>(std::strlen(row.rest));
            if (i + n <= r.end && t.compare(i + 1, n, row.rest) == 0) {
                out->push_back(row.ch);
                i += n + 1;
                matched = true;
                break;
            }
        }
        if (!matched) {
            out->push_back('&');
            ++i;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The element index

// Capacity of a document that was new before this parse: 8 from the
// constructor, the estimate from the text, then half again whenever the
// next free position reaches the capacity.
int64_t ExpectedCapacity(int64_t textLength, int64_t elements) {
    int64_t cap = 8;
    int64_t estimate = textLength / 64 + 8;
    if (estimate > cap) cap = estimate;
    for (int64_t nextFree = 1; nextFree <= elements; ++nextFree)
        if (nextFree == cap) cap += cap / 2;
    return cap;
}

// A start tag closes an empty element when it ends with "/>" and the '/'
// follows the name directly, a blank or a quote.
bool MarkedEmpty(const std::string &t, int32_t offset, int32_t startSize) {
    const int32_t slash = offset + startSize - 2;
    if (t[slash] != '/') return false;
    int32_t nameEnd = offset + 1;
    while (!IsBlank(t[nameEnd]) && t[nameEnd] != '/' && t[nameEnd] != '>') ++nameEnd;
    const char before = t[slash - 1];
    return nameEnd == slash || IsBlank(before) || before == '"' || before == '\'';
}

void CheckRecordInText(const std::string &t, const Rec &r, const Rec &doc) {
    const int64_t L = static_cast<int64_t>(t.size());
    const int32_t start = StartSize(r);
    XCHECK(r.offset >= 0 && r.offset < L);
    XCHECK(start >= 3);
    XCHECK(r.length >= start);
    XCHECK(static_cast<int64_t>(r.offset) + r.length <= L);
    XCHECK(t[r.offset] == '<');
    XCHECK(IsNameStart(static_cast<unsigned char>(t[r.offset + 1])));
    XCHECK(t[r.offset + start - 1] == '>');
    XCHECK((r.flags & ~kElementFlags) == 0);
    if (r.flags & Doc::FlagNotEnded) {
        XCHECK(EndSize(r) == 0 && r.length == start && r.firstChild == 0);
        XCHECK(!(r.flags & Doc::FlagError));  // handed on to the parent on closing
        XCHECK(doc.flags & Doc::FlagInvalid);
    } else if (EndSize(r) == 0) {
        XCHECK(r.length == start && r.firstChild == 0);
        XCHECK(MarkedEmpty(t, r.offset, start));
    } else {
        XCHECK(r.length >= start + 4);
        XCHECK(t[r.offset + r.length - 1] == '>');
        if (r.length < 1024) {  // the end-tag size field holds up to 1023
            int32_t endTag = r.offset + r.length - EndSize(r);
            XCHECK(EndSize(r) >= 4 && endTag >= r.offset + start);
            XCHECK(t[endTag] == '<' && t[endTag + 1] == '/');
        }
    }
    if (MarkedEmpty(t, r.offset, start))
        XCHECK(EndSize(r) == 0 && !(r.flags & Doc::FlagNotEnded));
    if (r.flags & Doc::FlagError) XCHECK(doc.flags & Doc::FlagInvalid);
}

// Checks the chain of children of `parent` and returns them in order.
//
// Elements closed without their end tag hand their children on to their own
// parent as following siblings, keeping their level, flags and links among
// themselves. So a chain is: the directly appended children (the parent's
// level + 1, the first flagged as first child), then possibly such handed-on
// elements, with levels that never fall and rise by one only right after an
// element closed without its end tag, at its former first child. The first
// child's prevSibling designates the last directly appended child (or the
// last of all).
void CheckChain(const Doc &doc, int32_t parent, std::vector<char> *seen,
                std::vector<int32_t> *chain) {
    const int32_t nf = doc.NextFree();
    const Rec &p = doc.Record(parent);
    const uint32_t base = parent == 0 ? 0 : Level(p) + 1;
    chain->clear();
    int32_t prev = 0;
    for (int32_t c = p.firstChild; c != 0; c = doc.Record(c).nextSibling) {
        XCHECK(c > 0 && c < nf);
        XCHECK(!(*seen)[c]);  // no cycle, no element in two chains
        (*seen)[c] = 1;
        const Rec &r = doc.Record(c);
        XCHECK(r.parent == parent);
        XCHECK(c > parent);
        if (parent != 0) {
            XCHECK(r.offset >= p.offset + StartSize(p));
            XCHECK(static_cast<int64_t>(r.offset) + r.length <=
                   static_cast<int64_t>(p.offset) + p.length - 4);
        }
        if (prev == 0) {
            XCHECK(r.flags & Doc::FlagFirstChild);
            XCHECK(Level(r) == base);
        } else {
            const Rec &pr = doc.Record(prev);
            XCHECK(c > prev);
            XCHECK(r.prevSibling == prev);
            XCHECK(r.offset >= pr.offset + pr.length);
            if (Level(r) == Level(pr) + 1) {
                XCHECK(pr.flags & Doc::FlagNotEnded);
                XCHECK(pr.firstChild == 0);
                XCHECK(r.flags & Doc::FlagFirstChild);
            } else {
                XCHECK(Level(r) == Level(pr));
                XCHECK(!(r.flags & Doc::FlagFirstChild));
            }
        }
        chain->push_back(c);
        prev = c;
        XCHECK(static_cast<int32_t>(chain->size()) < nf);
    }
    if (chain->empty()) return;
    XCHECK(doc.Record(prev).nextSibling == 0);
    const int32_t designated = doc.Record((*chain)[0]).prevSibling;
    size_t at = chain->size();
    for (size_t i = 0; i < chain->size(); ++i)
        if ((*chain)[i] == designated) at = i;
    XCHECK(at < chain->size());
    if (at + 1 < chain->size()) {
        XCHECK(Level(doc.Record(designated)) == base);
        XCHECK(Level(doc.Record((*chain)[at + 1])) > base);
    }
}

// ---------------------------------------------------------------------------
// Reference index builder: the node scanner's rules applied one character at
// a time and the tree built from its nodes, plainly, without the engine's
// shortcuts. Its records and message must equal the engine's.

namespace ref {

enum Kind { kEndTag = 0, kStartTag = 1, kText = 2, kSpace = 4, kCdata = 8, kPi = 16,
            kComment = 32, kDeclaration = 64, kError = -1, kEnd = -2, kUndetermined = 1000 };

struct Cursor {
    int start = 0;
    int end = -1;
    int next = 0;
};

struct Node {
    int kind = kEnd;
    int offset = 0;
    int length = 0;
    bool empty = false;
    std::string text;  // start tag or PI: the name; error: the message
};

std::string Format(const char *pattern, const std::string &s, long d) {
    std::string out;
    for (const char *p = pattern; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out += s;
            ++p;
        } else if (p[0] == '%' && p[1] == 'd') {
            out += std::to_string(d);
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

enum Mode { kNoMode, kLeading, kAfterLt, kAfterBang, kAfterBangDash, kAfterBangBracket, kDoctype };

int ScanNode(const std::string &text, Cursor &cur, Node &node) {
    const auto *t = reinterpret_cast<const unsigned char *>(text.c_str());
    node.offset = cur.next;
    node.empty = false;
    node.text.clear();
    if (t[cur.next] == 0) {
        node.kind = kEnd;
        node.length = 0;
        return kEnd;
    }
    int kind = kUndetermined;
    Mode mode = kNoMode;
    bool inDoctype = false, inDouble = false, inSingle = false;
    std::string term;
    bool collecting = false;
    int nameStart = 0;
    int last = -1, beforeLast = -1;  // -1: nothing remembered
    int end = node.offset;
    int p = cur.next;
    auto incorrect = [&](const char *what) {
        node.text = Format("Incorrect %s at offset %d", what, end);
    };
    for (;;) {
        const unsigned char c = t[p];
        if (c == 0) break;  // end of text
        if (collecting) {
            if (!(IsBlank(static_cast<char>(c)) || c == '/' || c == '>')) {
                ++p;
                continue;
            }
            if (kind == kEndTag) {
                cur.start = nameStart;
                cur.end = p - 1;
            } else {
                node.text.assign(text, nameStart, p - nameStart);
            }
            collecting = false;
            last = beforeLast = -1;
        }
        if (!term.empty()) {
            if (c == '>' && !inDouble && !inSingle) {
                end = p;
                bool cleared = false;
                if (term.size() == 1) {
                    cleared = true;
                    if (kind == kStartTag && last == '/' &&
                        (beforeLast == -1 || IsBlank(static_cast<char>(beforeLast)) ||
                         beforeLast == '\'' || beforeLast == '"'))
                        node.empty = true;
                } else {
                    const int n = static_cast<int>(term.size());
                    cleared = end > n && text.compare(p - (n - 1), n - 1, term, 0, n - 1) == 0;
                }
                if (cleared) {
                    term.clear();
                    if (!inDoctype) goto complete;
                }
                ++p;
                continue;
            }
            if (c == '<' && (kind == kText || kind == kError)) {
                end = p - 1;
                goto complete;
            }
            if (kind == kStartTag || kind == kDeclaration || kind == kError) {
                if (c == '"' && !inSingle) inDouble = !inDouble;
                if (c == '\'' && !inDouble) inSingle = !inSingle;
            }
            if (kind == kStartTag) {
                beforeLast = last;
                last = c;
            }
            ++p;
            continue;
        }
        {
            const Mode ended = inDoctype ? kDoctype : kNoMode;
            switch (mode) {
            case kNoMode:
                if (c == '<') {
                    mode = kAfterLt;
                } else if (IsBlank(static_cast<char>(c))) {
                    kind = kSpace;
                    mode = kLeading;
                } else {
                    kind = kText;
                    term = "<";
                }
                break;
            case kLeading:
                if (c == '<') {
                    end = p - 1;
                    goto complete;
                }
                if (!IsBlank(static_cast<char>(c))) {
                    mode = kNoMode;
                    kind = kText;
                    term = "<";
                }
                break;
            case kAfterLt:
                mode = ended;
                term = ">";
                if (IsNameStart(c)) {
                    kind = kStartTag;
                    collecting = true;
                    nameStart = p;
                } else if (c == '/') {
                    kind = kEndTag;
                    collecting = true;
                    nameStart = p + 1;
                } else if (c == '!') {
                    mode = kAfterBang;
                    term.clear();
                } else if (c == '?') {
                    kind = kPi;
                    term = "?>";
                    collecting = true;
                    nameStart = p + 1;
                } else {
                    kind = kError;
                    incorrect("tag name character");
                }
                break;
            case kAfterBang:
                mode = ended;
                if (c == '-') {
                    mode = kAfterBangDash;
                } else if (!inDoctype && c == '[') {
                    mode = kAfterBangBracket;
                } else if (!inDoctype && c == 'D') {
                    mode = kDoctype;
                    inDoctype = true;
                } else {
                    term = ">";
                    if (c == 'E' || c == 'A' || c == 'N') {
                        kind = kDeclaration;
                    } else {
                        kind = kError;
                        incorrect("! tag");
                    }
                }
                break;
            case kAfterBangDash:
                mode = ended;
                if (c == '-') {
                    kind = kComment;
                    term = "-->";
                } else {
                    kind = kError;
                    term = ">";
                    incorrect("comment tag");
                }
                break;
            case kAfterBangBracket:
                mode = ended;
                if (c == 'C') {
                    kind = kCdata;
                    term = "]]>";
                } else {
                    kind = kError;
                    term = ">";
                    incorrect("tag");
                }
                break;
            case kDoctype:
                if (c == '<') {
                    mode = kAfterLt;
                } else if (c == '>') {
                    kind = kDeclaration;
                    end = p;
                    goto complete;
                }
                break;
            }
            ++p;
        }
    }
    // End of text.
    end = p - 1;
    if (kind != kText && kind != kSpace) {
        const char *what = "tag";
        if (inDoctype || kind == kDeclaration) what = "Doctype";
        else if (kind == kStartTag) what = "Element tag";
        else if (kind == kEndTag) what = "Element end tag";
        else if (kind == kCdata) what = "CDATA Section";
        else if (kind == kPi) what = "Processing instruction";
        else if (kind == kComment) what = "Comment";
        node.text = Format("%s at offset %d unterminated", what, node.offset);
        kind = kError;
    }
complete:
    cur.next = end + 1;
    node.kind = kind;
    node.length = end + 1 - node.offset;
    return kind;
}

struct Index {
    std::vector<Rec> records;
    std::vector<int> startSize;  // tag sizes in full, whatever the fields hold
    std::vector<int> endSize;
    std::string errorText;
};

bool StoredNameMatches(const std::string &stored, const std::string &text, const Cursor &cur) {
    const int n = cur.end - cur.start + 1;
    if (static_cast<int>(stored.size()) < n || text.compare(cur.start, n, stored, 0, n) != 0)
        return false;
    if (static_cast<int>(stored.size()) == n) return true;
    const char c = stored[n];
    return c == ' ' || c == '=' || c == '/' || c == '[' || c == ']';
}

Index Build(const std::string &text) {
    Index ix;
    ix.records.push_back(Rec{});
    ix.startSize.push_back(0);
    ix.endSize.push_back(0);
    const int L = static_cast<int>(text.size());
    if (L == 0) {
        ix.errorText = "Empty document";
        return ix;
    }
    std::vector<Rec> &r = ix.records;
    std::string &err = ix.errorText;
    struct Open {
        int32_t position;
        Node node;
    };
    std::vector<Open> open;
    int32_t container = 0;
    int32_t first = 0;
    Cursor cur;
    Node node;
    auto closeInner = [&](size_t keep, const std::string &message) {
        r[0].flags |= Doc::FlagInvalid;
        if (err.empty()) err = message;
        while (open.size() > keep) {
            const int32_t x = open.back().position;
            Rec &e = r[x];
            e.tagSizes &= 0x3FFFFF;
            ix.endSize[x] = 0;
            e.length = ix.startSize[x];
            e.flags |= Doc::FlagNotEnded;
            if (e.flags & Doc::FlagError) {
                e.flags &= ~Doc::FlagError;
                r[e.parent].flags |= Doc::FlagError;
            }
            if (e.firstChild != 0) {
                for (int32_t c = e.firstChild; c != 0; c = r[c].nextSibling) r[c].parent = e.parent;
                r[e.firstChild].prevSibling = x;
                e.nextSibling = e.firstChild;
                e.firstChild = 0;
            }
            open.pop_back();
            container = e.parent;
        }
    };
    for (;;) {
        const int kind = ScanNode(text, cur, node);
        if (kind == kStartTag) {
            const int32_t pos = static_cast<int32_t>(r.size());
            r.push_back(Rec{});
            ix.startSize.push_back(node.length);
            ix.endSize.push_back(0);
            if (first == 0) first = pos;
            Rec &e = r[pos];
            Rec &owner = r[container];
            if (owner.firstChild == 0) {
                owner.firstChild = pos;
                e.prevSibling = pos;
                e.flags = Doc::FlagFirstChild;
            } else {
                Rec &fc = r[owner.firstChild];
                r[fc.prevSibling].nextSibling = pos;
                e.prevSibling = fc.prevSibling;
                fc.prevSibling = pos;
                e.flags = 0;
            }
            e.parent = container;
            e.flags |= std::min<uint32_t>(static_cast<uint32_t>(open.size()), kLevelMask);
            e.offset = node.offset;
            e.tagSizes = static_cast<uint32_t>(node.length) & 0x3FFFFF;
            if (node.empty) {
                e.length = node.length;
            } else {
                open.push_back({pos, node});
                container = pos;
            }
        } else if (kind == kEndTag) {
            size_t level = open.size();
            while (level > 0 && !StoredNameMatches(open[level - 1].node.text, text, cur)) --level;
            const std::string name = cur.start > cur.end ? std::string()
                                                         : text.substr(cur.start, cur.end - cur.start + 1);
            if (level == 0) {
                r[0].flags |= Doc::FlagInvalid;
                r[container].flags |= Doc::FlagError;
                if (err.empty()) err = Format("No start tag for end tag '%s' at offset %d", name, node.offset);
                continue;
            }
            const int32_t m = open[level - 1].position;
            r[m].length = node.offset + node.length - r[m].offset;
            r[m].tagSizes = (r[m].tagSizes & 0x3FFFFF) | (static_cast<uint32_t>(node.length & 0x3FF) << 22);
            ix.endSize[m] = node.length;
            if (level != open.size()) {
                const Open &inner = open.back();
                std::string message = "End tag '" + name + "' at offset " + std::to_string(cur.start - 1) +
                                      " does not match start tag '" + inner.node.text + "' at offset " +
                                      std::to_string(inner.node.offset);
                closeInner(level, message);
            }
            open.pop_back();
            container = r[m].parent;
        } else if (kind == kError) {
            r[0].flags |= Doc::FlagInvalid;
            r[container].flags |= Doc::FlagError;
            if (err.empty()) err = node.text;
        } else if (kind == kEnd) {
            if (!open.empty()) {
                const Open &inner = open.back();
                closeInner(0, "Element '" + inner.node.text + "' at offset " +
                                  std::to_string(inner.node.offset) + " not ended");
            }
            break;
        }
    }
    r[0].length = L;
    if (first == 0) {
        err = "No root element";
    } else {
        r[0].firstChild = first;
        if (r[first].nextSibling != 0) err = "Root element has sibling";
    }
    return ix;
}

}  // namespace ref

// The engine's index equals the reference builder's, field by field.
void CheckAgainstReference(const Doc &doc, const std::string &text) {
    const ref::Index ix = ref::Build(text);
    XCHECK(doc.ErrorText() == ix.errorText);
    XCHECK(doc.NextFree() == static_cast<int32_t>(ix.records.size()));
    for (int32_t pos = 0; pos < doc.NextFree(); ++pos) {
        const Rec &a = doc.Record(pos);
        const Rec &b = ix.records[static_cast<size_t>(pos)];
        XCHECK(a.offset == b.offset && a.length == b.length);
        XCHECK(a.flags == b.flags);
        XCHECK(a.parent == b.parent && a.firstChild == b.firstChild);
        XCHECK(a.nextSibling == b.nextSibling && a.prevSibling == b.prevSibling);
        // The start-tag size has 22 bits, the end-tag size 10; how larger
        // sizes are stored is the engine's choice.
        const size_t i = static_cast<size_t>(pos);
        if (ix.startSize[i] < (1 << 22)) XCHECK(StartSize(a) == ix.startSize[i]);
        if (ix.endSize[i] < 1024) XCHECK(EndSize(a) == ix.endSize[i]);
    }
}

void CheckIndex(const Doc &doc, const std::string &text, bool parsed) {
    const std::string &t = doc.Text();
    XCHECK(t == text);
    const int64_t L = static_cast<int64_t>(t.size());
    const int32_t nf = doc.NextFree();
    XCHECK(nf >= 1 && nf <= doc.Capacity());
    XCHECK(doc.Capacity() >= L / 64 + 8);
    XCHECK(doc.IsValidDocument() == parsed);
    XCHECK(doc.ParentPos() == 0 && doc.CurrentPos() == 0 && doc.ChildPos() == 0 &&
           doc.CurrentKind() == 0);

    const Rec &d = doc.Record(0);
    XCHECK(d.offset == 0 && d.length == L && d.tagSizes == 0);
    XCHECK(d.parent == 0 && d.nextSibling == 0 && d.prevSibling == 0);
    XCHECK((d.flags & ~(Doc::FlagError | Doc::FlagInvalid)) == 0);
    if (d.flags & Doc::FlagError) XCHECK(d.flags & Doc::FlagInvalid);

    bool errorMarked = (d.flags & Doc::FlagError) != 0;
    for (int32_t pos = 1; pos < nf; ++pos) {
        CheckRecordInText(t, doc.Record(pos), d);
        errorMarked = errorMarked || (doc.Record(pos).flags & Doc::FlagError);
    }
    // A malformed node or a stray end tag marks the element it occurred in,
    // and the mark only moves outwards; closing an element merely reports.
    const std::string &e = doc.ErrorText();
    const std::string unterminated = " unterminated";
    if (e.rfind("Incorrect ", 0) == 0 || e.rfind("No start tag for end tag ", 0) == 0 ||
        (e.size() > unterminated.size() &&
         e.compare(e.size() - unterminated.size(), unterminated.size(), unterminated) == 0))
        XCHECK(errorMarked);
    if (e.rfind("Element '", 0) == 0 || e.rfind("End tag '", 0) == 0) XCHECK(d.flags & Doc::FlagInvalid);

    std::vector<char> seen(static_cast<size_t>(nf), 0);
    std::vector<int32_t> stack{0};
    std::vector<int32_t> chain;
    while (!stack.empty()) {
        int32_t parent = stack.back();
        stack.pop_back();
        CheckChain(doc, parent, &seen, &chain);
        stack.insert(stack.end(), chain.begin(), chain.end());
    }
    for (int32_t pos = 1; pos < nf; ++pos) XCHECK(seen[pos]);

    // Validity and the message that goes with it.
    const bool single = d.firstChild != 0 && doc.Record(d.firstChild).nextSibling == 0;
    XCHECK(parsed == (!(d.flags & Doc::FlagInvalid) && single));
    XCHECK(parsed == doc.ErrorText().empty());
    XCHECK((nf > 1) == (d.firstChild != 0));
    if (nf > 1) XCHECK(d.firstChild == 1);
    if (L == 0) {
        XCHECK(nf == 1 && d.flags == 0 && d.firstChild == 0);
        XCHECK(doc.ErrorText() == "Empty document");
    } else if (d.firstChild == 0) {
        XCHECK(doc.ErrorText() == "No root element");
    } else if (!single) {
        XCHECK(doc.ErrorText() == "Root element has sibling");
    }
    CheckAgainstReference(doc, text);
}

bool SameIndex(const Doc &a, const Doc &b) {
    if (a.NextFree() != b.NextFree() || a.ErrorText() != b.ErrorText() ||
        a.IsValidDocument() != b.IsValidDocument() || a.Text() != b.Text())
        return false;
    for (int32_t pos = 0; pos < a.NextFree(); ++pos)
        if (std::memcmp(&a.Record(pos), &b.Record(pos), sizeof(Rec)) != 0) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Cursor, driven on the document and on a model side by side

struct Cursor {
    int32_t parent = 0;
    int32_t current = 0;
    int32_t child = 0;
    int32_t kind = 0;
};

class Walker {
public:
    explicit Walker(Doc &doc) : doc_(doc), t_(doc.Text()) {}

    bool FindElement(const char *name) {
        Cursor before = model_;
        bool expected = ModelFind(name);
        bool got = doc_.FindElement(name);
        XCHECK(got == expected);
        CheckCursor();
        if (got) {
            XCHECK(model_.child == 0 && model_.kind == 1 && model_.current != 0);
            XCHECK(model_.parent == doc_.Record(model_.current).parent);
        } else {
            XCHECK(SameCursor(before));
        }
        return got;
    }

    bool FindChildElement(const char *name) {
        bool expected;
        if (model_.current == 0) ModelFind(nullptr);
        int32_t c = Seek(model_.current, model_.child, name);
        if (c == 0) {
            expected = false;
        } else {
            int32_t cur = doc_.Record(c).parent;
            model_ = {doc_.Record(cur).parent, cur, c, cur != 0 ? 1 : 0};
            expected = true;
        }
        bool got = doc_.FindChildElement(name);
        XCHECK(got == expected);
        CheckCursor();
        if (got) {
            XCHECK(model_.child != 0 && doc_.Record(model_.child).parent == model_.current);
            XCHECK(model_.parent == doc_.Record(model_.current).parent);
        }
        return got;
    }

    bool EnterElement() {
        Cursor before = model_;
        bool expected = model_.current != 0 && model_.kind == 1;
        if (expected) model_ = {before.current, before.child, 0, before.child != 0 ? 1 : 0};
        bool got = doc_.EnterElement();
        XCHECK(got == expected);
        CheckCursor();
        return got;
    }

    bool LeaveElement() {
        Cursor before = model_;
        bool expected = model_.parent != 0;
        if (expected)
            model_ = {doc_.Record(before.parent).parent, before.parent, before.current, 1};
        bool got = doc_.LeaveElement();
        XCHECK(got == expected);
        CheckCursor();
        return got;
    }

    std::string GetAttribute(const char *name) {
        std::string got = doc_.GetAttribute(name);
        CheckCursor();  // reading never moves the cursor
        const std::string_view view = doc_.GetAttributeView(name);
        XCHECK(view == got);
        CheckCursor();
        const int32_t pos = model_.current;
        if (pos == 0 || model_.kind != 1 || name == nullptr) {
            XCHECK(got.empty());
            return got;
        }
        const Rec &r = doc_.Record(pos);
        XCHECK(static_cast<int64_t>(got.size()) <= static_cast<int64_t>(t_.size()) - r.offset);
        Span range{};
        if (!ModelAttributeRange(t_, r.offset, name, &range)) {
            XCHECK(got.empty());
            return got;
        }
        XCHECK(static_cast<int64_t>(got.size()) <= range.end - range.start + 1);
        if (range.end < r.offset + StartSize(r)) XCHECK(static_cast<int32_t>(got.size()) <= StartSize(r));
        std::string expected;
        if (ModelUnescape(t_, range, &expected)) XCHECK(got == expected);
        return got;
    }

    void ReadAttributes() {
        if (model_.current == 0 || attributeElements_ >= kMaxAttributeElements) return;
        ++attributeElements_;
        const Rec &r = doc_.Record(model_.current);
        const std::vector<std::string> names = AttributeNames(t_, r.offset, kMaxNamesPerElement);
        if (!names.empty()) GetAttribute(names.back().c_str());  // a late one first
        for (const std::string &n : names) {
            GetAttribute(n.c_str());
            std::string suffixed = n + "[1]";
            GetAttribute(suffixed.c_str());
        }
        static const char *const kFixed[] = {"Field", "Value", "Type", "Command", "a", ""};
        for (const char *n : kFixed) GetAttribute(n);
        GetAttribute(nullptr);
    }

    // Depth first through every element, the cursor itself holding the path.
    void WalkAll() {
        std::vector<char> visited(static_cast<size_t>(doc_.NextFree()), 0);
        int32_t count = 0;
        auto visit = [&]() {
            XCHECK(model_.current > 0 && !visited[model_.current]);
            visited[model_.current] = 1;
            ++count;
            ReadAttributes();
        };
        int depth = 0;
        while (FindElement(nullptr)) {
            XCHECK(doc_.Record(model_.current).parent == 0);
            visit();
            for (;;) {
                if (FindChildElement(nullptr)) {
                    XCHECK(EnterElement());
                    ++depth;
                    visit();
                    continue;
                }
                if (depth == 0) break;
                XCHECK(LeaveElement());
                --depth;
            }
        }
        XCHECK(count == doc_.NextFree() - 1);
    }

    // What a message handler does: Msg, its Command and Sequence, the Data.
    // Right after a parse, entering and leaving a found child always work.
    void WalkMessage(bool afterParse) {
        FindElement("Msg");
        GetAttribute("Command");
        GetAttribute("Sequence");
        for (int32_t n = 0; n < doc_.NextFree() && FindChildElement("Data"); ++n) {
            bool entered = EnterElement();
            GetAttribute("Field");
            GetAttribute("Value");
            bool left = LeaveElement();
            if (afterParse) XCHECK(entered && left);
        }
    }

    void WalkRandom(uint64_t seed) {
        std::vector<std::string> pool;
        for (int32_t pos = 1; pos < doc_.NextFree() && pos <= 6; ++pos) {
            Span s = ElementNameToken(t_, doc_.Record(pos).offset + 1);
            pool.push_back(t_.substr(s.start, s.end - s.start + 1));
            std::vector<std::string> attrs = AttributeNames(t_, doc_.Record(pos).offset, 2);
            pool.insert(pool.end(), attrs.begin(), attrs.end());
        }
        static const char *const kFixed[] = {"Msg", "Data", "Data[1]", "a", "", "Field"};
        pool.insert(pool.end(), std::begin(kFixed), std::end(kFixed));
        uint64_t x = seed | 1;
        for (int step = 0; step < kRandomSteps; ++step) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            size_t pick = static_cast<size_t>((x >> 8) % (pool.size() + 1));
            const char *name = pick == pool.size() ? nullptr : pool[pick].c_str();
            switch (x % 6) {
            case 0: FindElement(name); break;
            case 1: FindChildElement(name); break;
            case 2: EnterElement(); break;
            case 3: LeaveElement(); break;
            default: GetAttribute(name); break;
            }
        }
    }

private:
    int32_t Seek(int32_t level, int32_t after, const char *name) const {
        int32_t c = after != 0 ? doc_.Record(after).nextSibling : doc_.Record(level).firstChild;
        if (name == nullptr || *name == '\0') return c;
        for (; c != 0; c = doc_.Record(c).nextSibling) {
            Span s = ElementNameToken(t_, doc_.Record(c).offset + 1);
            if (NameMatches(t_.c_str() + s.start, s.end - s.start + 1, name)) return c;
        }
        return 0;
    }

    bool ModelFind(const char *name) {
        int32_t f = Seek(model_.parent, model_.current, name);
        if (f == 0) return false;
        model_ = {doc_.Record(f).parent, f, 0, 1};
        return true;
    }

    bool SameCursor(const Cursor &c) const {
        return c.parent == model_.parent && c.current == model_.current && c.child == model_.child &&
               c.kind == model_.kind;
    }

    void CheckCursor() const {
        XCHECK(doc_.ParentPos() == model_.parent);
        XCHECK(doc_.CurrentPos() == model_.current);
        XCHECK(doc_.ChildPos() == model_.child);
        XCHECK(doc_.CurrentKind() == model_.kind);
        XCHECK(model_.parent >= 0 && model_.parent < doc_.NextFree());
        XCHECK(model_.current >= 0 && model_.current < doc_.NextFree());
        XCHECK(model_.child >= 0 && model_.child < doc_.NextFree());
        XCHECK(model_.kind == (model_.current != 0 ? 1 : 0));
    }

    Doc &doc_;
    const std::string &t_;
    Cursor model_;
    int attributeElements_ = 0;
};

uint64_t Hash(const uint8_t *data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

void CheckNewDocument(const Doc &doc) {
    XCHECK(doc.Capacity() == 8 && doc.NextFree() == 1);
    XCHECK(doc.ErrorText() == "Empty document");
    XCHECK(!doc.IsValidDocument());
    XCHECK(doc.ParentPos() == 0 && doc.CurrentPos() == 0 && doc.ChildPos() == 0 &&
           doc.CurrentKind() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Once per start: a document whose index spreads over two blocks, which the
// small fuzzed inputs never reach.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string big = "<r>";
    for (int i = 0; i < Doc::BlockSize + 4000; ++i) big += i % 97 == 0 ? "<e a='1'><f/></e>" : "<e/>";
    big += "<open></r>";
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(big.data()), big.size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> buffer(data, data + size);
    buffer.push_back('\0');
    const std::string text(buffer.data());  // the engine reads up to the first NUL
    const uint64_t hash = Hash(data, size);

    Doc doc;
    CheckNewDocument(doc);
    const bool parsed = doc.Parse(buffer.data());
    CheckIndex(doc, text, parsed);
    XCHECK(doc.Capacity() == ExpectedCapacity(static_cast<int64_t>(text.size()), doc.NextFree() - 1));

    // A document used before must index the text exactly as a new one does.
    if (hash % 4 != 0) {
        Doc reused;
        std::string before;
        switch (hash % 4) {
        case 1: before = text.substr(0, text.size() / 2); break;
        case 2: before = text + text + text; break;
        default:
            before = "<Msg Command=\"callInfo\" Sequence=\"7\"><Data Field=\"exten\" "
                     "Value=\"101\" Type=\"String\"/><Data/><a><b></a>\n";
            break;
        }
        reused.Parse(before.c_str());
        {
            Walker w(reused);  // leaves a cursor and read attributes behind
            w.WalkMessage(true);
            w.WalkRandom(hash >> 3);
        }
        const int32_t capacityBefore = reused.Capacity();
        XCHECK(reused.Parse(buffer.data()) == parsed);
        XCHECK(reused.Capacity() >= capacityBefore);
        CheckIndex(reused, text, parsed);
        XCHECK(SameIndex(doc, reused));
        Walker w(reused);
        w.WalkRandom(hash >> 5);
        w.WalkMessage(false);
    }

    {
        Walker w(doc);
        w.WalkMessage(true);
    }
    // Parsing the same text again in the same document gives the same index.
    XCHECK(doc.Parse(buffer.data()) == parsed);
    CheckIndex(doc, text, parsed);
    {
        Walker w(doc);
        w.WalkAll();
    }
    XCHECK(doc.Parse(buffer.data()) == parsed);
    {
        Walker w(doc);
        w.WalkRandom(hash);
    }
    return 0;
}
