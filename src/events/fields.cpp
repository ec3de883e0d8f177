// The field readers and number conversions that the event handlers share.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/datetime.h"
#include "common/text.h"
#include "events/events.h"

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A number of the time text: the characters [from, from + count), as far as
// the text reaches.
int TimePart(std::string_view text, size_t from, size_t count)
{
    if (from >= text.size()) return 0;
    return ReadInteger(text.substr(from, count));
}

// The magnitude of a price below 10^15 in hundredths, rounded as the
// decimal conversion rounds the exact binary value: to the nearest, a tie
// to the even number. False for any other price (and NaN), which the
// general conversion handles.
bool PriceInCents(double price, uint64_t *cents)
{
    if (!(std::fabs(price) < 1e15)) return false;
    uint64_t bits;
    std::memcpy(&bits, &price, sizeof bits);
    const int exponent = static_cast<int>(bits >> 52 & 0x7FF);
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    if (exponent == 0) {
        *cents = 0;  // zero, or far below half a cent
        return true;
    }
    mantissa |= uint64_t{1} << 52;
    // The value is mantissa / 2^shift; shift is at least 3, as the value
    // is below 10^15 and the mantissa at least 2^52.
    const int shift = 1075 - exponent;
    if (shift >= 62) {
        *cents = 0;  // below 2^-9 in magnitude: less than half a cent
        return true;
    }
    const uint64_t scaled = mantissa * 100;  // below 2^60
    uint64_t quotient = scaled >> shift;
    const uint64_t rest = scaled & ((uint64_t{1} << shift) - 1);
    const uint64_t half = uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (quotient & 1) != 0)) ++quotient;
    *cents = quotient;
    return true;
}

}  // namespace

const char kInvalidDateText[] = "neispravan datum";

void ReadDataFields(CXmlDocument *document, const char *const *names, std::string *values,
                    size_t count)
{
    // The wanted names' lengths, and for each the first wanted name equal to
    // it: a field is compared only with names of its own length, and a name
    // asked for twice gets its value from the first. Callers ask for a few
    // names (a handler's fields); more than kNames are read the plain way.
    constexpr size_t kNames = 8;
    size_t lengths[kNames];
    size_t firstOf[kNames];
    const bool known = count <= kNames;
    bool repeated = false;
    for (size_t i = 0; i < count; ++i) {
        values[i].clear();
        if (!known) continue;
        lengths[i] = std::char_traits<char>::length(names[i]);
        firstOf[i] = i;
        for (size_t j = 0; j < i; ++j) {
            if (lengths[j] == lengths[i] && EqualsNoCase(names[j], names[i])) {
                firstOf[i] = firstOf[j];
                repeated = true;
                break;
            }
        }
    }
    while (document->FindChildElement("Data")) {
        document->EnterElement();
        // The field's name is compared where it lies, and a value is read
        // only for a wanted name, copied into the caller's kept storage. The
        // view of the name may end with the read of the value: names that
        // equal it are found among the wanted ones first.
        const std::string_view field = document->GetAttributeView("Field");
        size_t match = 0;
        if (known) {
            while (match < count && (lengths[match] != field.size() || !EqualsNoCase(field, names[match]))) ++match;
        } else {
            while (match < count && !EqualsNoCase(field, names[match])) ++match;
        }
        if (match < count) {
            const std::string_view value = document->GetAttributeView("Value");
            values[match].assign(value.data(), value.size());
            if (!known || repeated) {
                for (size_t i = match + 1; i < count; ++i) {
                    if (known ? firstOf[i] == match : EqualsNoCase(names[i], names[match])) {
                        values[i].assign(value.data(), value.size());
                    }
                }
            }
        }
        document->LeaveElement();
    }
}

DateTimeValue ParseExchangeTime(std::string_view text)
{
    return MakeDateTime(TimePart(text, 0, 4), TimePart(text, 5, 2), TimePart(text, 8, 2),
                        TimePart(text, 11, 2), TimePart(text, 14, 2), TimePart(text, 17, 2));
}

int32_t ReadInteger(std::string_view text)
{
    // Digits from the first character on, at most nine of them, need none
    // of the checks below: the common case.
    if (text.size() <= 9) {
        const char *p = text.data();
        const char *const end = p + text.size();
        int32_t value = 0;
        for (; p != end && IsDigit(*p); ++p) value = value * 10 + (*p - '0');
        if (p != text.data()) return value;
    }
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT32_MAX + int64_t{1}) value = INT32_MAX + int64_t{1};
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

double ReadDecimal(std::string_view text)
{
    // Rewritten as "[-]digits.digits[e[-]digits]" and read by from_chars,
    // which knows no locale; the rewriting's storage is kept.
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    static std::string number;
    number.clear();
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-') number += '-';
        ++i;
    }
    size_t digits = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) number += text[i];
    if (i < text.size() && (text[i] == ',' || text[i] == '.')) {
        number += '.';
        for (++i; i < text.size() && IsDigit(text[i]); ++i, ++digits) number += text[i];
    }
    if (digits == 0) return 0.0;
    bool smallExponent = false;
    if (i + 1 < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        const size_t signAt = j;
        if (text[j] == '+' || text[j] == '-') ++j;
        if (j < text.size() && IsDigit(text[j])) {
            number += 'e';
            if (j != signAt) number += text[signAt];
            for (; j < text.size() && IsDigit(text[j]); ++j) number += text[j];
            smallExponent = text[signAt] == '-';
        }
    }
    double value = 0.0;
    const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
    if (parsed.ec == std::errc::result_out_of_range) {
        if (smallExponent) return 0.0;
        return number[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    return value;
}

void AppendPrice(std::string *out, double price)
{
    char digits[400];
    char *end = digits;
    uint64_t cents = 0;
    if (PriceInCents(price, &cents)) {
        // The same text as the general conversion below, from the exact
        // number of cents: sign, whole units, ',' and two digits.
        char units[24];
        char *p = units + sizeof units;
        *--p = static_cast<char>('0' + cents % 10);
        *--p = static_cast<char>('0' + cents / 10 % 10);
        *--p = ',';
        uint64_t whole = cents / 100;
        do {
            *--p = static_cast<char>('0' + whole % 10);
            whole /= 10;
        } while (whole != 0);
        if (std::signbit(price)) *--p = '-';
        const size_t size = static_cast<size_t>(units + sizeof units - p);
        if (size < 10) out->append(10 - size, ' ');
        out->append(p, size);
        return;
    }
    const auto done = std::to_chars(digits, digits + sizeof digits, price, std::chars_format::fixed, 2);
    end = done.ptr;
    const size_t size = static_cast<size_t>(end - digits);
    if (size < 10) out->append(10 - size, ' ');
    for (char *p = digits; p != end; ++p) {
        if (*p == '.') *p = ',';
    }
    out->append(digits, size);
}

std::string FormatPrice(double price)
{
    std::string text;
    AppendPrice(&text, price);
    return text;
}
