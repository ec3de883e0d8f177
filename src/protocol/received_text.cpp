#include "protocol/received_text.h"

#include <algorithm>
#include <cstring>

#include "common/text.h"

namespace {

struct Name {
    const char *text;
    size_t size;
};
const Name kElements[] = {{"Msg", 3}, {"Data", 4}};
const Name kAttributes[] = {{"Command", 7}, {"Sequence", 8}, {"Field", 5}, {"Value", 5}, {"Type", 4}};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Storage kept from one call to the next, so that the copies of a message
// that has to be read otherwise take no allocation once it has grown.
struct KeptStorage {
    std::string blanked;  // a message with its NULs as blanks
    std::string renamed;  // a message with its names in their own case
} kept;

// The bytes that end a name token: a blank, '<', '>', '=', '/', '?', '!',
// '\\', a quote, and the NUL.
struct NameEnds {
    bool ends[256] = {};
    NameEnds()
    {
        for (const char *c = " \t\r\n<>=/?!\\\"'"; *c != 0; ++c) ends[static_cast<unsigned char>(*c)] = true;
        ends[0] = true;
    }
} const kEnds;

// The end of the name token at `p` (the end of the text ends it too).
size_t NameEnd(const std::string &t, size_t p)
{
    const char *const data = t.data();
    const size_t size = t.size();
    while (p < size && !kEnds.ends[static_cast<unsigned char>(data[p])]) ++p;
    return p;
}

// The one of `names` that the token [p, e) spells in another letter case;
// null when it spells none, or one exactly (the usual message).
template <size_t N>
const char *OtherCaseOf(const std::string &t, size_t p, size_t e, const Name (&names)[N])
{
    const char *const token = t.data() + p;
    for (const Name &name : names) {
        if (e - p != name.size || !SameNoCase(token[0], name.text[0])) continue;
        if (std::memcmp(token, name.text, name.size) == 0) return nullptr;
        if (EqualsNoCase(token, name.text, name.size)) return name.text;
    }
    return nullptr;
}

// Past the attributes of the tag whose element name ends at `p`, up to its
// '>' (or the end of the text). When `out` is given, attribute names in
// another case are rewritten there; else the first such name stops the
// walk with *found set.
size_t WalkAttributes(const std::string &t, size_t p, std::string *out, bool *found)
{
    while (p < t.size() && t[p] != '>') {
        const char c = t[p];
        if (IsBlank(c) || c == '/' || c == '?') {
            ++p;
        } else if (c == '"' || c == '\'') {
            const size_t close = t.find(c, p + 1);
            p = close == std::string::npos ? t.size() : close + 1;
        } else if (c == '=') {
            ++p;
            while (p < t.size() && IsBlank(t[p])) ++p;
            if (p < t.size() && t[p] != '"' && t[p] != '\'') {
                while (p < t.size() && !IsBlank(t[p]) && t[p] != '>') ++p;  // an unquoted value
            }
        } else {
            const size_t e = std::max(NameEnd(t, p), p + 1);
            if (const char *name = OtherCaseOf(t, p, e, kAttributes)) {
                if (out == nullptr) {
                    *found = true;
                    return t.size();
                }
                out->replace(p, e - p, name);
            }
            p = e;
        }
    }
    return p;
}

// Whether the run of letters [s, s + n) spells one of the names the driver
// reads in another letter case than its own.
bool IsNameInOtherCase(const char *s, size_t n)
{
    const auto other = [s, n](const Name &name) {
        return n == name.size && std::memcmp(s, name.text, n) != 0 && EqualsNoCase(s, name.text, n);
    };
    switch (n) {
    case 3: return other(kElements[0]);
    case 4: return other(kElements[1]) || other(kAttributes[4]);
    case 5: return other(kAttributes[2]) || other(kAttributes[3]);
    case 7: return other(kAttributes[0]);
    case 8: return other(kAttributes[1]);
    default: return false;
    }
}

bool IsAsciiLetter(unsigned char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }

// The length of `name` when it stands at `p` in its own case and ends
// there (by a byte that is no letter, or the end of the text), or 0. The
// size is known when this is compiled, so the compare takes no call.
template <size_t N>
size_t OwnName(const char *p, const char *end, const char (&name)[N])
{
    constexpr size_t n = N - 1;
    if (static_cast<size_t>(end - p) < n || std::memcmp(p, name, n) != 0) return 0;
    return p + n == end || !IsAsciiLetter(static_cast<unsigned char>(p[n])) ? n : 0;
}

// The length of the name the driver reads written in its own case at `p`,
// or 0.
size_t OwnNameAt(const char *p, const char *end)
{
    switch (*p) {
    case 'M': return OwnName(p, end, "Msg");
    case 'D': return OwnName(p, end, "Data");
    case 'C': return OwnName(p, end, "Command");
    case 'S': return OwnName(p, end, "Sequence");
    case 'F': return OwnName(p, end, "Field");
    case 'V': return OwnName(p, end, "Value");
    case 'T': return OwnName(p, end, "Type");
    default: return 0;
    }
}

// A quick look before the walk, which almost every message passes: whether
// any run of letters inside a tag, outside its quoted values, spells one of
// the names in another letter case. False only when the walk would find
// nothing to rewrite; true may still lead the walk to find nothing (such a
// run in an unquoted value, or in a tag of another element).
bool MayHoldNameInOtherCase(const char *p, const char *end)
{
    while ((p = static_cast<const char *>(std::memchr(p, '<', static_cast<size_t>(end - p)))) != nullptr) {
        for (++p; p < end && *p != '>';) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\'') {
                p = static_cast<const char *>(std::memchr(p + 1, c, static_cast<size_t>(end - p - 1)));
                if (p == nullptr) return false;  // the rest is one value: no name after it
                ++p;
            } else if (IsAsciiLetter(c)) {
                const size_t own = OwnNameAt(p, end);
                if (own != 0) {
                    p += own;  // a name in its own case: the usual message
                    continue;
                }
                const char *const start = p;
                while (p < end && IsAsciiLetter(static_cast<unsigned char>(*p))) ++p;
                if (IsNameInOtherCase(start, static_cast<size_t>(p - start))) return true;
            } else {
                ++p;
            }
        }
        if (p >= end) return false;
    }
    return false;
}

// Walks every tag; rewrites into `out` (or, without it, tells whether
// anything needs rewriting).
bool Walk(const std::string &t, std::string *out)
{
    bool found = false;
    for (size_t p = t.find('<'); p != std::string::npos && !found; p = t.find('<', p)) {
        ++p;
        const bool end = p < t.size() && t[p] == '/';
        if (end) ++p;
        const size_t e = NameEnd(t, p);
        const char *name = OtherCaseOf(t, p, e, kElements);
        if (name != nullptr) {
            if (out == nullptr) return true;
            out->replace(p, e - p, name);
        }
        const bool ours = name != nullptr || (e - p == 3 && std::memcmp(t.data() + p, "Msg", 3) == 0) ||
                          (e - p == 4 && std::memcmp(t.data() + p, "Data", 4) == 0);
        p = ours && !end ? WalkAttributes(t, e, out, &found) : e;
    }
    return found;
}

}  // namespace

bool HoldsNul(const std::string &message) { return std::memchr(message.data(), 0, message.size()) != nullptr; }

const std::string &WithNulsAsBlanks(const std::string &message)
{
    if (!HoldsNul(message)) return message;
    kept.blanked.assign(message);
    for (char &c : kept.blanked) {
        if (c == '\0') c = ' ';
    }
    return kept.blanked;
}

void AppendVisible(std::string *out, const char *bytes, size_t size)
{
    for (const char *end = bytes + size; bytes != end;) {
        const char *nul = static_cast<const char *>(std::memchr(bytes, 0, static_cast<size_t>(end - bytes)));
        const char *stop = nul != nullptr ? nul : end;
        out->append(bytes, static_cast<size_t>(stop - bytes));
        if (nul == nullptr) break;
        out->append("<00>");
        bytes = nul + 1;
    }
}

const std::string &WithNamesInTheirCase(const std::string &message)
{
    if (!MayHoldNameInOtherCase(message.data(), message.data() + message.size()) || !Walk(message, nullptr)) {
        return message;
    }
    kept.renamed.assign(message);
    Walk(message, &kept.renamed);
    return kept.renamed;
}
