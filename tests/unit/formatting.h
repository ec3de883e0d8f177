// Whole texts from the driver's builders, which append to storage the
// caller keeps: the tests compare texts, so they take them whole.
#ifndef PBX_TESTS_FORMATTING_H
#define PBX_TESTS_FORMATTING_H

#include <string>
#include <vector>

#include "common/datetime.h"
#include "common/numbers.h"
#include "protocol/protocol.h"

inline std::string FormatDataElement(const std::string &field, const std::string &value, const std::string &type)
{
    std::string element;
    AppendDataElement(&element, field, value, type);
    return element;
}

inline std::string FormatMsgElement(const std::string &command, int32_t sequence,
                                    const std::vector<std::string> &dataElements)
{
    std::string message;
    BeginMsgElement(&message, command, sequence);
    for (const std::string &data : dataElements) message += data;
    EndMsgElement(&message);
    return message;
}

// Empty for a date-time that cannot be taken apart.
inline std::string FormatDateTime(const DateTimeValue &value, const char *pattern)
{
    std::string out;
    AppendDateTime(&out, value, pattern);
    return out;
}

inline std::string FormatPrice(double price)
{
    std::string text;
    AppendPrice(&text, price);
    return text;
}

#endif
