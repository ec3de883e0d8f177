#include "driver/host_watch.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/result.h"
#include "common/state.h"
#include "common/trace.h"
#include "platform/platform.h"
#include "protocol/receive.h"

namespace {

constexpr uint32_t kSpinPassesPerSecond = 1000;  // a paced host makes some tens
constexpr uint32_t kSlowCallbackMs = 5000;
constexpr uint32_t kRepeatEveryMs = 10 * 60 * 1000;

const char kSuppressed[] = " (jo\x9A %u puta od prethodnog upozorenja)";

// The watch of the Run in progress (one Run at a time per process). The
// driver's code calls the forwarding callbacks with the host's own
// hostHandle, so that a callback that is not watched (ReadByte, outside the
// checking module) goes to the host directly.
HostWatch *watching = nullptr;

HostWatch *Of(PbxHostHandle)
{
    return watching;
}

// Whether the warning of `kind` is to be written now: at its first
// occurrence and then once ten minutes have passed since it was last
// written; otherwise it is counted. Asked before the line is built, so that
// a warning that is only counted costs no text.
bool WarningDue(HostWatch *w, WatchWarning kind)
{
    WatchSlot &slot = w->slots[kind];
    if (slot.written && PlatformClockMs() - slot.at < kRepeatEveryMs) {
        ++slot.suppressed;
        return false;
    }
    return true;
}

// Writes a warning that is due, with the count of those not written since.
void Warn(HostWatch *w, WatchWarning kind, const char *text)
{
    WatchSlot &slot = w->slots[kind];
    std::string line = text;
    if (slot.suppressed != 0) {
        char more[80];
        std::snprintf(more, sizeof more, kSuppressed, static_cast<unsigned>(slot.suppressed));
        line += more;
    }
    slot.written = true;
    slot.at = PlatformClockMs();
    slot.suppressed = 0;
    Trace(&w->proxy, kTraceEvent, line);
}

// The spin check, once a second has passed since the window began: many
// passes of the loop and no message received (the loop marks each message
// delivered in lastActivity).
void CheckPace(HostWatch *w, uint32_t now)
{
    const uint32_t elapsed = now - w->windowStart;
    if (elapsed < 1000) return;
    const uint32_t perSecond = static_cast<uint32_t>(static_cast<uint64_t>(w->passes) * 1000 / elapsed);
    if (perSecond > kSpinPassesPerSecond && lastActivity == w->activityAtWindow && WarningDue(w, kWarnSpin)) {
        char line[320];
        std::snprintf(line, sizeof line,
                      "Upozorenje: petlja se vrti bez zastoja: %u prolaza u sekundi bez ijedne primljene poruke "
                      "(od njih %u s GetLinkState -1, u %u ms); ReadByte i GetLinkState neka "
                      "pri\xE8" "ekaju kad nemaju ni\x9Ata",
                      static_cast<unsigned>(perSecond), static_cast<unsigned>(w->linkDownPolls),
                      static_cast<unsigned>(elapsed));
        Warn(w, kWarnSpin, line);
    }
    w->windowStart = now;
    w->activityAtWindow = lastActivity;
    w->passes = w->linkDownPolls = 0;
}

// After a callback returned: how long it took (since the last measured
// one, or since the last poll that ReadByte ended without a byte when one
// came after it: the driver's own work between two callbacks is a matter of
// microseconds, and a host's ReadByte may wait for bytes; outside the
// checking module the time of ReadByte calls that gave bytes is counted
// with the callback that follows them), and the pace.
void Measured(HostWatch *w, const char *callback)
{
    const uint32_t now = PlatformClockMs();
    const EmptyReads &reads = EmptyReadsSoFar();
    uint32_t from = w->lastClock;
    if (reads.count != w->emptyReadsSeen) {
        w->emptyReadsSeen = reads.count;
        from = reads.lastEndedMs;
    }
    const uint32_t took = now - from;
    w->lastClock = now;
    if (took > kSlowCallbackMs && WarningDue(w, kWarnSlow)) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "Upozorenje: %s se vratio tek nakon %u ms (povratni poziv treba se vratiti za nekoliko sekundi)",
                      callback, static_cast<unsigned>(took));
        Warn(w, kWarnSlow, line);
    }
    CheckPace(w, now);
}

// ShowMessage comes in runs (a message received gives several lines in a
// row): a run is timed as one, up to the next other callback, which times
// it before it runs; the ReadByte calls between its lines count with it.
void TimeLines(HostWatch *w)
{
    if (!w->linesUntimed) return;
    w->linesUntimed = false;
    Measured(w, "ShowMessage");
}

#ifdef PBX_CHECKING
// ---- The checking module ---------------------------------------------------

constexpr uint32_t kMeasureEveryBytes = 64;  // a ReadByte with a byte is timed now and then
constexpr uint32_t kCheckLinesPerKind = 20;  // mistakes of a kind written; the rest only counted

const char *const kCheckNames[kCheckKinds] = {"ReadByte", "SendData", "IsStopRequested", "GetPendingCommand",
                                              "GetGuestInfo", "tekstovi naredbe", "otpu\x9Atanje nakon osloba\360anja"};

// One mistake: "Provjera: <callback>: ocekivano <expected>, doslo <came>" (with the
// Croatian letters), the first twenty of each kind; all are counted.
void Mistake(HostWatch *w, CheckKind kind, const char *callback, const char *expected, const std::string &came)
{
    const uint32_t count = ++w->checks[kind];
    if (count > kCheckLinesPerKind) return;
    std::string line = "Provjera: ";
    line += callback;
    line += ": o\xE8" "ekivano ";
    line += expected;
    line += ", do\x9Alo ";
    line += came;
    if (count == kCheckLinesPerKind) line += " (dalje se ovakve gre\x9Ake samo broje)";
    Trace(&w->proxy, kTraceEvent, line);
}

std::string Number(long value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%ld", value);
    return text;
}

int32_t Refs(PbxText text)
{
    return PbxTextHeaderOf(text)->refs;
}

bool Tracked(PbxText text)
{
    return text != nullptr && text != PbxTextEmpty() && Refs(text) > 0;
}

// A text the driver lets go of for the last time: its bytes overwritten
// and its count set to a mark, kept back for a while before it is freed,
// so that a host that still reads it sees "[freed]" and one that releases
// it moves the mark.
constexpr int32_t kFreedMark = 0x0FEE0000;

void FlushQuarantined(HostWatch *w, void *block)
{
    PbxTextHeader *header = static_cast<PbxTextHeader *>(block);
    if (header->refs != kFreedMark) {
        Mistake(w, kCheckLateRelease, "PbxTextRelease", "nijedna upotreba teksta koji je driver oslobodio",
                "otpu\x9Aten " + Number(kFreedMark - header->refs) + " put(a) nakon osloba\xF0" "anja");
    }
    PbxTextFree(block);
}

void LetGo(HostWatch *w, PbxText text)
{
    PbxTextHeader *header = PbxTextHeaderOf(text);
    if (header->refs > 1) {
        PbxTextRelease(text);
        return;
    }
    static const char kPoison[] = "[freed]";
    for (int32_t i = 0; i < header->length; ++i) text[i] = kPoison[i % 7];
    header->refs = kFreedMark;
    void *&slot = w->quarantine[w->quarantineNext];
    if (slot != nullptr) FlushQuarantined(w, slot);
    slot = header;
    w->quarantineNext = (w->quarantineNext + 1) % kQuarantined;
}

struct TextField {
    PbxText text;
    const char *name;
};

// Texts of the current command, each held with a reference of the watch's
// own.
void GuardTexts(HostWatch *w, const TextField *fields, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const TextField &f = fields[i];
        if (!Tracked(f.text) || w->guardCount == kGuardedFields) continue;
        PbxTextAddRef(f.text);
        w->guards[w->guardCount++] = TextGuard{f.text, Refs(f.text), f.name};
    }
}

// The texts of the command just fetched.
void GuardCommand(HostWatch *w, HotelCommand *command)
{
    const TextField fields[] = {{command->code, "command->code"},
                                {command->extension, "command->extension"},
                                {command->otherExtension, "command->otherExtension"},
                                {command->reserved28, "command->reserved28"},
                                {command->reserved32, "command->reserved32"},
                                {command->reserved84, "command->reserved84"}};
    GuardTexts(w, fields, sizeof fields / sizeof fields[0]);
}

// The guest's texts as GetGuestInfo filled them: the driver releases them
// with the command.
void GuardGuest(HostWatch *w, GuestInfo *guest)
{
    const TextField fields[] = {{guest->namePart1, "guest->namePart1"},   {guest->namePart2, "guest->namePart2"},
                                {guest->language, "guest->language"},     {guest->reserved4, "guest->reserved4"},
                                {guest->reserved8, "guest->reserved8"},   {guest->reserved20, "guest->reserved20"},
                                {guest->reserved28, "guest->reserved28"}};
    GuardTexts(w, fields, sizeof fields / sizeof fields[0]);
}

// After a callback that may touch the command: a text of it that the host
// released is the driver's (reported, and its count made good, so that the
// driver's own release does not free it under the guard).
void CheckGuards(HostWatch *w, const char *callback)
{
    for (int i = 0; i < w->guardCount; ++i) {
        TextGuard &g = w->guards[i];
        int32_t deficit = g.expected - Refs(g.text);
        if (g.text == w->handedExtension && w->handedRefs != 0) deficit -= 1;  // its own reference, still out
        if (deficit <= 0) continue;
        Mistake(w, kCheckOwnedRelease, callback, "da tekstovi naredbe ostaju driveru",
                "otpu\x9Aten " + std::string(g.field) + " (" + Number(deficit) + " put(a))");
        for (; deficit > 0; --deficit) PbxTextAddRef(g.text);
    }
}

// The previous command's texts let go of.
void ReleaseGuards(HostWatch *w)
{
    for (int i = 0; i < w->guardCount; ++i) LetGo(w, w->guards[i].text);
    w->guardCount = 0;
    w->handedExtension = nullptr;
    w->handedRefs = 0;
}

void CheckStoredByte(HostWatch *w, int32_t result, const unsigned char *value)
{
    if (result == 0 && *value == 0) {
        Mistake(w, kCheckReadByte, "ReadByte", "0 sa spremljenim bajtom",
                "0 bez spremljenog bajta (ili bajt 0, koji nijedna poruka nema)");
    } else if (result != 0 && result != 1 && result != kHostLinkGone) {
        Mistake(w, kCheckReadByte, "ReadByte", "0 (bajt), 1 (nema bajta) ili -99 (veza prekinuta)", Number(result));
    }
}

void CheckSendResult(HostWatch *w, int32_t result, int32_t length)
{
    if (result == 0 || result == kHostLinkGone) return;
    Mistake(w, kCheckSendData, "SendData", "0 (poslano) ili -99 (veza prekinuta)",
            Number(result) + (result == length ? " (broj bajtova)" : ""));
}

void CheckStopValue(HostWatch *w, int32_t result)
{
    if (result != 0 && result != 1)
        Mistake(w, kCheckStopValue, "IsStopRequested", "0 ili 1", Number(result));
}

void CheckFetched(HostWatch *w, int32_t result, HotelCommand *command)
{
    ReleaseGuards(w);
    if (result != 0) return;
    if (command->code == nullptr || command->code[0] == 0) {
        Mistake(w, kCheckEmptyCommand, "GetPendingCommand", "0 samo s popunjenim zapisom, ina\xE8" "e 1",
                "0, a command->code je prazan");
    }
    GuardCommand(w, command);
}

void BeforeGuestInfo(HostWatch *w, PbxText extension)
{
    w->handedExtension = Tracked(extension) ? extension : nullptr;
    w->handedRefs = w->handedExtension ? Refs(extension) : 0;
}

// The extension is one reference that GetGuestInfo must release once.
void AfterGuestInfo(HostWatch *w, GuestInfo *guest)
{
    GuardGuest(w, guest);
    if (w->handedExtension == nullptr) return;
    const int32_t released = w->handedRefs - Refs(w->handedExtension);
    if (released > 1) {
        Mistake(w, kCheckGuestRelease, "GetGuestInfo", "extension otpu\x9Aten jednom",
                "otpu\x9Aten " + Number(released) + " puta");
        for (int32_t extra = released - 1; extra > 0; --extra) PbxTextAddRef(w->handedExtension);
    }
    if (released >= 1) w->handedRefs = 0;  // handed back; what is left is checked as the command's
    CheckGuards(w, "GetGuestInfo");
}

void AfterCommandDone(HostWatch *w)
{
    if (w->handedExtension != nullptr && w->handedRefs != 0 && Refs(w->handedExtension) >= w->handedRefs) {
        Mistake(w, kCheckGuestRelease, "GetGuestInfo",
                "extension otpu\x9Aten jednom (PbxTextRelease) do kraja naredbe",
                "nije otpu\x9Aten (jedan izgubljeni tekst po naredbi)");
        w->handedRefs = 0;
    }
    CheckGuards(w, "CommandDone");
}

void CheckingEnd(HostWatch *w)
{
    ReleaseGuards(w);
    for (void *&block : w->quarantine) {
        if (block != nullptr) FlushQuarantined(w, block);
        block = nullptr;
    }
    uint32_t total = 0;
    std::string parts;
    for (int k = 0; k < kCheckKinds; ++k) {
        if (w->checks[k] == 0) continue;
        total += w->checks[k];
        parts += (parts.empty() ? "" : ", ") + std::string(kCheckNames[k]) + " " + Number(w->checks[k]);
    }
    Trace(&w->proxy, kTraceEvent,
          total == 0 ? std::string("Provjera: kraj rada, nijedna gre\x9Aka doma\xE6ina")
                     : "Provjera: kraj rada, " + Number(total) + " gre\x9A" "aka doma\xE6ina: " + parts);
}
#endif

// ---- The forwarding callbacks ------------------------------------------------

void PBX_CALL WatchGetGuestInfo(PbxHostHandle h, PbxText extension, GuestInfo *guest)
{
    HostWatch *w = Of(h);
    TimeLines(w);
#ifdef PBX_CHECKING
    BeforeGuestInfo(w, extension);
#endif
    w->host->GetGuestInfo(w->host->hostHandle, extension, guest);
#ifdef PBX_CHECKING
    AfterGuestInfo(w, guest);
#endif
    Measured(w, "GetGuestInfo");
}

int32_t PBX_CALL WatchGetPendingCommand(PbxHostHandle h, HotelCommand *command)
{
    HostWatch *w = Of(h);
    TimeLines(w);
    const int32_t result = w->host->GetPendingCommand(w->host->hostHandle, command);
#ifdef PBX_CHECKING
    CheckFetched(w, result, command);
#endif
    Measured(w, "GetPendingCommand");
    return result;
}

void PBX_CALL WatchCommandDone(PbxHostHandle h, HotelCommand *command)
{
    HostWatch *w = Of(h);
    TimeLines(w);
    w->host->CommandDone(w->host->hostHandle, command);
#ifdef PBX_CHECKING
    AfterCommandDone(w);
#endif
    Measured(w, "CommandDone");
}

void PBX_CALL WatchCommandError(PbxHostHandle h, const char *resultCode, HotelCommand *command)
{
    HostWatch *w = Of(h);
    TimeLines(w);
    w->host->CommandError(w->host->hostHandle, resultCode, command);
#ifdef PBX_CHECKING
    CheckGuards(w, "CommandError");
#endif
    Measured(w, "CommandError");
}

#ifdef PBX_CHECKING
// Watched in the checking module only: the product module leaves ReadByte,
// called for every byte, to the host directly.
int32_t PBX_CALL WatchReadByte(PbxHostHandle h, unsigned char *value)
{
    HostWatch *w = Of(h);
    TimeLines(w);
    *value = 0;
    const int32_t result = w->host->ReadByte(w->host->hostHandle, value);
    CheckStoredByte(w, result, value);
    if (result == 0 && ++w->unmeasured < kMeasureEveryBytes) return result;
    w->unmeasured = 0;
    Measured(w, "ReadByte");
    return result;
}
#endif

int32_t PBX_CALL WatchSendData(PbxHostHandle h, const char *bytes, int32_t length)
{
    HostWatch *w = Of(h);
    TimeLines(w);
    const int32_t result = w->host->SendData(w->host->hostHandle, bytes, length);
    Measured(w, "SendData");
    if (result != 0) {
        // Every failed send: what did not go out, and what the host said.
        char head[200];
        std::snprintf(head, sizeof head, "Slanje nije uspjelo: SendData je vratio %ld (0 poslano, -99 veza prekinuta)%s: ",
                      static_cast<long>(result),
                      result == length ? ", broj bajtova umjesto 0" : "");
        std::string line = head;
        if (length > 0) line.append(bytes, static_cast<size_t>(length));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        Trace(&w->proxy, kTraceEvent, line);
#ifdef PBX_CHECKING
        CheckSendResult(w, result, length);
#endif
    }
    return result;
}

int32_t PBX_CALL WatchIsStopRequested(PbxHostHandle h)
{
    HostWatch *w = Of(h);
    TimeLines(w);
    const int32_t result = w->host->IsStopRequested(w->host->hostHandle);
    if (result != 0) w->stopValue = result;
#ifdef PBX_CHECKING
    CheckStopValue(w, result);
    Measured(w, "IsStopRequested");
#endif
    // Outside the checking module the stop check, a flag's read asked twice
    // a pass, is not timed on its own: its time counts with the callback
    // that follows it, as ReadByte's does.
    return result;
}

void PBX_CALL WatchPostCallRecord(PbxHostHandle h, int32_t kind, const DateTimeValue *start,
                                  const DateTimeValue *startAgain, const TimeSpanValue *duration,
                                  const char *extension, int32_t zero, double price, const char *dialled)
{
    HostWatch *w = Of(h);
    TimeLines(w);
    w->host->PostCallRecord(w->host->hostHandle, kind, start, startAgain, duration, extension, zero, price, dialled);
    Measured(w, "PostCallRecord");
}

void PBX_CALL WatchPostRoomEvent(PbxHostHandle h, const char *code, const DateTimeValue *when,
                                 const DateTimeValue *whenAgain, const char *extension, const char *fixed,
                                 const char *statusCode)
{
    HostWatch *w = Of(h);
    TimeLines(w);
    w->host->PostRoomEvent(w->host->hostHandle, code, when, whenAgain, extension, fixed, statusCode);
    Measured(w, "PostRoomEvent");
}

void PBX_CALL WatchPostWakeUpEvent(PbxHostHandle h, const char *code, const DateTimeValue *when,
                                   const DateTimeValue *wakeTime, const char *extension,
                                   const DateTimeValue *wakeTimeAgain, const char *status)
{
    HostWatch *w = Of(h);
    TimeLines(w);
    w->host->PostWakeUpEvent(w->host->hostHandle, code, when, wakeTime, extension, wakeTimeAgain, status);
    Measured(w, "PostWakeUpEvent");
}

void PBX_CALL WatchShowMessage(PbxHostHandle h, const DateTimeValue *when, const char *line)
{
    HostWatch *w = Of(h);
    w->host->ShowMessage(w->host->hostHandle, when, line);
    w->linesUntimed = true;  // TimeLines
}

void PBX_CALL WatchSetLinkFault(PbxHostHandle h, int32_t fault)
{
    HostWatch *w = Of(h);
    TimeLines(w);
    w->host->SetLinkFault(w->host->hostHandle, fault);
    Measured(w, "SetLinkFault");
}

int32_t PBX_CALL WatchGetLinkState(PbxHostHandle h)
{
    HostWatch *w = Of(h);
    TimeLines(w);
#ifdef PBX_CHECKING
    // A new pass: the last command, if any, has been released by the driver.
    if (w->guardCount != 0) ReleaseGuards(w);
#endif
    const int32_t result = w->host->GetLinkState(w->host->hostHandle);
    ++w->passes;
    if (result == -1) {
        ++w->linkDownPolls;
    } else if (result == 1 && w->previousLinkState == 1 && WarningDue(w, kWarnLinkTwice)) {
        Warn(w, kWarnLinkTwice,
             "Upozorenje: GetLinkState je vratio 1 u dva uzastopna prolaza (1 samo jednom za svaku novu vezu, zatim 0; "
             "svaki 1 ponovo pokre\xE6" "e protokol)");
    } else if ((result < -1 || result > 1) && WarningDue(w, kWarnLinkRange)) {
        char line[120];
        std::snprintf(line, sizeof line, "Upozorenje: GetLinkState je vratio %ld, o\xE8" "ekuje se -1, 0 ili 1",
                      static_cast<long>(result));
        Warn(w, kWarnLinkRange, line);
    }
    w->previousLinkState = result;
    Measured(w, "GetLinkState");
    return result;
}

void PBX_CALL WatchResetLink(PbxHostHandle h)
{
    HostWatch *w = Of(h);
    TimeLines(w);
    w->host->ResetLink(w->host->hostHandle);
    Measured(w, "ResetLink");
}

}  // namespace

void WatchBegin(HostWatch *w, const DriverContext *host)
{
    watching = w;
    w->host = host;
    w->startedAt = w->lastClock = w->windowStart = PlatformClockMs();
    w->emptyReadsSeen = EmptyReadsSoFar().count;
    w->activityAtWindow = lastActivity;
    DriverContext &p = w->proxy;
    p.hostHandle = host->hostHandle;
    p.GetGuestInfo = WatchGetGuestInfo;
    p.GetPendingCommand = WatchGetPendingCommand;
    p.CommandDone = WatchCommandDone;
    p.CommandError = WatchCommandError;
#ifdef PBX_CHECKING
    p.ReadByte = WatchReadByte;
#else
    p.ReadByte = host->ReadByte;
#endif
    p.SendData = WatchSendData;
    p.IsStopRequested = WatchIsStopRequested;
    p.PostCallRecord = WatchPostCallRecord;
    p.PostRoomEvent = WatchPostRoomEvent;
    p.PostWakeUpEvent = WatchPostWakeUpEvent;
    p.ShowMessage = WatchShowMessage;
    p.SetLinkFault = WatchSetLinkFault;
    p.GetLinkState = WatchGetLinkState;
    p.ResetLink = WatchResetLink;
    p.driverName = host->driverName;
    p.driverNumber = host->driverNumber;
}

void WatchEnd(HostWatch *w)
{
    TimeLines(w);
#ifdef PBX_CHECKING
    CheckingEnd(w);
#else
    (void)w;
#endif
    watching = nullptr;
}

bool WatchIsChecking()
{
#ifdef PBX_CHECKING
    return true;
#else
    return false;
#endif
}
