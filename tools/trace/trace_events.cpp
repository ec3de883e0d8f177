// The driver's event lines: its runs, the link's losses and recoveries,
// the timeouts, and its lines about the host.
#include "driver_lines.h"
#include "trace_analysis.h"

namespace {

// The driver's trace lines about the link and its run (pbxdriver_texts.h).
const std::string kLoss = pbxtext::kLossTraced;
const std::string kRecovery = pbxtext::kRecoveryTraced;
const std::string kCommandTimeout = pbxtext::kCommandTimeoutTraced;
const std::string kKeepAliveTimeout = pbxtext::kKeepAliveTimeoutTraced;

}  // namespace

void TraceAnalysis::Event(int64_t t, const TraceRecord &r)
{
    std::string text = r.text;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text == kStart) {
        DriverStarted(t);
        return;
    }
    if (MatchesAnyLine(text, {pbxtext::kEndStopped, pbxtext::kEndOutOfMemory, pbxtext::kEndRefused})) {
        DriverEnded(t, text);
        return;
    }
    if (MatchesAnyLine(text, {pbxtext::kContextRefused, pbxtext::kDriverNameRefused})) {
        Problem(t, "record refused", "DRIVER refused the host's record (" + DisplayText(text) + ")");
        return;
    }
    if (text == pbxtext::kRunAlreadyRunning) {
        Problem(t, "run refused", "DRIVER refused a second Run (" + DisplayText(text) + ")");
        return;
    }
    switch (HostLineKind(text)) {
    case HostLine::kWarning:
        Problem(t, "host warning", "HOST " + DisplayText(text));
        return;
    case HostLine::kSendFailed:
        Problem(t, "send failed", "NOT SENT (" + DisplayText(text) + ")");
        return;
    case HostLine::kMistake:
        Problem(t, "host mistake (checking module)", "HOST " + DisplayText(text));
        return;
    case HostLine::kSummary:
    case HostLine::kSummaryNone: {
        // The checking module's count at the end of Run: the mistakes were
        // listed as they came; a count of none is no problem.
        const bool mistakes = HostLineKind(text) == HostLine::kSummary;
        Print(t, (mistakes ? "!! CHECKS " : "CHECKS ") + DisplayText(text), mistakes, true);
        return;
    }
    case HostLine::kNone:
        break;
    }
    if (text == kLoss) {
        LinkLost(t);
        return;
    }
    if (text == kRecovery) {
        LinkRecovered(t);
        return;
    }
    if (text == kCommandTimeout || text == kKeepAliveTimeout) {
        Timeout(t, text);
        return;
    }
    Problem(t, "unknown line", "unrecognised line " + std::to_string(r.line) + ": " + Excerpt(r.text));
}

// The first line of a run.
void TraceAnalysis::DriverStarted(int64_t t)
{
    begunInsideRun_ = false;
    if (running_) {
        // The last run wrote no end line: it did not return from Run.
        EndedWithoutEndLine(t, previousTime_, "");
    } else if (endedAt_ >= 0) {
        notRunning_ += t - endedAt_;
        Print(t, "DRIVER not running from " + Clock(endedAt_) + " (" + Duration(t - endedAt_) + ")", false, true);
    }
    running_ = true;
    endedAt_ = -1;
    ++starts_;
    if (awaiting_) AwaitedUnanswered(t, "the driver started again");
    EndOutage(t, "driver started again");
    Print(t, "LINK driver started (" + kStart + ")", false, true);
    ResetProtocol(t, "the driver started again before acknowledging it");
    Mark(t, 1);
    LinkState(t, 1);
}

void TraceAnalysis::LinkLost(int64_t t)
{
    if (awaiting_) AwaitedUnanswered(t, "the link was lost");
    expectedTx_ = 0;
    if (!down_) {
        down_ = true;
        if (outages_.size() < kMaxListed) outages_.push_back(Outage{t, -1, std::string()});
        else ++outagesMore_;
    }
    Problem(t, "link lost", "LINK lost (" + kLoss + ")");
    LinkState(t, 2);
}

void TraceAnalysis::LinkRecovered(int64_t t)
{
    std::string line = "LINK back up (" + kRecovery + ")";
    if (down_) {
        int64_t since = t;
        if (!outagesMore_ && !outages_.empty()) {
            outages_.back().to = t;
            outages_.back().end = "recovered";
            since = outages_.back().from;
            line += ": down " + Duration(t - since) + " since " + Clock(since);
        }
        down_ = false;
    }
    Print(t, line, true, true);
    if (awaiting_) AwaitedUnanswered(t, "the link came up again");
    ResetProtocol(t, "the link came up again before the driver acknowledged it");
    LinkState(t, 1);
}

// A command or a keep-alive unanswered: the driver resets the link.
void TraceAnalysis::Timeout(int64_t t, const std::string &text)
{
    const bool keepAlive = text == kKeepAliveTimeout;
    ++(keepAlive ? keepAliveTimeouts_ : commandTimeouts_);
    std::string line = keepAlive ? "TIMEOUT keep-alive unanswered, link reset (" : "TIMEOUT command unanswered, link reset (";
    line += DisplayText(text) + ")";
    if (awaiting_) {
        line += ": TX " + awaited_.Text() + " sent " + Clock(awaited_.time);
    } else if (!keepAlive) {
        line += ": no message outstanding in the trace (a stop requested, or the send failed)";
    }
    Problem(t, keepAlive ? "keep-alive timeout" : "command timeout", line);
    if (awaiting_) AwaitedUnanswered(t, keepAlive ? "keep-alive timeout" : "command timeout");
    ResetProtocol(t, "dropped at the link reset before the driver acknowledged it");
    Mark(t, keepAlive ? 3 : 2);
}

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
