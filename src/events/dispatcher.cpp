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

namespace {

constexpr int32_t kUnsupportedCode = 255;
const char kUnsupportedText[] = "Unsupported command";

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
    std::snprintf(line, sizeof line, "Upozorenje - Nisu primljeni paketi od sekvence %lld do %lld",
                  static_cast<long long>(expected), static_cast<long long>(sequence) - 1);
    ShowMessageAt(context, now, line);
}

}  // namespace

int32_t ProcessIncoming(const DriverContext *context, const std::string &text)
{
    CXmlDocument &document = kept.document;
    document.Parse(text.c_str());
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
    AppendAll(&kept.line, {"Primljena je poruka s '", command, "'"});
    ShowMessageAt(context, now, kept.line);

    using Handler = void (*)(const DriverContext *, CXmlDocument *);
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
        HandleCallInfo(context, &document, now, text);
        SendAckSuccess(context, sequence);
        return kOk;
    }
    // An acknowledgement outside a wait for one is dropped, not answered.
    if (EqualsNoCase(command, "*Acknowledgement*")) return kOk;
    for (const auto &route : routes) {
        if (EqualsNoCase(command, route.command)) {
            route.handler(context, &document);
            SendAckSuccess(context, sequence);
            return kOk;
        }
    }
    return SendAckFailure(context, sequence, kUnsupportedCode, kUnsupportedText);
}
