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
#include "pbxdriver_texts.h"
#include "platform/platform.h"
#include "protocol/receive.h"

namespace {

// A keep-alive goes out once this many whole seconds have passed without a
// message delivered to the loop.
constexpr uint32_t kKeepAliveAtSilentSeconds = 121;

// A command the exchange neither confirmed nor refused: no answer in time
// or the link gone, and also a stop noticed inside the command, which is
// answered as a timeout (kLinkGone after the fetch, kNoAnswer in the wait).
bool IsCommandTimeout(Result result)
{
    return result == kNoAnswer || result == kLinkGone;
}

// Only silence fails a keep-alive: one that could not be sent (kSendFailed,
// kLinkGone) counts as answered, its failure already shown to the operator.
bool IsKeepAliveTimeout(Result result)
{
    return result == kNoAnswer;
}

bool IsDelivered(Result received)
{
    return received == kOk;
}

struct LoopState {
    bool lossReportArmed = true;
    int32_t lastLink = PBX_LINK_UP;  // GetLinkState's result at the last pass
    std::string received;
};

// A link comes up once between two losses: a host that reports 1 on two
// passes in a row means "up" by it (the host watch names the mistake), and
// recovering at every pass would reset the protocol and send a keep-alive
// each time, fetching no command ever.
int32_t LinkStateOf(int32_t reported, LoopState *loop)
{
    const int32_t link = reported == PBX_LINK_CAME_UP && loop->lastLink == PBX_LINK_CAME_UP ? PBX_LINK_UP : reported;
    loop->lastLink = reported;
    return link;
}

void ReportLoss(const DriverContext *context, LoopState *loop)
{
    if (loop->lossReportArmed) {
        context->ResetLink(context->hostHandle);
        Trace(context, kTraceEvent, pbxtext::kLossTraced);
        ShowMessageNow(context, pbxtext::kLossShown);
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
    Trace(context, kTraceEvent, pbxtext::kRecoveryTraced);
    lastActivity = PlatformClockMs();
    ShowMessageNow(context, pbxtext::kRecoveryShown);
    context->SetLinkFault(context->hostHandle, 0);
    ReportUnreadText(context);
    ProtocolReset();
    loop->lossReportArmed = true;
    SendKeepAlive(context);
}

void CommandTimeout(const DriverContext *context, LoopState *loop)
{
    ShowMessageNow(context, pbxtext::kCommandTimeoutShown);
    context->SetLinkFault(context->hostHandle, 1);
    context->ResetLink(context->hostHandle);
    Trace(context, kTraceEvent, pbxtext::kCommandTimeoutTraced);
    ReportUnreadText(context);
    ProtocolReset();
    loop->lossReportArmed = true;
}

void KeepAliveCheck(const DriverContext *context, LoopState *loop)
{
    if ((PlatformClockMs() - lastActivity) / 1000 < kKeepAliveAtSilentSeconds) return;
    if (IsKeepAliveTimeout(SendKeepAlive(context))) {
        context->ResetLink(context->hostHandle);
        Trace(context, kTraceEvent, pbxtext::kKeepAliveTimeoutTraced);
        ReportUnreadText(context);
        ProtocolReset();
        ShowMessageNow(context, pbxtext::kKeepAliveTimeoutShown);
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
    Trace(context, kTraceEvent, pbxtext::kRunStart);
    if (context->IsStopRequested(context->hostHandle)) return 0;

    LoopState loop;
    do {
        const int32_t link = LinkStateOf(context->GetLinkState(context->hostHandle), &loop);
        if (link == PBX_LINK_DOWN) {
            ReportLoss(context, &loop);
        } else if (link == PBX_LINK_CAME_UP) {
            Recover(context, &loop);
        } else {
            if (link == PBX_LINK_UP) loop.lossReportArmed = true;
            LinkUpPass(context, &loop);
        }
    } while (!context->IsStopRequested(context->hostHandle));
    return 0;
}
