// One call of Run: the host's record checked before the first pass, the
// loop run through the host watch, and the end line when Run returns.
#include "driver/session.h"

#include <cstdio>
#include <string>

#include "common/host.h"
#include "common/text.h"
#include "common/trace.h"
#include "driver/driver.h"
#include "driver/host_watch.h"
#include "platform/platform.h"

namespace {

constexpr LinePattern kRefusedLine = LineOf(pbxtext::kContextRefused, 1);
// printf patterns: the stop value and the milliseconds; the milliseconds.
static_assert(LineOf(pbxtext::kEndStopped, 2).values == 2, "");
static_assert(LineOf(pbxtext::kEndOutOfMemory, 1).values == 1, "");

void PBX_CALL ShowNothing(PbxHostHandle, const DateTimeValue *, const char *) {}

// The names of what the record lacks, separated by ", "; empty when the
// driver can run with it. Every callback is one the driver may call, most
// of them only when the exchange or the hotel does something (a room status
// may come days after the start), so each is checked now. hostHandle may be
// anything: the driver only hands it back.
std::string MissingParts(const DriverContext *c)
{
    const struct {
        bool missing;
        const char *name;
    } parts[] = {
        {c->GetGuestInfo == nullptr, "GetGuestInfo"},       {c->GetPendingCommand == nullptr, "GetPendingCommand"},
        {c->CommandDone == nullptr, "CommandDone"},         {c->CommandError == nullptr, "CommandError"},
        {c->ReadByte == nullptr, "ReadByte"},               {c->SendData == nullptr, "SendData"},
        {c->IsStopRequested == nullptr, "IsStopRequested"}, {c->PostCallRecord == nullptr, "PostCallRecord"},
        {c->PostRoomEvent == nullptr, "PostRoomEvent"},     {c->PostWakeUpEvent == nullptr, "PostWakeUpEvent"},
        {c->ShowMessage == nullptr, "ShowMessage"},         {c->SetLinkFault == nullptr, "SetLinkFault"},
        {c->GetLinkState == nullptr, "GetLinkState"},       {c->ResetLink == nullptr, "ResetLink"},
        {c->driverName == nullptr, "driverName"},
    };
    std::string missing;
    for (const auto &part : parts) {
        if (!part.missing) continue;
        if (!missing.empty()) missing += ", ";
        missing += part.name;
    }
    return missing;
}

// A record the driver cannot run with: the start line, one line naming what
// is missing (shown to the operator too when ShowMessage is there), the end
// line. Traced through a copy that has what tracing needs (a driverName, a
// ShowMessage for a failure to write).
void Refuse(const DriverContext *host, const std::string &missing)
{
    DriverContext traced = *host;
    if (traced.driverName == nullptr) traced.driverName = "";
    if (traced.ShowMessage == nullptr) traced.ShowMessage = ShowNothing;
    Trace(&traced, kTraceEvent, pbxtext::kRunStart);
    std::string line;
    AppendLine(&line, kRefusedLine, {missing});
    Trace(&traced, kTraceEvent, line);
    if (host->ShowMessage != nullptr) ShowMessageNow(host, line);
    Trace(&traced, kTraceEvent, pbxtext::kEndRefused);
}

struct Session {
    const DriverContext *host = nullptr;
    HostWatch watch;
    bool refused = false;
    bool outOfMemory = false;
    std::string endText;  // room made before the loop: the end costs no allocation
};

// The record checked; room made for the end line, so that the end of Run
// costs no allocation.
void CheckRecord(void *session)
{
    Session *s = static_cast<Session *>(session);
    const std::string missing = MissingParts(s->host);
    if (missing.empty()) {
        s->endText.reserve(160);
        return;
    }
    Refuse(s->host, missing);
    s->refused = true;
}

void RunLoopOf(void *session)
{
    RunLoop(&static_cast<Session *>(session)->watch.proxy);
}

void WriteEnd(void *session)
{
    Session *s = static_cast<Session *>(session);
    char line[160];
    const unsigned long ms = PlatformClockMs() - s->watch.startedAt;
    if (s->outOfMemory) {
        std::snprintf(line, sizeof line, pbxtext::kEndOutOfMemory, ms);
    } else {
        std::snprintf(line, sizeof line, pbxtext::kEndStopped, static_cast<long>(s->watch.stopValue), ms);
    }
    s->endText.assign(line);
    Trace(&s->watch.proxy, kTraceEvent, s->endText);
    WatchEnd(&s->watch);
}

}  // namespace

#ifdef __cpp_exceptions
bool CallWithHeapGuard(void (*call)(void *), void *argument)
{
    // Nothing may cross the host boundary but the result. The driver throws
    // nothing itself; only an exhausted heap can end up here.
    try {
        call(argument);
        return true;
    } catch (...) {
        return false;
    }
}
#endif

int32_t RunSession(const DriverContext *host)
{
    Session session;
    session.host = host;
    if (!CallWithHeapGuard(CheckRecord, &session)) return 0;
    if (session.refused) return PBX_RUN_REFUSED;
    WatchBegin(&session.watch, host);
    session.outOfMemory = !CallWithHeapGuard(RunLoopOf, &session);
    CallWithHeapGuard(WriteEnd, &session);
    return 0;
}
