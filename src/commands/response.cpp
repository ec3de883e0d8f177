// The wait for the exchange's acknowledgement of a message the driver sent.
#include "commands/commands.h"
#include "common/datetime.h"
#include "common/host.h"
#include "common/text.h"
#include "events/events.h"
#include "platform/platform.h"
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
    CXmlDocument document;
    std::string text;

    if (context->IsStopRequested(context->hostHandle)) return kNoAcknowledgement;
    for (;;) {
        const int32_t polled = ReceivePacket(context, &text);
        if (polled != 0) {
            if ((PlatformClockMs() - start) / 1000 > kWaitSeconds) return polled;
        } else {
            document.Parse(text.c_str());
            if (!document.FindElement("Msg")) return kNoAcknowledgement;
            const std::string command = document.GetAttribute("Command");
            const int32_t received = ReadInteger(document.GetAttribute("Sequence"));
            if (EqualsNoCase(command, "*Acknowledgement*")) {
                if (received != sequence) return kNoAcknowledgement;
                static const char *const names[] = {"Success", "ErrorCode", "ErrorMsg"};
                std::string v[3];
                ReadDataFields(&document, names, v, 3);
                if (EqualsNoCase(v[0], "true")) {
                    ShowMessageAt(context, startedAt, "Primljen je ACK");
                    return kAcknowledged;
                }
                ShowMessageAt(context, startedAt, "Primljen je odgovor gre\x9Ake " + v[1] + ":" + v[2]);
                return kNegativeAcknowledgement;
            }
            ProcessIncoming(context, text);
        }
        if (context->IsStopRequested(context->hostHandle)) return kNoAcknowledgement;
    }
}
