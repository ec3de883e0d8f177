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

// The bytes that end a name token: a blank, '<', '>', '=', '/', '?', '!',
// '\\', a quote, and the NUL.
struct NameEnds {
    bool ends[256] = {};
    NameEnds()
    {
        for (const char *c = " \t\r\n<>=/?!\\\"'"; *c != 0; ++c) ends[static_cast<unsigned char>(*c)] = true;
        ends[0] = true;
    }
};

// The end of the name token at `p` (the end of the text ends it too).
size_t NameEnd(const std::string &t, size_t p)
{
    static const NameEnds kEnds;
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
    static std::string copy;
    copy.assign(message);
    for (char &c : copy) {
        if (c == '\0') c = ' ';
    }
    return copy;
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
    if (!Walk(message, nullptr)) return message;
    static std::string copy;
    copy.assign(message);
    Walk(message, &copy);
    return copy;
}
