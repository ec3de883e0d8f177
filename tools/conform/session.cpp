/*
 * Runs one live session in which the kit plays the hotel. RunSession makes a temporary database
 * and a Session, which drives its ConformHost through the start, the scripted commands, the wrap
 * of the numbers, the traffic and the chosen faults. A phase opens with Begin, queues or arms
 * something in the host, polls the host's live counts through WaitFor and closes with End. Nothing
 * is judged here: the outcomes, log pieces and counts go into the SessionRecord. The phases build
 * on each other, since Wrap needs Commands to have been answered and a fault needs an event to
 * have come.
 */
#include "session.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "wire_text.h"

#include "hotel_db.h"
#include "judge.h"
#include "os.h"

namespace {

// Sleeps for whole milliseconds; any fraction of one is cut off.
void Pause(double seconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
}

// Tomorrow at that time, "YYYY-MM-DD HH:MM:SS".
std::string Tomorrow(const char *clock)
{
    // Adding a day keeps a wake-up time ahead of the present moment at whatever hour the kit runs.
    // The date is in local time.
    const time_t when = time(nullptr) + 86400;
    struct tm fields;
    localtime_r(&when, &fields);
    char text[40];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %s", fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
                  clock);
    return text;
}

struct FaultInfo {
    const char *name;
    const char *help;
};

// The names are the words that Session::Fault compares, and FaultNames and FaultHelp read this
// same table. A name added here needs a branch there too: without one, Fault does nothing and
// still records "exercised".
const FaultInfo kFaults[] = {
    {"withhold", "the hotel withholds its acknowledgements of two events, then the link drops: both must come again"},
    {"delay", "the hotel's acknowledgement of one event comes late (a third of the acknowledgement timeout): no second sending"},
    {"duplicate", "the hotel acknowledges one event twice: the second is ignored, not answered"},
    {"refuse", "the hotel refuses one event (negative acknowledgement): the exchange goes on"},
    {"misnumber", "the hotel acknowledges one event with another number, then the link drops: it must come again"},
    {"cut-rx", "the link drops at a byte of the exchange's next frame (--cut-rx): that event must come again"},
    {"cut-tx", "the link drops inside a hotel command (--cut-tx): no answer to the half message, the keep-alive after it answered"},
    {"silent", "the hotel reads nothing for a while: no flood, at most the window unacknowledged, then all acknowledged"},
    {"restart", "the hotel restarts while an event is unacknowledged: it must come again"},
};

// A command of that word for room 301, to be cut off on the wire.
ScriptedCommand CutCommand(const std::string &word)
{
    // The same six words as in IsHotelCommandWord. A word outside the list leaves the code as
    // ScriptedCommand sets it.
    static const char *const kCodes[][2] = {{"checkIn", "76"},   {"checkOut", "77"},   {"roomChange", "51"},
                                            {"setAlarm", "64"},  {"unsetAlarm", "65"}, {"doNotDisturb", "53"}};
    // One set of fields serves all six words, so even a check-in gets a second extension and a
    // wake-up time.
    ScriptedCommand c;
    c.name = word + " 301, cut off on the wire";
    c.extension = "301";
    c.otherExtension = "302";
    c.namePart1 = "Ivo";
    c.namePart2 = "Ivi\xE6";
    c.language = "hrvatski";
    c.wakeAt = Tomorrow("07:15:00");
    for (const auto &code : kCodes) {
        if (word == code[0]) c.code = code[1];
    }
    return c;
}

// Serves one run. It keeps a reference to the settings and pointers to the event store and the
// record, so all three must outlive it.
class Session {
public:
    Session(const SessionSettings &settings, EventStore *events, SessionRecord *record)
        : s_(settings), host_(settings.link, &log_, events), record_(record)
    {
    }

    // False means only that the driver module could not be loaded or prepared. An exchange that
    // cannot be reached or read still gives true, with the reason in record_->stopped, so that
    // there is something to report.
    bool Run(std::string *error)
    {
        const std::string path = s_.driverPath.empty() ? ExecutableFolder() + kDriverModuleName : s_.driverPath;
        if (!host_.Load(path, error) || !host_.Prepare(error)) return false;
        // Must be set before the first phase: WaitFor never waits past it, and with the initial 0
        // each wait would end at its first poll.
        runDeadline_ = log_.Now() + s_.runTime;
        if (Start()) {
            Commands();
            Wrap();
            Traffic();
            for (const std::string &fault : s_.faults) Fault(fault);
        }
        // Runs even when Start failed, so the driver is stopped and the record filled in either
        // case.
        Begin("end");
        Pause(0.3);
        host_.Stop();
        host_.DropLink();
        End("done");
        // Copied only after the driver has stopped and the phase has closed, so that the last
        // messages and notes are included.
        record_->pieces = log_.Pieces();
        record_->handed = host_.HandedMessages();
        record_->outcomes = host_.Outcomes();
        record_->operatorLines = host_.OperatorLines();
        // Read last, so the run's length covers the end of each phase; the timeline is scaled by
        // it.
        record_->seconds = log_.Now();
        return true;
    }

private:
    const SessionSettings &s_;
    // Has to stay declared before host_, which is given its address. Members are built in this
    // order and destroyed in reverse, so the log outlives the host that uses it.
    WireLog log_;
    ConformHost host_;
    SessionRecord *record_;
    // Restarts made by WaitFor only; the "restart" fault does not count. Commands compares it with
    // its value at the start of the phase.
    int restarts_ = 0;
    double runDeadline_ = 0;
    bool answering_ = true;  // the exchange answered the hotel's commands

    void Say(const std::string &line) const
    {
        if (!s_.quiet) std::printf("%8.3f pbx_conform: %s\n", log_.Now(), line.c_str());
        std::fflush(stdout);
    }

    // The label is set before the note is written, so the note already belongs to the new phase.
    // Phases do not nest: End closes whichever was opened last.
    void Begin(const std::string &label)
    {
        log_.SetLabel(label);
        log_.Note("kit: " + label);
        SessionRecord::Phase phase;
        phase.label = label;
        phase.from = log_.Now();
        record_->phases.push_back(phase);
        Say(label);
    }

    // Needs a Begin before it, since back() on an empty list is undefined. Only the exact words
    // "done" and "exercised" stay off the console, so an outcome such as "done: the hotel's
    // numbers went ..." is printed.
    void End(const std::string &outcome)
    {
        record_->phases.back().to = log_.Now();
        record_->phases.back().outcome = outcome;
        if (outcome != "done" && outcome != "exercised") Say("  " + outcome);
    }

    // Polls until the condition holds or the time is up. Meanwhile a hotel
    // message left unanswered beyond the kit's wait (when it is shorter
    // than the driver's own) restarts the driver, as a hotel that gives up
    // on the exchange would.
    bool WaitFor(const std::function<bool(const LiveCounts &)> &condition, double seconds)
    {
        // The run's own limit wins: at 50 s, a wait of 20 s in a run limited to 60 s ends at 60.
        const double deadline = std::min(log_.Now() + seconds, runDeadline_);
        for (;;) {
            const LiveCounts c = host_.Counts();
            // Tested before the deadline, so a condition that already holds succeeds even when no
            // time is left.
            if (condition(c)) return true;
            if (log_.Now() >= deadline) return false;
            // A negative oldestUnanswered means that nothing is waiting. With answerWait at 5 the
            // restart comes once a message is more than 5.3 s old; from 16 up this branch is off
            // and the driver's own wait applies.
            if (c.oldestUnanswered >= 0 && s_.answerWait < 16 && log_.Now() - c.oldestUnanswered > s_.answerWait + 0.3) {
                log_.Note("kit: no answer within " + std::to_string(s_.answerWait).substr(0, 4) +
                          " s: the hotel restarts the driver");
                // The wait goes on after this with its old deadline. The restart brings a new
                // connection, which conditions that compare connection counts will notice.
                host_.Stop();
                host_.DropLink();
                host_.Start();
                ++restarts_;
            }
            Pause(0.01);
        }
    }

    bool Reconnected(int before)
    {
        // The count passed in must be read before the link can drop. Read afterwards, it might
        // already include the new connection, and the wait would run to its end.
        return WaitFor([before](const LiveCounts &c) { return c.connections > before && c.up; }, s_.phaseTime);
    }

    // Waits for `count` events handed to the driver on the present
    // connection (those sent again come first).
    void EventsOnNewLink(int count)
    {
        // The number of connections so far serves as the number of the present one, which each
        // handed message also carries.
        const int connection = host_.Counts().connections;
        WaitFor(
            [&](const LiveCounts &) {
                int n = 0;
                // Counted afresh at each poll from the whole list; messages from earlier
                // connections add 0. If too few come, the wait simply ends after the settle time
                // and the phase goes on.
                for (const ConformHost::Handed &h : host_.HandedMessages()) n += h.connection == connection;
                return n >= count;
            },
            s_.settle);
    }

    // Starts the driver and waits for the exchange's first readable
    // message; false when the run cannot go on (no connection, nothing
    // readable), with the reason in the record.
    bool Start()
    {
        Begin("start");
        host_.Start();
        // At most 30 s, less in a shorter run: with a run time of 20 s it is 20, and the reason
        // below names that number.
        const double connectTime = std::min(30.0, s_.runTime);
        if (!WaitFor([](const LiveCounts &c) { return c.connections > 0; }, connectTime)) {
            End("no connection");
            record_->stopped = "no connection to the exchange within " + std::to_string(static_cast<int>(connectTime)) + " s";
            return false;
        }
        // One event or one answer is enough, as either proves that a whole message could be read.
        if (!WaitFor([](const LiveCounts &c) { return c.events + c.answers > 0; }, s_.firstMessage)) {
            Unreadable();
            End("nothing readable");
            return false;
        }
        // Asks for at least one hotel message sent and none still open; without the first part it
        // would hold before anything was sent. A missing answer is recorded but does not stop the
        // run.
        const bool answered = WaitFor(
            [](const LiveCounts &c) { return c.hotelMessages > 0 && c.oldestUnanswered < 0; }, s_.answerWait + 1);
        End(answered ? "done" : "the keep-alive got no answer");
        return true;
    }

    // No readable message in the first seconds: the likely cause, from the
    // bytes that came.
    void Unreadable()
    {
        // The pieces are joined first because a frame may arrive split over several of them.
        std::string bytes;
        for (const WirePiece &p : log_.Pieces()) {
            if (p.direction == WirePiece::kFromExchange) bytes += p.bytes;
        }
        const std::string seconds = std::to_string(static_cast<int>(s_.firstMessage));
        record_->stopped = "no readable message from the exchange in the first " + seconds + " s";
        // Leaves unreadable and unreadableWire unset, as there are no bytes to explain.
        if (bytes.empty()) {
            record_->stopped = "nothing came from the exchange in the first " + seconds +
                               " s after the connection: not even an answer to the hotel's keep-alive";
            return;
        }
        const size_t stx = bytes.find('\x02');
        const size_t msg = FindNoCase(bytes, "<Msg");
        std::string cause;
        // The tests go from the outside of a frame inwards and the first that fits wins, so their
        // order matters: missing header bytes are tested before the search for <Msg, which would
        // find the tag and pass on. Only the first STX is looked at. If it is the last byte, stx +
        // 1 equals the length, which compare accepts.
        if (stx == std::string::npos) {
            cause = "no STX (02) in the " + std::to_string(bytes.size()) + " bytes that came: every frame starts with STX";
        } else if (bytes.compare(stx + 1, 4, "<Msg") == 0 || bytes.compare(stx + 1, 4, "<MSG") == 0) {
            cause = "the header bytes are missing: STX is followed at once by <Msg, so the driver takes \"<M\" for the "
                    "two header bytes and finds no message start";
        } else if (msg == std::string::npos) {
            cause = "no <Msg in the " + std::to_string(bytes.size()) + " bytes that came: a message starts with \"<Msg \"";
        } else if (FindNoCase(bytes, "</Msg>") == std::string::npos) {
            cause = "no </Msg>: no message ends";
        } else if (bytes.find('\x03') == std::string::npos) {
            cause = "no ETX (03): no frame ends";
        } else {
            cause = "frames and message tags came, but no whole message between STX, two header bytes and ETX";
        }
        record_->unreadable = cause;
        // Cut to 64 bytes before ShowBytes, with dots only when more came.
        record_->unreadableWire = ShowBytes(bytes.substr(0, 64)) + (bytes.size() > 64 ? " ..." : "");
    }

    void Commands()
    {
        Begin("commands");
        const std::vector<ScriptedCommand> commands = ScriptedCommands();
        host_.QueueCommands(commands);
        // Both counters run for the whole session, so the phase measures its misses from these two
        // values.
        const int restartsBefore = restarts_;
        const int missedBefore = host_.Counts().unansweredWaits;
        // Two messages left unanswered end the phase: the exchange does not answer.
        auto gaveUp = [&](const LiveCounts &c) {
            return restarts_ - restartsBefore >= 2 || c.unansweredWaits - missedBefore >= 2;
        };
        // Allows each command its full wait plus a second: with answerWait at 5, the eleven
        // commands get 66 s.
        const bool done = WaitFor([&](const LiveCounts &c) { return c.commandsLeft == 0 || gaveUp(c); },
                                  (s_.answerWait + 1) * static_cast<double>(commands.size()));
        // WaitFor also returns true when gaveUp ended it, so that has to be asked again. Wrap
        // reads the result.
        answering_ = done && !gaveUp(host_.Counts());
        End(answering_ ? "done" : "the exchange stopped answering: the rest not sent");
        // Whatever is still queued would otherwise go out during the later phases and mix with
        // what they test.
        host_.DropCommands();
    }

    // Drives the hotel's numbers past 16380 on one connection with commands
    // of one kind, so that the answers across the wrap are seen.
    void Wrap()
    {
        // Returns before Begin, so a wrap that is switched off leaves no phase in the record.
        if (s_.wrapTime <= 0) return;
        Begin("wrap");
        if (!answering_) {
            End("not run: the exchange did not answer the hotel's commands");
            return;
        }
        const LiveCounts before = host_.Counts();
        ScriptedCommand c;
        c.name = "do-not-disturb off 201 (the wrap)";
        c.code = "53";
        c.extension = "201";
        c.namePart1 = "Ivo";
        c.namePart2 = "Ivi\xE6";
        c.language = "hrvatski";
        // Goes three commands beyond the last number. With 100 used last and kLastSequence at
        // 16380, that is 16283 commands: 16280 reach 16380 and the other three take 0, 1 and 2.
        host_.QueueBulk(static_cast<int>(kLastSequence - before.lastHotelSequence) + 3, c);
        const double started = log_.Now();
        // Ends early on the first unanswered message or a change of connection, since the wrap is
        // to be seen on one connection without a gap.
        WaitFor(
            [&](const LiveCounts &l) {
                return l.bulkLeft == 0 || l.unansweredWaits > before.unansweredWaits || l.connections != before.connections;
            },
            s_.wrapTime);
        // Takes back what was not sent, then lets the command already on its way get its answer
        // before the next phase begins.
        host_.QueueBulk(0);
        WaitFor([](const LiveCounts &l) { return l.oldestUnanswered < 0; }, s_.answerWait + 1);
        const LiveCounts after = host_.Counts();
        char outcome[160];
        if (after.hotelWrapped) {
            std::snprintf(outcome, sizeof outcome, "done: the hotel's numbers went from 16380 to 0 in %.1f s",
                          log_.Now() - started);
        } else {
            std::snprintf(outcome, sizeof outcome, "ended at the hotel's number %ld of 16380 after %.1f s%s",
                          after.lastHotelSequence, log_.Now() - started,
                          after.connections != before.connections ? " (the link went)" : "");
        }
        End(outcome);
    }

    void Traffic()
    {
        Begin("traffic");
        // Only new events count: with 3 already seen and 5 asked for, the wait is for a total of
        // 8.
        const int before = host_.Counts().events;
        const bool enough = WaitFor([&](const LiveCounts &c) { return c.events >= before + s_.events; }, s_.phaseTime);
        End(enough ? "done" : "fewer events than asked for");
    }

    // Waits for the armed fault to be used up: an event (and, for a delay,
    // the delayed answer) within the phase's time.
    bool Consumed(double extra = 0)
    {
        // Both kinds of fault must be settled, acknowledgement faults and cuts, although a phase
        // arms only one. The extra time is for a delayed answer, which goes out after its event.
        return WaitFor([](const LiveCounts &c) { return c.faultsLeft == 0 && !c.cutPending; }, s_.phaseTime + extra);
    }

    void DropAndResend(int owed)
    {
        Pause(0.2);
        // Read before the link is dropped, as Reconnected requires.
        const int before = host_.Counts().connections;
        host_.DropLink();
        // Without a new connection there is nothing to wait for. The phase still ends as
        // "exercised", which says that the fault took place, not that the exchange recovered.
        if (!Reconnected(before)) return;
        EventsOnNewLink(owed);
    }

    void Fault(const std::string &name)
    {
        Begin("fault: " + name);
        // Past the limit each WaitFor would give up at its first poll, and the fault would be
        // blamed on missing events instead of the clock.
        if (log_.Now() >= runDeadline_) {
            End("not run: the run's " + std::to_string(static_cast<int>(s_.runTime)) + " s were up");
            return;
        }
        if (host_.Counts().events == 0) {
            End("not exercised: the exchange has sent no event in this run");
            return;
        }
        bool exercised = true;
        // Taken before anything is armed: the cuts drop the link by themselves, and the exchange
        // may be back before Consumed returns.
        const int connections = host_.Counts().connections;
        if (name == "withhold") {
            host_.ArmAckFault(AckFault::kWithhold, 2);
            // The assignment inside the condition is meant: it keeps the result for the outcome
            // and skips the resending when the fault was never used.
            if ((exercised = Consumed())) DropAndResend(2);
        } else if (name == "delay") {
            // In milliseconds: a timeout of 30 s gives a delay of 10000. Consumed gets the same 10
            // s on top, or a late event's answer would miss the phase's time.
            host_.ArmAckFault(AckFault::kDelay, 1, static_cast<int>(s_.ackTimeout * 1000 / 3));
            if ((exercised = Consumed(s_.ackTimeout / 3))) Pause(0.3);
        } else if (name == "duplicate" || name == "refuse") {
            host_.ArmAckFault(name == "duplicate" ? AckFault::kDuplicate : AckFault::kRefuse, 1);
            if ((exercised = Consumed())) Pause(0.5);
        } else if (name == "misnumber") {
            host_.ArmAckFault(AckFault::kMisnumber, 1);
            if ((exercised = Consumed())) DropAndResend(1);
        } else if (name == "cut-rx") {
            host_.ArmCutFromExchange(s_.cutRxByte, s_.cutRxWord);
            if ((exercised = Consumed()) && Reconnected(connections)) EventsOnNewLink(1);
        } else if (name == "cut-tx") {
            // Armed before the command is queued, since otherwise the command could leave whole.
            host_.ArmCutToExchange(s_.cutTxByte, s_.cutTxWord);
            host_.QueueCommands({CutCommand(s_.cutTxWord)});
            if ((exercised = Consumed()) && Reconnected(connections)) {
                const int sent = host_.Counts().hotelMessages;
                WaitFor([sent](const LiveCounts &l) { return l.hotelMessages >= sent && l.oldestUnanswered < 0; },
                        s_.answerWait + 1);
                Pause(0.3);
            }
        } else if (name == "silent") {
            // A third of the acknowledgement timeout but at most 5 s: 9 gives 3, 30 gives 5.
            // Nothing is armed here, so there is nothing to consume and the fault always counts as
            // exercised.
            const double quiet = s_.ackTimeout / 3 < 5 ? s_.ackTimeout / 3 : 5;
            host_.Silence(quiet);
            Pause(quiet + 0.5);
        } else if (name == "restart") {
            host_.ArmAckFault(AckFault::kWithhold, 1);
            if ((exercised = Consumed())) {
                // Stops the driver while the event is still without its acknowledgement. After the
                // start, one event on the new connection ends the wait.
                host_.Stop();
                host_.DropLink();
                Pause(0.2);
                host_.Start();
                if (Reconnected(connections)) EventsOnNewLink(1);
            }
        }
        // An unused fault stays armed in the host and would strike during the next one, so all
        // three kinds are cleared.
        if (!exercised) {
            host_.ArmAckFault(AckFault::kNone, 0);
            host_.ArmCutFromExchange(0);
            host_.ArmCutToExchange(0);
        }
        const std::string within = " within " + std::to_string(static_cast<int>(s_.phaseTime)) + " s";
        // The two special wordings are for faults that can fail for reasons other than a missing
        // event: the hotel's own command not going out, or the delayed answer not following in
        // time.
        End(exercised            ? "exercised"
            : name == "cut-tx"   ? "not exercised: the hotel's command did not go" + within +
                                     " (the driver was still waiting for an answer)"
            : name == "delay"    ? "not exercised: no event and its delayed answer" + within + " and the delay"
                                 : "not exercised: no event came" + within);
    }
};

std::string TemporaryFolder()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path p = base / ("pbx_conform_" + std::to_string(time(nullptr)) + "_" + std::to_string(attempt) +
                                   "_" + std::to_string(std::rand() % 100000));
        // create_directory returns false for a name that already exists, so a folder left by
        // another run is not taken over; the next attempt has a new name. After 100 failures the
        // empty string tells RunSession to give up.
        if (fs::create_directory(p, ec)) return p.string();
    }
    return std::string();
}

}  // namespace

// Case counts. The words must stay the same as those in kCodes, or CutCommand would build a
// command without its code.
bool IsHotelCommandWord(const std::string &word)
{
    return word == "checkIn" || word == "checkOut" || word == "roomChange" || word == "setAlarm" ||
           word == "unsetAlarm" || word == "doNotDisturb";
}

const std::vector<std::string> &FaultNames()
{
    // Built once, on the first call, in the order of kFaults; the reference returned stays valid
    // until the program ends.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const FaultInfo &f : kFaults) out.push_back(f.name);
        return out;
    }();
    return names;
}

std::string FaultHelp()
{
    std::string out;
    for (const FaultInfo &f : kFaults) {
        char line[256];
        std::snprintf(line, sizeof line, "  %-10s %s\n", f.name, f.help);
        out += line;
    }
    return out;
}

// The order tells one story: the guest checked in to 101 moves to 201, the wake-up and
// do-not-disturb commands then act on 201, and 102 and 103 check out only after their check-ins.
// Commands sends them in one queue, so moving one can change what the later ones mean.
std::vector<ScriptedCommand> ScriptedCommands()
{
    auto command = [](const char *name, const char *code, const char *extension) {
        ScriptedCommand c;
        c.name = name;
        c.code = code;
        c.extension = extension;
        return c;
    };
    // Takes the command by value and returns the filled copy, so the calls can be nested.
    auto guest = [](ScriptedCommand c, const char *first, const char *last, const char *language) {
        c.namePart1 = first;
        c.namePart2 = last;
        c.language = language;
        return c;
    };
    // CP1250 bytes for Croatian letters. A hex escape runs on as long as hex digits follow; here
    // "i" and "u" end it, but a name continuing with "a" to "f" would need a split literal.
    const char *sime = "\x8Aime", *djuric = "\xD0uri\xE6";
    ScriptedCommand wake = command("wake-up call 201 tomorrow 06:30", "64", "201");
    wake.wakeAt = Tomorrow("06:30:00");
    ScriptedCommand noTime = command("wake-up call 202 without a time (to be refused)", "64", "202");
    // wakeAt is left unset on purpose, so for this command a refusal is the expected result.
    noTime.expectRefusal = true;
    ScriptedCommand move = guest(command("room change 101 -> 201", "51", "201"), sime, djuric, "hrvatski");
    // extension holds the new room and otherExtension the one being left.
    move.otherExtension = "101";
    ScriptedCommand dndOn = guest(command("do-not-disturb on 201", "53", "201"), sime, djuric, "hrvatski");
    dndOn.dndOn = true;
    return {
        guest(command("check-in 101, Croatian letters, Croatian", "76", "101"), sime, djuric, "hrvatski"),
        guest(command("check-in 102, reserved characters, Italian", "76", "102"), "Ana & Marija",
              "<O'Brien> \"Jr\"", "talijanski"),
        guest(command("check-in 103, a one-part name, English", "66", "103"), "Madonna", "", "engleski"),
        move,
        wake,
        noTime,
        command("wake-up call cancelled 201", "65", "201"),
        dndOn,
        guest(command("do-not-disturb off 201", "53", "201"), sime, djuric, "hrvatski"),
        guest(command("check-out 102", "77", "102"), "Ana & Marija", "<O'Brien> \"Jr\"", "talijanski"),
        guest(command("check-out 103 (the other code)", "67", "103"), "Madonna", "", "engleski"),
    };
}

bool RunSession(const SessionSettings &settings, SessionRecord *record, std::string *error)
{
    const std::string folder = TemporaryFolder();
    if (folder.empty()) {
        *error = "cannot make a temporary folder for the hotel's database";
        return false;
    }
    bool ok = false;
    {
        // This inner block ends the session first and then closes the database, before its folder
        // is removed. The session uses db.events and so has to be declared after db.
        HotelDb db;
        if (db.Open(folder + "/hotel.db", error)) {
            Session session(settings, &db.events, record);
            ok = session.Run(error);
        }
    }
    std::error_code ec;
    // With an error_code a failed removal neither throws nor changes the result; the folder is
    // then left behind.
    std::filesystem::remove_all(folder, ec);
    return ok;
}
