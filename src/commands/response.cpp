// The wait for the exchange's acknowledgement of a message the driver sent.
#include "commands/commands.h"
#include "common/datetime.h"
#include "common/host.h"
#include "common/numbers.h"
#include "common/text.h"
#include "events/events.h"
#include "platform/platform.h"
#include "protocol/fields.h"
#include "protocol/protocol.h"
#include "protocol/receive.h"
#include "xml/xml_document.h"

namespace {

constexpr uint32_t kWaitSeconds = 15;  // the wait ends at the first empty poll after 16 whole seconds

}  // namespace

int32_t WaitForResponse(const DriverContext *context, int32_t sequence)
{
    const DateTimeValue startedAt = CurrentDateTime();
    const uint32_t start = PlatformClockMs();
    // Storage kept from wait to wait. The incoming dispatcher has its own
    // document, so a message handed on does not disturb this one.
    static CXmlDocument document;
    static std::string text;

    if (context->IsStopRequested(context->hostHandle)) return kNoAcknowledgement;
    for (;;) {
        const int32_t polled = ReceivePacket(context, &text);
        if (polled != 0) {
            if ((PlatformClockMs() - start) / 1000 > kWaitSeconds) return polled;
        } else {
            document.Parse(text.c_str());
            if (!document.FindElement("Msg")) return kNoAcknowledgement;
            const bool isAcknowledgement = EqualsNoCase(document.GetAttributeView("Command"), "*Acknowledgement*");
            if (isAcknowledgement) {
                const int32_t received = ReadInteger(document.GetAttributeView("Sequence"));
                if (received != sequence) return kNoAcknowledgement;
                static const char *const names[] = {"Success", "ErrorCode", "ErrorMsg"};
                static std::string v[3];
                ReadDataFields(&document, names, v, 3);
                if (EqualsNoCase(v[0], "true")) {
                    ShowMessageAt(context, startedAt, "Primljen je ACK");
                    return kAcknowledged;
                }
                static std::string line;
                line.clear();
                AppendAll(&line, {"Primljen je odgovor gre\x9Ake ", v[1], ":", v[2]});
                ShowMessageAt(context, startedAt, line);
                return kNegativeAcknowledgement;
            }
            ProcessIncoming(context, text);
        }
        if (context->IsStopRequested(context->hostHandle)) return kNoAcknowledgement;
    }
}
