// The field readers and number conversions that the event handlers share.
#include <charconv>
#include <cmath>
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
    const auto done = std::to_chars(digits, digits + sizeof digits, price, std::chars_format::fixed, 2);
    const size_t size = static_cast<size_t>(done.ptr - digits);
    if (size < 10) out->append(10 - size, ' ');
    for (const char *p = digits; p != done.ptr; ++p) *out += *p == '.' ? ',' : *p;
}

std::string FormatPrice(double price)
{
    std::string text;
    AppendPrice(&text, price);
    return text;
}
