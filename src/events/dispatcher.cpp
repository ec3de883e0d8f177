// The incoming message dispatcher: every message the exchange originates
// is checked for a gap in the sequence, shown, routed to its handler and
// then acknowledged with its own sequence number. The handler runs first so
// that a positive acknowledgement means the host has the event: an exchange
// that sees it acknowledged will not send it again.
#include <cstdio>

#include "common/datetime.h"
#include "common/host.h"
#include "common/numbers.h"
#include "common/result.h"
#include "common/state.h"
#include "common/text.h"
#include "events/events.h"
#include "protocol/protocol.h"
#include "protocol/received_text.h"

namespace {

constexpr int32_t kUnsupportedCode = 255;
const char kUnsupportedText[] = "Unsupported command";
constexpr int32_t kNotWellFormedCode = 254;
const char kNotWellFormedText[] = "Not well-formed";
constexpr LinePattern kNotTakenLine = LineOf(pbxtext::kNotTaken, 2);
constexpr LinePattern kRefusedLine = LineOf(pbxtext::kRefusedWithNul, 1);
constexpr LinePattern kHandlingLine = LineOf(pbxtext::kHandling, 1);
static_assert(LineOf(pbxtext::kSequenceGap, 2).values == 2, "a printf pattern: the first and last number missed");

// Storage kept from one message to the next. Handlers never wait, so the
// dispatcher is never entered twice at a time.
struct KeptStorage {
    // Parse starts it afresh; it keeps the storage of its index.
    CXmlDocument document;
    // The command word, when it had to be decoded; a view of the document's
    // own text stays valid until the next parse and needs no copy.
    std::string decodedCommand;
    std::string line;  // the operator line
} kept;

void CheckGap(const DriverContext *context, const DateTimeValue &now, int32_t sequence)
{
    if (lastRxSequence == kNoRxSequence) return;
    const int64_t expected = int64_t{lastRxSequence} + 1;
    if (expected >= sequence) return;  // a repeat, a restart or a wrap: no warning
    char line[96];
    std::snprintf(line, sizeof line, pbxtext::kSequenceGap,
                  static_cast<long long>(expected), static_cast<long long>(sequence) - 1);
    ShowMessageAt(context, now, line);
}

// An event acknowledged but not taken: the operator sees it whole, with
// the field it lacked.
void ShowNotTaken(const DriverContext *context, const DateTimeValue &now, const char *field, const std::string &text)
{
    kept.line.clear();
    AppendLine(&kept.line, kNotTakenLine, {field, text});
    ShowMessageAt(context, now, kept.line);
}

// A message of which only a part could be read: shown whole and refused
// (an acknowledgement is never answered).
Result Refuse(const DriverContext *context, const DateTimeValue &now, std::string_view command, int32_t sequence,
               const std::string &text)
{
    kept.line.assign(kRefusedLine.fixed[0].data(), kRefusedLine.fixed[0].size());
    AppendVisible(&kept.line, text.data(), text.size());
    AppendFixed(&kept.line, kRefusedLine.fixed[1]);
    ShowMessageAt(context, now, kept.line);
    if (EqualsNoCase(command, "*Acknowledgement*")) return kOk;
    return SendAckFailure(context, sequence, kNotWellFormedCode, kNotWellFormedText);
}

}  // namespace

Result ProcessIncoming(const DriverContext *context, const std::string &text)
{
    CXmlDocument &document = kept.document;
    // A message with a NUL is refused below; its command and number are
    // read with blanks in place of the NULs.
    const bool holdsNul = HoldsNul(text);
    ParseReceived(&document, text, holdsNul);
    document.FindElement("Msg");  // without Msg the reads below are empty
    // The command word is kept past the next read.
    std::string_view command = document.GetAttributeView("Command");
    if (!document.IsInText(command)) {
        kept.decodedCommand.assign(command.data(), command.size());
        command = kept.decodedCommand;
    }
    const int32_t sequence = ReadInteger(document.GetAttributeView("Sequence"));
    const DateTimeValue now = CurrentDateTime();

    CheckGap(context, now, sequence);
    lastRxSequence = sequence;
    kept.line.clear();
    AppendLine(&kept.line, kHandlingLine, {command});
    ShowMessageAt(context, now, kept.line);
    if (holdsNul) return Refuse(context, now, command, sequence, text);

    using Handler = const char *(*)(const DriverContext *, CXmlDocument *);
    static const struct {
        const char *command;
        Handler handler;
    } routes[] = {
        {"alarmStatus", &HandleAlarmStatus},   {"keepAlive", &HandleKeepAlive},
        {"alarmSet", &HandleAlarmSet},         {"alarmUnset", &HandleAlarmUnset},
        {"roomStatus", &HandleRoomStatus},     {"doNotDisturb", &HandleDoNotDisturb},
    };

    // The command words differ, so the order of the comparisons is free:
    // the call records, by far the most messages, are looked for first.
    if (EqualsNoCase(command, "callInfo")) {
        if (const char *missing = HandleCallInfo(context, &document, now, text))
            ShowNotTaken(context, now, missing, text);
        SendAckSuccess(context, sequence);
        return kOk;
    }
    // An acknowledgement outside a wait for one is dropped, not answered.
    if (EqualsNoCase(command, "*Acknowledgement*")) return kOk;
    for (const auto &route : routes) {
        if (EqualsNoCase(command, route.command)) {
            if (const char *missing = route.handler(context, &document)) ShowNotTaken(context, now, missing, text);
            SendAckSuccess(context, sequence);
            return kOk;
        }
    }
    return SendAckFailure(context, sequence, kUnsupportedCode, kUnsupportedText);
}
