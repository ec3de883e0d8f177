// The driver's acknowledgements of the exchange's messages, built in
// storage kept from one to the next.
#include "protocol/protocol.h"

#include "common/text.h"

namespace {

const char kAcknowledgement[] = "*Acknowledgement*";

}  // namespace

int32_t SendAckSuccess(const DriverContext *context, int32_t sequence)
{
    // The three elements of a positive acknowledgement never change.
    static const std::string data = [] {
        std::string elements;
        AppendDataElement(&elements, "Success", "TRUE", "Boolean");
        AppendDataElement(&elements, "ErrorCode", "0", "Numerical");
        AppendDataElement(&elements, "ErrorMsg", "OK", "String");
        return elements;
    }();
    static std::string message;
    message.clear();
    BeginMsgElement(&message, kAcknowledgement, sequence);
    message += data;
    EndMsgElement(&message);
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
