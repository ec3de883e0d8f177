// The wait for the exchange's acknowledgement of a message the driver sent.
#include <iterator>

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
#include "protocol/received_text.h"
#include "xml/xml_document.h"

namespace {

// The wait ends at the first empty poll once this many whole seconds have
// passed since it began.
constexpr uint32_t kWaitEndsAtWholeSeconds = 16;

constexpr LinePattern kRefusedLine = LineOf(pbxtext::kRefusedByExchange, 2);

// The fields of an acknowledgement, in the order of their values.
const char *const kAcknowledgementFields[] = {"Success", "ErrorCode", "ErrorMsg"};

// Storage kept from one wait to the next. The incoming dispatcher has its
// own document, so a message handed on does not disturb this one.
struct KeptStorage {
    CXmlDocument document;
    std::string text;  // the message polled
    std::string values[std::size(kAcknowledgementFields)];
    std::string line;  // the failure line
} kept;

// The acknowledgement in the document, for `sequence`: kOk, or
// kNegativeAcknowledgement after its failure line, or kNoAnswer when it
// answers another message.
Result ReadAcknowledgement(const DriverContext *context, const DateTimeValue &startedAt,
                            int32_t sequence)
{
    CXmlDocument &document = kept.document;
    if (ReadInteger(document.GetAttributeView("Sequence")) != sequence) return kNoAnswer;
    ReadDataFields(&document, kAcknowledgementFields, kept.values, std::size(kept.values));
    const auto &[success, errorCode, errorText] = kept.values;
    if (EqualsNoCase(success, "true")) {
        ShowMessageAt(context, startedAt, pbxtext::kAcknowledged);
        return kOk;
    }
    kept.line.clear();
    AppendLine(&kept.line, kRefusedLine, {errorCode, errorText});
    ShowMessageAt(context, startedAt, kept.line);
    return kNegativeAcknowledgement;
}

}  // namespace

Result WaitForResponse(const DriverContext *context, int32_t sequence)
{
    const DateTimeValue startedAt = CurrentDateTime();
    const uint32_t start = PlatformClockMs();

    if (context->IsStopRequested(context->hostHandle)) return kNoAnswer;  // a stop
    for (;;) {
        const Result polled = ReceivePacket(context, &kept.text);
        if (polled != kOk) {
            // Nothing came: kNoAnswer, or kLinkGone when the host said so.
            if ((PlatformClockMs() - start) / 1000 >= kWaitEndsAtWholeSeconds) return polled;
        } else {
            // A message holding a NUL is not well-formed: the dispatcher shows
            // and refuses it; an answer of which only a part could be read is
            // no answer, as a text without Msg is not.
            const bool holdsNul = HoldsNul(kept.text);
            CXmlDocument &document = kept.document;
            ParseReceived(&document, kept.text, holdsNul);
            if (!document.FindElement("Msg")) return kNoAnswer;
            if (EqualsNoCase(document.GetAttributeView("Command"), "*Acknowledgement*")) {
                if (!holdsNul) return ReadAcknowledgement(context, startedAt, sequence);
                ProcessIncoming(context, kept.text);
                return kNoAnswer;
            }
            ProcessIncoming(context, kept.text);
        }
        if (context->IsStopRequested(context->hostHandle)) return kNoAnswer;  // a stop
    }
}
