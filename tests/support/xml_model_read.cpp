// The reading side of the XML model: names, attribute lookup, reference
// decoding and the cursor movers.
#include "xml_model.h"

#include <cstdlib>
#include <cstring>

namespace xmlmodel {

namespace {

bool OneOf(char c, const char *set)
{
    // strchr also finds the NUL that closes the set, so without the first test the end of the text
    // would pass as one of the characters.
    return c != '\0' && std::strchr(set, c) != nullptr;
}

// An ASCII letter in small letters; any other byte as it is.
char Small(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}


// One token of a start tag as the attribute lookup reads it.
struct Token {
    Span span;
    bool quoted = false;
    char first = '\0';  // the character the token was read from
};

// Reads the token after blanks from `next`, which it moves past the token;
// false at the end of the text. Quoted tokens run to the same quote (or the
// end) and lose their quotes; unquoted ones run to a delimiter, which alone
// is a token. Which characters end an unquoted token depends on whether a
// value is expected.
bool ReadTagToken(const std::string &t, int32_t &next, bool valueExpected, Token *token)
{
    // The NUL that c_str puts behind the text stops the loops below, so no length is checked;
    // `next` must not lie past the end of the text.
    const char *s = t.c_str();
    while (IsBlank(s[next])) ++next;
    const char q = s[next];
    if (q == '\0') return false;
    token->first = q;
    token->quoted = q == '"' || q == '\'';
    if (token->quoted) {
        int32_t close = next + 1;
        while (s[close] != '\0' && s[close] != q) ++close;
        // With the opening quote at 5 and the closing one at 8, the span is 6 to 7 and `next`
        // becomes 9. Two quotes in a row give an end before the start, an empty span. Without a
        // closing quote `next` stays on the NUL, so the following call returns false.
        token->span = {next + 1, close - 1};
        next = s[close] == q ? close + 1 : close;
        return true;
    }
    // In a value '=', '/' and '?' are ordinary characters, so b/c after '=' is one token; in a
    // name these three end it.
    const char *stops = valueExpected ? " \t\n\r>" : "= \t\n\r>/?";
    int32_t stop = next;
    // Stepping over a lone delimiter keeps the walk going: the loop below would stop at once, with
    // an empty token and `next` unmoved.
    if (OneOf(q, stops)) {
        stop = next + 1;
    } else {
        while (s[stop] != '\0' && !OneOf(s[stop], stops)) ++stop;
    }
    token->span = {next, stop - 1};
    next = stop;
    return true;
}

}  // namespace

bool SameBytes(const char *a, const char *b, size_t n, bool anyCase)
{
    // No NUL is looked for, so a caller must first make sure that both sides hold n bytes, as
    // NameMatches does with strlen.
    for (size_t i = 0; i < n; ++i) {
        if (anyCase ? Small(a[i]) != Small(b[i]) : a[i] != b[i]) return false;
    }
    return true;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsNameStart(unsigned char c)
{
    // The unsigned parameter matters: bytes from 0x80 on would be negative in a signed char and
    // fail the last test.
    return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x61;
}

std::string TextOf(const std::string &t, Span s)
{
    if (s.end < s.start) return std::string();
    return t.substr(static_cast<size_t>(s.start), static_cast<size_t>(s.end - s.start + 1));
}

Span NameToken(const std::string &t, int32_t next)
{
    const char *s = t.c_str();
    while (IsBlank(s[next])) ++next;
    if (s[next] == '\0') return {next, next - 1};
    const char *delimiters = " \t\n\r<>=\\/?!";
    if (OneOf(s[next], delimiters)) return {next, next};
    int32_t last = next;
    while (s[last + 1] != '\0' && !OneOf(s[last + 1], delimiters)) ++last;
    return {next, last};
}

bool NameMatches(const std::string &t, Span token, const char *wanted, bool anyCase)
{
    const size_t n = token.end < token.start ? 0 : static_cast<size_t>(token.end - token.start + 1);
    // A wanted name shorter than the token cannot match, and this test keeps the comparison inside
    // `wanted`. The token item matches item and item[2], but not ite or items.
    if (std::strlen(wanted) < n) return false;
    if (!SameBytes(t.c_str() + token.start, wanted, n, anyCase)) return false;
    const char after = wanted[n];
    return after == '\0' || OneOf(after, " =/[]");
}

// Walks the tag token by token and remembers the wanted name until what follows shows whether it
// has a value. In <a b="c" d> at offset 0, b gives 6 to 6, and d, followed by '>', gives its own
// range 9 to 9. `value` is untouched when the result is false.
bool AttributeRange(const std::string &t, int32_t offset, const char *name, Span *value, bool anyCase)
{
    int32_t next = offset + 1;
    bool valueExpected = false;
    bool ownNameRead = false;  // the first name is the element's own
    bool found = false;
    Span foundName;
    Token token;
    Token last;  // the token read last, for the end of the text
    for (;;) {
        if (!ReadTagToken(t, next, valueExpected, &token)) {
            // The text may end inside the tag. If '=' came last, the range is that of the '='
            // itself, as no value follows.
            if (found) *value = valueExpected ? last.span : foundName;
            return found;
        }
        last = token;
        if (valueExpected || token.quoted) {
            if (found) {
                *value = valueExpected ? token.span : foundName;
                return true;
            }
            // The value of another attribute is passed over without a name comparison, so looking
            // up c does not stop at b="c".
            valueExpected = false;
        } else if (token.first == '=') {
            valueExpected = true;
        } else if (token.first == '>' || token.first == '/' || token.first == '?') {
            if (found) *value = foundName;
            return found;
        } else if (found) {
            *value = foundName;  // a name follows the one found: it had no value
            return true;
        } else {
            if (ownNameRead && NameMatches(t, token.span, name, anyCase)) {
                found = true;
                foundName = token.span;
            }
            ownNameRead = true;
        }
    }
}

std::vector<std::string> AttributeNames(const std::string &t, int32_t offset, size_t limit)
{
    std::vector<std::string> names;
    int32_t next = offset + 1;
    bool valueExpected = false;
    bool ownNameRead = false;
    Token token;
    // The branches follow those of AttributeRange and must stay in step with them. A repeated name
    // is listed each time, while the lookup stops at its first.
    while (names.size() < limit && ReadTagToken(t, next, valueExpected, &token)) {
        if (valueExpected || token.quoted) {
            valueExpected = false;
        } else if (token.first == '=') {
            valueExpected = true;
        } else if (token.first == '>' || token.first == '/' || token.first == '?') {
            break;
        } else {
            if (ownNameRead) names.push_back(TextOf(t, token.span));
            ownNameRead = true;
        }
    }
    return names;
}

// Decodes in a single pass, so what it writes is not decoded again: &amp;lt; becomes &lt;. When
// the result is false, `out` holds the part decoded so far.
bool Unescape(const std::string &t, Span range, std::string *out)
{
    static const struct {
        const char *afterAmp;  // with the ';'
        char decoded;
    } named[] = {{"lt;", '<'}, {"amp;", '&'}, {"gt;", '>'}, {"apos;", '\''}, {"quot;", '"'}};
    out->clear();
    int32_t i = range.start;
    while (i <= range.end) {
        if (t[i] != '&') {
            out->push_back(t[i++]);
            continue;
        }
        if (i + 1 <= range.end && t[i + 1] == '#') {
            int32_t digits = i + 2;
            int base = 10;
            if (digits <= range.end && t[digits] == 'x') {
                base = 16;
                ++digits;
            }
            // The ';' after at most 7 bytes of number text, inside the range.
            int32_t semicolon = -1;
            for (int32_t k = digits; k <= range.end && k - digits <= 7 && semicolon < 0; ++k)
                if (t[k] == ';') semicolon = k;
            if (semicolon >= 0) {
                const std::string number = t.substr(static_cast<size_t>(digits), static_cast<size_t>(semicolon - digits));
                const long value = std::strtol(number.c_str(), nullptr, base);
                // The value is cut to 16 bits before the range test: 65601 is 65536 + 65 and gives
                // 'A', 65536 gives 0 and ends the decoding, and 256 stays as written.
                const unsigned code = static_cast<uint16_t>(value);
                if (value != 0 && code == 0) return false;
                if (value != 0 && code <= 255) {
                    out->push_back(static_cast<char>(code));
                    i = semicolon + 1;
                    continue;
                }
            }
            // The '&' alone is copied; the '#' and what follows then pass through the loop as
            // ordinary characters.
            out->push_back('&');
            ++i;
            continue;
        }
        bool decoded = false;
        for (const auto &row : named) {
            const int32_t n = static_cast<int32_t>(std::strlen(row.afterAmp));
            // The ';' lands at i + n and must be inside the range. After a match `i` has moved,
            // and the `decoded` test keeps later rows from being tried at the new place.
            if (!decoded && i + n <= range.end && t.compare(static_cast<size_t>(i + 1), static_cast<size_t>(n), row.afterAmp) == 0) {
                out->push_back(row.decoded);
                i += n + 1;
                decoded = true;
            }
        }
        if (!decoded) {
            out->push_back('&');
            ++i;
        }
    }
    return true;
}

// ------------------------------------------------------------ Capacity

namespace {

constexpr int64_t kBlock = 65536;

// The capacity after growing towards `target`: at most one block beyond
// the current last block, never shrinking.
int64_t Grown(int64_t capacity, int64_t target)
{
    if (capacity >= target) return capacity;
    const int64_t oldLast = capacity == 0 ? 0 : (capacity - 1) / kBlock;
    // From 8 towards 200000, the target lies in block 3, more than one past block 0, so the result
    // is 2 * 65536 = 131072.
    if ((target - 1) / kBlock > oldLast + 1) target = (oldLast + 2) * kBlock;
    return target;
}

}  // namespace

int64_t Capacity(int64_t textLength, int64_t elements)
{
    int64_t capacity = Grown(0, 8);  // the constructor parses an empty text
    capacity = Grown(capacity, textLength / 64 + 8);
    // Position 0 holds the document, so the first element takes 1. From a capacity of 8, 8
    // elements make it 12 and 12 elements make it 18.
    for (int64_t nextFree = 1; nextFree <= elements; ++nextFree)
        if (nextFree == capacity) capacity = Grown(capacity, nextFree + nextFree / 2);
    return capacity;
}

// ------------------------------------------------------------ Cursor

int32_t Navigator::Seek(int32_t level, int32_t after, const char *name) const
{
    // Going on behind `after` lets repeated calls step through the siblings. Position 0 is the
    // document and ends a sibling chain, so 0 can stand for "not found".
    int32_t candidate = after != 0 ? RecordAt(after).nextSibling : RecordAt(level).firstChild;
    if (name == nullptr || name[0] == '\0') return candidate;
    for (; candidate != 0; candidate = RecordAt(candidate).nextSibling)
        if (NameMatches(t_, NameToken(t_, RecordAt(candidate).offset + 1), name, anyCase_)) return candidate;
    return 0;
}

bool Navigator::FindElement(const char *name)
{
    const int32_t found = Seek(at_.parent, at_.current, name);
    if (found == 0) return false;
    at_ = {RecordAt(found).parent, found, 0, 1};
    return true;
}

bool Navigator::FindChildElement(const char *name)
{
    // With nothing current, the first element of the level becomes current; this move stays even
    // when no child is found afterwards.
    if (at_.current == 0) FindElement(nullptr);
    const int32_t found = Seek(at_.current, at_.child, name);
    if (found == 0) return false;
    // If no element could be made current, the search ran among the top-level elements, and
    // current and kind come out as 0.
    const int32_t current = RecordAt(found).parent;
    at_ = {RecordAt(current).parent, current, found, current != 0 ? 1 : 0};
    return true;
}

bool Navigator::EnterElement()
{
    if (at_.current == 0 || at_.kind != 1) return false;
    // The child found last becomes current. Without one, current is 0 inside the element entered,
    // and the next FindElement begins at its first child.
    at_ = {at_.current, at_.child, 0, at_.child != 0 ? 1 : 0};
    return true;
}

bool Navigator::LeaveElement()
{
    if (at_.parent == 0) return false;
    // The element that was current becomes the child, so the next FindChildElement goes on behind
    // it. Entering from {1, 2, 5, 1} gives {2, 5, 0, 1}, and leaving restores the former.
    at_ = {RecordAt(at_.parent).parent, at_.parent, at_.current, 1};
    return true;
}

bool Navigator::AttributeAt(const char *name, Span *range) const
{
    if (at_.current == 0 || at_.kind != 1 || name == nullptr) return false;
    return AttributeRange(t_, RecordAt(at_.current).offset, name, range, anyCase_);
}

bool Navigator::GetAttribute(const char *name, std::string *value) const
{
    Span range;
    if (!AttributeAt(name, &range)) {
        // An absent attribute is a definite result, empty and true; false comes from Unescape
        // alone.
        value->clear();
        return true;
    }
    return Unescape(t_, range, value);
}

}  // namespace xmlmodel
