// The simulator's instruction language, from a scenario file or its prompt:
// one line, one instruction; an event word originates that event, any other
// word is looked up in the table below.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "events_table.h"
#include "os.h"
#include "simulator.h"

// Shared text: DoHelp prints it at the prompt, and --help and --help-commands print it from
// main.cpp. A const array at namespace scope is private to its file unless an extern declaration
// comes first, so that declaration has to stay visible here.
const char kInstructionHelp[] =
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

namespace {

// The largest size_t, so the test against maxWords in Execute holds for a line of whatever length.
const size_t kAnyCount = static_cast<size_t>(-1);

// The deadline of a wait: the seconds in w[at], or `fallback` seconds when
// the line has no such word, from now.
long long Deadline(const std::vector<std::string> &w, size_t at, double fallback)
{
    // Fractions count: "0.5" gives a deadline 500 ms ahead. A word that is no number reads as 0,
    // so the deadline is already reached.
    const double seconds = at < w.size() ? std::atof(w[at].c_str()) : fallback;
    return NowMs() + static_cast<long long>(1000 * seconds);
}

}  // namespace

// Each row gives the word, the least and the greatest number of words with the instruction word
// counted in, and the handler. The least number protects the handler's indexing: DoRepeat reads
// w[2] and steps to begin() + 3, so its row needs 3. The two ack words share DoAck, which tells
// them apart by w[0].
const Simulator::Instruction Simulator::kInstructions[] = {
    {"send", 2, kAnyCount, &Simulator::DoSend},
    {"repeat", 3, kAnyCount, &Simulator::DoRepeat},
    {"ack", 1, kAnyCount, &Simulator::DoAck},
    {"ack-next", 1, kAnyCount, &Simulator::DoAck},
    {"byte-delay", 2, 2, &Simulator::DoByteDelay},
    {"drop", 1, kAnyCount, &Simulator::DoDrop},
    {"drop-on", 2, 2, &Simulator::DoDropOn},
    {"wait-connect", 1, kAnyCount, &Simulator::DoWaitConnect},
    {"wait-for", 2, kAnyCount, &Simulator::DoWaitFor},
    {"wait-acks", 1, kAnyCount, &Simulator::DoWaitAcks},
    {"sleep", 1, kAnyCount, &Simulator::DoSleep},
    {"echo", 1, kAnyCount, &Simulator::DoEcho},
    {"dump", 1, kAnyCount, &Simulator::DoDump},
    {"help", 1, kAnyCount, &Simulator::DoHelp},
    {"quit", 1, kAnyCount, &Simulator::DoQuit},
};

// True means that the next instruction may run; false means that this one began a wait that is not
// over, at which RunInstructions stops. Refused and unknown lines are recorded by Warn and return
// true, so the script goes on but the run ends with exit code 1.
bool Simulator::Execute(const std::string &line)
{
    std::vector<std::string> w = SplitWords(line);
    if (w.empty() || w[0][0] == '#') return true;
    std::string refusal;
    if (!CheckInstruction(&w, &refusal)) {
        Warn("refused: " + refusal);
        return true;
    }
    // A wait handler fills in a fresh wait_, so nothing of an earlier wait carries over. The line
    // is kept for the "timed out" message.
    wait_ = Wait();
    wait_.line = line;
    // Event names are tried before the table, so an event with the same name as an instruction
    // would win.
    if (FindEvent(w[0]) != nullptr) {
        Originate(w[0], std::vector<std::string>(w.begin() + 1, w.end()));
        return wait_.kind == Wait::kNone || WaitDone();
    }
    const Instruction *found = nullptr;
    for (const Instruction &instruction : kInstructions) {
        if (w[0] != instruction.word) continue;
        // With a wrong number of words `found` stays null, and the line is reported as an unknown
        // instruction.
        if (w.size() >= instruction.minWords && w.size() <= instruction.maxWords) found = &instruction;
        break;
    }
    if (found != nullptr) {
        (this->*found->run)(w);
    } else {
        Warn("unknown instruction: " + line);
    }
    // A wait that is already satisfied, such as wait-connect with the driver connected, ends here
    // without a turn of the main loop.
    return wait_.kind == Wait::kNone || WaitDone();
}

void Simulator::DoSend(const std::vector<std::string> &w)
{
    Originate(w[1], std::vector<std::string>(w.begin() + 2, w.end()));
}

// "repeat 3 EVENT room={i}" originates three events with room=1, room=2 and room=3. The arguments
// are copied afresh in each round because the markers are overwritten. A count of 0, or one that
// is no number, originates nothing.
void Simulator::DoRepeat(const std::vector<std::string> &w)
{
    const int count = std::atoi(w[1].c_str());
    for (int i = 1; i <= count; ++i) {
        std::vector<std::string> args(w.begin() + 3, w.end());
        for (std::string &a : args) {
            // Each pass removes one marker, and the digits put in its place cannot form another,
            // so searching from the start comes to an end.
            for (size_t at = a.find("{i}"); at != std::string::npos; at = a.find("{i}"))
                a.replace(at, 3, std::to_string(i));
        }
        // After "send" the first argument is the command word, as in DoSend; it is split off after
        // the markers are replaced, so it may hold {i} too.
        if (w[2] == "send" && !args.empty()) {
            const std::string command = args[0];
            args.erase(args.begin());
            Originate(command, args);
        } else {
            Originate(w[2], args);
        }
    }
}

// ack MODE, ack COMMAND MODE, ack-next COMMAND MODE.
void Simulator::DoAck(const std::vector<std::string> &w)
{
    const std::string &verb = w[0];
    std::string error;
    AckMode mode;
    // Only "ack" may stand with a mode alone. "ack-next MODE" fails before ParseAckMode is called,
    // so `error` is empty and the usage line is shown; a bad mode shows the parser's own words
    // instead.
    if (w.size() == 2 && verb == "ack" && ParseAckMode(w[1], &mode, &error)) {
        defaultAck = mode;
    } else if (w.size() == 3 && ParseAckMode(w[2], &mode, &error)) {
        (verb == "ack" ? commandAck : nextAck_)[w[1]] = mode;
    } else {
        Warn(error.empty() ? "usage: " + verb + " [COMMAND] MODE" : error);
    }
}

void Simulator::DoByteDelay(const std::vector<std::string> &w)
{
    byteDelayMs = std::atoi(w[1].c_str());
}

void Simulator::DoDrop(const std::vector<std::string> &)
{
    Drop("as told");
}

void Simulator::DoDropOn(const std::vector<std::string> &w)
{
    // One command is held at a time: a second drop-on replaces the first, and OnDriverMessage
    // clears it when it fires.
    dropOn_ = w[1];
}

void Simulator::DoWaitConnect(const std::vector<std::string> &w)
{
    // The wait handlers only describe the wait and return. Blocking here would stop the link from
    // being served; RunInstructions polls WaitDone on each turn of the loop instead.
    wait_.kind = Wait::kConnect;
    wait_.deadline = Deadline(w, 1, 10);
}

void Simulator::DoWaitFor(const std::vector<std::string> &w)
{
    wait_.kind = Wait::kCommand;
    wait_.command = w[1];
    // The seconds are the fourth word, so a deadline other than 10 s needs the count written out
    // as well.
    wait_.count = w.size() > 2 ? std::atoi(w[2].c_str()) : 1;
    wait_.deadline = Deadline(w, 3, 10);
}

void Simulator::DoWaitAcks(const std::vector<std::string> &w)
{
    wait_.kind = Wait::kAcks;
    wait_.deadline = Deadline(w, 1, 10);
}

void Simulator::DoSleep(const std::vector<std::string> &w)
{
    wait_.kind = Wait::kSleep;
    wait_.deadline = Deadline(w, 1, 1);
}

void Simulator::DoEcho(const std::vector<std::string> &w)
{
    std::string text;
    for (size_t i = 1; i < w.size(); ++i) text += (text.empty() ? "" : " ") + w[i];
    Say(text);
}

void Simulator::DoDump(const std::vector<std::string> &)
{
    std::printf("%s", Json().c_str());
    std::fflush(stdout);
}

void Simulator::DoHelp(const std::vector<std::string> &)
{
    std::printf("%s", kInstructionHelp);
    std::fflush(stdout);
}

void Simulator::DoQuit(const std::vector<std::string> &)
{
    // Lines still queued are not run; Loop ends and Finish closes the run.
    quit_ = true;
}

// Polls the current wait and clears it once it is over, so later calls return true at once.
bool Simulator::WaitDone()
{
    bool done = false;
    switch (wait_.kind) {
    case Wait::kNone: return true;
    case Wait::kConnect: done = Connected(); break;
    case Wait::kCommand: {
        int seen = 0;
        // The counts run from the start of the program, not from the start of the wait: "wait-for
        // X 2" passes at once if X has come twice before. Entries that match without regard to
        // case are added up.
        for (const auto &entry : receivedCount_) {
            if (EqualNoCase(entry.first, wait_.command)) seen += entry.second;
        }
        done = seen >= wait_.count;
        break;
    }
    case Wait::kAcks: {
        // Every event answered, none waiting to be sent again.
        done = inFlight_ == 0 && unsent_.empty() && delayed_.empty() && out_.empty();
        // A negative answer counts as an answer here; an event kept while the link is down still
        // has none and holds the wait.
        for (size_t i = 0; done && i < events_.size(); ++i) done = events_[i].answer != "none";
        break;
    }
    case Wait::kSleep: done = NowMs() >= wait_.deadline; break;
    }
    // A timeout is recorded as a failure, but the wait counts as over so that the rest of the
    // script still runs.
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
        // Copied before the pop, which destroys the queued string. The line leaves the queue
        // before it runs, so an instruction that waits is not run a second time.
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
    // End of input: turning prompt off stops Loop from asking for more, and "quit" goes behind the
    // lines already queued, so those run first.
    if (n < 0) {
        prompt = false;
        instructions.push_back("quit");
        return;
    }
    stdinLine_.append(buffer, static_cast<size_t>(n));
    // Text after the last newline stays in stdinLine_ until a later read completes it: "ec" and
    // then "ho hi\n" give one line, "echo hi".
    for (size_t end = stdinLine_.find('\n'); end != std::string::npos; end = stdinLine_.find('\n')) {
        instructions.push_back(stdinLine_.substr(0, end));
        stdinLine_.erase(0, end + 1);
    }
}
