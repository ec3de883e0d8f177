// Numbers as the exchange writes them and as the operator lines show them:
// read and written in integers and by position, whatever the C locale and
// the floating-point unit are set to.
#ifndef PBX_COMMON_NUMBERS_H
#define PBX_COMMON_NUMBERS_H

#include <cstdint>
#include <string>
#include <string_view>

// Whether the byte is one of the ASCII digits 0 to 9.
inline bool IsDecimalDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Numbers as the exchange writes them, read without the C locale: leading
// blanks and a sign, then digits. Empty or non-numeric text gives 0; values
// beyond the 32-bit range are held at its ends.
int32_t ReadInteger(std::string_view text);

// A decimal number written with '.' or ',' as its separator (and an optional
// exponent); reading stops at the first character that cannot continue it.
// A plain "digits[.digits]" of at most 15 digits, 9 of them decimals, is
// read exactly, in integers: the double nearest to its value.
double ReadDecimal(std::string_view text);

// Appends "%10.2f" with ',' as the decimal separator, whatever the C locale.
void AppendPrice(std::string *out, double price);

#endif
