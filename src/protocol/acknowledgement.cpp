// The driver's acknowledgements of the exchange's messages, built in
// storage kept from one to the next.
#include "protocol/protocol.h"

#include <cstring>

#include "common/text.h"

namespace {

const char kAcknowledgement[] = "*Acknowledgement*";

}  // namespace

int32_t SendAckSuccess(const DriverContext *context, int32_t sequence)
{
    // A positive acknowledgement differs from the last only in its sequence
    // number: the text is kept, and only the digits are written again (in
    // place while their count stays; the tail after them is written anew
    // when it changes).
    static const std::string head = [] {
        std::string start;
        BeginMsgElement(&start, kAcknowledgement, 0);
        return start.substr(0, start.size() - std::strlen("0\">"));  // up to the number
    }();
    static const std::string tail = [] {
        std::string rest = "\">";
        AppendDataElement(&rest, "Success", "TRUE", "Boolean");
        AppendDataElement(&rest, "ErrorCode", "0", "Numerical");
        AppendDataElement(&rest, "ErrorMsg", "OK", "String");
        EndMsgElement(&rest);
        return rest;
    }();
    static std::string message;
    static size_t digitCount = 0;  // of the number in `message`; 0: not built yet

    // The number as AppendDecimal writes it.
    char digits[24];
    char *const end = digits + sizeof digits;
    const char *p = PutDecimalBefore(end, sequence);
    const size_t count = static_cast<size_t>(end - p);
    if (count == digitCount) {
        std::memcpy(&message[head.size()], p, count);
    } else {
        message.assign(head);
        message.append(p, count);
        message += tail;
        digitCount = count;
    }
    return SendMessageText(context, message);
}

int32_t SendAckFailure(const DriverContext *context, int32_t sequence, int32_t errorCode,
                       const std::string &errorText)
{
    static std::string message;
    message.clear();
    std::string code;
    BeginMsgElement(&message, kAcknowledgement, sequence);
    AppendDataElement(&message, "Success", "FALSE", "Boolean");
    AppendDecimal(&code, errorCode);
    AppendDataElement(&message, "ErrorCode", code, "Numerical");
    AppendDataElement(&message, "ErrorMsg", errorText, "String");
    EndMsgElement(&message);
    return SendMessageText(context, message);
}
