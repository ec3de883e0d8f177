// Message builders, sequence numbers and the send step.
#include "protocol/protocol.h"

#include "common/host.h"
#include "common/state.h"
#include "common/text.h"
#include "common/trace.h"

namespace {

// The replacement of a Croatian letter in a "String" value, or nullptr.
const char *CroatianReplacement(unsigned char c)
{
    // The codes are Windows-1250, one byte a letter. A UTF-8 letter is looked up byte by byte: C4
    // 8D (č) matches no case and stays as it is.
    switch (c) {
    case 0x9A: return "s";   // š
    case 0x8A: return "S";   // Š
    case 0xF0: return "dj";  // đ
    case 0xD0: return "Dj";  // Đ
    case 0xC8: return "C";   // Č
    case 0xE8: return "c";   // č
    case 0xC6: return "C";   // Ć
    case 0xE6: return "c";   // ć
    case 0x8E: return "Z";   // Ž, a capital like the others
    case 0x9E: return "z";   // ž
    default: return nullptr;
    }
}

void AppendEscaped(std::string *out, char c)
{
    switch (c) {
    case '&': *out += "&amp;"; break;
    case '<': *out += "&lt;"; break;
    case '>': *out += "&gt;"; break;
    case '"': *out += "&quot;"; break;
    case '\'': *out += "&apos;"; break;
    default: *out += c; break;
    }
}

}  // namespace

int32_t NextSequence()
{
    const int32_t number = txSequence;
    txSequence += 1;
    // Wrapping right after the increment keeps the stored counter in range: the call that returns
    // 16380 makes it 16381, then 0.
    if (txSequence > kLastSequence) txSequence = 0;
    return number;
}

void BeginMsgElement(std::string *out, std::string_view command, int32_t sequence)
{
    AppendAll(out, {"<Msg Command=\"", command, "\" Sequence=\""});
    AppendDecimal(out, sequence);
    *out += "\">";
}

void AppendDataElement(std::string *out, std::string_view field, std::string_view value,
                       std::string_view type)
{
    const bool isString = EqualsNoCase(type, "string");
    const bool isNumerical = !isString && EqualsNoCase(type, "numerical");
    AppendAll(out, {"<Data Field=\"", field, "\" Value=\""});
    for (char c : value) {
        if (isString) {
            if (const char *replacement = CroatianReplacement(static_cast<unsigned char>(c))) {
                *out += replacement;
                // A replacement holds plain letters only, so it needs no escaping.
                continue;
            }
        } else if (isNumerical && c == ',') {
            c = '.';
        }
        // Values must come in unescaped: "a&b" becomes "a&amp;b", but "&amp;" would become
        // "&amp;amp;".
        AppendEscaped(out, c);
    }
    AppendAll(out, {"\" Type=\"", type, "\"/>"});
}

void EndMsgElement(std::string *out)
{
    *out += "</Msg>\n";
}

Result SendMessageText(const DriverContext *context, const std::string &text)
{
    const int32_t result =
        context->SendData(context->hostHandle, text.data(), static_cast<int32_t>(text.size()));
    if (result == kHostLinkGone) return kLinkGone;
    if (result != 0) {
        ShowMessageNow(context, pbxtext::kSendFailed);
        return kSendFailed;
    }
    Trace(context, kTraceSent, text);
    return kOk;
}
