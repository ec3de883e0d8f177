#include "driver/host_watch.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/host.h"
#include "common/result.h"
#include "common/state.h"
#include "common/text.h"
#include "common/trace.h"
#include "driver/host_check.h"
#include "platform/platform.h"
#include "protocol/receive.h"

namespace {

constexpr uint32_t kSpinPassesPerSecond = 1000;  // a paced host makes some tens
constexpr uint32_t kSlowCallbackMs = 5000;
constexpr uint32_t kRepeatEveryMs = 10 * 60 * 1000;

constexpr LinePattern kSendFailedLine = LineOf(pbxtext::kSendFailedWarning, 3);

// The watch of the Run in progress (one Run at a time per process). The
// driver's code calls the forwarding callbacks with the host's own
// hostHandle, so that the callback that is not watched (ReadByte) goes to
// the host (or the checks) directly.
HostWatch *watching = nullptr;

HostWatch *Of(PbxHostHandle)
{
    return watching;
}

bool WarningDue(HostWatch *w, WatchWarning kind)
{
    return SlotDue(&w->slots[kind]);
}

void Warn(HostWatch *w, WatchWarning kind, const char *text)
{
    WriteSlot(&w->slots[kind], &w->proxy, text, pbxtext::kWarningRepeated);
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
        std::snprintf(line, sizeof line, pbxtext::kSpinWarning, static_cast<unsigned long>(perSecond),
                      static_cast<unsigned long>(w->linkDownPolls), static_cast<unsigned long>(elapsed));
        Warn(w, kWarnSpin, line);
    }
    w->windowStart = now;
    w->activityAtWindow = lastActivity;
    w->passes = w->linkDownPolls = 0;
}

// The time of the first callback after a poll that ReadByte ended without
// a byte is counted from when it began: the driver's own work between two
// callbacks is a matter of microseconds, and a host's ReadByte may wait for
// bytes. Called before anything is timed at a callback's start.
void NoteEmptyPolls(HostWatch *w)
{
    const uint32_t polls = EmptyPollsSoFar();
    if (polls == w->emptyPollsSeen) return;
    w->emptyPollsSeen = polls;
    w->lastClock = PlatformClockMs();
}

// After a callback returned: how long it took (since the last measured
// one, or since the start of the first callback after an empty poll;
// outside the checking module the time of ReadByte calls that gave bytes is
// counted with the callback that follows them), and the pace.
void Measured(HostWatch *w, const char *callback)
{
    const uint32_t now = PlatformClockMs();
    const uint32_t took = now - w->lastClock;
    w->lastClock = now;
    if (took > kSlowCallbackMs && WarningDue(w, kWarnSlow)) {
        char line[200];
        std::snprintf(line, sizeof line, pbxtext::kSlowCallbackWarning, callback, static_cast<unsigned long>(took));
        Warn(w, kWarnSlow, line);
    }
    CheckPace(w, now);
}

// SendData failed: the warning, when due, with what the host said and what
// did not go out; and the checks.
void SendFailed(HostWatch *w, const char *bytes, int32_t length, int32_t result)
{
    if (WarningDue(w, kWarnSendFailed)) {
        char number[24];
        std::snprintf(number, sizeof number, "%ld", static_cast<long>(result));
        const std::string_view sent(bytes, length > 0 ? static_cast<size_t>(length) : 0);
        std::string line;
        AppendLine(&line, kSendFailedLine, {number, result == length ? pbxtext::kSendFailedByteCount : "", sent});
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        Warn(w, kWarnSendFailed, line.c_str());
    }
    CheckFailedSend(result, length);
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

// A callback begins.
void Enter(HostWatch *w)
{
    NoteEmptyPolls(w);
    TimeLines(w);
}

// ---- The forwarding callbacks ------------------------------------------------

void PBX_CALL WatchGetGuestInfo(PbxHostHandle h, PbxText extension, GuestInfo *guest)
{
    HostWatch *w = Of(h);
    Enter(w);
    w->host->GetGuestInfo(w->host->hostHandle, extension, guest);
    Measured(w, "GetGuestInfo");
}

int32_t PBX_CALL WatchGetPendingCommand(PbxHostHandle h, HotelCommand *command)
{
    HostWatch *w = Of(h);
    Enter(w);
    const int32_t result = w->host->GetPendingCommand(w->host->hostHandle, command);
    if (result == 0 && TextOf(command->code).empty() && WarningDue(w, kWarnEmptyCommand)) {
        Warn(w, kWarnEmptyCommand, pbxtext::kEmptyCommandWarning);
    }
    Measured(w, "GetPendingCommand");
    return result;
}

void PBX_CALL WatchCommandDone(PbxHostHandle h, HotelCommand *command)
{
    HostWatch *w = Of(h);
    Enter(w);
    w->host->CommandDone(w->host->hostHandle, command);
    Measured(w, "CommandDone");
}

void PBX_CALL WatchCommandError(PbxHostHandle h, const char *resultCode, HotelCommand *command)
{
    HostWatch *w = Of(h);
    Enter(w);
    w->host->CommandError(w->host->hostHandle, resultCode, command);
    Measured(w, "CommandError");
}

int32_t PBX_CALL WatchSendData(PbxHostHandle h, const char *bytes, int32_t length)
{
    HostWatch *w = Of(h);
    Enter(w);
    const int32_t result = w->host->SendData(w->host->hostHandle, bytes, length);
    Measured(w, "SendData");
    if (result != 0) SendFailed(w, bytes, length, result);
    return result;
}

int32_t PBX_CALL WatchIsStopRequested(PbxHostHandle h)
{
    HostWatch *w = Of(h);
    Enter(w);
    const int32_t result = w->host->IsStopRequested(w->host->hostHandle);
    if (result != 0) w->stopValue = result;
    // The stop check, a flag's read asked twice a pass, is not timed on its
    // own: its time counts with the callback that follows it, as ReadByte's
    // does (the checking module times both).
    return result;
}

void PBX_CALL WatchPostCallRecord(PbxHostHandle h, int32_t kind, const DateTimeValue *start,
                                  const DateTimeValue *startAgain, const TimeSpanValue *duration,
                                  const char *extension, int32_t zero, double price, const char *dialled)
{
    HostWatch *w = Of(h);
    Enter(w);
    w->host->PostCallRecord(w->host->hostHandle, kind, start, startAgain, duration, extension, zero, price, dialled);
    Measured(w, "PostCallRecord");
}

void PBX_CALL WatchPostRoomEvent(PbxHostHandle h, const char *code, const DateTimeValue *when,
                                 const DateTimeValue *whenAgain, const char *extension, const char *fixed,
                                 const char *statusCode)
{
    HostWatch *w = Of(h);
    Enter(w);
    w->host->PostRoomEvent(w->host->hostHandle, code, when, whenAgain, extension, fixed, statusCode);
    Measured(w, "PostRoomEvent");
}

void PBX_CALL WatchPostWakeUpEvent(PbxHostHandle h, const char *code, const DateTimeValue *when,
                                   const DateTimeValue *wakeTime, const char *extension,
                                   const DateTimeValue *wakeTimeAgain, const char *status)
{
    HostWatch *w = Of(h);
    Enter(w);
    w->host->PostWakeUpEvent(w->host->hostHandle, code, when, wakeTime, extension, wakeTimeAgain, status);
    Measured(w, "PostWakeUpEvent");
}

void PBX_CALL WatchShowMessage(PbxHostHandle h, const DateTimeValue *when, const char *line)
{
    HostWatch *w = Of(h);
    NoteEmptyPolls(w);
    w->host->ShowMessage(w->host->hostHandle, when, line);
    w->linesUntimed = true;  // TimeLines
}

void PBX_CALL WatchSetLinkFault(PbxHostHandle h, int32_t fault)
{
    HostWatch *w = Of(h);
    Enter(w);
    w->host->SetLinkFault(w->host->hostHandle, fault);
    Measured(w, "SetLinkFault");
}

int32_t PBX_CALL WatchGetLinkState(PbxHostHandle h)
{
    HostWatch *w = Of(h);
    Enter(w);
    const int32_t result = w->host->GetLinkState(w->host->hostHandle);
    ++w->passes;
    if (result == -1) {
        ++w->linkDownPolls;
    } else if (result == 1 && w->previousLinkState == 1 && WarningDue(w, kWarnLinkTwice)) {
        Warn(w, kWarnLinkTwice, pbxtext::kLinkTwiceWarning);
    } else if ((result < -1 || result > 1) && WarningDue(w, kWarnLinkRange)) {
        char line[120];
        std::snprintf(line, sizeof line, pbxtext::kLinkRangeWarning, static_cast<long>(result));
        Warn(w, kWarnLinkRange, line);
    }
    w->previousLinkState = result;
    Measured(w, "GetLinkState");
    return result;
}

void PBX_CALL WatchResetLink(PbxHostHandle h)
{
    HostWatch *w = Of(h);
    Enter(w);
    w->host->ResetLink(w->host->hostHandle);
    Measured(w, "ResetLink");
}

}  // namespace

const char *const kWarningNames[kWarningKinds] = {
    pbxtext::kWarningSpinName, pbxtext::kWarningLinkTwiceName,  pbxtext::kWarningLinkRangeName,
    pbxtext::kWarningSlowName, pbxtext::kWarningSendFailedName, pbxtext::kWarningEmptyCommandName};

bool SlotDue(WatchSlot *slot)
{
    ++slot->total;
    if (slot->written && PlatformClockMs() - slot->at < kRepeatEveryMs) {
        ++slot->suppressed;
        return false;
    }
    return true;
}

void WriteSlot(WatchSlot *slot, const DriverContext *traced, const char *text, const char *repeated)
{
    std::string line = text;
    if (slot->suppressed != 0) {
        char more[80];
        std::snprintf(more, sizeof more, repeated, static_cast<unsigned long>(slot->suppressed));
        line += more;
    }
    slot->written = true;
    slot->at = PlatformClockMs();
    slot->suppressed = 0;
    Trace(traced, kTraceEvent, line);
}

void WatchBegin(HostWatch *w, const DriverContext *host)
{
    watching = w;
    w->host = CheckBegin(w, host);
    w->startedAt = w->lastClock = w->windowStart = PlatformClockMs();
    w->emptyPollsSeen = EmptyPollsSoFar();
    w->activityAtWindow = lastActivity;
    DriverContext &p = w->proxy;
    p.hostHandle = host->hostHandle;
    p.GetGuestInfo = WatchGetGuestInfo;
    p.GetPendingCommand = WatchGetPendingCommand;
    p.CommandDone = WatchCommandDone;
    p.CommandError = WatchCommandError;
    p.ReadByte = w->host->ReadByte;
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
    Enter(w);
    CheckEnd();
    watching = nullptr;
}

void WatchEnter(HostWatch *w)
{
    Enter(w);
}

void WatchTimed(HostWatch *w, const char *callback)
{
    Measured(w, callback);
}
