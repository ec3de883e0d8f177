// Numbers as the exchange writes them and as the operator lines show them,
// read and written without the C locale.
#include "common/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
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

// The number of binary digits of the value, leading zeros left out.
int BitLength(uint64_t value)
{
    const uint32_t high = static_cast<uint32_t>(value >> 32);
    uint32_t part = high != 0 ? high : static_cast<uint32_t>(value);
    int length = high != 0 ? 32 : 0;
    for (int shift = 16; shift > 0; shift /= 2) {
        if (part >> shift != 0) {
            part >>= shift;
            length += shift;
        }
    }
    return length + static_cast<int>(part);
}

// The double nearest to number / 10^decimals, a tie to the even one, in
// integers only (whatever the floating-point unit is set to): for a number
// from 1 to below 10^15 and at most 9 decimals. Dividing by 10^decimals is
// dividing by 5^decimals (below 2^21) and by 2^decimals: the binary digits
// of the quotient come from a long division by 5^decimals, as many at a
// time as keep the shifted rest within 32 bits (a 32-bit division, where a
// 64-bit one is a call on i686), until there are 54 of them (the 53 of a
// double and the one after), and the rest tells whether anything follows.
double NearestQuotient(uint64_t number, int decimals)
{
    static const uint32_t kFives[] = {1, 5, 25, 125, 625, 3125, 15625, 78125, 390625, 1953125};
    // The most bits a step: the rest is below 5^decimals, of 32 - step bits.
    static const int kSteps[] = {31, 29, 27, 25, 22, 20, 18, 15, 13, 11};
    const uint32_t five = kFives[decimals];
    const int most = kSteps[decimals];
    uint64_t quotient = number >> 32 == 0 ? static_cast<uint32_t>(number) / five : number / five;  // below 2^50
    uint32_t rest = static_cast<uint32_t>(number - quotient * five);
    int scale = decimals;  // the value is (quotient + rest / five) / 2^scale
    int length = BitLength(quotient);
    while (length < 54) {
        const int step = 54 - length < most ? 54 - length : most;
        const uint32_t shifted = rest << step;
        const uint32_t digits = shifted / five;
        rest = shifted - digits * five;
        quotient = quotient << step | digits;
        scale += step;
        // Below 1 the quotient had no digit yet; the rest is never 0 then.
        length = length == 0 ? BitLength(quotient) : length + step;
    }
    uint64_t mantissa = quotient >> 1;
    if ((quotient & 1) != 0 && (rest != 0 || (mantissa & 1) != 0)) ++mantissa;
    int exponent = 1 - scale;  // the value is mantissa * 2^exponent
    if (mantissa >> 53 != 0) {
        mantissa >>= 1;  // rounded up to the next power of two
        ++exponent;
    }
    const uint64_t bits = static_cast<uint64_t>(exponent + 52 + 1023) << 52 | (mantissa & ((uint64_t{1} << 52) - 1));
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A text that is all "digits[.digits]" or "digits[,digits]", with at most 15
// digits of which at most 9 follow the separator: its value, as the general
// reading below gives it. False for any other text.
bool ReadPlainDecimal(std::string_view text, double *value)
{
    const char *p = text.data();
    const char *const end = p + text.size();
    uint64_t number = 0;
    int digits = 0;
    for (; p != end && IsDecimalDigit(*p); ++p) {
        if (++digits > 15) return false;
        number = number * 10 + static_cast<unsigned>(*p - '0');
    }
    if (digits == 0) return false;
    int decimals = 0;
    if (p != end) {
        if (*p != '.' && *p != ',') return false;
        for (++p; p != end && IsDecimalDigit(*p); ++p) {
            if (++digits > 15 || ++decimals > 9) return false;
            number = number * 10 + static_cast<unsigned>(*p - '0');
        }
        if (p != end) return false;
    }
    *value = number == 0 ? 0.0 : NearestQuotient(number, decimals);
    return true;
}

// The digits of a number of cents, "units,cc", written backwards before
// `end`; returns where they begin. A number that fits 32 bits is written
// with 32-bit arithmetic.
template <typename Number>
char *PutCents(char *end, Number cents)
{
    char *p = end;
    *--p = static_cast<char>('0' + cents % 10);
    *--p = static_cast<char>('0' + cents / 10 % 10);
    *--p = ',';
    Number whole = cents / 100;
    do {
        *--p = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);
    return p;
}

// Storage kept from one call to the next.
struct KeptStorage {
    std::string number;  // a decimal number rewritten for from_chars
} kept;

}  // namespace

int32_t ReadInteger(std::string_view text)
{
    // Digits from the first character on, at most nine of them, need none
    // of the checks below: the common case.
    if (text.size() <= 9) {
        const char *p = text.data();
        const char *const end = p + text.size();
        int32_t value = 0;
        for (; p != end && IsDecimalDigit(*p); ++p) value = value * 10 + (*p - '0');
        if (p != text.data()) return value;
    }
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && IsDecimalDigit(text[i]); ++i) {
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
    // A price as exchanges write it is read where it lies.
    double plain = 0.0;
    if (ReadPlainDecimal(text, &plain)) return plain;
    // Anything else is rewritten as "[-]digits.digits[e[-]digits]" and read by from_chars,
    // which knows no locale; the rewriting's storage is kept.
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    std::string &number = kept.number;
    number.clear();
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-') number += '-';
        ++i;
    }
    size_t digits = 0;
    for (; i < text.size() && IsDecimalDigit(text[i]); ++i, ++digits) number += text[i];
    if (i < text.size() && (text[i] == ',' || text[i] == '.')) {
        number += '.';
        for (++i; i < text.size() && IsDecimalDigit(text[i]); ++i, ++digits) number += text[i];
    }
    if (digits == 0) return 0.0;
    bool smallExponent = false;
    if (i + 1 < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        const size_t signAt = j;
        if (text[j] == '+' || text[j] == '-') ++j;
        if (j < text.size() && IsDecimalDigit(text[j])) {
            number += 'e';
            if (j != signAt) number += text[signAt];
            for (; j < text.size() && IsDecimalDigit(text[j]); ++j) number += text[j];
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
        // number of cents: blanks to ten characters, sign, whole units, ','
        // and two digits, written backwards and appended at once.
        char units[32];
        char *const unitsEnd = units + sizeof units;
        char *p = cents <= UINT32_MAX ? PutCents(unitsEnd, static_cast<uint32_t>(cents)) : PutCents(unitsEnd, cents);
        if (std::signbit(price)) *--p = '-';
        while (unitsEnd - p < 10) *--p = ' ';
        out->append(p, static_cast<size_t>(unitsEnd - p));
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

