#include "protocol/received_text.h"

#include <algorithm>
#include <cstring>

#include "common/text.h"

namespace {

const char *const kElements[] = {"Msg", "Data"};
const char *const kAttributes[] = {"Command", "Sequence", "Field", "Value", "Type"};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the name token at `p`: a blank, '<', '>', '=', '/', '?', '!',
// '\' or a quote ends it, as the end of the text does.
size_t NameEnd(const std::string &t, size_t p)
{
    while (p < t.size() && !IsBlank(t[p]) && std::strchr("<>=/?!\\\"'", t[p]) == nullptr) ++p;
    return p;
}

// The one of `names` that the token [p, e) spells in another letter case;
// null when it spells none, or one exactly.
template <size_t N>
const char *OtherCaseOf(const std::string &t, size_t p, size_t e, const char *const (&names)[N])
{
    for (const char *name : names) {
        const size_t n = std::strlen(name);
        if (e - p == n && std::memcmp(t.data() + p, name, n) != 0 && EqualsNoCase(t.data() + p, name, n)) return name;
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
