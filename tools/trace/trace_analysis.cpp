// The day as the trace tells it: the driver's protocol state followed line by
// line, every message paired with its acknowledgement, and the figures.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "driver_lines.h"
#include "trace_reader.h"

namespace {

// The driver's trace lines about the link and its run (pbxdriver_texts.h).
const std::string kStart = pbxtext::kRunStart;
const std::string kLoss = pbxtext::kLossTraced;
const std::string kRecovery = pbxtext::kRecoveryTraced;
const std::string kCommandTimeout = pbxtext::kCommandTimeoutTraced;
const std::string kKeepAliveTimeout = pbxtext::kKeepAliveTimeoutTraced;
// The lines of the host watch and the checking module, by their prefixes.
const char kWarning[] = "Upozorenje: ";              // a host that works against the driver's pace
const char kSendFailed[] = "Slanje nije uspjelo: ";  // SendData failed: what was not sent
const char kCheck[] = "Provjera: ";                  // the checking module: a mistake of the host
const char kCheckSummary[] = "Provjera: kraj rada, ";  // its count at the end of Run
const char kCheckNone[] = "Provjera: kraj rada, nijedna ";

bool StartsWith(const std::string &text, const char *prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

constexpr size_t kMaxListed = 1000;       // outages, unanswered messages kept for the summary
constexpr size_t kMaxExtensions = 10000;  // calls per extension
constexpr size_t kMaxKinds = 64;
constexpr size_t kMaxWaiting = 4096;      // received messages awaiting the driver's acknowledgement
constexpr size_t kRecentEvents = 4096;    // events remembered for repeats
constexpr size_t kMaxStates = 100000;     // changes of the link state drawn per day

const char *const kKnownWords[] = {"callInfo", "roomStatus", "doNotDisturb", "alarmSet", "alarmUnset",
                                   "alarmStatus", "keepAlive", "checkIn", "checkOut", "roomChange",
                                   "setAlarm", "unsetAlarm"};

std::string Duration(int64_t s)
{
    char text[64];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%lld h %02lld min %02lld s", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    } else if (s >= 60) {
        std::snprintf(text, sizeof text, "%lld min %02lld s", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    } else {
        std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(s));
    }
    return text;
}

std::string ClockOf(int64_t t)
{
    const int64_t s = ((t % 86400) + 86400) % 86400;
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                  static_cast<int>(s % 60));
    return text;
}

bool Blank(const std::string &text)
{
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string Excerpt(const std::string &text)
{
    return DisplayText(text.size() > 120 ? text.substr(0, 120) + "..." : text);
}

// Price as the driver reads it: '.' or ',' as the decimal separator, reading
// stops at the first character that cannot continue the number.
double Price(const std::string &text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    double sign = 1.0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) sign = text[i++] == '-' ? -1.0 : 1.0;
    double value = 0.0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
    if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        double scale = 0.1;
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10) value += (text[i] - '0') * scale;
    }
    return sign * value;
}

uint64_t HashOf(const Message &m)
{
    uint64_t h = 1469598103934665603ull;
    auto add = [&h](const std::string &s) {
        for (char c : s) h = (h ^ static_cast<unsigned char>(LowerAscii(c))) * 1099511628211ull;
        h = (h ^ 0xFF) * 1099511628211ull;
    };
    add(m.command);
    for (const MessageField &f : m.fields) {
        add(f.name);
        add(f.value);
    }
    return h;
}

MinuteKind MinuteKindOf(bool sent, const Message &m)
{
    const std::string &c = m.command;
    if (EqualNoCase(c, "keepAlive")) return kMinKeepAlive;
    if (sent) {
        for (const char *w : {"checkIn", "checkOut", "roomChange", "setAlarm", "unsetAlarm", "doNotDisturb"}) {
            if (EqualNoCase(c, w)) return kMinCommands;
        }
        return kMinOther;
    }
    if (EqualNoCase(c, "callInfo")) return kMinCalls;
    if (EqualNoCase(c, "roomStatus")) return kMinRoom;
    if (EqualNoCase(c, "doNotDisturb")) return kMinDnd;
    if (EqualNoCase(c, "alarmSet") || EqualNoCase(c, "alarmUnset") || EqualNoCase(c, "alarmStatus"))
        return kMinWake;
    return kMinOther;
}

std::string Short(const Message &m)
{
    return (m.command.empty() ? std::string("(no command)") : DisplayText(m.command)) + " #" +
           DisplayText(m.sequenceText);
}

}  // namespace

TraceAnalysis::TraceAnalysis(TraceOptions options, Out out)
    : options_(std::move(options)), out_(std::move(out)), orderBroken_(options_.clockSetBack)
{
}

bool TraceAnalysis::InRange(int64_t t) const
{
    return (options_.from < 0 || t >= options_.from) && (options_.to < 0 || t <= options_.to);
}

bool TraceAnalysis::ExtensionMatches(const Message &m) const
{
    if (options_.extensions.empty()) return true;
    for (const std::string &e : options_.extensions) {
        for (const char *name : {"exten", "oldexten", "newexten"}) {
            if (m.Has(name) && m.Field(name) == e) return true;
        }
    }
    return false;
}

bool TraceAnalysis::CommandMatches(const Message &m) const
{
    if (options_.commands.empty()) return true;
    for (const std::string &c : options_.commands) {
        if (EqualNoCase(m.command, c.c_str())) return true;
        if (m.IsAcknowledgement() && (EqualNoCase(c, "ack") || EqualNoCase(c, "*Acknowledgement*"))) return true;
    }
    return false;
}

bool TraceAnalysis::Relevant(const Message &m) const
{
    return ExtensionMatches(m) && CommandMatches(m);
}

// An acknowledgement concerns the extension of the message it answers, and
// is kept for its own command word or for that message's.
bool TraceAnalysis::AckRelevant(const Message &ack, const Message &answered) const
{
    return ExtensionMatches(answered) && (CommandMatches(answered) || CommandMatches(ack));
}

std::string TraceAnalysis::Clock(int64_t t) const
{
    return ClockOf(t);
}

bool TraceAnalysis::Printing(int64_t t, bool problem, bool relevant) const
{
    return !options_.quiet && relevant && InRange(t) && (problem || !options_.problemsOnly);
}

void TraceAnalysis::Print(int64_t t, const std::string &text, bool problem, bool relevant)
{
    if (Printing(t, problem, relevant)) out_(Clock(t) + " " + text);
}

void TraceAnalysis::Problem(int64_t t, const char *kind, const std::string &text, bool relevant)
{
    if (InRange(t)) {
        ++problems_[kind];
        ++hours_[t / 3600][2];
    }
    Print(t, "!! " + text, true, relevant);
}

TraceAnalysis::KindStats &TraceAnalysis::Kind(bool sent, const std::string &command)
{
    std::string key = sent ? "TX " : "RX ";
    const char *word = nullptr;
    for (const char *known : kKnownWords) {
        if (EqualNoCase(command, known)) word = known;
    }
    if (EqualNoCase(command, "*Acknowledgement*")) word = "ack";
    if (command.empty()) word = "(no command)";
    key += word ? std::string(word) : DisplayText(command);
    if (kinds_.size() >= kMaxKinds && kinds_.find(key) == kinds_.end()) key = sent ? "TX (other)" : "RX (other)";
    return kinds_[key];
}

TraceAnalysis::DayPicture *TraceAnalysis::Picture(int64_t t)
{
    if (pictures_.empty()) return nullptr;
    const int64_t day = firstDay_ + (t >= 0 ? t / 86400 : -1);
    for (size_t i = pictures_.size(); i-- > 0;) {
        if (pictures_[i].day == day) return &pictures_[i];
    }
    return &pictures_.back();
}

void TraceAnalysis::LinkState(int64_t t, int state)
{
    DayPicture *p = Picture(t);
    if (p && p->states.size() < kMaxStates) p->states.emplace_back(t, state);
}

void TraceAnalysis::Mark(int64_t t, int mark)
{
    DayPicture *p = Picture(t);
    if (p && p->marks.size() < kMaxStates) p->marks.emplace_back(t, mark);
}

void TraceAnalysis::BeginFile(int64_t day, const std::string &label, const std::string &dateText)
{
    if (!anyFile_) {
        firstDay_ = day;
        anyFile_ = true;
    } else {
        multiDay_ = true;
    }
    day_ = day;
    dated_ = !dateText.empty();
    fileBegun_ = false;
    jumpInLastFile_ = jumpInFile_;
    jumpInFile_ = false;
    DayPicture p;
    p.label = label;
    p.date = dateText;
    p.day = day;
    p.minutes.assign(1440, {});
    const int64_t midnight = (day - firstDay_) * 86400;
    // An outage goes on over midnight; otherwise the day is not traced until its first line.
    p.states.emplace_back(midnight, records_ > 0 && down_ ? 2 : 0);
    pictures_.push_back(std::move(p));
    out_("=== " + label + (dateText.empty() ? std::string() : " (" + dateText + ")"));
}

void TraceAnalysis::Record(const TraceRecord &r)
{
    int64_t t = r.seconds >= 0 ? (day_ - firstDay_) * 86400 + r.seconds : lastTime_;
    if (r.seconds >= 0 && records_ > 0) {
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
    if (records_ > 0 && !running_ && !begunInsideRun_ && endedAt_ >= 0 && r.kind != TraceRecord::kDamaged &&
        !(r.kind == TraceRecord::kEvent && r.text == kStart)) {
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
    fileBegun_ = true;
    // While the link is up the driver writes a line at least every two
    // minutes (its keep-alive): a longer silence is a time it did not run.
    if (records_ > 0 && !down_ && t - lastTime_ > 300) LinkState(lastTime_, 0);
    if (r.kind != TraceRecord::kDamaged) {
        const DayPicture *p = Picture(t);
        if (p && (p->states.empty() || p->states.back().second == 0 || (records_ > 0 && !down_ && t - lastTime_ > 300)))
            LinkState(t, down_ ? 2 : 1);
    }
    ++records_;
    previousTime_ = lastTime_;
    lastTime_ = t;
    if (!r.note.empty()) {
        ++damaged_;
        Problem(t, "damaged line", "line " + std::to_string(r.line) + ": " + r.note +
                                       (r.kind == TraceRecord::kDamaged && !r.text.empty() ? ": " + Excerpt(r.text)
                                                                                           : std::string()));
    }
    switch (r.kind) {
    case TraceRecord::kEvent: Event(t, r); break;
    case TraceRecord::kReceived: Received(t, r); break;
    case TraceRecord::kSent: Sent(t, r); break;
    case TraceRecord::kDamaged: break;
    }
}

void TraceAnalysis::Event(int64_t t, const TraceRecord &r)
{
    std::string text = r.text;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text == kStart) {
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
        return;
    }
    if (MatchesAnyLine(text, {pbxtext::kEndStopped, pbxtext::kEndOutOfMemory, pbxtext::kEndRefused})) {
        DriverEnded(t, text);
        return;
    }
    if (MatchLine(text, pbxtext::kContextRefused)) {
        Problem(t, "record refused", "DRIVER refused the host's record (" + DisplayText(text) + ")");
        return;
    }
    if (StartsWith(text, kWarning)) {
        Problem(t, "host warning", "HOST " + DisplayText(text));
        return;
    }
    if (StartsWith(text, kCheckSummary)) {
        // The checking module's count at the end of Run: the mistakes were
        // listed as they came; a count of none is no problem.
        const bool mistakes = !StartsWith(text, kCheckNone);
        Print(t, (mistakes ? "!! CHECKS " : "CHECKS ") + DisplayText(text), mistakes, true);
        return;
    }
    if (StartsWith(text, kCheck)) {
        Problem(t, "host mistake (checking module)", "HOST " + DisplayText(text));
        return;
    }
    if (StartsWith(text, kSendFailed)) {
        Problem(t, "send failed", "NOT SENT (" + DisplayText(text) + ")");
        return;
    }
    if (text == kLoss) {
        if (awaiting_) AwaitedUnanswered(t, "the link was lost");
        expectedTx_ = 0;
        if (!down_) {
            down_ = true;
            if (outages_.size() < kMaxListed) outages_.push_back(Outage{t, -1, std::string()});
            else ++outagesMore_;
        }
        Problem(t, "link lost", "LINK lost (" + kLoss + ")");
        LinkState(t, 2);
        return;
    }
    if (text == kRecovery) {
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
        return;
    }
    if (text == kCommandTimeout || text == kKeepAliveTimeout) {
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
        return;
    }
    Problem(t, "unknown line", "unrecognised line " + std::to_string(r.line) + ": " + Excerpt(r.text));
}

void TraceAnalysis::ResetProtocol(int64_t t, const char *why)
{
    for (const Pending &p : received_) Unacknowledged(t, p, why);
    received_.clear();
    if (FindWireMessage(rxBuffer_).start != std::string::npos) {
        Problem(t, "incomplete message", "RX message without its end dropped at the reset: " + Excerpt(rxBuffer_));
    }
    rxBuffer_.clear();
    lastRxSequence_ = -1;
    expectedTx_ = 0;
}

void TraceAnalysis::AwaitedUnanswered(int64_t t, const char *why)
{
    awaiting_ = false;
    Unacknowledged(t, awaited_, why);
}

void TraceAnalysis::Unacknowledged(int64_t t, const Pending &p, const std::string &why)
{
    if (InRange(p.time)) {
        ++Kind(p.sent, p.message.command).unanswered;
        if (unanswered_.size() < kMaxListed) {
            unanswered_.push_back(Unanswered{p.time, std::string(p.sent ? "TX " : "RX ") + p.Text(), why});
        } else {
            ++unansweredMore_;
        }
    }
    std::string line = std::string(p.sent ? "TX " : "RX ") + p.Text() + " (" + (p.sent ? "sent " : "received ") +
                       Clock(p.time) + ") never acknowledged: " + why;
    if (!p.sent && EqualNoCase(p.message.command, "callInfo")) line += "; the call may not have reached the hotel";
    Problem(t, "unacknowledged", line, p.relevant);
}

void TraceAnalysis::Received(int64_t t, const TraceRecord &r)
{
    rxBuffer_ += r.text;
    if (rxBuffer_.size() > 2 * kMaxRecordText) {
        Problem(t, "incomplete message", "RX text without a message end past 2 MiB: dropped");
        rxBuffer_.clear();
        return;
    }
    for (;;) {
        const WireMessageSpan span = FindWireMessage(rxBuffer_);
        if (span.start == std::string::npos) break;
        const std::string before = rxBuffer_.substr(0, span.start);
        if (!Blank(before)) Problem(t, "text outside a message", "RX text outside any message, dropped: " + Excerpt(before));
        if (span.end == std::string::npos) {
            rxBuffer_.erase(0, span.start);
            break;
        }
        std::string message = rxBuffer_.substr(span.start, span.end - span.start);
        size_t rest = span.end;
        if (rest < rxBuffer_.size() && rxBuffer_[rest] == '\n') ++rest;
        rxBuffer_.erase(0, rest);
        ReceivedMessage(t, message);
    }
}

void TraceAnalysis::ReceivedMessage(int64_t t, const std::string &text)
{
    Message m;
    std::string problem;
    const bool read = ParseMessage(text, &m, &problem);
    if (FindWireMessage(text, 1).start != std::string::npos) {
        Problem(t, "incomplete message", "RX message without its end runs into the next; the driver read them as one: " +
                                             Excerpt(text));
    }
    if (!read) {
        Problem(t, "unreadable message", "RX unreadable message (" + problem + "): " + Excerpt(text));
        Pending p;
        p.time = t;
        p.message.sequenceText = "0";
        p.unreadable = true;
        received_.push_back(p);
        lastRxSequence_ = 0;
        return;
    }
    const bool relevant = Relevant(m);
    if (!problem.empty()) Problem(t, "odd message", "RX " + Short(m) + ": " + problem, relevant);
    CountMessage(t, false, m);
    if (m.IsAcknowledgement()) {
        if (awaiting_ && m.sequence == awaited_.message.sequence) {
            awaiting_ = false;
            ExchangeAnswered(t, awaited_, m);
        } else if (orderBroken_ && acrossTx_.count(m.sequence) > 0) {
            const auto w = acrossTx_.find(m.sequence);
            ExchangeAnswered(t, w->second, m);
            acrossTx_.erase(w);
        } else if (awaiting_ && JumpsKnown()) {
            // The answer of a message that the clock's jumps put elsewhere.
            OrderBroken(t);
            answersRx_.emplace(m.sequence, m);
        } else if (awaiting_) {
            Problem(t, "acknowledgement of another message",
                    "RX " + DescribeMessage(m) + " while TX " + Short(awaited_.message) +
                        " awaits its answer: the driver stops waiting",
                    awaited_.relevant);
        } else if (orderBroken_) {
            // Across a clock jump: its message may come in a part read later.
            answersRx_.emplace(m.sequence, m);
        } else {
            // The driver's dispatcher takes its number as the last received
            // one; the exchange's own numbering of its events goes on apart.
            Problem(t, "stray acknowledgement", "RX " + DescribeMessage(m) + " answers nothing the driver awaits (dropped)",
                    relevant);
        }
        return;
    }
    Pending p;
    p.time = t;
    p.message = m;
    p.relevant = relevant;
    if (lastRxSequence_ != -1 && lastRxSequence_ + 1 < m.sequence && JumpsKnown()) {
        Print(t, "?? RX sequence goes on from #" + std::to_string(lastRxSequence_) + " to " + Short(m) +
                     ": the numbers between lie where the clock's jumps put them",
              false, relevant);
        OrderBroken(t);
    } else if (lastRxSequence_ != -1 && lastRxSequence_ + 1 < m.sequence) {
        char gap[160];
        if (lastRxSequence_ + 1 == m.sequence - 1) {
            std::snprintf(gap, sizeof gap, "RX sequence gap: #%ld missing before %s", lastRxSequence_ + 1,
                          Short(m).c_str());
        } else {
            std::snprintf(gap, sizeof gap, "RX sequence gap: #%ld to #%ld missing before %s", lastRxSequence_ + 1,
                          m.sequence - 1, Short(m).c_str());
        }
        Problem(t, "sequence gap", gap, relevant);
    }
    lastRxSequence_ = m.sequence;
    if (Printing(t, false, relevant)) Print(t, "RX " + p.Text(), false, relevant);
    if (!EqualNoCase(m.command, "keepAlive")) {
        const uint64_t h = HashOf(m);
        const auto seen = recentIndex_.find(h);
        if (seen != recentIndex_.end() && seen->second.acknowledged) {
            p.repeat = true;
            Problem(t, "repeat", "RX " + Short(m) + " repeats the event received " + Clock(seen->second.time) +
                                     (EqualNoCase(m.command, "callInfo") ? ": the hotel may charge this call twice"
                                                                             : ""),
                    relevant);
        } else if (seen != recentIndex_.end()) {
            Problem(t, "sent again", "RX " + Short(m) + " is the event received " + Clock(seen->second.time) +
                                         " again, which the driver had not acknowledged",
                    relevant);
        }
        recent_.emplace_back(h, t);
        recentIndex_[h] = Seen{t, false};
        if (recent_.size() > kRecentEvents) {
            const auto old = recentIndex_.find(recent_.front().first);
            if (old != recentIndex_.end() && old->second.time == recent_.front().second) recentIndex_.erase(old);
            recent_.pop_front();
        }
    }
    received_.push_back(std::move(p));
    if (received_.size() > kMaxWaiting) {
        Unacknowledged(t, received_.front(), "more than 4096 messages waiting for the driver's answer");
        received_.pop_front();
    }
}

// The driver's answer M to the received message P.
void TraceAnalysis::DriverAnswered(int64_t t, const Pending &p, const Message &m)
{
    const bool relevant = Relevant(m);
    const bool positive = EqualNoCase(m.Field("Success"), "true");
    if (InRange(p.time)) {
        KindStats &k = Kind(false, p.message.command);
        ++(positive ? k.acknowledged : k.refused);
    }
    if (positive && !p.unreadable) {
        const auto seen = recentIndex_.find(HashOf(p.message));
        if (seen != recentIndex_.end() && seen->second.time == p.time) seen->second.acknowledged = true;
    }
    const bool shown = p.unreadable ? relevant : AckRelevant(m, p.message);
    if (positive) {
        if (Printing(t, false, shown)) Print(t, "TX " + DescribeMessage(m) + " for RX " + Short(p.message), false, shown);
        const std::string exten = p.message.Field("exten");
        if (EqualNoCase(p.message.command, "callInfo") && !exten.empty() && InRange(p.time)) {
            std::string key = DisplayText(exten);
            if (calls_.size() >= kMaxExtensions && calls_.find(key) == calls_.end()) key = "(other)";
            CallStats &c = calls_[key];
            ++c.calls;
            if (p.repeat) ++c.repeats;
            c.billsec += std::atoi(p.message.Field("billsec").c_str());
            c.price += Price(p.message.Field("price"));
        }
    } else {
        Problem(t, "refused by the driver", "TX " + DescribeMessage(m) + ": the driver refused RX " + p.Text(), shown);
    }
}

// The exchange's answer M to the driver's message P.
void TraceAnalysis::ExchangeAnswered(int64_t t, const Pending &p, const Message &m)
{
    const bool positive = EqualNoCase(m.Field("Success"), "true");
    const bool shown = AckRelevant(m, p.message);
    const std::string answers =
        Printing(t, false, shown) || !positive ? " for TX " + Short(p.message) + " after " + Duration(t - p.time)
                                               : std::string();
    if (InRange(p.time)) {
        KindStats &k = Kind(true, p.message.command);
        ++(positive ? k.acknowledged : k.refused);
    }
    if (positive) {
        if (Printing(t, false, shown)) Print(t, "RX " + DescribeMessage(m) + answers, false, shown);
    } else {
        Problem(t, "refused by the exchange", "RX " + DescribeMessage(m) + ": the exchange refused TX " + p.Text(), shown);
    }
}

void TraceAnalysis::Sent(int64_t t, const TraceRecord &r)
{
    Message m;
    std::string problem;
    if (!ParseMessage(r.text, &m, &problem)) {
        Problem(t, "unreadable message", "TX unreadable message (" + problem + "): " + Excerpt(r.text));
        return;
    }
    const bool relevant = Relevant(m);
    if (!problem.empty() && r.note.empty()) Problem(t, "odd message", "TX " + Short(m) + ": " + problem, relevant);
    CountMessage(t, true, m);
    if (m.IsAcknowledgement()) {
        auto match = std::find_if(received_.begin(), received_.end(),
                                  [&m](const Pending &p) { return p.message.sequence == m.sequence; });
        if (match != received_.end()) {
            const Pending p = *match;
            received_.erase(match);
            DriverAnswered(t, p, m);
        } else if (orderBroken_ && acrossRx_.count(m.sequence) > 0) {
            const auto w = acrossRx_.find(m.sequence);
            DriverAnswered(t, w->second, m);
            acrossRx_.erase(w);
        } else if (orderBroken_) {
            // Across a clock jump: its message may come in a part read later.
            answersTx_.emplace(m.sequence, m);
        } else {
            Problem(t, "stray acknowledgement", "TX " + DescribeMessage(m) + " answers no message received", relevant);
        }
        return;
    }
    if (awaiting_ && JumpsKnown()) {
        // Its answer lies where the clock's jumps put it.
        OrderBroken(t);
    } else if (awaiting_) {
        AwaitedUnanswered(t, "the driver went on to its next message");
    }
    if (expectedTx_ >= 0 && m.sequence != expectedTx_ && JumpsKnown()) {
        Print(t, "?? TX sequence goes on from #" + std::to_string(expectedTx_ - 1) + " to " + Short(m) +
                     ": the numbers between lie where the clock's jumps put them",
              false, relevant);
        OrderBroken(t);
    } else if (expectedTx_ >= 0 && m.sequence != expectedTx_) {
        char jump[160];
        if (m.sequence > expectedTx_) {
            std::snprintf(jump, sizeof jump,
                          "TX sequence skips #%ld to #%ld: a message the driver numbered was not sent (its send failed)",
                          expectedTx_, m.sequence - 1);
        } else {
            std::snprintf(jump, sizeof jump, "TX sequence #%ld where #%ld was due", m.sequence, expectedTx_);
        }
        Problem(t, "sequence gap", jump, relevant);
    }
    expectedTx_ = m.sequence + 1 > 16380 ? 0 : m.sequence + 1;
    awaiting_ = true;
    awaited_ = Pending();
    awaited_.time = t;
    awaited_.message = m;
    awaited_.relevant = relevant;
    awaited_.sent = true;
    if (Printing(t, false, relevant)) Print(t, "TX " + awaited_.Text(), false, relevant);
}

void TraceAnalysis::CountMessage(int64_t t, bool sent, const Message &m)
{
    if (!InRange(t)) return;
    ++Kind(sent, m.command).count;
    ++hours_[t / 3600][sent ? 1 : 0];
    if (m.IsAcknowledgement()) return;
    DayPicture *p = Picture(t);
    if (!p) return;
    const int64_t minute = (t - (p->day - firstDay_) * 86400) / 60;
    if (minute >= 0 && minute < 1440) ++p->minutes[static_cast<size_t>(minute)][MinuteKindOf(sent, m)];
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

// A run that wrote no end line before TIME, last heard at LAST.
void TraceAnalysis::EndedWithoutEndLine(int64_t t, int64_t last, const std::string &how)
{
    ++endsMissing_;
    running_ = false;
    Problem(t, "driver ended without its end line",
            "DRIVER ended without its end line (a crash or a kill), last heard " + Clock(last) + how);
}

void TraceAnalysis::Finish()
{
    const int64_t t = lastTime_;
    // The driver writes into the file of the day it runs: a file of an
    // earlier day that ends inside a run is the end of that run.
    // Not where the clock jumped: the run's end may lie earlier in the
    // trace than its last lines.
    if (running_ && dated_ && options_.today >= 0 && day_ < options_.today && lastTime_ % 86400 < 86400 - 300 &&
        !JumpsKnown()) {
        if (awaiting_) AwaitedUnanswered(t, "the driver ended without its end line");
        ResetProtocol(t, "the driver ended without its end line before acknowledging it");
        EndedWithoutEndLine(t, t, ": the file of an earlier day ends inside its run");
    }
    // A run that goes on past the end of what was read (into the next
    // day's file, past a clock jump, or still running): its last messages
    // may yet be answered.
    if (running_ || begunInsideRun_ || orderBroken_) OrderBroken(t);
    if (awaiting_) AwaitedUnanswered(t, "no answer by the end of the trace");
    for (const Pending &p : received_) Unacknowledged(t, p, "no answer by the end of the trace");
    received_.clear();
    // The other half of these lies outside what was read, or is still to
    // come: said, not counted as a problem of the day.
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
    if (FindWireMessage(rxBuffer_).start != std::string::npos) {
        Problem(t, "incomplete message", "RX message without its end at the end of the trace: " + Excerpt(rxBuffer_));
    }
    if (down_ && !outages_.empty()) {
        Print(t, "LINK still down at the end of the trace, since " + Clock(outages_.back().from), true, true);
    }
    if (!pictures_.empty()) LinkState(t, 0);
}

void TraceAnalysis::WriteSummary(std::ostream &out) const
{
    char line[256];
    out << "Summary\n";
    std::snprintf(line, sizeof line, "  lines read as %llu records, %llu damaged\n",
                  static_cast<unsigned long long>(records_), static_cast<unsigned long long>(damaged_));
    out << line;

    out << "\nMessages by kind (answered / refused / never acknowledged)\n";
    for (const auto &k : kinds_) {
        if (k.first == "RX ack" || k.first == "TX ack") {
            std::snprintf(line, sizeof line, "  %-22s %8llu\n", k.first.c_str(),
                          static_cast<unsigned long long>(k.second.count));
        } else {
            std::snprintf(line, sizeof line, "  %-22s %8llu   %llu / %llu / %llu\n", k.first.c_str(),
                          static_cast<unsigned long long>(k.second.count),
                          static_cast<unsigned long long>(k.second.acknowledged),
                          static_cast<unsigned long long>(k.second.refused),
                          static_cast<unsigned long long>(k.second.unanswered));
        }
        out << line;
    }

    out << "\nPer hour (received, sent, problems)\n";
    for (const auto &h : hours_) {
        const int64_t day = h.first / 24;
        std::snprintf(line, sizeof line, "  %s%02d:00  %8llu %8llu %6llu\n",
                      multiDay_ ? ("day " + std::to_string(day + 1) + " ").c_str() : "",
                      static_cast<int>(h.first % 24), static_cast<unsigned long long>(h.second[0]),
                      static_cast<unsigned long long>(h.second[1]), static_cast<unsigned long long>(h.second[2]));
        out << line;
    }

    int64_t downTotal = 0;
    for (const Outage &o : outages_) downTotal += (o.to < 0 ? lastTime_ : o.to) - o.from;
    std::snprintf(line, sizeof line, "\nLink outages: %llu, down %s in all; command timeouts %llu, keep-alive timeouts %llu, driver starts %llu\n",
                  static_cast<unsigned long long>(outages_.size() + outagesMore_), Duration(downTotal).c_str(),
                  static_cast<unsigned long long>(commandTimeouts_), static_cast<unsigned long long>(keepAliveTimeouts_),
                  static_cast<unsigned long long>(starts_));
    out << line;
    std::snprintf(line, sizeof line,
                  "Driver: %llu starts, %llu ends with the end line, %llu without it (a crash or a kill); not running %s in all\n",
                  static_cast<unsigned long long>(starts_), static_cast<unsigned long long>(ends_),
                  static_cast<unsigned long long>(endsMissing_), Duration(notRunning_).c_str());
    out << line;
    if (clockJumps_ > 0 || fileBreaks_ > 0 || forwardBreaks_ > 0) {
        std::snprintf(line, sizeof line,
                      "Clock: set back %llu times within a file, %llu silences of the link up read as jumps forward, "
                      "%llu files not going on from the last at midnight\n",
                      static_cast<unsigned long long>(clockJumps_), static_cast<unsigned long long>(forwardBreaks_),
                      static_cast<unsigned long long>(fileBreaks_));
        out << line;
    }
    if (unpairedAcross_ > 0) {
        std::snprintf(line, sizeof line,
                      "  %llu messages or answers whose other half is not in what was read (in a file not read, past "
                      "a clock jump, or still to come)\n",
                      static_cast<unsigned long long>(unpairedAcross_));
        out << line;
    }
    if (running_) {
        out << "  the last run has no end line at the end of the trace (" << Clock(lastTime_)
            << "): still running, or ended without it after that\n";
    }
    for (const Outage &o : outages_) {
        const std::string dayPart = multiDay_ ? "day " + std::to_string(o.from / 86400 + 1) + " " : "";
        if (o.to < 0) {
            out << "  " << dayPart << Clock(o.from) << " to the end of the trace (" << Duration(lastTime_ - o.from)
                << " or more)\n";
        } else {
            out << "  " << dayPart << Clock(o.from) << " to " << Clock(o.to) << "  " << Duration(o.to - o.from)
                << (o.end == "recovered" ? "" : " (" + o.end + ")") << "\n";
        }
    }
    if (outagesMore_) out << "  and " << outagesMore_ << " more\n";

    out << "\nNever acknowledged: " << unanswered_.size() + unansweredMore_ << "\n";
    for (const Unanswered &u : unanswered_) {
        out << "  " << (multiDay_ ? "day " + std::to_string(u.time / 86400 + 1) + " " : std::string()) << Clock(u.time)
            << " " << u.what << ": " << u.why << "\n";
    }
    if (unansweredMore_) out << "  and " << unansweredMore_ << " more\n";

    out << "\nCalls per extension (acknowledged by the driver, so handed to the hotel)\n";
    std::snprintf(line, sizeof line, "  %-10s %7s %10s %12s %8s\n", "extension", "calls", "billsec", "charges", "repeats");
    out << line;
    uint64_t calls = 0, repeats = 0;
    int64_t billsec = 0;
    double price = 0;
    for (const auto &c : calls_) {
        std::snprintf(line, sizeof line, "  %-10s %7llu %10lld %12.2f %8llu\n", c.first.c_str(),
                      static_cast<unsigned long long>(c.second.calls), static_cast<long long>(c.second.billsec),
                      c.second.price, static_cast<unsigned long long>(c.second.repeats));
        out << line;
        calls += c.second.calls;
        repeats += c.second.repeats;
        billsec += c.second.billsec;
        price += c.second.price;
    }
    std::snprintf(line, sizeof line, "  %-10s %7llu %10lld %12.2f %8llu\n", "all", static_cast<unsigned long long>(calls),
                  static_cast<long long>(billsec), price, static_cast<unsigned long long>(repeats));
    out << line;

    uint64_t problems = 0;
    for (const auto &p : problems_) problems += p.second;
    out << "\nProblems: " << problems << "\n";
    for (const auto &p : problems_) {
        std::snprintf(line, sizeof line, "  %-36s %8llu\n", p.first.c_str(), static_cast<unsigned long long>(p.second));
        out << line;
    }
}
