// The command senders: one message each, sent once, then the wait for its
// acknowledgement.
#include "commands/commands.h"

#include <vector>

#include "common/datetime.h"
#include "common/host.h"
#include "common/text.h"
#include "common/trace.h"
#include "protocol/protocol.h"

namespace {

const char kTimestampPattern[] = "%Y-%m-%d %H:%M:%S";

std::string String(const char *field, const std::string &value)
{
    return FormatDataElement(field, value, "String");
}

// Sends a message built with the number taken before its elements, then
// waits for the acknowledgement of that number.
int32_t SendAndWait(const DriverContext *context, const char *command, int32_t sequence,
                    const std::vector<std::string> &data)
{
    const int32_t sent = SendMessageText(context, FormatMsgElement(command, sequence, data));
    if (sent != kSent) return sent;
    return WaitForResponse(context, sequence);
}

std::string GuestName(const GuestInfo &guest)
{
    if (guest.namePart1[0] == 0 && guest.namePart2[0] == 0) return "*";
    return std::string(guest.namePart1) + " " + guest.namePart2;
}

const char *LanguageCode(const char *language)
{
    if (EqualsNoCase(language, "hrvatski")) return "HR";
    if (EqualsNoCase(language, "talijanski")) return "IT";
    return "EN";
}

}  // namespace

int32_t SendCheckIn(const DriverContext *context, const std::string &extension, const GuestInfo &guest)
{
    const int32_t n = NextSequence();
    return SendAndWait(context, "checkIn", n,
                       {String("exten", extension), String("guestName", GuestName(guest)),
                        String("guestLang", LanguageCode(guest.language))});
}

int32_t SendCheckOut(const DriverContext *context, const std::string &extension)
{
    const int32_t n = NextSequence();
    return SendAndWait(context, "checkOut", n, {String("exten", extension)});
}

int32_t SendRoomChange(const DriverContext *context, const std::string &movedTo, const std::string &left)
{
    const int32_t n = NextSequence();
    return SendAndWait(context, "roomChange", n, {String("oldexten", left), String("newexten", movedTo)});
}

int32_t SendSetAlarm(const DriverContext *context, const std::string &extension, DateTimeValue wakeUp)
{
    const int32_t n = NextSequence();
    return SendAndWait(context, "setAlarm", n,
                       {String("exten", extension), String("timestamp", FormatDateTime(wakeUp, kTimestampPattern))});
}

int32_t SendUnsetAlarm(const DriverContext *context, const std::string &extension)
{
    const int32_t n = NextSequence();
    return SendAndWait(context, "unsetAlarm", n, {String("exten", extension), String("timestamp", "NULL")});
}

int32_t SendDoNotDisturb(const DriverContext *context, const std::string &extension, uint8_t on)
{
    const int32_t n = NextSequence();
    return SendAndWait(context, "doNotDisturb", n,
                       {String("exten", extension), FormatDataElement("flag", on ? "TRUE" : "FALSE", "Boolean")});
}

int32_t SendKeepAlive(const DriverContext *context)
{
    const DateTimeValue announcedAt = CurrentDateTime();
    const int32_t n = NextSequence();
    const std::string text =
        FormatMsgElement("keepAlive", n, {String("timestamp", FormatDateTime(CurrentDateTime(), kTimestampPattern))});
    ShowMessageAt(context, announcedAt, "\x8A" "aljem keepAlive");
    const int32_t sent = context->SendData(context->hostHandle, text.data(), static_cast<int32_t>(text.size()));
    if (sent == -99) {
        ShowMessageAt(context, announcedAt, "Neuspjelo slanje, sistemska gre\x9Aka");
        return kLinkGone;
    }
    if (sent != 0) {
        ShowMessageNow(context, "Neuspjelo slanje paketa keepAlive");
        return kSendFailed;
    }
    Trace(context, kTraceSent, text);
    return WaitForResponse(context, n);
}
