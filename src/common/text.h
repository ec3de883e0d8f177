// Letter case in the protocol's words (command words, field names, type
// words, languages): only the ASCII letters are folded, as the C locale
// folds them; bytes of the code page above 127 compare as they are.
#ifndef PBX_COMMON_TEXT_H
#define PBX_COMMON_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/limits.h"
#include "pbxdriver_texts.h"

inline char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A blank as XML has it between names and what follows: space, tab, CR, LF.
inline bool IsXmlBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// True when the two bytes are equal or the same ASCII letter in either
// case (LowerAscii of both equal): bytes that differ only in the bit of
// case are one letter when that bit set gives a small letter.
inline bool SameNoCase(char a, char b)
{
    if (a == b) return true;
    const unsigned char small = static_cast<unsigned char>(a) | 0x20;
    return (static_cast<unsigned char>(a) ^ static_cast<unsigned char>(b)) == 0x20 && small >= 'a' && small <= 'z';
}

// True when the two zero-terminated texts differ at most in letter case.
inline bool EqualsNoCase(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b) {
        if (!SameNoCase(*a, *b)) return false;
    }
    return *a == *b;
}

// The same for n bytes of each, where both are known to be n bytes long.
inline bool EqualsNoCase(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (!SameNoCase(a[i], b[i])) return false;
    }
    return true;
}

// The same for a text that may hold zero bytes: they never match a word.
inline bool EqualsNoCase(std::string_view a, const char *b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (!SameNoCase(a[i], b[i])) return false;
    }
    return i == a.size() && b[i] == 0;
}

// The byte position of the first occurrence of the n bytes of `needle` in
// hay[from, to), comparing ASCII letters without regard to case;
// std::string::npos if there is none. An empty needle is found at `from`
// when from <= to.
size_t FindNoCase(const char *needle, size_t n, const char *hay, size_t from, size_t to);

// The same over whole texts, from `start` on (a negative start counts as
// 0), as positions of `haystack`; -1 if there is none.
int32_t FindNoCase(const std::string &needle, const std::string &haystack, int32_t start);

// Appends parts[0, count) to *out, in order. Lines are built so into
// storage kept from use to use, which then costs no allocation once it is
// large enough. The parts are mostly short: they are gathered in a buffer
// and appended at once (a part longer than the room left is appended by
// itself, after what was gathered before it).
inline void AppendParts(std::string *out, const std::string_view *parts, size_t count)
{
    char text[kAppendAllBuffer];
    char *p = text;
    for (const std::string_view *part = parts; part != parts + count; ++part) {
        if (part->size() > static_cast<size_t>(text + sizeof text - p)) {
            out->append(text, static_cast<size_t>(p - text));
            out->append(part->data(), part->size());
            p = text;
            continue;
        }
        if (!part->empty()) std::memcpy(p, part->data(), part->size());
        p += part->size();
    }
    out->append(text, static_cast<size_t>(p - text));
}

// Appends every part to *out, in order (AppendParts).
inline void AppendAll(std::string *out, std::initializer_list<std::string_view> parts)
{
    AppendParts(out, parts.begin(), parts.size());
}

// A line of pbxdriver_texts.h taken apart at its values: fixed[i] comes
// before value i, fixed[values] after the last.
constexpr size_t kMostLineValues = 4;
struct LinePattern {
    std::string_view fixed[kMostLineValues + 1] = {};
    size_t values = 0;
};

// Never defined: LineOf calls it, so that it is no constant expression,
// where a line does not have the values its caller fills.
void LineHasOtherValues();

// The pattern of a table's line that the caller fills with `values`
// values. Meant for constexpr variables: a line of the table reworded to
// hold another number of values then fails to compile.
constexpr LinePattern LineOf(std::string_view text, size_t values)
{
    LinePattern line;
    size_t from = 0;
    for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', from)) {
        if (line.values == values || line.values == kMostLineValues) LineHasOtherValues();
        line.fixed[line.values++] = text.substr(from, at - from);
        from = pbxtext::ConversionEnd(text, at);
    }
    if (line.values != values) LineHasOtherValues();
    line.fixed[line.values] = text.substr(from);
    return line;
}

// Appends one of a line's fixed parts: nothing for an empty one, a byte
// as a byte (both known when the compiler builds the call).
inline void AppendFixed(std::string *out, std::string_view part)
{
    if (part.size() == 1) {
        out->push_back(part[0]);
    } else if (!part.empty()) {
        out->append(part.data(), part.size());
    }
}

// Appends the line with its values, each where the pattern has one; as
// many values as the pattern has.
template <size_t N>
inline void AppendLine(std::string *out, const LinePattern &line, const std::string_view (&values)[N])
{
    std::string_view parts[2 * N + 1];
    for (size_t i = 0; i < N; ++i) {
        parts[2 * i] = line.fixed[i];
        parts[2 * i + 1] = values[i];
    }
    parts[2 * N] = line.fixed[N];
    AppendParts(out, parts, 2 * N + 1);
}

// Two decimal digits of a number of 0 to 99; returns the end of them.
inline char *PutTwoDigits(char *out, int number)
{
    out[0] = static_cast<char>('0' + number / 10);
    out[1] = static_cast<char>('0' + number % 10);
    return out + 2;
}

// The decimal digits of a number ("%ld") written to end just before `end`,
// at most 20 bytes; returns where they begin.
inline char *PutDecimalBefore(char *end, long number)
{
    char *p = end;
    unsigned long magnitude = number < 0 ? 0ul - static_cast<unsigned long>(number) : static_cast<unsigned long>(number);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0) *--p = '-';
    return p;
}

// The decimal digits of a number, appended to *out ("%ld").
inline void AppendDecimal(std::string *out, long number)
{
    char digits[24];
    char *const end = digits + sizeof digits;
    const char *p = PutDecimalBefore(end, number);
    out->append(p, static_cast<size_t>(end - p));
}

#endif
