// The driver's event lines: its runs, the link's losses and recoveries,
// the timeouts, and its lines about the host.
#include "trace_analysis.h"

// An outage in progress ends at t, because the driver started or ended.
void TraceAnalysis::EndOutage(int64_t t, const char *how)
{
    if (!down_) return;
    if (!outagesMore_ && !outages_.empty()) {
        outages_.back().to = t;
        outages_.back().end = how;
    }
    down_ = false;
}

// Run returned: what follows until the next start is time when the driver
// did not run, not an outage of the link.
void TraceAnalysis::DriverEnded(int64_t t, const std::string &text)
{
    begunInsideRun_ = false;
    ++ends_;
    running_ = false;
    endedAt_ = t;
    if (awaiting_) AwaitedUnanswered(t, "the driver ended");
    EndOutage(t, "driver ended");
    Print(t, "LINK driver ended (" + DisplayText(text) + ")", false, true);
    ResetProtocol(t, "the driver ended before acknowledging it");
    LinkState(t, 0);
}

// A run that wrote no end line before TIME, last heard at LAST.
void TraceAnalysis::EndedWithoutEndLine(int64_t t, int64_t last, const std::string &how)
{
    ++endsMissing_;
    running_ = false;
    Problem(t, "driver ended without its end line",
            "DRIVER ended without its end line (a crash or a kill), last heard " + Clock(last) + how);
}
