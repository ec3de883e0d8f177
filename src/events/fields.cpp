// The field readers and number conversions that the event handlers share.
#include <charconv>
#include <cmath>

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
int TimePart(const std::string &text, size_t from, size_t count)
{
    if (from >= text.size()) return 0;
    return ReadInteger(text.substr(from, count));
}

}  // namespace

const char kInvalidDateText[] = "neispravan datum";

void ReadDataFields(CXmlDocument *document, const char *const *names, std::string *values,
                    size_t count)
{
    for (size_t i = 0; i < count; ++i) values[i].clear();
    while (document->FindChildElement("Data")) {
        document->EnterElement();
        const std::string field = document->GetAttribute("Field");
        for (size_t i = 0; i < count; ++i) {
            if (EqualsNoCase(field, names[i])) values[i] = document->GetAttribute("Value");
        }
        document->LeaveElement();
    }
}

DateTimeValue ParseExchangeTime(const std::string &text)
{
    return MakeDateTime(TimePart(text, 0, 4), TimePart(text, 5, 2), TimePart(text, 8, 2),
                        TimePart(text, 11, 2), TimePart(text, 14, 2), TimePart(text, 17, 2));
}

int32_t ReadInteger(const std::string &text)
{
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

double ReadDecimal(const std::string &text)
{
    // Rewritten as "[-]digits.digits[e[-]digits]" and read by from_chars,
    // which knows no locale.
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    std::string number;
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
        std::string exponent = "e";
        if (text[j] == '+' || text[j] == '-') exponent += text[j++];
        if (j < text.size() && IsDigit(text[j])) {
            for (; j < text.size() && IsDigit(text[j]); ++j) exponent += text[j];
            number += exponent;
            smallExponent = exponent[1] == '-';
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

std::string FormatPrice(double price)
{
    char digits[400];
    const auto done = std::to_chars(digits, digits + sizeof digits, price, std::chars_format::fixed, 2);
    std::string text(digits, done.ptr);
    for (char &c : text) {
        if (c == '.') c = ',';
    }
    if (text.size() < 10) text.insert(0, 10 - text.size(), ' ');
    return text;
}
