// The day as the trace tells it: the driver's protocol state followed line by
// line, every message paired with its acknowledgement, and the figures.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "trace_analysis.h"

namespace {

constexpr size_t kMaxExtensions = 10000;  // calls per extension
constexpr size_t kMaxKinds = 64;
constexpr size_t kMaxWaiting = 4096;      // received messages awaiting the driver's acknowledgement
constexpr size_t kRecentEvents = 4096;    // events remembered for repeats
// Applies to the marks of a day as well as to its states; further ones are dropped without a
// count.
constexpr size_t kMaxStates = 100000;     // changes of the link state drawn per day

// The spelling under which Kind files a command whatever its letter case. A word not listed here
// is filed as it was written.
const char *const kKnownWords[] = {"callInfo", "roomStatus", "doNotDisturb", "alarmSet", "alarmUnset",
                                   "alarmStatus", "keepAlive", "checkIn", "checkOut", "roomChange",
                                   "setAlarm", "unsetAlarm"};

bool Blank(const std::string &text)
{
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Price as the driver reads it: '.' or ',' as the decimal separator, reading
// stops at the first character that cannot continue the number.
double Price(const std::string &text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    double sign = 1.0;
    // At most one sign is taken; a second one ends the number at once and the result is zero.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) sign = text[i++] == '-' ? -1.0 : 1.0;
    double value = 0.0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
    if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        double scale = 0.1;
        // Each further digit weighs a tenth of the one before: "1,50" is 1 + 5 * 0.1 + 0 * 0.01 =
        // 1.5. A second separator ends the number, so "1.234,50" reads as 1.234.
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10) value += (text[i] - '0') * scale;
    }
    return sign * value;
}

// Identifies an event by its command and its fields in their order, ignoring letter case. The
// sequence number is not mixed in, so the same call sent again under a new number gets the same
// hash, which is what the repeat check in ReceivedMessage relies on.
uint64_t HashOf(const Message &m)
{
    uint64_t h = 1469598103934665603ull;
    auto add = [&h](const std::string &s) {
        for (char c : s) h = (h ^ static_cast<unsigned char>(LowerAscii(c))) * 1099511628211ull;
        // Closes each string with a separator byte, so that "ab" followed by "c" does not hash
        // like "a" followed by "bc".
        h = (h ^ 0xFF) * 1099511628211ull;
    };
    add(m.command);
    for (const MessageField &f : m.fields) {
        add(f.name);
        add(f.value);
    }
    return h;
}

// Direction matters: a doNotDisturb that was sent counts among the commands, a received one has a
// kind of its own. Keep-alives are one kind both ways.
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

}  // namespace

// The largest unit decides the form, and the smaller ones are padded to two digits: 45 gives "45
// s", 3700 gives "1 h 01 min 40 s".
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
    // The remainder of a negative number is negative in C++, hence the second step: -1 becomes
    // 86399 and prints as 23:59:59. Times of later days drop their whole days here.
    const int64_t s = ((t % 86400) + 86400) % 86400;
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                  static_cast<int>(s % 60));
    return text;
}

// The cut is made on the raw text before DisplayText converts it, so the limit of 120 counts bytes
// of the trace and not characters shown.
std::string Excerpt(const std::string &text)
{
    return DisplayText(text.size() > 120 ? text.substr(0, 120) + "..." : text);
}

std::string Short(const Message &m)
{
    return (m.command.empty() ? std::string("(no command)") : DisplayText(m.command)) + " #" +
           DisplayText(m.sequenceText);
}

TraceAnalysis::TraceAnalysis(TraceOptions options, Out out)
    : options_(std::move(options)), out_(std::move(out)), orderBroken_(options_.clockSetBack)
{
}

// Both bounds are inclusive and a negative bound is open. The time counts from midnight of the
// first file's day, so 01:00 on the following day is 90000, not 3600.
bool TraceAnalysis::InRange(int64_t t) const
{
    return (options_.from < 0 || t >= options_.from) && (options_.to < 0 || t <= options_.to);
}

// One match between any wanted extension and any of the three fields is enough, and the text must
// be equal to the letter. With a filter set, a message that has none of these fields does not
// match.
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
        // An acknowledgement can be asked for by the short word "ack" as well as by its full
        // command word.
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

// Callers also ask this before they build a line, which saves describing messages that would not
// be shown. A problem still needs to be relevant and in range to be printed.
bool TraceAnalysis::Printing(int64_t t, bool problem, bool relevant) const
{
    return !options_.quiet && relevant && InRange(t) && (problem || !options_.problemsOnly);
}

void TraceAnalysis::Print(int64_t t, const std::string &text, bool problem, bool relevant)
{
    if (Printing(t, problem, relevant)) out_(Clock(t) + " " + text);
}

// The counts depend on the time range alone: a problem hidden by quiet or by an extension or
// command filter still adds to the summary.
void TraceAnalysis::Problem(int64_t t, const char *kind, const std::string &text, bool relevant)
{
    if (InRange(t)) {
        ++problems_[kind];
        ++hours_[t / 3600][2];
    }
    Print(t, "!! " + text, true, relevant);
}

// Finds or creates the counters of a command in one direction. The key starts with "TX " or "RX ",
// so the same word sent and received is counted apart.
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
    // Once the table is full, new words share one entry per direction, while words already in it
    // keep their own. A trace full of garbled commands therefore cannot grow the table without
    // end.
    if (kinds_.size() >= kMaxKinds && kinds_.find(key) == kinds_.end()) key = sent ? "TX (other)" : "RX (other)";
    return kinds_[key];
}

// Gives the picture of the day t falls in, or the newest one when no picture has that day. The
// result is null only before the first BeginFile.
TraceAnalysis::DayPicture *TraceAnalysis::Picture(int64_t t)
{
    if (pictures_.empty()) return nullptr;
    // Division rounds towards zero, so -1 / 86400 would be 0 and land on the first day; times
    // before it are sent to the day before instead.
    const int64_t day = firstDay_ + (t >= 0 ? t / 86400 : -1);
    for (size_t i = pictures_.size(); i-- > 0;) {
        if (pictures_[i].day == day) return &pictures_[i];
    }
    return &pictures_.back();
}

// State 0 is a time without a running driver or without a trace, 1 is the link up and 2 the link
// down. A state holds until the next entry.
void TraceAnalysis::LinkState(int64_t t, int state)
{
    DayPicture *p = Picture(t);
    if (p && p->states.size() < kMaxStates) p->states.emplace_back(t, state);
}

// Mark 1 is a driver start, 2 a command timeout and 3 a keep-alive timeout.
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
    if (r.seconds >= 0 && records_ > 0) CheckTime(t, r);
    CheckRunOrder(t, r);
    fileBegun_ = true;
    FollowLinkState(t, r);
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

// The state of the link as the picture draws it.
void TraceAnalysis::FollowLinkState(int64_t t, const TraceRecord &r)
{
    // While the link is up the driver writes a line at least every two
    // minutes (its keep-alive): a longer silence is a time it did not run.
    if (records_ > 0 && !down_ && t - lastTime_ > 300) LinkState(lastTime_, 0);
    if (r.kind != TraceRecord::kDamaged) {
        const DayPicture *p = Picture(t);
        if (p && (p->states.empty() || p->states.back().second == 0 || (records_ > 0 && !down_ && t - lastTime_ > 300)))
            LinkState(t, down_ ? 2 : 1);
    }
}

// Forgets what was received on the old connection: waiting messages are reported with the given
// reason, and a message cut off in the buffer is reported and dropped. The caller closes the
// awaited TX message itself.
void TraceAnalysis::ResetProtocol(int64_t t, const char *why)
{
    for (const Pending &p : received_) Unacknowledged(t, p, why);
    received_.clear();
    if (FindWireMessage(rxBuffer_).start != std::string::npos) {
        Problem(t, "incomplete message", "RX message without its end dropped at the reset: " + Excerpt(rxBuffer_));
    }
    rxBuffer_.clear();
    // With -1 there is no previous number, so the first message after the reset is accepted with
    // any number. The driver, in contrast, is expected to begin again at #0.
    lastRxSequence_ = -1;
    expectedTx_ = 0;
}

// Call only while awaiting_ is set; awaited_ would otherwise be an old message and be reported a
// second time.
void TraceAnalysis::AwaitedUnanswered(int64_t t, const char *why)
{
    awaiting_ = false;
    Unacknowledged(t, awaited_, why);
}

// Two times are at work: the message counts as unanswered if it was sent or received within the
// range, while the problem is filed at t, when waiting ended. Near the edge of the range one can
// count without the other.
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

// A record need not hold exactly one message, so text is collected in rxBuffer_ and each complete
// message is cut from its front. A rest without an end waits for the next record.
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
        // Text without a message start stays in the buffer. It is reported once a message begins
        // after it.
        if (span.start == std::string::npos) break;
        const std::string before = rxBuffer_.substr(0, span.start);
        if (!Blank(before)) Problem(t, "text outside a message", "RX text outside any message, dropped: " + Excerpt(before));
        if (span.end == std::string::npos) {
            // Drops what stands before the message, which has just been reported, so the next
            // record does not report it again.
            rxBuffer_.erase(0, span.start);
            break;
        }
        std::string message = rxBuffer_.substr(span.start, span.end - span.start);
        size_t rest = span.end;
        // A single line feed after a message belongs to it and would otherwise be left in front of
        // the next one.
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
        ReceivedAcknowledgement(t, m, relevant);
        return;
    }
    Pending p;
    p.time = t;
    p.message = m;
    p.relevant = relevant;
    ReceivedSequence(t, m, relevant);
    lastRxSequence_ = m.sequence;
    if (Printing(t, false, relevant)) Print(t, "RX " + p.Text(), false, relevant);
    if (!EqualNoCase(m.command, "keepAlive")) p.repeat = Repeats(t, m, relevant);
    received_.push_back(std::move(p));
    if (received_.size() > kMaxWaiting) {
        Unacknowledged(t, received_.front(), "more than 4096 messages waiting for the driver's answer");
        received_.pop_front();
    }
}

// The exchange's answer M to the driver's message: to the one awaited, or
// to one that waits across a jump of the clock.
void TraceAnalysis::ReceivedAcknowledgement(int64_t t, const Message &m, bool relevant)
{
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
}

// The exchange's message M against the number of the one before.
void TraceAnalysis::ReceivedSequence(int64_t t, const Message &m, bool relevant)
{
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
}

// The exchange's event M against those received shortly before: true when
// it repeats one that the driver acknowledged.
bool TraceAnalysis::Repeats(int64_t t, const Message &m, bool relevant)
{
    bool repeat = false;
    const uint64_t h = HashOf(m);
    const auto seen = recentIndex_.find(h);
    if (seen != recentIndex_.end() && seen->second.acknowledged) {
        repeat = true;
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
    return repeat;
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
        SentAcknowledgement(t, m, relevant);
        return;
    }
    if (awaiting_ && JumpsKnown()) {
        // Its answer lies where the clock's jumps put it.
        OrderBroken(t);
    } else if (awaiting_) {
        AwaitedUnanswered(t, "the driver went on to its next message");
    }
    SentSequence(t, m, relevant);
    expectedTx_ = m.sequence + 1 > 16380 ? 0 : m.sequence + 1;
    awaiting_ = true;
    awaited_ = Pending();
    awaited_.time = t;
    awaited_.message = m;
    awaited_.relevant = relevant;
    awaited_.sent = true;
    if (Printing(t, false, relevant)) Print(t, "TX " + awaited_.Text(), false, relevant);
}

// The driver's answer M to a message of the exchange: to one received and
// not yet answered, or to one that waits across a jump of the clock.
void TraceAnalysis::SentAcknowledgement(int64_t t, const Message &m, bool relevant)
{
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
}

// The driver's message M against the number due.
void TraceAnalysis::SentSequence(int64_t t, const Message &m, bool relevant)
{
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
}

// Acknowledgements count by kind and by hour but not in the minutes of the day picture, where they
// would double each exchange.
void TraceAnalysis::CountMessage(int64_t t, bool sent, const Message &m)
{
    if (!InRange(t)) return;
    ++Kind(sent, m.command).count;
    ++hours_[t / 3600][sent ? 1 : 0];
    if (m.IsAcknowledgement()) return;
    DayPicture *p = Picture(t);
    if (!p) return;
    // Minutes count from the midnight of the picture's own day: 00:01:30 on the second day is
    // 86490 - 86400 = 90 seconds, minute 1. The bounds are checked because Picture may have fallen
    // back to another day.
    const int64_t minute = (t - (p->day - firstDay_) * 86400) / 60;
    if (minute >= 0 && minute < 1440) ++p->minutes[static_cast<size_t>(minute)][MinuteKindOf(sent, m)];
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
    ListUnpaired(t);
    if (FindWireMessage(rxBuffer_).start != std::string::npos) {
        Problem(t, "incomplete message", "RX message without its end at the end of the trace: " + Excerpt(rxBuffer_));
    }
    if (down_ && !outages_.empty()) {
        Print(t, "LINK still down at the end of the trace, since " + Clock(outages_.back().from), true, true);
    }
    if (!pictures_.empty()) LinkState(t, 0);
}
