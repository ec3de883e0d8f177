// The driver's acknowledgements of the exchange's messages.
#include "protocol/protocol.h"

#include <cstring>

#include "common/text.h"

namespace {

const char kAcknowledgement[] = "*Acknowledgement*";

// Storage kept from one acknowledgement to the next.
struct KeptStorage {
    // The last positive acknowledgement sent, and where and how many digits
    // its sequence number has in it (digitCount 0: none built yet).
    std::string positive;
    size_t digitsAt = 0;
    size_t digitCount = 0;
    std::string negative;  // a negative acknowledgement
    std::string code;      // its error code in decimal
} kept;

// The positive acknowledgement of `sequence`, built whole into kept.positive.
void BuildPositive(int32_t sequence, size_t digitCount)
{
    std::string &message = kept.positive;
    message.clear();
    BeginMsgElement(&message, kAcknowledgement, sequence);
    kept.digitsAt = message.size() - std::strlen("\">") - digitCount;
    kept.digitCount = digitCount;
    AppendDataElement(&message, "Success", "TRUE", "Boolean");
    AppendDataElement(&message, "ErrorCode", "0", "Numerical");
    AppendDataElement(&message, "ErrorMsg", "OK", "String");
    EndMsgElement(&message);
}

}  // namespace

Result SendAckSuccess(const DriverContext *context, int32_t sequence)
{
    // A positive acknowledgement differs from the last only in its sequence
    // number: the text is kept, and only the digits are written again, in
    // place while their count stays; else the whole text is built anew.
    char digits[24];
    char *const end = digits + sizeof digits;
    const char *p = PutDecimalBefore(end, sequence);  // as AppendDecimal writes it
    const size_t count = static_cast<size_t>(end - p);
    if (count == kept.digitCount) {
        std::memcpy(&kept.positive[kept.digitsAt], p, count);
    } else {
        BuildPositive(sequence, count);
    }
    return SendMessageText(context, kept.positive);
}

Result SendAckFailure(const DriverContext *context, int32_t sequence, int32_t errorCode,
                       const std::string &errorText)
{
    std::string &message = kept.negative;
    message.clear();
    BeginMsgElement(&message, kAcknowledgement, sequence);
    AppendDataElement(&message, "Success", "FALSE", "Boolean");
    kept.code.clear();
    AppendDecimal(&kept.code, errorCode);
    AppendDataElement(&message, "ErrorCode", kept.code, "Numerical");
    AppendDataElement(&message, "ErrorMsg", errorText, "String");
    EndMsgElement(&message);
    return SendMessageText(context, message);
}
