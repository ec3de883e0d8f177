// The supervision loop: follows the link state that the host reports, takes
// one hotel command and one received message a pass, keeps the silence
// timer for the keep-alive, and reports loss, recovery and an exchange that
// does not answer.
#include "driver/driver.h"

#include "commands/commands.h"
#include "common/host.h"
#include "common/result.h"
#include "common/state.h"
#include "common/trace.h"
#include "events/events.h"
#include "platform/platform.h"
#include "protocol/receive.h"

const char kRunStartLine[] = "Pokretanje komunikacije";

namespace {

const char kLossTrace[] = "Detektiran je prekid komunikacije";
const char kLossShown[] = "Prekinuta je veza sa telefonskom centralom";
const char kRecoveryTrace[] = "Komunikacija je ponovo uspostavljena";
const char kRecoveryShown[] = "Ponovo je uspostavljena veza sa telefonskom centralom";
const char kCommandTimeoutShown[] = "Istek vremena za odgovor: Telefonska Centrala se ne odaziva";
const char kCommandTimeoutTrace[] = "Timeout: Komunikacija je prekinuta";
const char kKeepAliveTimeoutTrace[] = "Timeout:Komunikacija je prekinuta";
const char kKeepAliveTimeoutShown[] = "Telefonska centrala ne odgovara na poruku keepAlive";

// A keep-alive goes out once this many whole seconds have passed without a
// message delivered to the loop.
constexpr uint32_t kKeepAliveAtSilentSeconds = 121;

enum LinkState { kLinkDown = -1, kLinkUp = 0, kLinkCameUp = 1 };

// A command the exchange neither confirmed nor refused: no answer in time
// or the link gone, and also a stop noticed inside the command, which is
// answered as a timeout (kStopAfterFetch, kStopDuringWait).
bool IsCommandTimeout(int32_t result)
{
    return result == kNoAnswer || result == kLinkGone;
}

// Only silence fails a keep-alive: one that could not be sent (kSendFailed,
// kLinkGone) counts as answered, its failure already shown to the operator.
bool IsKeepAliveTimeout(int32_t result)
{
    return result == kNoAnswer;
}

bool IsDelivered(int32_t received)
{
    return received == kOk;
}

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
    // Only the outgoing numbers start again while the link is down, so the
    // first message after the break carries 0; what was received is kept, so
    // a message already complete is still handed out. A recovery resets all.
    txSequence = 0;
}

void Recover(const DriverContext *context, LoopState *loop)
{
    Trace(context, kTraceEvent, kRecoveryTrace);
    lastActivity = PlatformClockMs();
    ShowMessageNow(context, kRecoveryShown);
    context->SetLinkFault(context->hostHandle, 0);
    ReportUnreadText(context);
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
    ReportUnreadText(context);
    ProtocolReset();
    loop->lossReportArmed = true;
}

void KeepAliveCheck(const DriverContext *context, LoopState *loop)
{
    if ((PlatformClockMs() - lastActivity) / 1000 < kKeepAliveAtSilentSeconds) return;
    if (IsKeepAliveTimeout(SendKeepAlive(context))) {
        context->ResetLink(context->hostHandle);
        Trace(context, kTraceEvent, kKeepAliveTimeoutTrace);
        ReportUnreadText(context);
        ProtocolReset();
        ShowMessageNow(context, kKeepAliveTimeoutShown);
        context->SetLinkFault(context->hostHandle, 1);
        loop->lossReportArmed = true;
    } else {
        // A keep-alive that could not be sent tells nothing of the exchange
        // (the operator has seen the failure), so it clears the fault as an
        // answered one does; the link itself is the host's to report.
        context->SetLinkFault(context->hostHandle, 0);
    }
    lastActivity = PlatformClockMs();
}

// The work of a pass while the link is up: a command, a message, the timer.
void LinkUpPass(const DriverContext *context, LoopState *loop)
{
    if (IsCommandTimeout(ProcessHotelCommand(context))) {
        CommandTimeout(context, loop);
        return;
    }
    if (IsDelivered(ReceivePacket(context, &loop->received))) {
        lastActivity = PlatformClockMs();
        ProcessIncoming(context, loop->received);
    }
    KeepAliveCheck(context, loop);
}

}  // namespace

int32_t RunLoop(const DriverContext *context)
{
    lastActivity = PlatformClockMs();
    Trace(context, kTraceEvent, kRunStartLine);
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
