// The supervision loop: follows the link state that the host reports, takes
// one hotel command and one received message a pass, keeps the silence
// timer for the keep-alive, and reports loss, recovery and an exchange that
// does not answer.
#include "driver/driver.h"

#include "commands/commands.h"
#include "common/host.h"
#include "common/state.h"
#include "common/trace.h"
#include "events/events.h"
#include "platform/platform.h"
#include "protocol/receive.h"

namespace {

const char kStartLine[] = "Pokretanje komunikacije";
const char kLossTrace[] = "Detektiran je prekid komunikacije";
const char kLossShown[] = "Prekinuta je veza sa telefonskom centralom";
const char kRecoveryTrace[] = "Komunikacija je ponovo uspostavljena";
const char kRecoveryShown[] = "Ponovo je uspostavljena veza sa telefonskom centralom";
const char kCommandTimeoutShown[] = "Istek vremena za odgovor: Telefonska Centrala se ne odaziva";
const char kCommandTimeoutTrace[] = "Timeout: Komunikacija je prekinuta";
const char kKeepAliveTimeoutTrace[] = "Timeout:Komunikacija je prekinuta";
const char kKeepAliveTimeoutShown[] = "Telefonska centrala ne odgovara na poruku keepAlive";

constexpr uint32_t kSilenceSeconds = 120;  // a keep-alive from 121 s of silence on

enum LinkState { kLinkDown = -1, kLinkUp = 0, kLinkCameUp = 1 };

struct LoopState {
    bool lossReportArmed = true;
    std::string received;
};

void ReportLoss(const DriverContext *context, LoopState *loop)
{
    if (loop->lossReportArmed) {
        context->ResetLink(context->hostHandle);
        Trace(context, kTraceEvent, kLossTrace);
        ShowMessageNow(context, kLossShown);
        context->SetLinkFault(context->hostHandle, 1);
        loop->lossReportArmed = false;
    }
    txSequence = 0;
}

void Recover(const DriverContext *context, LoopState *loop)
{
    Trace(context, kTraceEvent, kRecoveryTrace);
    lastActivity = PlatformClockMs();
    ShowMessageNow(context, kRecoveryShown);
    context->SetLinkFault(context->hostHandle, 0);
    ProtocolReset();
    loop->lossReportArmed = true;
    SendKeepAlive(context);
}

void CommandTimeout(const DriverContext *context, LoopState *loop)
{
    ShowMessageNow(context, kCommandTimeoutShown);
    context->SetLinkFault(context->hostHandle, 1);
    context->ResetLink(context->hostHandle);
    Trace(context, kTraceEvent, kCommandTimeoutTrace);
    ProtocolReset();
    loop->lossReportArmed = true;
}

void KeepAliveCheck(const DriverContext *context, LoopState *loop)
{
    if ((PlatformClockMs() - lastActivity) / 1000 <= kSilenceSeconds) return;
    if (SendKeepAlive(context) == 1) {
        context->ResetLink(context->hostHandle);
        Trace(context, kTraceEvent, kKeepAliveTimeoutTrace);
        ProtocolReset();
        ShowMessageNow(context, kKeepAliveTimeoutShown);
        context->SetLinkFault(context->hostHandle, 1);
        loop->lossReportArmed = true;
    } else {
        context->SetLinkFault(context->hostHandle, 0);
    }
    lastActivity = PlatformClockMs();
}

// The work of a pass while the link is up: a command, a message, the timer.
void LinkUpPass(const DriverContext *context, LoopState *loop)
{
    const int32_t command = ProcessHotelCommand(context);
    if (command == -1 || command == 1) {
        CommandTimeout(context, loop);
        return;
    }
    if (ReceivePacket(context, &loop->received) == 0) {
        lastActivity = PlatformClockMs();
        ProcessIncoming(context, loop->received);
    }
    KeepAliveCheck(context, loop);
}

}  // namespace

int32_t RunLoop(const DriverContext *context)
{
    lastActivity = PlatformClockMs();
    Trace(context, kTraceEvent, kStartLine);
    if (context->IsStopRequested(context->hostHandle)) return 0;

    LoopState loop;
    do {
        const int32_t link = context->GetLinkState(context->hostHandle);
        if (link == kLinkDown) {
            ReportLoss(context, &loop);
        } else if (link == kLinkCameUp) {
            Recover(context, &loop);
        } else {
            if (link == kLinkUp) loop.lossReportArmed = true;
            LinkUpPass(context, &loop);
        }
    } while (!context->IsStopRequested(context->hostHandle));
    return 0;
}
