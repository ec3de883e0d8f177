// The readers of a received message's Data fields and of the exchange's
// time texts.
#include "protocol/fields.h"

#include <cstddef>
#include <string>

#include "common/datetime.h"
#include "common/limits.h"
#include "common/numbers.h"
#include "common/text.h"

namespace {

// A number of the time text: the characters [from, from + count), as far as
// the text reaches.
int TimePart(std::string_view text, size_t from, size_t count)
{
    if (from >= text.size()) return 0;
    return ReadInteger(text.substr(from, count));
}

// The walk of the Data readers: store(i, value) for each wanted name i that
// a Data child answers, in the children's order, so that the last one
// stays.
template <typename Store>
void WalkDataFields(CXmlDocument *document, const char *const *names, size_t count, Store store)
{
    // The wanted names' lengths, and for each the first wanted name equal to
    // it: a field is compared only with names of its own length, and a name
    // asked for twice gets its value from the first. Callers ask for a few
    // names (a handler's fields); more than kNames are read the plain way.
    constexpr size_t kNames = kMaxQuickFieldNames;
    size_t lengths[kNames];
    size_t firstOf[kNames];
    const bool known = count <= kNames;
    bool repeated = false;
    for (size_t i = 0; i < count && known; ++i) {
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
        // only for a wanted name. The view of the name may end with the read
        // of the value: names that equal it are found among the wanted ones
        // first.
        const std::string_view field = document->GetAttributeView("Field");
        size_t match = 0;
        if (known) {
            while (match < count &&
                   (lengths[match] != field.size() || !EqualsNoCase(field.data(), names[match], field.size())))
                ++match;
        } else {
            while (match < count && !EqualsNoCase(field, names[match])) ++match;
        }
        if (match < count) {
            const std::string_view value = document->GetAttributeView("Value");
            store(match, value);
            if (!known || repeated) {
                for (size_t i = match + 1; i < count; ++i) {
                    if (known ? firstOf[i] == match : EqualsNoCase(names[i], names[match])) store(i, value);
                }
            }
        }
        document->LeaveElement();
    }
}

}  // namespace

void ReadDataFields(CXmlDocument *document, const char *const *names, std::string *values,
                    size_t count)
{
    for (size_t i = 0; i < count; ++i) values[i].clear();
    WalkDataFields(document, names, count,
                   [values](size_t i, std::string_view value) { values[i].assign(value.data(), value.size()); });
}

void ReadDataFieldViews(CXmlDocument *document, const char *const *names, std::string_view *values,
                        std::string *decoded, size_t count)
{
    for (size_t i = 0; i < count; ++i) values[i] = std::string_view();
    WalkDataFields(document, names, count, [document, values, decoded](size_t i, std::string_view value) {
        if (document->IsInText(value)) {
            values[i] = value;
        } else {
            decoded[i].assign(value.data(), value.size());
            values[i] = decoded[i];
        }
    });
}

DateTimeValue ParseExchangeTime(std::string_view text)
{
    // The usual text, a digit at every position read, needs no checks of its
    // lengths: each number is the value of its digits.
    if (text.size() >= 19) {
        const char *const t = text.data();
        const auto two = [t](size_t i) { return IsDecimalDigit(t[i]) && IsDecimalDigit(t[i + 1]); };
        const bool digits = two(0) && two(2) && two(5) && two(8) && two(11) && two(14) && two(17);
        if (digits) {
            const auto number = [t](size_t i) { return (t[i] - '0') * 10 + (t[i + 1] - '0'); };
            return MakeDateTime(number(0) * 100 + number(2), number(5), number(8), number(11), number(14),
                                number(17));
        }
    }
    return MakeDateTime(TimePart(text, 0, 4), TimePart(text, 5, 2), TimePart(text, 8, 2),
                        TimePart(text, 11, 2), TimePart(text, 14, 2), TimePart(text, 17, 2));
}

