// The driver's acknowledgements of the exchange's messages.
#include "protocol/protocol.h"

namespace {

const char kAcknowledgement[] = "*Acknowledgement*";

int32_t SendAck(const DriverContext *context, int32_t sequence, const char *success,
                const std::string &code, const std::string &text)
{
    const std::vector<std::string> data = {
        FormatDataElement("Success", success, "Boolean"),
        FormatDataElement("ErrorCode", code, "Numerical"),
        FormatDataElement("ErrorMsg", text, "String"),
    };
    return SendMessageText(context, FormatMsgElement(kAcknowledgement, sequence, data));
}

}  // namespace

int32_t SendAckSuccess(const DriverContext *context, int32_t sequence)
{
    // The three elements of a positive acknowledgement never change.
    static const std::vector<std::string> data = {
        FormatDataElement("Success", "TRUE", "Boolean"),
        FormatDataElement("ErrorCode", "0", "Numerical"),
        FormatDataElement("ErrorMsg", "OK", "String"),
    };
    return SendMessageText(context, FormatMsgElement(kAcknowledgement, sequence, data));
}

int32_t SendAckFailure(const DriverContext *context, int32_t sequence, int32_t errorCode,
                       const std::string &errorText)
{
    return SendAck(context, sequence, "FALSE", std::to_string(errorCode), errorText);
}
