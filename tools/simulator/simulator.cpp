/*
 * Plays an exchange towards one driver: answers its commands, keeps a view of the rooms, and holds
 * its own events until they are acknowledged. Start replays the journal and opens the link; Loop
 * then turns until told to quit and returns the exit code from Finish. Incoming bytes go through
 * ReadLink to OnDriverMessage, while Send puts frames into out_, which WriteLink empties turn by
 * turn. An event goes from Originate into events_, waits as an index in unsent_, and moves to
 * awaiting_ when Pump has SendEvent send it. awaiting_ and inFlight_ have to change together, or
 * the window is miscounted.
 */
#include "simulator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "cp1250.h"
#include "events_table.h"
#include "os.h"

// A change of the wall clock does not move this one, so timeouts and delays hold. Its zero point
// means nothing: use only differences between two values, and take the time of day from
// system_clock, as Say does.
long long NowMs()
{
    using Clock = std::chrono::steady_clock;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

namespace {

// The number after `sequence`: the protocol's numbers run from 0 to 16380
// and start again at 0.
int NextSequence(int sequence)
{
    // 16379 gives 16380, and 16380 gives 0.
    return sequence >= 16380 ? 0 : sequence + 1;
}

}  // namespace

void Simulator::Say(const std::string &line) const
{
    if (quiet) return;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm fields;
    localtime_r(&seconds, &fields);
    std::printf("%02d:%02d:%02d.%03d exchange: %s\n", fields.tm_hour, fields.tm_min, fields.tm_sec,
                static_cast<int>(ms % 1000), Cp1250ToUtf8(line).c_str());
    // Flushed line by line, so that a program reading the log through a pipe sees each line as it
    // happens.
    std::fflush(stdout);
}

// What is warned of is also a failure of the run: it is listed in the state file and makes Finish
// return 1. It is printed with --quiet too.
void Simulator::Warn(const std::string &line)
{
    failures_.push_back(line);
    std::fprintf(stderr, "pbx_simulator: %s\n", Cp1250ToUtf8(line).c_str());
}

// ---------------------------------------------------------------- Link

bool Simulator::Start(std::string *error)
{
    // The journal comes first: it restores the waiting events and the next sequence number, which
    // must be in place before a driver can be heard.
    if (!journalPath.empty() && !LoadJournal(error)) return false;
    std::string where;
    if (usePty || !devicePath.empty()) {
        lineLink_ = true;
        if (usePty ? !link_.OpenPty(&where, error) : !link_.OpenSerial(devicePath, baud, error)) {
            if (!usePty) *error = "cannot open " + devicePath + ": " + *error;
            return false;
        }
        if (!usePty) where = devicePath;
        Say("serial line at " + where);
    } else {
        if (!listener_.Listen(listenAddress, port, error)) return false;
        // The port is read back from the listener, so that the log and the port file name the one
        // really in use, also if 0 was asked for.
        port = listener_.Port();
        where = std::to_string(port);
        Say("listening on " + listenAddress + ":" + where);
    }
    if (!portFile.empty()) {
        // Written whole under another name and renamed, so that a reader
        // never sees half of it.
        const std::string temporary = portFile + ".part";
        WriteWholeFile(temporary, where + "\n");
        MoveOver(temporary, portFile);
    }
    return true;
}

// Logged also with --quiet: a refused or lost connection is something to
// see.
void Simulator::Accept()
{
    Channel next;
    if (!listener_.Accept(&next)) return;
    // The old connection may have ended just now: what it still holds (its
    // end included) is read first.
    if (link_.IsOpen()) ReadLink();
    // A connection not heard from for longer than the hotel's keep-alive
    // period is dead (a half-open one, its host gone): the new one takes
    // over, or the hotel would be locked out.
    const long long silentMs = NowMs() - lastHeardMs_;
    // With deadAfterMs at 140000, a silence of exactly 140000 ms is still alive and 140001 ms is
    // dead. A connection that has said nothing yet is measured from when it was accepted, as
    // lastHeardMs_ is set there too.
    const bool dead = link_.IsOpen() && deadAfterMs > 0 && silentMs > deadAfterMs;
    if (link_.IsOpen() && !replaceConnection && !dead) {
        next.Close();
        const std::string line = "a second connection refused: the link to the driver is open (connection " +
                                 std::to_string(connections_) + "; --replace-connection lets a new one take over)";
        Say(line);
        if (quiet) std::fprintf(stderr, "pbx_simulator: %s\n", line.c_str());
        return;
    }
    if (link_.IsOpen()) {
        const std::string why = dead ? "a second connection takes the link over: nothing heard on connection " +
                                           std::to_string(connections_) + " for " + std::to_string(silentMs / 1000) + " s"
                                     : std::string("a second connection takes the link over (--replace-connection)");
        if (quiet) std::fprintf(stderr, "pbx_simulator: %s\n", why.c_str());
        // Drop comes before Take: it marks the events on the old link as no longer sent, so that
        // Resend picks them up for the new one.
        Drop(why);
    }
    link_.Take(&next);
    lastHeardMs_ = NowMs();
    ++connections_;
    // Delayed answers carry the generation they were queued in, and Loop discards those of an
    // older one, so a late answer does not reach the wrong connection. Drop may have raised the
    // number already; only equality is tested, so a double step does no harm.
    ++generation_;
    received_.clear();
    Say("driver connected (connection " + std::to_string(connections_) + ")");
    resendDue_ = true;
}

// Closes the link and forgets all that belonged to it: half-read input, unsent bytes, awaited
// answers and the send queue. The events themselves stay in events_, from which Resend builds the
// queue anew. On a serial line it only logs, and all state stays as it is.
void Simulator::Drop(const std::string &why)
{
    if (lineLink_) {
        Say("a serial line cannot be dropped; going on (" + why + ")");
        return;
    }
    if (!link_.IsOpen()) return;
    link_.Close();
    ++generation_;
    resendDue_ = false;
    out_.clear();
    received_.clear();
    for (Event &e : events_) e.onLink = false;
    if (inFlight_ > 0)
        Say(std::to_string(inFlight_) + " event(s) unacknowledged with the link; kept to be sent again");
    awaiting_.clear();
    copiesAwaited_.clear();
    inFlight_ = 0;
    unsent_.clear();
    Say("link dropped: " + why);
}

void Simulator::ReadLink()
{
    // One read takes 4096 bytes at most, and a message may be spread over several reads; received_
    // carries the unfinished part from one to the next.
    char buffer[4096];
    std::string error;
    const int n = link_.Read(buffer, sizeof buffer, &error);
    if (n < 0) {
        if (lineLink_) return;  // the host closed its end of the line
        Drop("the driver closed the connection");
        return;
    }
    if (n == 0) return;
    lastHeardMs_ = NowMs();
    // A serial line gives no sign of a connection, so the first bytes stand for one: from here on
    // Connected() is true and the waiting events may go.
    if (lineLink_ && !peerHeard_) {
        peerHeard_ = true;
        ++connections_;
        Say("driver heard on the serial line");
        resendDue_ = true;
    }
    received_.append(buffer, static_cast<size_t>(n));
    for (const std::string &text : CutWireMessages(&received_)) {
        OnDriverMessage(text);
        // The message may have made OnDriverMessage drop the link; the messages cut after it
        // belong to the closed connection and are left unread.
        if (!link_.IsOpen()) return;
        // What waits goes again once the driver is heard on the new link,
        // after the answer to its first message (its keep-alive): that
        // answer is not held up behind the whole buffer.
        if (resendDue_) {
            resendDue_ = false;
            Resend();
        }
    }
}

void Simulator::WriteLink()
{
    if (!link_.IsOpen() || out_.empty()) return;
    std::string error;
    // One byte per turn and no sooner than byteDelayMs after the last: at 10 ms, a frame of 100
    // bytes takes at least 99 gaps, or 990 ms. The byte leaves out_ only once the link has taken
    // it.
    if (byteDelayMs > 0) {
        if (NowMs() < nextByteAt_) return;
        const char byte = out_.front();
        if (link_.Write(&byte, 1, &error) == 1) {
            out_.pop_front();
            nextByteAt_ = NowMs() + byteDelayMs;
        }
        return;
    }
    // A piece at a time: what the link does not take stays for the next turn.
    const std::string chunk(out_.begin(), out_.begin() + static_cast<long>(std::min<size_t>(out_.size(), 65536)));
    const int n = link_.Write(chunk.data(), chunk.size(), &error);
    if (n > 0) out_.erase(out_.begin(), out_.begin() + n);
    if (n < 0 && !lineLink_) Drop("sending failed");
}

// Queues only; the bytes leave in WriteLink. A frame is appended whole, so two frames never mix,
// and a delayed one stays out of out_ until Loop finds it due.
void Simulator::Send(const std::string &text, long long delayMs)
{
    if (delayMs > 0) {
        delayed_.push_back({NowMs() + delayMs, generation_, FrameWireText(text)});
        return;
    }
    const std::string frame = FrameWireText(text);
    out_.insert(out_.end(), frame.begin(), frame.end());
}

// ---------------------------------------------------------------- Exchange

void Simulator::OnDriverMessage(const std::string &text)
{
    WireMessage m;
    // What does not parse gets no answer and is not counted.
    if (!ParseWireMessage(text, &m)) return;
    if (EqualNoCase(m.command, "*Acknowledgement*")) {
        const auto found = awaiting_.find(m.sequence);
        if (found == awaiting_.end()) {
            // The answer to the other copy of an event sent again.
            const auto copy = copiesAwaited_.find(m.sequence);
            // Say event 7 went out twice because its answer was late, so copiesAwaited_[7] is 1.
            // The first answer settles the event, the second brings the count to 0, and a third is
            // warned of.
            if (copy != copiesAwaited_.end() && copy->second > 0) {
                --copy->second;
                Say("<- ack " + std::to_string(m.sequence) + " of a copy sent again");
                return;
            }
            Warn("acknowledgement of sequence " + std::to_string(m.sequence) + ", which awaits none");
            return;
        }
        // The oldest event under this number is the one answered; the others with the same number
        // keep waiting.
        Event &event = events_[found->second.front()];
        found->second.pop_front();
        if (found->second.empty()) awaiting_.erase(found);
        --inFlight_;
        // Either answer frees a place in the window. A refused event still counts in buffered_ and
        // is not repeated on this connection; it goes again after the next reconnect or, as only
        // positive answers are journalled, after a restart.
        event.answer = EqualNoCase(m.Field("Success"), "TRUE") ? "positive" : "negative";
        if (event.answer == "positive") {
            --buffered_;
            Journal("A " + std::to_string(event.id) + "\n");
        }
        Say("<- ack " + std::to_string(m.sequence) + " " + event.answer +
            (event.answer == "negative" ? " " + m.Field("ErrorCode") + ":" + m.Field("ErrorMsg") : ""));
        Pump();
        return;
    }
    Say("<- " + Describe(m));
    ++receivedCount_[m.command];
    // A serial line has no connections: the driver's keep-alive 0 says it
    // has started afresh (the hotel reopened its port, or restarted), and
    // what it did not acknowledge goes again, as after a reconnect; after
    // the driver's 16380 it is only its counter wrapping.
    const bool wrapped = lastDriverSequence_ == 16380;
    lastDriverSequence_ = m.sequence;
    // The count already includes this message, so above 1 means an earlier keepAlive was heard;
    // the very first 0 is just the driver's start. resendDue_ is acted on by ReadLink once this
    // message has been answered.
    if (lineLink_ && EqualNoCase(m.command, "keepAlive") && m.sequence == 0 && receivedCount_[m.command] > 1 &&
        !wrapped) {
        for (Event &e : events_) e.onLink = false;
        awaiting_.clear();
    copiesAwaited_.clear();
        inFlight_ = 0;
        unsent_.clear();
        resendDue_ = true;
    }
    // Works once, and before any answer: the driver gets no acknowledgement and the command is not
    // carried out, though it is counted as received.
    if (!dropOn_.empty() && EqualNoCase(dropOn_, m.command)) {
        dropOn_.clear();
        Drop("on " + m.command);
        return;
    }
    AckMode mode = defaultAck;
    if (commandAck.count(m.command)) mode = commandAck[m.command];
    // A setting for the next message of this command comes before the lasting one for the command,
    // which comes before the default. It is used up here.
    if (nextAck_.count(m.command)) {
        mode = nextAck_[m.command];
        nextAck_.erase(m.command);
    }
    // A wake-up call needs its time: without one the exchange refuses it.
    if (mode.kind == AckMode::kPositive && EqualNoCase(m.command, "setAlarm") && m.Field("timestamp").empty()) {
        mode.kind = AckMode::kNegative;
        mode.code = 1;
        mode.text = "no wake-up time";
    }
    switch (mode.kind) {
    case AckMode::kPositive: Send(BuildAcknowledgement(m.sequence, true, 0, "OK")); break;
    case AckMode::kNegative: Send(BuildAcknowledgement(m.sequence, false, mode.code, mode.text)); break;
    case AckMode::kSilent: break;
    // A message numbered 41 is acknowledged as 42.
    case AckMode::kOtherSequence: Send(BuildAcknowledgement(m.sequence + 1, true, 0, "OK")); break;
    case AckMode::kLate:
        Send(BuildAcknowledgement(m.sequence, true, 0, "OK"), 1000LL * mode.lateSeconds);
        break;
    }
    if (mode.kind != AckMode::kPositive) Say("-> ack " + std::to_string(m.sequence) + ": " + AckModeText(mode));
    // The exchange carries out what it has not refused or missed.
    if (mode.kind != AckMode::kNegative && mode.kind != AckMode::kSilent) ApplyToView(m);
}

// Follows the driver's commands in rooms_, keyed by extension. An alarm or do-not-disturb for an
// extension not in the map adds it with an empty guest, while a check-out of an unknown one does
// nothing.
void Simulator::ApplyToView(const WireMessage &m)
{
    const std::string exten = m.Field("exten");
    if (EqualNoCase(m.command, "checkIn")) {
        Room &room = rooms_[exten];
        // Starts from an empty room, so that the wake-up time and do-not-disturb of the last guest
        // do not pass to the new one.
        room = Room();
        room.guest = m.Field("guestName");
        room.language = m.Field("guestLang");
    } else if (EqualNoCase(m.command, "checkOut")) {
        rooms_.erase(exten);
    } else if (EqualNoCase(m.command, "roomChange")) {
        const std::string from = m.Field("oldexten");
        const std::string to = m.Field("newexten");
        // The same move again (the host did not see the first one end):
        // the guest is in the new room already and stays there as is.
        if (!rooms_.count(from) && rooms_.count(to)) {
            Say("room change " + from + " -> " + to + " again: done already, nothing changes");
            return;
        }
        // A copy, since erasing the old entry would leave a reference dangling. It also makes a
        // move to the same extension harmless. Whoever was in the new room is overwritten, and if
        // neither room is known the new one is added empty.
        Room moved = rooms_[from];
        rooms_.erase(from);
        rooms_[to] = moved;
    } else if (EqualNoCase(m.command, "setAlarm")) {
        rooms_[exten].wakeUp = m.Field("timestamp");
    } else if (EqualNoCase(m.command, "unsetAlarm")) {
        rooms_[exten].wakeUp.clear();
    } else if (EqualNoCase(m.command, "doNotDisturb")) {
        rooms_[exten].doNotDisturb = EqualNoCase(m.Field("flag"), "TRUE");
    }
}

// Builds an event from the command and its name=value words, journals it and puts it into the
// buffer. It is sent now only if the driver is connected and no older events are waiting for
// Resend.
void Simulator::Originate(const std::string &command, const std::vector<std::string> &args)
{
    WireMessage m;
    m.command = command;
    // With new numbers for what goes again, an event that must wait for the
    // link takes its number when it goes, after those sent again: a number
    // taken now would be a gap in the numbers the driver sees.
    if (newSequenceOnResend && (!Connected() || resendDue_)) {
        // Stands for no number taken yet. Resend gives the real one before the event is sent, and
        // LoadJournal ignores it when looking for the last number used.
        m.sequence = -1;
    } else {
        // The counter moves only while the fault is on. Starting from 0, the events get 0, 1, 2, 3
        // and then 5.
        if (faults.count("skip-sequence") && ++originated_ % 5 == 0) nextSequence_ = NextSequence(nextSequence_);
        m.sequence = nextSequence_;
        nextSequence_ = NextSequence(nextSequence_);
    }
    for (const std::string &arg : args) {
        const size_t eq = arg.find('=');
        WireField f;
        f.name = arg.substr(0, eq);
        // Split at the first equals sign only, so a value may contain more of them. A word without
        // one becomes a field with an empty value.
        f.value = eq == std::string::npos ? std::string() : ExpandValue(arg.substr(eq + 1));
        f.type = FieldType(command, f.name);
        m.fields.push_back(f);
    }
    if (command == "keepAlive" && m.fields.empty()) m.fields.push_back({"timestamp", LocalTimeText(0), "String"});
    // Refused events count here as well as unanswered ones. An event turned away is a failure of
    // the run, not just a line in the log.
    if (buffered_ >= bufferLimit) {
        Warn("the buffer holds " + std::to_string(buffered_) + " unacknowledged event(s), its limit: " +
             Describe(m) + " not kept");
        return;
    }
    Event event;
    event.message = m;
    event.id = nextId_++;
    // LoadJournal reads this back by splitting at white space and at the first equals sign.
    // JournalText must therefore keep both out of names, and white space out of values, or the
    // event comes back changed.
    std::string entry = "E " + std::to_string(event.id) + " " + std::to_string(m.sequence) + " " + JournalText(command);
    for (const WireField &f : m.fields) entry += " " + JournalText(f.name) + "=" + JournalText(f.value);
    // Journalled before it is sent, so that an event the driver may have seen is not missing after
    // a kill.
    Journal(entry + "\n");
    events_.push_back(event);
    ++buffered_;
    if (!Connected()) {
        Say("not connected: " + Describe(m) + " kept until the link is back");
        return;
    }
    // Older events wait to go again first.
    if (resendDue_) return;
    // An index rather than a pointer, as the vector may move its elements when it grows.
    unsent_.push_back(events_.size() - 1);
    Pump();
}

// The message with its element and attribute names in capitals, as an
// exchange that ignores their letter case might write them.
std::string UpperNames(std::string text)
{
    static const char *const kNames[][2] = {{"<Msg ", "<MSG "}, {"</Msg>", "</MSG>"}, {"Command=", "COMMAND="},
                                            {"Sequence=", "SEQUENCE="}, {"<Data ", "<DATA "}, {"Field=", "FIELD="},
                                            {"Value=", "VALUE="}, {"Type=", "TYPE="}};
    for (const auto &name : kNames) {
        // The capitals no longer match the name searched for, so going on from the next character
        // does not find the same place again.
        for (size_t at = text.find(name[0]); at != std::string::npos; at = text.find(name[0], at + 1))
            text.replace(at, std::strlen(name[0]), name[1]);
    }
    return text;
}

// Puts the event on the link and registers it as awaited; an earlier refusal is reset to "none".
// It does not look at the window itself, so it is called through Pump. The index goes to the back
// of its number's queue, which keeps the oldest first.
void Simulator::SendEvent(size_t index)
{
    Event &e = events_[index];
    e.answer = "none";
    e.onLink = true;
    e.sentAtMs = NowMs();
    awaiting_[e.message.sequence].push_back(index);
    ++inFlight_;
    Send(faults.count("upper-names") ? UpperNames(BuildWireMessage(e.message)) : BuildWireMessage(e.message));
    Say(std::string(e.sends++ ? "-> again: " : "-> ") + Describe(e.message));
}

// What the driver has not acknowledged positively goes again, oldest first.
void Simulator::Resend()
{
    // Rebuilds unsent_ from the whole buffer in the order of origin. Events already sent on this
    // link are passed over, so none is doubled.
    size_t count = 0;
    for (size_t i = 0; i < events_.size(); ++i) {
        Event &e = events_[i];
        if (e.answer == "positive" || e.onLink) continue;
        if (faults.count("no-resend") && e.sends > 0) continue;
        // Numbers are given in queue order, so they stay without gaps: two waiting events numbered
        // 5 and 9 become 12 and 13 if 12 is next. This also numbers the events that Originate left
        // at -1.
        if (newSequenceOnResend) {
            e.message.sequence = nextSequence_;
            nextSequence_ = NextSequence(nextSequence_);
        }
        // An event that was kept while there was no link goes for the first time and is not
        // counted as a repeat.
        if (e.sends > 0) ++count;
        unsent_.push_back(i);
    }
    if (count > 0) Say(std::to_string(count) + " unacknowledged event(s) sent again");
    Pump();
}

void Simulator::Pump()
{
    // With a window of 256 and 300 events waiting, 256 go at once and 44 stay; each answer then
    // lets one more out. An index whose event has meanwhile been sent or accepted is thrown away.
    while (inFlight_ < window && !unsent_.empty()) {
        const size_t i = unsent_.front();
        unsent_.pop_front();
        if (events_[i].answer != "positive" && !events_[i].onLink) SendEvent(i);
    }
}

long long Simulator::ResendOverdue(long long most)
{
    if (ackTimeoutMs <= 0 || !Connected()) return most;
    const long long now = NowMs();
    long long next = most;
    // Snapshot: SendEvent re-registers the same sequence numbers.
    std::vector<size_t> due;
    for (const auto &entry : awaiting_) {
        for (const size_t index : entry.second) {
            // Sent at 1000 with a timeout of 30000, an event has 6000 ms left at 25000 and is due
            // from 31000 on.
            const long long left = events_[index].sentAtMs + ackTimeoutMs - now;
            if (left <= 0) {
                due.push_back(index);
            } else {
                next = std::min(next, left);
            }
        }
    }
    for (size_t index : due) {
        char seconds[32];
        // %g leaves out needless zeros: 30000 ms prints as 30 and 1500 ms as 1.5.
        std::snprintf(seconds, sizeof seconds, "%g", ackTimeoutMs / 1000.0);
        const std::string line = "no acknowledgement of " + Describe(events_[index].message) + " within " + seconds +
                                 " s; sent again on this connection";
        Say(line);
        if (quiet) std::fprintf(stderr, "pbx_simulator: %s\n", Cp1250ToUtf8(line).c_str());
        // The same event, still awaited once: an answer to the first copy
        // and one to this are both expected.
        Event &e = events_[index];
        e.sentAtMs = NowMs();
        // The event keeps its place in awaiting_ and in the window; only the number of answers
        // expected grows. Going through SendEvent would register it twice.
        ++copiesAwaited_[e.message.sequence];
        Send(faults.count("upper-names") ? UpperNames(BuildWireMessage(e.message)) : BuildWireMessage(e.message));
        Say("-> again: " + Describe(e.message));
        ++e.sends;
        next = std::min(next, ackTimeoutMs);
    }
    return next;
}

// Does nothing without a journal. A failed write is a failure of the run but does not stop it, so
// the event is still sent.
void Simulator::Journal(const std::string &line)
{
    if (journal_ == nullptr) return;
    // Each line handed to the system at once: a killed simulator loses
    // nothing that it has sent.
    if (std::fwrite(line.data(), 1, line.size(), journal_) != line.size() || std::fflush(journal_) != 0)
        Warn("cannot write the journal " + journalPath);
}

// Replays the journal: an E line adds an event and an A line marks it accepted. Accepted events
// stay in events_ and so still show in the state file, but they are not sent again.
bool Simulator::LoadJournal(std::string *error)
{
    std::string kept;
    ReadWholeFile(journalPath, &kept);  // none yet: an empty journal
    std::istringstream file(kept);
    std::map<long long, size_t> byId;
    int lastSequence = -1;
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string kind;
        long long id = 0;
        words >> kind >> id;
        if (kind == "A") {
            const auto found = byId.find(id);
            // A repeated A line must not count twice: buffered_ is unsigned and would wrap below
            // zero to a huge number, and Originate would then turn every event away.
            if (found != byId.end() && events_[found->second].answer != "positive") {
                events_[found->second].answer = "positive";
                --buffered_;
            }
            continue;
        }
        if (kind != "E") continue;  // a line cut short by a kill
        Event e;
        e.id = id;
        std::string command;
        words >> e.message.sequence >> command;
        if (!words) continue;
        e.message.command = FromJournalText(command);
        for (std::string field; words >> field;) {
            const size_t eq = field.find('=');
            if (eq == std::string::npos) continue;
            WireField f;
            f.name = FromJournalText(field.substr(0, eq));
            f.value = FromJournalText(field.substr(eq + 1));
            f.type = FieldType(e.message.command, f.name);
            e.message.fields.push_back(f);
        }
        // Taken as sent before, since the journal does not say whether it was. The log then calls
        // the next sending a repeat, and the no-resend fault holds it back.
        e.sends = 1;
        // The last number in the file counts, not the highest, because numbers wrap: after 16380,
        // 0, 1 the next is 2.
        if (e.message.sequence >= 0) lastSequence = e.message.sequence;
        nextId_ = std::max(nextId_, id + 1);
        byId[id] = events_.size();
        events_.push_back(e);
        ++buffered_;
    }
    if (lastSequence >= 0) nextSequence_ = NextSequence(lastSequence);
    // Opened for appending and only after reading, so that old entries stay and new ones follow
    // them.
    journal_ = OpenFile(journalPath, "ab");
    if (journal_ == nullptr) {
        *error = "cannot open the journal " + journalPath + ": " + std::strerror(errno);
        return false;
    }
    if (!events_.empty())
        Say("journal " + journalPath + ": " + std::to_string(events_.size()) + " event(s), " +
            std::to_string(buffered_) + " still unacknowledged");
    return true;
}

// ---------------------------------------------------------------- Report

std::string Simulator::Json() const
{
    // The state as one JSON object. Rooms and commands come from maps and so appear in sorted
    // order; events and failures appear in the order they arose.
    std::string text = "{\n  \"extensions\": {";
    bool first = true;
    for (const auto &entry : rooms_) {
        const Room &r = entry.second;
        text += std::string(first ? "" : ",") + "\n    " + JsonText(entry.first) + ": {\"guest\": " + JsonText(r.guest) +
                ", \"language\": " + JsonText(r.language) +
                ", \"doNotDisturb\": " + (r.doNotDisturb ? "true" : "false") + ", \"wakeUp\": " + JsonText(r.wakeUp) +
                "}";
        first = false;
    }
    text += "\n  },\n  \"received\": {";
    first = true;
    for (const auto &entry : receivedCount_) {
        text += std::string(first ? "" : ", ") + JsonText(entry.first) + ": " + std::to_string(entry.second);
        first = false;
    }
    text += "},\n  \"connections\": " + std::to_string(connections_) + ",\n  \"events\": [";
    for (size_t i = 0; i < events_.size(); ++i) text += std::string(i ? "," : "") + "\n    " + MessageJson(events_[i].message, events_[i].answer);
    text += "\n  ],\n  \"unacknowledged\": [";
    first = true;
    // These events are in the full list above as well; here are those refused or without an
    // answer.
    for (const Event &e : events_) {
        if (e.answer == "positive") continue;
        text += std::string(first ? "" : ",") + "\n    " + MessageJson(e.message, e.answer);
        first = false;
    }
    text += "\n  ],\n  \"failures\": [";
    for (size_t i = 0; i < failures_.size(); ++i) text += std::string(i ? ", " : "") + JsonText(failures_[i]);
    return text + "]\n}\n";
}

// Does nothing without a state path. The text goes to a temporary name and is then moved into
// place, so a reader finds either the old state or the new one complete.
void Simulator::WriteState() const
{
    if (statePath.empty()) return;
    const std::string temporary = statePath + ".part";
    WriteWholeFile(temporary, Json());
    MoveOver(temporary, statePath);
}

int Simulator::Finish()
{
    // What is due goes out before the link closes: the last answers.
    if (link_.IsOpen()) {
        // The rest goes without the byte delay. Delayed answers not yet due are still in delayed_,
        // not here, and are not sent.
        const std::string rest(out_.begin(), out_.end());
        size_t done = 0;
        std::string error;
        // The limited wait keeps a driver that has stopped reading from holding up the exit for
        // ever.
        while (done < rest.size() && link_.WaitWritable(2000)) {
            const int n = link_.Write(rest.data() + done, rest.size() - done, &error);
            if (n < 0) break;
            done += static_cast<size_t>(n);
        }
        out_.clear();
    }
    int unanswered = 0;
    for (const Event &e : events_) {
        if (e.answer == "positive") continue;
        ++unanswered;
        std::fprintf(stderr, "pbx_simulator: unacknowledged: %s\n", Cp1250ToUtf8(Describe(e.message)).c_str());
    }
    WriteState();
    Say(std::to_string(events_.size()) + " event(s) sent, " + std::to_string(unanswered) + " unacknowledged, " +
        std::to_string(failures_.size()) + " failure(s)");
    link_.Close();
    listener_.Close();
    if (journal_ != nullptr) std::fclose(journal_);
    // Success needs a positive answer to each event, those from the journal included, and not a
    // single warning.
    return unanswered == 0 && failures_.empty() ? 0 : 1;
}

int Simulator::Loop()
{
    while (!quit_ && !StopRequested()) {
        // Instructions run first, so that what they send can go out in the same turn, before the
        // wait below.
        RunInstructions();
        if (quit_) break;
        const long long now = NowMs();
        // Erasing moves the next entry to index i, so i advances only when nothing was erased.
        for (size_t i = 0; i < delayed_.size();) {
            if (delayed_[i].due <= now) {
                if (delayed_[i].generation == generation_)
                    out_.insert(out_.end(), delayed_[i].frame.begin(), delayed_[i].frame.end());
                delayed_.erase(delayed_.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
        // At most 100 ms per turn, so that a stop request is noticed soon even when nothing
        // happens on the link.
        long long timeout = ResendOverdue(100);
        WriteLink();
        // With a delay of 20 ms and the last byte sent 5 ms ago, the wait is 15 ms. Here and
        // below, max keeps a time already past from giving a negative timeout.
        if (!out_.empty()) timeout = byteDelayMs > 0 ? std::max(0LL, nextByteAt_ - NowMs()) : 0;
        for (const Delayed &d : delayed_) timeout = std::min(timeout, std::max(0LL, d.due - now));
        if (wait_.kind != Wait::kNone) timeout = std::min(timeout, std::max(0LL, wait_.deadline - now));

        IoWait ready;
        // Writability is asked for only with bytes to send and no byte delay. An idle link is
        // nearly always writable and would end each wait at once, keeping the loop spinning.
        ready.Wait(&listener_, &link_, !out_.empty() && byteDelayMs == 0, prompt, static_cast<int>(timeout));
        if (ready.accept) Accept();
        // Accept may have read the link and closed it since the wait, so whether it is open is
        // asked again.
        if (ready.read && link_.IsOpen()) ReadLink();
        if (ready.input && prompt) ReadStdin();
    }
    return Finish();
}
