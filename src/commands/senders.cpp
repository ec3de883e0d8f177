// The command senders: one message each, sent once, then the wait for its
// acknowledgement.
#include "commands/commands.h"

#include "common/datetime.h"
#include "common/host.h"
#include "common/text.h"
#include "common/trace.h"
#include "protocol/protocol.h"

namespace {

const char kTimestampPattern[] = "%Y-%m-%d %H:%M:%S";

// Storage kept from one message to the next.
struct KeptStorage {
    // Shared by all senders, so a message lives only until the next BeginMessage. Nothing reads it
    // once the wait for the acknowledgement starts; from there on the sequence number alone
    // identifies it.
    std::string message;  // the message being built
    // The helpers that fill it append, so each user clears it first; otherwise the previous guest
    // name or timestamp would lead the new one.
    std::string value;    // a value built before it goes into the message
} kept;

// The message begun afresh in kept.message: the start tag, with the number
// taken before its elements; then each element, then SendAndWait.
std::string &BeginMessage(const char *command, int32_t sequence)
{
    kept.message.clear();
    BeginMsgElement(&kept.message, command, sequence);
    return kept.message;
}

void String(std::string *message, const char *field, std::string_view value)
{
    AppendDataElement(message, field, value, "String");
}

// Sends the message and waits for the acknowledgement of its number.
Result SendAndWait(const DriverContext *context, std::string *message, int32_t sequence)
{
    // The element has to be closed before the text goes out. A failed send returns its own result
    // at once, without spending the time limit on an answer that cannot come.
    EndMsgElement(message);
    const Result sent = SendMessageText(context, *message);
    if (sent != kOk) return sent;
    return WaitForResponse(context, sequence);
}

// Case is ignored. The "EN" that the dispatcher fills in for an empty language matches neither
// name and so reaches the last return.
const char *LanguageCode(std::string_view language)
{
    if (EqualsNoCase(language, "hrvatski")) return "HR";
    if (EqualsNoCase(language, "talijanski")) return "IT";
    return "EN";
}

}  // namespace

Result SendCheckIn(const DriverContext *context, const std::string &extension, const GuestInfo &guest)
{
    const int32_t n = NextSequence();
    std::string &message = BeginMessage("checkIn", n);
    String(&message, "exten", extension);
    std::string &name = kept.value;
    name.clear();
    // Views into the guest record, not copies: the record has to outlive the building of the name.
    const std::string_view first = TextOf(guest.namePart1), second = TextOf(guest.namePart2);
    if (first.empty() && second.empty()) {
        name = "*";
    } else {
        // The blank goes in even when one part is empty, so "Ana" with an empty second part gives
        // "Ana ".
        AppendAll(&name, {first, " ", second});
    }
    String(&message, "guestName", name);
    String(&message, "guestLang", LanguageCode(TextOf(guest.language)));
    return SendAndWait(context, &message, n);
}

Result SendCheckOut(const DriverContext *context, const std::string &extension)
{
    const int32_t n = NextSequence();
    std::string &message = BeginMessage("checkOut", n);
    String(&message, "exten", extension);
    return SendAndWait(context, &message, n);
}

// The new extension comes first here but last in the message. Both are plain strings, so swapped
// arguments would still compile. A move from 101 to 204 is called with "204", "101" and sends
// oldexten 101, newexten 204.
Result SendRoomChange(const DriverContext *context, const std::string &movedTo, const std::string &left)
{
    const int32_t n = NextSequence();
    std::string &message = BeginMessage("roomChange", n);
    String(&message, "oldexten", left);
    String(&message, "newexten", movedTo);
    return SendAndWait(context, &message, n);
}

Result SendSetAlarm(const DriverContext *context, const std::string &extension, DateTimeValue wakeUp)
{
    const int32_t n = NextSequence();
    std::string &message = BeginMessage("setAlarm", n);
    String(&message, "exten", extension);
    std::string &timestamp = kept.value;
    timestamp.clear();
    // A wake-up on 5 March 2024 at half past seven becomes "2024-03-05 07:30:00".
    AppendDateTime(&timestamp, wakeUp, kTimestampPattern);
    String(&message, "timestamp", timestamp);
    return SendAndWait(context, &message, n);
}

Result SendUnsetAlarm(const DriverContext *context, const std::string &extension)
{
    const int32_t n = NextSequence();
    std::string &message = BeginMessage("unsetAlarm", n);
    String(&message, "exten", extension);
    // The four-letter word itself is sent, so the message keeps the same two elements as setAlarm
    // and differs in the command name.
    String(&message, "timestamp", "NULL");
    return SendAndWait(context, &message, n);
}

Result SendDoNotDisturb(const DriverContext *context, const std::string &extension, uint8_t on)
{
    const int32_t n = NextSequence();
    std::string &message = BeginMessage("doNotDisturb", n);
    String(&message, "exten", extension);
    // Every non-zero value counts as on: 1 and 255 both send TRUE.
    AppendDataElement(&message, "flag", on ? "TRUE" : "FALSE", "Boolean");
    return SendAndWait(context, &message, n);
}

Result SendKeepAlive(const DriverContext *context)
{
    // Taken once so that the announcement and the link-gone line carry the same time.
    const DateTimeValue announcedAt = CurrentDateTime();
    const int32_t n = NextSequence();
    std::string &message = BeginMessage("keepAlive", n);
    std::string &timestamp = kept.value;
    timestamp.clear();
    AppendDateTime(&timestamp, CurrentDateTime(), kTimestampPattern);
    String(&message, "timestamp", timestamp);
    // SendAndWait is bypassed because each kind of send failure shows its own line here; closing,
    // sending and tracing are therefore done by hand.
    EndMsgElement(&message);
    ShowMessageAt(context, announcedAt, pbxtext::kKeepAliveSending);
    const int32_t sent = context->SendData(context->hostHandle, message.data(), static_cast<int32_t>(message.size()));
    // Tested ahead of the general non-zero check, so that a lost link is reported as kLinkGone and
    // not as kSendFailed.
    if (sent == kHostLinkGone) {
        ShowMessageAt(context, announcedAt, pbxtext::kKeepAliveLinkGone);
        return kLinkGone;
    }
    if (sent != 0) {
        ShowMessageNow(context, pbxtext::kKeepAliveSendFailed);
        return kSendFailed;
    }
    // Reached only when the host took the message, so a failed keep-alive is not traced as sent.
    Trace(context, kTraceSent, message);
    return WaitForResponse(context, n);
}
