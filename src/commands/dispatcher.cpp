// The host command dispatcher: one pending hotel command a call, fetched,
// shown, sent and reported back.
#include "commands/commands.h"

#include <array>
#include <cstring>

#include "common/datetime.h"
#include "common/host.h"
#include "common/text.h"

namespace {

// Result codes handed to CommandError.
const char kWakeUpNotConfirmed[] = "0001";   // a wake-up call set, not positively acknowledged
const char kCommandNotConfirmed[] = "0002";  // any other known command, not positively acknowledged
const char kUnknownCommand[] = "0003";       // a code the driver does not know; nothing sent

constexpr LinePattern kCheckInLine = LineOf(pbxtext::kCheckInSent, 3);
constexpr LinePattern kCheckOutLine = LineOf(pbxtext::kCheckOutSent, 3);
constexpr LinePattern kRoomChangeLine = LineOf(pbxtext::kRoomChangeSent, 3);
constexpr LinePattern kDoNotDisturbLine = LineOf(pbxtext::kDoNotDisturbSent, 3);
constexpr LinePattern kWakeUpLine = LineOf(pbxtext::kWakeUpSent, 2);
constexpr LinePattern kWakeUpCancelLine = LineOf(pbxtext::kWakeUpCancelSent, 1);
constexpr LinePattern kNotConfirmedLine = LineOf(pbxtext::kWakeUpNotConfirmed, 1);
constexpr LinePattern kUnknownLine = LineOf(pbxtext::kUnknownCommand, 2);

enum class Command { CheckIn, CheckOut, RoomChange, SetAlarm, UnsetAlarm, DoNotDisturb, Unknown };

// Codes are compared exactly, byte for byte.
Command CommandOf(std::string_view code)
{
    static const struct {
        const char *code;
        Command command;
    } table[] = {
        {"76", Command::CheckIn},   {"66", Command::CheckIn},    {"77", Command::CheckOut},
        {"67", Command::CheckOut},  {"51", Command::RoomChange}, {"64", Command::SetAlarm},
        {"65", Command::UnsetAlarm}, {"53", Command::DoNotDisturb},
    };
    for (const auto &row : table) {
        if (code == row.code) return row.command;
    }
    return Command::Unknown;
}

// The records live for one command. Every text field starts as the empty
// text so that the host can assign to it, and is released at the end,
// whatever the host left in it. The guest's record is set up only once a
// command is pending: most polls find none.
template <typename Record, size_t N>
struct TextRecord {
    Record record;

    TextRecord()
    {
        std::memset(&record, 0, sizeof record);
        for (PbxText *field : Texts()) *field = PbxTextEmpty();
    }
    ~TextRecord()
    {
        for (PbxText *field : Texts()) PbxTextRelease(*field);
    }
    TextRecord(const TextRecord &) = delete;
    TextRecord &operator=(const TextRecord &) = delete;

    std::array<PbxText *, N> Texts();
};

using CommandRecord = TextRecord<HotelCommand, 6>;
using GuestRecord = TextRecord<GuestInfo, 7>;

template <>
std::array<PbxText *, 6> CommandRecord::Texts()
{
    return {&record.code, &record.extension, &record.otherExtension, &record.reserved28, &record.reserved32,
            &record.reserved84};
}

template <>
std::array<PbxText *, 7> GuestRecord::Texts()
{
    return {&record.reserved4, &record.reserved8,  &record.namePart1, &record.namePart2,
            &record.reserved20, &record.language, &record.reserved28};
}

bool NeedsGuest(Command c)
{
    return c == Command::CheckIn || c == Command::CheckOut || c == Command::RoomChange || c == Command::DoNotDisturb;
}

// Storage kept from one command to the next.
struct KeptStorage {
    std::string line;  // the operator line
} kept;

const std::string &GuestLine(const LinePattern &pattern, const GuestInfo &guest, std::string_view extension)
{
    std::string &line = kept.line;
    line.clear();
    AppendLine(&line, pattern, {TextOf(guest.namePart1), TextOf(guest.namePart2), extension});
    return line;
}

// The wake-up date-time: the date of one field with the time of day of the
// other. A field that cannot be taken apart gives an invalid value.
DateTimeValue WakeUpTime(const HotelCommand &command)
{
    CalendarFields date{}, time{};
    if (!DateTimeToFields(command.wakeDate, &date) || !DateTimeToFields(command.wakeTime, &time)) {
        return DateTimeValue{0.0, PBX_DATETIME_INVALID};
    }
    return MakeDateTime(date.year, date.month, date.day, time.hour, time.minute, time.second);
}

// "HH:MM" of the time appended, or the text for an invalid date-time.
void AppendClockText(std::string *out, const DateTimeValue &time)
{
    if (!AppendDateTime(out, time, "%H:%M")) *out += kInvalidDateText;
}

// A code the driver does not know. A command with no code at all is a host
// that reports 0 with nothing stored: the host watch names that in the
// trace, once and then counted, and the operator is spared a line at every
// pass.
Result UnknownCommand(const DriverContext *context, const DateTimeValue &shownAt, HotelCommand *command)
{
    const std::string_view code = TextOf(command->code);
    if (!code.empty()) {
        std::string &line = kept.line;
        line.clear();
        // Only the code's first byte, as this line has always read: the whole
        // code reaches the host in the record that CommandError receives.
        AppendLine(&line, kUnknownLine, {code.substr(0, 1), TextOf(command->extension)});
        ShowMessageAt(context, shownAt, line);
    }
    context->CommandError(context->hostHandle, kUnknownCommand, command);
    context->CommandDone(context->hostHandle, command);
    return context->IsStopRequested(context->hostHandle) ? kLinkGone : kOk;  // a stop: as after the fetch
}

}  // namespace

Result ProcessHotelCommand(const DriverContext *context)
{
    CommandRecord commandRecord;
    HotelCommand &command = commandRecord.record;

    const int32_t pending = context->GetPendingCommand(context->hostHandle, &command);
    if (context->IsStopRequested(context->hostHandle)) return kLinkGone;  // a stop: the command just fetched is dropped
    if (pending != 0) return kOk;
    GuestRecord guestRecord;
    GuestInfo &guest = guestRecord.record;
    command.takenAt = CurrentDateTime();

    const DateTimeValue shownAt = CurrentDateTime();
    const Command kind = CommandOf(TextOf(command.code));
    if (kind == Command::Unknown) return UnknownCommand(context, shownAt, &command);

    if (NeedsGuest(kind)) {
        guest.lookupKey = kind == Command::DoNotDisturb ? command.lookupKey : 0;
        // The host receives its own reference to the extension and releases it.
        context->GetGuestInfo(context->hostHandle, PbxTextAddRef(command.extension), &guest);
    }
    if (kind == Command::CheckIn && TextOf(guest.language).empty()) PbxTextAssign(&guest.language, "EN");

    const std::string extension(TextOf(command.extension));
    Result sent = kOk;
    switch (kind) {
    case Command::CheckIn:
        ShowMessageAt(context, shownAt, GuestLine(kCheckInLine, guest, extension));
        sent = SendCheckIn(context, extension, guest);
        break;
    case Command::CheckOut:
        ShowMessageAt(context, shownAt, GuestLine(kCheckOutLine, guest, extension));
        sent = SendCheckOut(context, extension);
        break;
    case Command::RoomChange:
        ShowMessageAt(context, shownAt, GuestLine(kRoomChangeLine, guest, extension));
        sent = SendRoomChange(context, extension, std::string(TextOf(command.otherExtension)));
        break;
    case Command::SetAlarm:
        {
            std::string &line = kept.line;
            line.clear();
            AppendAll(&line, {kWakeUpLine.fixed[0], extension, kWakeUpLine.fixed[1]});
            AppendClockText(&line, command.wakeTime);
            AppendFixed(&line, kWakeUpLine.fixed[2]);
            ShowMessageAt(context, shownAt, line);
        }
        sent = SendSetAlarm(context, extension, WakeUpTime(command));
        break;
    case Command::UnsetAlarm:
        {
            std::string &line = kept.line;
            line.clear();
            AppendLine(&line, kWakeUpCancelLine, {extension});
            ShowMessageAt(context, shownAt, line);
        }
        sent = SendUnsetAlarm(context, extension);
        break;
    case Command::DoNotDisturb:
        ShowMessageAt(context, shownAt, GuestLine(kDoNotDisturbLine, guest, extension));
        sent = SendDoNotDisturb(context, extension, command.dndOn);
        break;
    case Command::Unknown:
        break;
    }

    context->CommandDone(context->hostHandle, &command);
    if (sent != kOk) {
        // The exchange did not confirm the command: refused, unanswered, the
        // link gone, the send failed or a stop came during the wait. The host
        // learns it from the result code; otherwise a refused check-in would
        // look the same as one that enabled the guest's telephone.
        if (kind == Command::SetAlarm) {
            std::string &line = kept.line;
            line.clear();
            AppendLine(&line, kNotConfirmedLine, {extension});
            ShowMessageAt(context, shownAt, line);
            context->CommandError(context->hostHandle, kWakeUpNotConfirmed, &command);
        } else {
            context->CommandError(context->hostHandle, kCommandNotConfirmed, &command);
        }
    }
    return sent;
}
