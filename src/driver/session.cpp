// One call of Run: the host's record checked before the first pass, the
// loop run through the host watch, and the end line when Run returns.
#include "driver/session.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/host.h"
#include "common/text.h"
#include "common/trace.h"
#include "driver/driver.h"
#include "driver/host_watch.h"
#include "platform/platform.h"
#include "protocol/discarded.h"

namespace {

constexpr LinePattern kRefusedLine = LineOf(pbxtext::kContextRefused, 1);
// printf patterns: the stop value and the milliseconds; the milliseconds.
static_assert(LineOf(pbxtext::kEndStopped, 2).values == 2, "");
static_assert(LineOf(pbxtext::kEndOutOfMemory, 1).values == 1, "");
constexpr LinePattern kNameRefusedLine = LineOf(pbxtext::kDriverNameRefused, 1);
static_assert(LineOf(pbxtext::kNameTooLong, 4).values == 4, "");

void PBX_CALL ShowNothing(PbxHostHandle, const DateTimeValue *, const char *) {}

// Whether a Run is in progress in the process. Every Run shares the
// process-wide state, so a second one, from another thread or from inside
// a callback of the first, is refused at once. An atomic exchange, not a
// lock: nobody ever waits for it.
std::atomic<bool> running{false};

// The process's one Run, taken for the length of a Run.
struct RunTaken {
    const bool taken = !running.exchange(true);
    ~RunTaken()
    {
        if (taken) running.store(false);
    }
};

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

// The trace file's leaf beyond driverName: "YYYYMMDD-", "-", at most 11
// digits of driverNumber, ".trace".
constexpr size_t kLeafBesideName = 9 + 1 + 11 + 6;

// What is wrong with driverName as a part of the trace file's name: the
// rule it breaks, or the empty text. The name must keep the file in the
// executable's folder and its path within what the platform takes.
std::string DriverNameFault(const char *name)
{
    const std::string text = name;
    const size_t folder = DirectoryOf(PlatformExecutablePath()).size() + 1;
    const size_t leaf = kLeafBesideName + text.size();
    if (leaf > kPlatformMaxName || folder + leaf > kPlatformMaxPath) {
        char line[200];
        std::snprintf(line, sizeof line, pbxtext::kNameTooLong, static_cast<unsigned long>(text.size()),
                      static_cast<unsigned long>(folder + leaf), static_cast<unsigned long>(kPlatformMaxPath),
                      static_cast<unsigned long>(kPlatformMaxName));
        return line;
    }
    if (text.find_first_of("\\/") != std::string::npos) return pbxtext::kNameSeparator;
    if (text.find(':') != std::string::npos) return pbxtext::kNameDrive;
    if (text.find("..") != std::string::npos) return pbxtext::kNameDots;
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 32 || std::strchr("<>\"|?*", c) != nullptr) return pbxtext::kNameCharacter;
    }
    return std::string();
}

// A record the driver cannot run with: the start line, one line naming what
// is wrong (shown to the operator too when ShowMessage is there), the end
// line. Traced through a copy that has what tracing needs (a usable
// driverName, a ShowMessage for a failure to write).
void Refuse(const DriverContext *host, const std::string &line, bool nameUsable)
{
    DriverContext traced = *host;
    if (traced.driverName == nullptr || !nameUsable) traced.driverName = "";
    if (traced.ShowMessage == nullptr) traced.ShowMessage = ShowNothing;
    Trace(&traced, kTraceEvent, pbxtext::kRunStart);
    Trace(&traced, kTraceEvent, line);
    if (host->ShowMessage != nullptr) ShowMessageNow(host, line);
    Trace(&traced, kTraceEvent, pbxtext::kEndRefused);
}

// A Run entered while another runs: one line in the trace and one for the
// operator, written without touching anything the running one uses.
void RefuseSecondRun(const DriverContext *host)
{
    if (host->driverName != nullptr && host->ShowMessage != nullptr) TraceAside(host, pbxtext::kRunAlreadyRunning);
    if (host->ShowMessage != nullptr) ShowMessageNow(host, pbxtext::kRunAlreadyRunning);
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
    std::string line;
    const std::string missing = MissingParts(s->host);
    if (!missing.empty()) {
        AppendLine(&line, kRefusedLine, {missing});
        Refuse(s->host, line, true);
        s->refused = true;
        return;
    }
    const std::string fault = DriverNameFault(s->host->driverName);
    if (!fault.empty()) {
        AppendLine(&line, kNameRefusedLine, {fault});
        Refuse(s->host, line, false);
        s->refused = true;
        return;
    }
    s->endText.reserve(160);
}

void RunLoopOf(void *session)
{
    RunLoop(&static_cast<Session *>(session)->watch.proxy);
}

void WriteEnd(void *session)
{
    Session *s = static_cast<Session *>(session);
    // What the exchange sent that never became a message, and is not said
    // yet, is said before the run ends.
    ReportDiscardedNow(&s->watch.proxy);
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
    const RunTaken run;
    if (!run.taken) {
        RefuseSecondRun(host);
        return PBX_RUN_REFUSED;
    }
    Session session;
    session.host = host;
    if (!CallWithHeapGuard(CheckRecord, &session)) return 0;
    if (session.refused) return PBX_RUN_REFUSED;
    WatchBegin(&session.watch, host);
    session.outOfMemory = !CallWithHeapGuard(RunLoopOf, &session);
    CallWithHeapGuard(WriteEnd, &session);
    return 0;
}
