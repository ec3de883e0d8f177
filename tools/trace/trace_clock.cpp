// Jumps of the clock: where the times of the trace's lines go back, or on
// past what the driver's pace allows, the trace's order is not the day's.
// What waits for an answer then waits across the break, and is paired with
// the answer wherever it comes.
#include "trace_analysis.h"

namespace {

// The checking module's summary, which it writes after the end line.
bool IsCheckSummary(const std::string &text)
{
    const HostLine kind = HostLineKind(text);
    return kind == HostLine::kSummary || kind == HostLine::kSummaryNone;
}

}  // namespace

// The clock jumped in what is read: the files hold a time set back, or a
// jump has been met.
bool TraceAnalysis::JumpsKnown() const
{
    return options_.clockSetBack || clockJumps_ > 0 || fileBreaks_ > 0 || forwardBreaks_ > 0 || afterEnd_ > 0;
}

// The driver runs (as far as the trace tells) or waits for an answer.
bool TraceAnalysis::InRun() const
{
    return running_ || begunInsideRun_ || awaiting_ || !received_.empty();
}

// P, the driver's message (sent) or the exchange's, meets its answer read
// before it, or waits for one across the break.
void TraceAnalysis::WaitAcross(int64_t t, const Pending &p)
{
    std::multimap<long, Message> &answers = p.sent ? answersRx_ : answersTx_;
    const auto a = answers.find(p.message.sequence);
    if (a == answers.end()) {
        (p.sent ? acrossTx_ : acrossRx_).emplace(p.message.sequence, p);
        return;
    }
    if (p.sent) {
        ExchangeAnswered(t, p, a->second);
    } else {
        DriverAnswered(t, p, a->second);
    }
    answers.erase(a);
}

// The trace's order is broken at t: what waits for an answer waits across,
// and is paired at once with an answer read before it.
void TraceAnalysis::OrderBroken(int64_t t)
{
    orderBroken_ = true;
    if (awaiting_) {
        awaiting_ = false;
        WaitAcross(t, awaited_);
    }
    for (const Pending &p : received_) WaitAcross(t, p);
    received_.clear();
    rxBuffer_.clear();
    lastRxSequence_ = -1;
    expectedTx_ = -1;
}

// At the end of what was read: the messages and answers whose other half
// lies outside it, or is still to come: said, not counted as a problem of
// the day.
void TraceAnalysis::ListUnpaired(int64_t t)
{
    const char *const outside = " (in a file not read, past a clock jump, or still to come)";
    for (const auto &w : acrossTx_) {
        Print(t, "?? TX " + w.second.Text() + " (sent " + Clock(w.second.time) + "): no answer in what was read" + outside,
              false, w.second.relevant);
    }
    for (const auto &w : acrossRx_) {
        Print(t, "?? RX " + w.second.Text() + " (received " + Clock(w.second.time) +
                     "): no answer of the driver in what was read" + outside,
              false, w.second.relevant);
    }
    for (const auto &a : answersRx_) {
        Print(t, "?? RX " + DescribeMessage(a.second) + " answers a message not in what was read" + outside, false, true);
    }
    for (const auto &a : answersTx_) {
        Print(t, "?? TX " + DescribeMessage(a.second) + " answers a message not in what was read" + outside, false, true);
    }
    unpairedAcross_ = acrossTx_.size() + acrossRx_.size() + answersRx_.size() + answersTx_.size();
}

// A line's time against the last line's: the clock set back, a silence
// that the driver's pace does not allow, or a file that does not go on
// from the last one at midnight.
void TraceAnalysis::CheckTime(int64_t t, const TraceRecord &r)
{
    if (fileBegun_ && t < lastTime_) {
        // The clock was set back: the lines that follow were written
        // after those before, though their times say otherwise, and the
        // day's file may hold more of them after midnight comes again.
        ++clockJumps_;
        jumpInFile_ = true;
        Print(t, "CLOCK set back from " + Clock(lastTime_) + " (line " + std::to_string(r.line) + ")", false, true);
        OrderBroken(t);
    } else if (fileBegun_ && t - lastTime_ > 150 && !down_ && InRun() && r.text != kStart) {
        // Two and a half minutes without a line while the link is up
        // (the driver sends a keep-alive after two minutes without a
        // message): a jump forward, or a host that held the driver up;
        // what came between, if anything, lies in another day's file.
        // From an hour on it is taken for a jump of the clock.
        if (t - lastTime_ >= 3600) ++forwardBreaks_;
        OrderBroken(t);
    } else if (!fileBegun_ && t < lastTime_ && lastTime_ - t < 43200) {
        Problem(t, "time going back", "line " + std::to_string(r.line) + ": time goes back from " + Clock(lastTime_));
    } else if (!fileBegun_ && (jumpInLastFile_ || (InRun() && (lastTime_ % 86400 < 86400 - 300 || r.seconds > 300)))) {
        // A file that does not go on from the last one at midnight: the
        // clock jumped (forward, or back in one of them), so the last
        // one's part and this one's need not meet here.
        ++fileBreaks_;
        Print(t, "CLOCK this file does not go on from the last one at midnight", false, true);
        OrderBroken(t);
    }
}

// Lines of a run after its end line, or a trace that begins inside a run.
void TraceAnalysis::CheckRunOrder(int64_t t, const TraceRecord &r)
{
    if (records_ > 0 && !running_ && !begunInsideRun_ && endedAt_ >= 0 && r.kind != TraceRecord::kDamaged &&
        !(r.kind == TraceRecord::kEvent && (r.text == kStart || IsCheckSummary(r.text)))) {
        // Lines of a run after its end line and before a new start: the
        // clock's jumps put them after it in the trace, not in the day.
        ++afterEnd_;
        begunInsideRun_ = true;
        Print(t, "CLOCK lines of the run after its end line: the clock jumped", false, true);
        OrderBroken(t);
    } else if (records_ == 0 && r.text != kStart) {
        // The trace begins inside a run: what it answers first came before.
        orderBroken_ = true;
        begunInsideRun_ = true;
    }
}
