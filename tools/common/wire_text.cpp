/*
 * Finds messages in received text, reads the attributes of a tag and converts entity references,
 * on bytes alone. A caller can locate a message with FindWireMessage, hand the position after an
 * element's name to ReadWireAttributes, which decodes each kept value through DecodeEntities, and
 * then look values up with FindWireAttribute. The functions keep no state between calls; positions
 * are offsets into the caller's text.
 */
#include "wire_text.h"

#include <cstdlib>

namespace {

// The byte of a numeric reference whose '&' is at value[at], or -1 when
// there is no valid one there; *next is then set to the position of its ';'.
int NumericReference(std::string_view value, size_t at, size_t *next)
{
    const size_t kMostNumberBytes = 7;
    size_t number = at + 2;
    int base = 10;
    if (number < value.size() && value[number] == 'x') {
        ++number;
        base = 16;
    }
    const size_t semi = value.find(';', number);
    // Seven digits are at most 0xFFFFFFF even in hexadecimal, which fits a 32-bit long, so strtol
    // does not hit its limit.
    if (semi == std::string_view::npos || semi - number > kMostNumberBytes) return -1;
    const std::string digits(value.substr(number, semi - number));
    // The cast keeps the low 16 bits: "&#65601;" is 65536 + 65 and gives 'A'. Text without a
    // number, as in "&#;", reads as 0 and is refused below.
    const unsigned code = static_cast<unsigned short>(std::strtol(digits.c_str(), nullptr, base));
    if (code == 0 || code > 255) return -1;
    *next = semi;
    return static_cast<int>(code);
}

// The character of a named reference whose '&' is at value[at], or -1;
// *next is then set to the position of its ';'.
int NamedReference(std::string_view value, size_t at, size_t *next)
{
    static const struct {
        std::string_view name;  // the bytes after '&', ';' included
        char c;
    } kNamed[] = {{"lt;", '<'}, {"amp;", '&'}, {"gt;", '>'}, {"apos;", '\''}, {"quot;", '"'}};
    for (const auto &n : kNamed) {
        // at is the position of an '&', so at + 1 is at most the size and substr does not throw;
        // near the end it returns a shorter piece that matches no name.
        if (value.substr(at + 1, n.name.size()) == n.name) {
            *next = at + n.name.size();
            return n.c;
        }
    }
    return -1;
}

}  // namespace

bool IsWireBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && StartsWithNoCase(a, 0, b);
}

bool StartsWithNoCase(std::string_view text, size_t at, std::string_view word)
{
    // The first test keeps the unsigned subtraction in the second from wrapping round.
    if (at > text.size() || text.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (LowerAscii(text[at + i]) != LowerAscii(word[i])) return false;
    }
    return true;
}

size_t FindNoCase(std::string_view text, std::string_view word, size_t from)
{
    if (word.empty()) return std::string::npos;
    // Only where the first byte stands, in either case, can the word begin.
    const char lower = LowerAscii(word[0]);
    const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 'a' + 'A') : lower;
    for (size_t at = from; at < text.size() && text.size() - at >= word.size(); ++at) {
        // When the first byte is no letter, as the '<' of both message marks, both cases are the
        // same and find can jump to the next candidate. The remaining length is checked again
        // after the jump.
        if (lower == upper) {
            at = text.find(lower, at);  // one byte to look for: memchr's pace
            if (at == std::string_view::npos || text.size() - at < word.size()) break;
        } else if (text[at] != lower && text[at] != upper) {
            continue;
        }
        if (StartsWithNoCase(text, at, word)) return at;
    }
    return std::string::npos;
}

std::string DecodeEntities(std::string_view value)
{
    if (value.find('&') == std::string_view::npos) return std::string(value);
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '&') {
            out += value[i];
            continue;
        }
        size_t next = i;
        const bool numeric = i + 1 < value.size() && value[i + 1] == '#';
        const int c = numeric ? NumericReference(value, i, &next) : NamedReference(value, i, &next);
        if (c < 0) {
            // Only the '&' is copied; the bytes after it are then read as ordinary text.
            out += '&';
            continue;
        }
        out += static_cast<char>(c);
        // next is the position of the ';', and the loop's ++i steps past it.
        i = next;
    }
    return out;
}

std::string EscapeEntities(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Walks the source and not the output, so the '&' of a reference just written is not escaped
    // again.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

bool ReadWireAttributes(std::string_view text, size_t *at, std::vector<WireAttribute> *attributes, bool *selfClosing,
                        std::string *problem, size_t most)
{
    // Works on a copy, so that *at moves only on success.
    size_t i = *at;
    *selfClosing = false;
    for (;;) {
        while (i < text.size() && IsWireBlank(text[i])) ++i;
        if (i >= text.size()) {
            *problem = "tag without its end";
            return false;
        }
        if (text[i] == '>') {
            *at = i + 1;
            return true;
        }
        if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '>') {
            *selfClosing = true;
            *at = i + 2;
            return true;
        }
        const size_t name = i;
        while (i < text.size() && !IsWireBlank(text[i]) && text[i] != '=' && text[i] != '>' && text[i] != '/') ++i;
        // Reached at a '=' without a name before it, or at a '/' that no '>' follows.
        if (i == name) {
            *problem = "stray character in a tag";
            return false;
        }
        const std::string attribute(text.substr(name, i - name));
        while (i < text.size() && IsWireBlank(text[i])) ++i;
        if (i >= text.size() || text[i] != '=') {
            *problem = "attribute " + attribute + " without a value";
            return false;
        }
        ++i;
        while (i < text.size() && IsWireBlank(text[i])) ++i;
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) {
            *problem = "attribute " + attribute + " without quotes";
            return false;
        }
        const char quote = text[i++];
        const size_t close = text.find(quote, i);
        if (close == std::string_view::npos) {
            *problem = "attribute " + attribute + " without its closing quote";
            return false;
        }
        // Attributes are added to what the vector already holds, and those count towards most. A
        // dropped one is still checked for form, and repeated names are kept in order.
        if (attributes->size() < most) attributes->push_back({attribute, DecodeEntities(text.substr(i, close - i))});
        i = close + 1;
    }
}

const std::string *FindWireAttribute(const std::vector<WireAttribute> &attributes, std::string_view name)
{
    for (const WireAttribute &a : attributes) {
        // Points into the vector, so it holds only until the vector changes.
        if (a.name == name) return &a.value;
    }
    return nullptr;
}

WireMessageSpan FindWireMessage(std::string_view text, size_t from)
{
    static const std::string_view kStart = "<Msg ";
    static const std::string_view kEnd = "</Msg>";
    WireMessageSpan span;
    span.start = FindNoCase(text, kStart, from);
    if (span.start == std::string::npos) return span;
    // The search goes on after the start mark. In "xx<Msg A></Msg>" start is 2, the search begins
    // at 7, finds 9 and gives end 15. While the closing mark has not arrived, end stays npos and
    // the caller can try again with more text.
    const size_t end = FindNoCase(text, kEnd, span.start + kStart.size());
    if (end != std::string::npos) span.end = end + kEnd.size();
    return span;
}
