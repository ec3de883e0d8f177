// pbx_simulator: a telephone exchange for bringing up the driver and its
// host without the real one. It listens on a TCP port (or talks over a
// pseudo-terminal or a serial device), acknowledges the driver's messages in
// a chosen way, keeps the exchange's view of the hotel, and originates call
// records, room status and wake-up events from a scenario file and from its
// prompt, checking that the driver acknowledges each one.
//
// Like an exchange, it keeps every event it originated until the driver has
// acknowledged it positively, and sends the ones still waiting again after a
// reconnect, oldest first, with the same fields (and the same or new
// sequence numbers). With --journal the buffer outlives the process: every
// event and every positive acknowledgement is appended to the file as it
// happens, and a simulator started on the same journal sends again what was
// left.
//
// One thread: everything runs from one loop that waits for the link, the
// listening socket and standard input together (tools/common/channel.h).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "channel.h"
#include "cp1250.h"
#include "events_table.h"
#include "os.h"
#include "wire.h"

namespace {

// ---------------------------------------------------------------- Time

using Clock = std::chrono::steady_clock;

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::string LocalTimeText(long long offsetSeconds)
{
    const time_t when = time(nullptr) + static_cast<time_t>(offsetSeconds);
    struct tm fields;
    localtime_r(&when, &fields);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return text;
}

// ---------------------------------------------------------------- Settings

// How the exchange answers one driver message.
struct AckMode {
    enum Kind { kPositive, kNegative, kSilent, kOtherSequence, kLate } kind = kPositive;
    int code = 0;
    std::string text;
    int lateSeconds = 0;
};

// "positive", "negative:CODE:TEXT", "silent", "other-seq", "late:SECONDS".
bool ParseAckMode(const std::string &word, AckMode *mode, std::string *error)
{
    *mode = AckMode();
    const size_t colon = word.find(':');
    const std::string kind = word.substr(0, colon);
    const std::string rest = colon == std::string::npos ? std::string() : word.substr(colon + 1);
    if (kind == "positive" && rest.empty()) return true;
    if (kind == "silent" && rest.empty()) {
        mode->kind = AckMode::kSilent;
        return true;
    }
    if (kind == "other-seq" && rest.empty()) {
        mode->kind = AckMode::kOtherSequence;
        return true;
    }
    if (kind == "negative") {
        mode->kind = AckMode::kNegative;
        const size_t second = rest.find(':');
        mode->code = std::atoi(rest.substr(0, second).c_str());
        mode->text = second == std::string::npos ? std::string("refused") : rest.substr(second + 1);
        return true;
    }
    if (kind == "late" && !rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos) {
        mode->kind = AckMode::kLate;
        mode->lateSeconds = std::atoi(rest.c_str());
        return true;
    }
    *error = "unknown acknowledgement mode \"" + word +
             "\" (positive, negative:CODE:TEXT, silent, other-seq, late:SECONDS)";
    return false;
}

std::string AckModeText(const AckMode &mode)
{
    switch (mode.kind) {
    case AckMode::kPositive: return "positive";
    case AckMode::kNegative: return "negative " + std::to_string(mode.code) + ":" + mode.text;
    case AckMode::kSilent: return "silent";
    case AckMode::kOtherSequence: return "another sequence number";
    case AckMode::kLate: return "late by " + std::to_string(mode.lateSeconds) + " s";
    }
    return "?";
}

// ---------------------------------------------------------------- State

struct Room {
    std::string guest;     // Windows-1250, as received
    std::string language;
    bool doNotDisturb = false;
    std::string wakeUp;
};

// An event the exchange originated. It stays in the buffer until its
// answer is positive.
struct Event {
    WireMessage message;
    long long id = 0;             // its number in the journal, across restarts
    std::string answer = "none";  // "positive", "negative" or "none" (not answered since it was last sent)
    bool onLink = false;          // sent on the present connection
    int sends = 0;
};

// The number after `sequence`: the protocol's numbers run from 0 to 16380
// and start again at 0.
int NextSequence(int sequence)
{
    return sequence >= 16380 ? 0 : sequence + 1;
}

struct Wait {
    enum Kind { kNone, kConnect, kCommand, kAcks, kSleep } kind = kNone;
    std::string command;
    int count = 0;
    long long deadline = 0;
    std::string line;
};

class Simulator {
public:
    // Settings from the command line.
    std::string listenAddress = "127.0.0.1";
    int port = 5000;
    std::string portFile;
    std::string statePath;
    std::string devicePath;  // a serial device instead of TCP
    int baud = 9600;
    bool usePty = false;
    bool prompt = false;
    bool quiet = false;
    bool checkOnly = false;  // --check: the scenarios are checked, nothing runs
    AckMode defaultAck;
    std::map<std::string, AckMode> commandAck;
    int byteDelayMs = 0;
    bool newSequenceOnResend = false;
    size_t bufferLimit = 10000;  // events kept unacknowledged at most
    std::string journalPath;
    std::deque<std::string> instructions;

    bool Start(std::string *error);
    int Loop();

private:
    // Link.
    Listener listener_;
    Channel link_;
    bool lineLink_ = false;      // pseudo-terminal or serial: no connections
    bool peerHeard_ = false;     // line link: the peer has sent something
    int connections_ = 0;
    int generation_ = 0;
    std::string received_;
    std::deque<char> out_;
    long long nextByteAt_ = 0;
    struct Delayed {
        long long due;
        int generation;
        std::string frame;
    };
    std::vector<Delayed> delayed_;

    // Exchange.
    std::map<std::string, Room> rooms_;
    std::map<std::string, int> receivedCount_;
    std::map<std::string, AckMode> nextAck_;
    std::string dropOn_;
    int nextSequence_ = 0;
    std::vector<Event> events_;
    std::map<int, size_t> awaiting_;  // sequence -> index in events_
    size_t buffered_ = 0;             // events without a positive answer
    bool resendDue_ = false;          // a new link: send the buffer once the driver speaks
    long long nextId_ = 1;
    std::FILE *journal_ = nullptr;
    std::vector<std::string> failures_;

    // Instructions.
    Wait wait_;
    bool quit_ = false;
    std::string stdinLine_;

    void Say(const std::string &line) const;
    void Warn(const std::string &line);
    void Accept();
    void Drop(const std::string &why);
    void ReadLink();
    void WriteLink();
    void Send(const std::string &text, long long delayMs = 0);
    void OnDriverMessage(const std::string &text);
    void ApplyToView(const WireMessage &m);
    void Originate(const std::string &command, const std::vector<std::string> &args);
    void SendEvent(size_t index);
    void Resend();
    void Journal(const std::string &line);
    bool LoadJournal(std::string *error);
    bool Connected() const { return link_.IsOpen() && (!lineLink_ || peerHeard_); }
    void RunInstructions();
    bool Execute(const std::string &line);  // false: blocked on a wait
    bool WaitDone();
    void ReadStdin();
    std::string Json() const;
    void WriteState() const;
    int Finish();
};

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
    std::fflush(stdout);
}

void Simulator::Warn(const std::string &line)
{
    failures_.push_back(line);
    std::fprintf(stderr, "pbx_simulator: %s\n", Cp1250ToUtf8(line).c_str());
}

// ---------------------------------------------------------------- Link

bool Simulator::Start(std::string *error)
{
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
        port = listener_.Port();
        where = std::to_string(port);
        Say("listening on " + listenAddress + ":" + where);
    }
    if (!portFile.empty()) {
        // Written whole under another name and renamed, so that a reader
        // never sees half of it.
        const std::string temporary = portFile + ".part";
        std::ofstream(temporary, std::ios::binary) << where << "\n";
        MoveOver(temporary, portFile);
    }
    return true;
}

void Simulator::Accept()
{
    Channel next;
    if (!listener_.Accept(&next)) return;
    if (link_.IsOpen()) Drop("a new connection replaces it");
    link_.Take(&next);
    ++connections_;
    ++generation_;
    received_.clear();
    Say("driver connected (connection " + std::to_string(connections_) + ")");
    resendDue_ = true;
}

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
    if (!awaiting_.empty())
        Say(std::to_string(awaiting_.size()) + " event(s) unacknowledged with the link; kept to be sent again");
    awaiting_.clear();
    Say("link dropped: " + why);
}

void Simulator::ReadLink()
{
    char buffer[4096];
    std::string error;
    const int n = link_.Read(buffer, sizeof buffer, &error);
    if (n < 0) {
        if (lineLink_) return;  // the host closed its end of the line
        Drop("the driver closed the connection");
        return;
    }
    if (n == 0) return;
    if (lineLink_ && !peerHeard_) {
        peerHeard_ = true;
        ++connections_;
        Say("driver heard on the serial line");
        resendDue_ = true;
    }
    received_.append(buffer, static_cast<size_t>(n));
    for (const std::string &text : CutWireMessages(&received_)) {
        OnDriverMessage(text);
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
    if (byteDelayMs > 0) {
        if (NowMs() < nextByteAt_) return;
        const char byte = out_.front();
        if (link_.Write(&byte, 1, &error) == 1) {
            out_.pop_front();
            nextByteAt_ = NowMs() + byteDelayMs;
        }
        return;
    }
    const std::string chunk(out_.begin(), out_.end());
    const int n = link_.Write(chunk.data(), chunk.size(), &error);
    if (n > 0) out_.erase(out_.begin(), out_.begin() + n);
    if (n < 0 && !lineLink_) Drop("sending failed");
}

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

std::string Describe(const WireMessage &m)
{
    std::string text = m.command + " " + std::to_string(m.sequence);
    for (const WireField &f : m.fields) text += " " + f.name + "=" + f.value;
    return text;
}

void Simulator::OnDriverMessage(const std::string &text)
{
    WireMessage m;
    if (!ParseWireMessage(text, &m)) return;
    if (EqualNoCase(m.command, "*Acknowledgement*")) {
        const auto found = awaiting_.find(m.sequence);
        if (found == awaiting_.end()) {
            Warn("acknowledgement of sequence " + std::to_string(m.sequence) + ", which awaits none");
            return;
        }
        Event &event = events_[found->second];
        event.answer = EqualNoCase(m.Field("Success"), "TRUE") ? "positive" : "negative";
        awaiting_.erase(found);
        if (event.answer == "positive") {
            --buffered_;
            Journal("A " + std::to_string(event.id) + "\n");
        }
        Say("<- ack " + std::to_string(m.sequence) + " " + event.answer +
            (event.answer == "negative" ? " " + m.Field("ErrorCode") + ":" + m.Field("ErrorMsg") : ""));
        return;
    }
    Say("<- " + Describe(m));
    ++receivedCount_[m.command];
    if (!dropOn_.empty() && EqualNoCase(dropOn_, m.command)) {
        dropOn_.clear();
        Drop("on " + m.command);
        return;
    }
    AckMode mode = defaultAck;
    if (commandAck.count(m.command)) mode = commandAck[m.command];
    if (nextAck_.count(m.command)) {
        mode = nextAck_[m.command];
        nextAck_.erase(m.command);
    }
    switch (mode.kind) {
    case AckMode::kPositive: Send(BuildAcknowledgement(m.sequence, true, 0, "OK")); break;
    case AckMode::kNegative: Send(BuildAcknowledgement(m.sequence, false, mode.code, mode.text)); break;
    case AckMode::kSilent: break;
    case AckMode::kOtherSequence: Send(BuildAcknowledgement(m.sequence + 1, true, 0, "OK")); break;
    case AckMode::kLate:
        Send(BuildAcknowledgement(m.sequence, true, 0, "OK"), 1000LL * mode.lateSeconds);
        break;
    }
    if (mode.kind != AckMode::kPositive) Say("-> ack " + std::to_string(m.sequence) + ": " + AckModeText(mode));
    // The exchange carries out what it has not refused or missed.
    if (mode.kind != AckMode::kNegative && mode.kind != AckMode::kSilent) ApplyToView(m);
}

void Simulator::ApplyToView(const WireMessage &m)
{
    const std::string exten = m.Field("exten");
    if (EqualNoCase(m.command, "checkIn")) {
        Room &room = rooms_[exten];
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

// "now", "now+SECONDS" and "now-SECONDS" stand for the local time;
// "today HH:MM:SS" and "tomorrow HH:MM:SS" for that time of the day.
std::string ExpandValue(const std::string &value)
{
    if (value.compare(0, 6, "today ") == 0) return LocalTimeText(0).substr(0, 10) + value.substr(5);
    if (value.compare(0, 9, "tomorrow ") == 0) return LocalTimeText(86400).substr(0, 10) + value.substr(8);
    if (value.compare(0, 3, "now") != 0) return value;
    if (value.size() == 3) return LocalTimeText(0);
    if (value[3] != '+' && value[3] != '-') return value;
    return LocalTimeText(std::atoll(value.c_str() + 3));
}

// A word of the journal: bytes outside the printable ASCII letters, and
// '%' and '=', as %XX.
std::string JournalText(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c > ' ' && c < 0x7F && c != '%' && c != '=') {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out.empty() ? "%" : out;
}

std::string FromJournalText(const std::string &word)
{
    if (word == "%") return std::string();
    std::string out;
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '%' && i + 2 < word.size()) {
            out += static_cast<char>(std::strtol(word.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += word[i];
        }
    }
    return out;
}

void Simulator::Originate(const std::string &command, const std::vector<std::string> &args)
{
    WireMessage m;
    m.command = command;
    m.sequence = nextSequence_;
    nextSequence_ = NextSequence(nextSequence_);
    for (const std::string &arg : args) {
        const size_t eq = arg.find('=');
        WireField f;
        f.name = arg.substr(0, eq);
        f.value = eq == std::string::npos ? std::string() : ExpandValue(arg.substr(eq + 1));
        f.type = FieldType(command, f.name);
        m.fields.push_back(f);
    }
    if (command == "keepAlive" && m.fields.empty()) m.fields.push_back({"timestamp", LocalTimeText(0), "String"});
    if (buffered_ >= bufferLimit) {
        Warn("the buffer holds " + std::to_string(buffered_) + " unacknowledged event(s), its limit: " +
             Describe(m) + " not kept");
        return;
    }
    Event event;
    event.message = m;
    event.id = nextId_++;
    std::string entry = "E " + std::to_string(event.id) + " " + std::to_string(m.sequence) + " " + JournalText(command);
    for (const WireField &f : m.fields) entry += " " + JournalText(f.name) + "=" + JournalText(f.value);
    Journal(entry + "\n");
    events_.push_back(event);
    ++buffered_;
    if (!Connected()) {
        Say("not connected: " + Describe(m) + " kept until the link is back");
        return;
    }
    // Older events wait to go again first.
    if (resendDue_) return;
    SendEvent(events_.size() - 1);
}

void Simulator::SendEvent(size_t index)
{
    Event &e = events_[index];
    e.answer = "none";
    e.onLink = true;
    awaiting_[e.message.sequence] = index;
    Send(BuildWireMessage(e.message));
    Say(std::string(e.sends++ ? "-> again: " : "-> ") + Describe(e.message));
}

// What the driver has not acknowledged positively goes again, oldest first.
void Simulator::Resend()
{
    size_t count = 0;
    for (size_t i = 0; i < events_.size(); ++i) {
        Event &e = events_[i];
        if (e.answer == "positive" || e.onLink) continue;
        if (newSequenceOnResend) {
            e.message.sequence = nextSequence_;
            nextSequence_ = NextSequence(nextSequence_);
        }
        if (e.sends > 0) ++count;
        SendEvent(i);
    }
    if (count > 0) Say(std::to_string(count) + " unacknowledged event(s) sent again");
}

void Simulator::Journal(const std::string &line)
{
    if (journal_ == nullptr) return;
    // Each line handed to the system at once: a killed simulator loses
    // nothing that it has sent.
    if (std::fwrite(line.data(), 1, line.size(), journal_) != line.size() || std::fflush(journal_) != 0)
        Warn("cannot write the journal " + journalPath);
}

bool Simulator::LoadJournal(std::string *error)
{
    std::ifstream file(journalPath);
    std::map<long long, size_t> byId;
    int lastSequence = -1;
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string kind;
        long long id = 0;
        words >> kind >> id;
        if (kind == "A") {
            const auto found = byId.find(id);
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
        e.sends = 1;
        lastSequence = e.message.sequence;
        nextId_ = std::max(nextId_, id + 1);
        byId[id] = events_.size();
        events_.push_back(e);
        ++buffered_;
    }
    if (lastSequence >= 0) nextSequence_ = NextSequence(lastSequence);
    journal_ = std::fopen(journalPath.c_str(), "ab");
    if (journal_ == nullptr) {
        *error = "cannot open the journal " + journalPath + ": " + std::strerror(errno);
        return false;
    }
    if (!events_.empty())
        Say("journal " + journalPath + ": " + std::to_string(events_.size()) + " event(s), " +
            std::to_string(buffered_) + " still unacknowledged");
    return true;
}

// ---------------------------------------------------------------- Instructions

const char kHelp[] =
    "commands:\n"
    "  EVENT [field=value...]            an event of the list below, with its own fields\n"
    "  send COMMAND [field=value...]     any other command word or field, sent as written\n"
    "  repeat N EVENT...                 N events, {i} in a value counts 1 to N\n"
    "  ack MODE | ack COMMAND MODE | ack-next COMMAND MODE\n"
    "      MODE: positive, negative:CODE:TEXT, silent, other-seq, late:SECONDS\n"
    "  byte-delay MS                     frames byte by byte with pauses (0: whole)\n"
    "  drop | drop-on COMMAND            close the connection now, or on that message\n"
    "  wait-connect [S] | wait-for COMMAND [N] [S] | wait-acks [S] | sleep S\n"
    "  echo TEXT | dump | help | quit\n"
    "  values: now, now+SECONDS, now-SECONDS give the local time; \"today HH:MM:SS\" and\n"
    "      \"tomorrow HH:MM:SS\" that time of the day\n";

double Seconds(const std::vector<std::string> &w, size_t at, double fallback)
{
    return at < w.size() ? std::atof(w[at].c_str()) : fallback;
}

bool Simulator::Execute(const std::string &line)
{
    std::vector<std::string> w = SplitWords(line);
    if (w.empty() || w[0][0] == '#') return true;
    std::string refusal;
    if (!CheckInstruction(&w, &refusal)) {
        Warn("refused: " + refusal);
        return true;
    }
    const std::string &verb = w[0];
    const std::vector<std::string> rest(w.begin() + 1, w.end());
    std::string error;
    wait_ = Wait();
    wait_.line = line;
    if (FindEvent(verb) != nullptr) {
        Originate(verb, rest);
    } else if (verb == "send" && !rest.empty()) {
        Originate(rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()));
    } else if (verb == "repeat" && w.size() > 2) {
        const int count = std::atoi(w[1].c_str());
        for (int i = 1; i <= count; ++i) {
            std::vector<std::string> args(w.begin() + 3, w.end());
            for (std::string &a : args) {
                for (size_t at = a.find("{i}"); at != std::string::npos; at = a.find("{i}"))
                    a.replace(at, 3, std::to_string(i));
            }
            if (w[2] == "send" && !args.empty()) {
                const std::string command = args[0];
                args.erase(args.begin());
                Originate(command, args);
            } else {
                Originate(w[2], args);
            }
        }
    } else if (verb == "ack" || verb == "ack-next") {
        AckMode mode;
        if (w.size() == 2 && verb == "ack" && ParseAckMode(w[1], &mode, &error)) {
            defaultAck = mode;
        } else if (w.size() == 3 && ParseAckMode(w[2], &mode, &error)) {
            (verb == "ack" ? commandAck : nextAck_)[w[1]] = mode;
        } else {
            Warn(error.empty() ? "usage: " + verb + " [COMMAND] MODE" : error);
        }
    } else if (verb == "byte-delay" && w.size() == 2) {
        byteDelayMs = std::atoi(w[1].c_str());
    } else if (verb == "drop") {
        Drop("as told");
    } else if (verb == "drop-on" && w.size() == 2) {
        dropOn_ = w[1];
    } else if (verb == "wait-connect") {
        wait_.kind = Wait::kConnect;
        wait_.deadline = NowMs() + static_cast<long long>(1000 * Seconds(w, 1, 10));
    } else if (verb == "wait-for" && w.size() >= 2) {
        wait_.kind = Wait::kCommand;
        wait_.command = w[1];
        wait_.count = w.size() > 2 ? std::atoi(w[2].c_str()) : 1;
        wait_.deadline = NowMs() + static_cast<long long>(1000 * Seconds(w, 3, 10));
    } else if (verb == "wait-acks") {
        wait_.kind = Wait::kAcks;
        wait_.deadline = NowMs() + static_cast<long long>(1000 * Seconds(w, 1, 10));
    } else if (verb == "sleep") {
        wait_.kind = Wait::kSleep;
        wait_.deadline = NowMs() + static_cast<long long>(1000 * Seconds(w, 1, 1));
    } else if (verb == "echo") {
        std::string text;
        for (const std::string &word : rest) text += (text.empty() ? "" : " ") + word;
        Say(text);
    } else if (verb == "dump") {
        std::printf("%s", Json().c_str());
        std::fflush(stdout);
    } else if (verb == "help") {
        std::printf("%s", kHelp);
        std::fflush(stdout);
    } else if (verb == "quit") {
        quit_ = true;
    } else {
        Warn("unknown instruction: " + line);
    }
    return wait_.kind == Wait::kNone || WaitDone();
}

bool Simulator::WaitDone()
{
    bool done = false;
    switch (wait_.kind) {
    case Wait::kNone: return true;
    case Wait::kConnect: done = Connected(); break;
    case Wait::kCommand: {
        int seen = 0;
        for (const auto &entry : receivedCount_) {
            if (EqualNoCase(entry.first, wait_.command)) seen += entry.second;
        }
        done = seen >= wait_.count;
        break;
    }
    case Wait::kAcks: {
        // Every event answered, none waiting to be sent again.
        bool answered = true;
        for (const Event &e : events_) answered = answered && e.answer != "none";
        done = answered && awaiting_.empty() && delayed_.empty() && out_.empty();
        break;
    }
    case Wait::kSleep: done = NowMs() >= wait_.deadline; break;
    }
    if (!done && NowMs() >= wait_.deadline) {
        Warn("timed out: " + wait_.line);
        done = true;
    }
    if (done) wait_ = Wait();
    return done;
}

void Simulator::RunInstructions()
{
    if (!WaitDone()) return;
    while (!quit_ && !instructions.empty()) {
        const std::string line = instructions.front();
        instructions.pop_front();
        if (!Execute(line)) return;
    }
}

void Simulator::ReadStdin()
{
    char buffer[1024];
    const int n = ReadStandardInput(buffer, sizeof buffer);
    if (n == 0) return;
    if (n < 0) {
        prompt = false;
        instructions.push_back("quit");
        return;
    }
    stdinLine_.append(buffer, static_cast<size_t>(n));
    for (size_t end = stdinLine_.find('\n'); end != std::string::npos; end = stdinLine_.find('\n')) {
        instructions.push_back(stdinLine_.substr(0, end));
        stdinLine_.erase(0, end + 1);
    }
}

// ---------------------------------------------------------------- Report

std::string JsonText(const std::string &cp1250)
{
    std::string out = "\"";
    for (char c : Cp1250ToUtf8(cp1250)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string EventJson(const Event &e)
{
    std::string text = "{\"sequence\": " + std::to_string(e.message.sequence) +
                       ", \"command\": " + JsonText(e.message.command) + ", \"fields\": {";
    for (size_t i = 0; i < e.message.fields.size(); ++i) {
        text += (i ? ", " : "") + JsonText(e.message.fields[i].name) + ": " + JsonText(e.message.fields[i].value);
    }
    return text + "}, \"answer\": \"" + e.answer + "\"}";
}

std::string Simulator::Json() const
{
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
    for (size_t i = 0; i < events_.size(); ++i) text += std::string(i ? "," : "") + "\n    " + EventJson(events_[i]);
    text += "\n  ],\n  \"unacknowledged\": [";
    first = true;
    for (const Event &e : events_) {
        if (e.answer == "positive") continue;
        text += std::string(first ? "" : ",") + "\n    " + EventJson(e);
        first = false;
    }
    text += "\n  ],\n  \"failures\": [";
    for (size_t i = 0; i < failures_.size(); ++i) text += std::string(i ? ", " : "") + JsonText(failures_[i]);
    return text + "]\n}\n";
}

void Simulator::WriteState() const
{
    if (statePath.empty()) return;
    const std::string temporary = statePath + ".part";
    std::ofstream(temporary, std::ios::binary) << Json();
    MoveOver(temporary, statePath);
}

int Simulator::Finish()
{
    // What is due goes out before the link closes: the last answers.
    if (link_.IsOpen()) {
        const std::string rest(out_.begin(), out_.end());
        size_t done = 0;
        std::string error;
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
    return unanswered == 0 && failures_.empty() ? 0 : 1;
}

int Simulator::Loop()
{
    while (!quit_ && !StopRequested()) {
        RunInstructions();
        if (quit_) break;
        const long long now = NowMs();
        for (size_t i = 0; i < delayed_.size();) {
            if (delayed_[i].due <= now) {
                if (delayed_[i].generation == generation_)
                    out_.insert(out_.end(), delayed_[i].frame.begin(), delayed_[i].frame.end());
                delayed_.erase(delayed_.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
        WriteLink();
        long long timeout = 100;
        if (!out_.empty()) timeout = byteDelayMs > 0 ? std::max(0LL, nextByteAt_ - NowMs()) : 0;
        for (const Delayed &d : delayed_) timeout = std::min(timeout, std::max(0LL, d.due - now));
        if (wait_.kind != Wait::kNone) timeout = std::min(timeout, std::max(0LL, wait_.deadline - now));

        IoWait ready;
        ready.Wait(&listener_, &link_, !out_.empty() && byteDelayMs == 0, prompt, static_cast<int>(timeout));
        if (ready.accept) Accept();
        if (ready.read && link_.IsOpen()) ReadLink();
        if (ready.input && prompt) ReadStdin();
    }
    return Finish();
}

// ---------------------------------------------------------------- Command line

const char kUsage[] =
    "usage: pbx_simulator [options]\n"
    "  --port N            TCP port on 127.0.0.1 (default 5000; 0 picks a free one)\n"
    "  --listen ADDRESS    the address to listen on (default 127.0.0.1)\n"
    "  --pty               a pseudo-terminal instead of TCP (the host opens its other end)\n"
    "  --serial DEVICE     a serial device instead of TCP, raw mode; --baud N (default 9600)\n"
    "  --port-file PATH    write the port (or the pseudo-terminal's path) there once ready\n"
    "  --scenario FILE     instructions to carry out (see --help-commands)\n"
    "  --prompt            read instructions from standard input as well\n"
    "  --state FILE        write the exchange's view as JSON there at exit\n"
    "  --ack MODE | --ack COMMAND=MODE   how to acknowledge (default positive)\n"
    "  --byte-delay MS     send frames byte by byte with this pause\n"
    "  --resend same|new   the sequence numbers of events sent again after a reconnect\n"
    "                      (default same)\n"
    "  --buffer N          unacknowledged events kept at most (default 10000)\n"
    "  --journal FILE      keep the buffer in this file too, and send again what an earlier\n"
    "                      run left unacknowledged there\n"
    "  --quiet             print only failures and the final count\n"
    "  --check             check the scenarios' instructions and end (0: all good, 2: refused)\n";

bool ParseArguments(int argc, char **argv, Simulator *sim, std::string *error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::string value = hasValue ? argv[i + 1] : "";
        auto needs = [&](bool ok) {
            if (!ok) *error = a + " needs a value";
            return ok;
        };
        if (a == "--help") {
            std::printf("%s\n%s%s", kUsage, kHelp, EventsHelp().c_str());
            std::exit(0);
        } else if (a == "--help-commands") {
            std::printf("%s%s", kHelp, EventsHelp().c_str());
            std::exit(0);
        } else if (a == "--check") {
            sim->checkOnly = true;
        } else if (a == "--pty") {
            sim->usePty = true;
        } else if (a == "--prompt") {
            sim->prompt = true;
        } else if (a == "--quiet") {
            sim->quiet = true;
        } else if (a == "--port" || a == "--listen" || a == "--port-file" || a == "--scenario" ||
                   a == "--state" || a == "--ack" || a == "--byte-delay" || a == "--serial" || a == "--baud" ||
                   a == "--resend" || a == "--buffer" || a == "--journal") {
            if (!needs(hasValue)) return false;
            ++i;
            if (a == "--port") {
                if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
                    std::atoi(value.c_str()) > 65535) {
                    *error = "bad port \"" + value + "\"";
                    return false;
                }
                sim->port = std::atoi(value.c_str());
            } else if (a == "--listen") {
                sim->listenAddress = value;
            } else if (a == "--port-file") {
                sim->portFile = value;
            } else if (a == "--state") {
                sim->statePath = value;
            } else if (a == "--serial") {
                sim->devicePath = value;
            } else if (a == "--baud") {
                sim->baud = std::atoi(value.c_str());
            } else if (a == "--resend") {
                if (value != "same" && value != "new") {
                    *error = "--resend takes same or new, not \"" + value + "\"";
                    return false;
                }
                sim->newSequenceOnResend = value == "new";
            } else if (a == "--buffer") {
                if (value.empty() || value.size() > 7 || value.find_first_not_of("0123456789") != std::string::npos ||
                    std::atoi(value.c_str()) < 1) {
                    *error = "bad buffer size \"" + value + "\"";
                    return false;
                }
                sim->bufferLimit = static_cast<size_t>(std::atoi(value.c_str()));
            } else if (a == "--journal") {
                sim->journalPath = value;
            } else if (a == "--byte-delay") {
                sim->byteDelayMs = std::atoi(value.c_str());
            } else if (a == "--scenario") {
                std::ifstream file(value);
                if (!file) {
                    *error = "cannot read the scenario " + value;
                    return false;
                }
                // Every line is checked before anything runs: a mistyped
                // event or field is refused with its line number.
                int number = 0;
                for (std::string line; std::getline(file, line);) {
                    ++number;
                    std::vector<std::string> words = SplitWords(line);
                    std::string refusal;
                    if (!CheckInstruction(&words, &refusal)) {
                        std::fprintf(stderr, "pbx_simulator: %s line %d: %s\n", value.c_str(), number, refusal.c_str());
                        std::exit(2);
                    }
                    sim->instructions.push_back(line);
                }
            } else {
                const size_t eq = value.find('=');
                AckMode mode;
                if (!ParseAckMode(eq == std::string::npos ? value : value.substr(eq + 1), &mode, error)) return false;
                if (eq == std::string::npos) {
                    sim->defaultAck = mode;
                } else {
                    sim->commandAck[value.substr(0, eq)] = mode;
                }
            }
        } else {
            *error = "unknown option " + a;
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    PrepareProcess();
    Simulator sim;
    std::string error;
    if (!ParseArguments(argc, argv, &sim, &error)) {
        std::fprintf(stderr, "pbx_simulator: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (sim.checkOnly) return 0;
    CatchStopRequests();
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "pbx_simulator: %s\n", error.c_str());
        return 2;
    }
    return sim.Loop();
}
