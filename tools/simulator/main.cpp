// pbx_simulator: a telephone exchange for bringing up the driver and its
// host without the real one. It listens on a TCP port (or talks over a
// pseudo-terminal or a serial device), acknowledges the driver's messages in
// a chosen way, keeps the exchange's view of the hotel, and originates call
// records, room status and wake-up events from a scenario file and from its
// prompt, checking that the driver acknowledges each one (simulator.h).
//
// This file reads the command line.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "events_table.h"
#include "os.h"
#include "simulator.h"

namespace {

// Written by hand, not built from the option tables below: an option added there shows up in the
// help only when it is added here too.
const char kUsage[] =
    "usage: pbx_simulator [options]\n"
    "  --port N            TCP port on 127.0.0.1 (default 5000; 0 picks a free one)\n"
    "  --listen ADDRESS    the address to listen on (default 127.0.0.1)\n"
#ifndef _WIN32
    "  --pty               a pseudo-terminal instead of TCP (the host opens its other end)\n"
    "  --serial DEVICE     a serial device instead of TCP, raw mode; --baud N (default 9600)\n"
    "  --port-file PATH    write the port (or the pseudo-terminal's path) there once ready\n"
#else
    "  --serial COMn       a COM port instead of TCP, raw 8N1; --baud N (default 9600)\n"
    "  --port-file PATH    write the port there once ready\n"
#endif
    "  --scenario FILE     instructions to carry out (see --help-commands)\n"
    "  --prompt            read instructions from standard input as well\n"
    "  --state FILE        write the exchange's view as JSON there at exit\n"
    "  --ack MODE | --ack COMMAND=MODE   how to acknowledge (default positive)\n"
    "  --byte-delay MS     send frames byte by byte with this pause\n"
    "  --resend same|new   the sequence numbers of events sent again after a reconnect\n"
    "                      (default same)\n"
    "  --buffer N          unacknowledged events kept at most (default 10000)\n"
    "  --ack-timeout S     seconds to wait for the driver's acknowledgement of an event before\n"
    "                      sending it again on the same connection (default 30; 0: never)\n"
    "  --replace-connection  a second connection takes the link over (default: refused while\n"
    "                      the open one was heard within --dead-after)\n"
    "  --dead-after S      a second connection takes over an open one not heard from for S\n"
    "                      seconds (default 140: the hotel's keep-alive period and a margin; 0: never)\n"
    "  --window N          events sent and not yet acknowledged at most (default 256);\n"
    "                      1: each event waits for the answer to the one before\n"
    "  --fault NAME        break the protocol on purpose, for trying pbx_conform: upper-names\n"
    "                      (<MSG COMMAND=...>), skip-sequence (every fifth event skips a\n"
    "                      number), no-resend (nothing is sent again after a reconnect)\n"
    "  --journal FILE      keep the buffer in this file too, and send again what an earlier\n"
    "                      run left unacknowledged there\n"
    "  --quiet             print only failures and the final count\n"
    "  --check             check the scenarios' instructions and end (0: all good, 2: refused)\n";

// The switches without a value.
const struct {
    // Each entry pairs the option's spelling with the Simulator member it turns on, so a new
    // switch needs only a line in this table and no code of its own.
    const char *name;
    bool Simulator::*on;
} kSwitches[] = {
    {"--check", &Simulator::checkOnly},
    {"--prompt", &Simulator::prompt},
    {"--quiet", &Simulator::quiet},
    {"--replace-connection", &Simulator::replaceConnection},
#ifndef _WIN32
    {"--pty", &Simulator::usePty},
#endif
};

bool Port(const std::string &, const std::string &value, Simulator *sim, std::string *error)
{
    // The digit check comes first because atoi would read "50x" as 50 and an empty value as 0, and
    // 0 is a valid choice that picks a free port. "-1" fails on its sign, "70000" on the range.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
        std::atoi(value.c_str()) > 65535) {
        *error = "bad port \"" + value + "\"";
        return false;
    }
    sim->port = std::atoi(value.c_str());
    return true;
}

// The options whose value is a name or a path, taken as it is.
const struct {
    // Pairs an option with the string member that receives its value. An option handled by Text
    // must stand both here and in kValueOptions.
    const char *name;
    std::string Simulator::*text;
} kTexts[] = {
    {"--listen", &Simulator::listenAddress}, {"--port-file", &Simulator::portFile},
    {"--state", &Simulator::statePath},      {"--serial", &Simulator::devicePath},
    {"--journal", &Simulator::journalPath},
};

bool Text(const std::string &option, const std::string &value, Simulator *sim, std::string *)
{
    for (const auto &t : kTexts) {
        // With an option missing from kTexts no entry matches, and the value would be dropped
        // without an error, since Text reports success either way. Given twice, the later value
        // replaces the earlier one.
        if (option == t.name) sim->*t.text = value;
    }
    return true;
}

bool Baud(const std::string &, const std::string &value, Simulator *sim, std::string *)
{
    sim->baud = std::atoi(value.c_str());
    return true;
}

bool ByteDelay(const std::string &, const std::string &value, Simulator *sim, std::string *)
{
    sim->byteDelayMs = std::atoi(value.c_str());
    return true;
}

bool Fault(const std::string &, const std::string &value, Simulator *sim, std::string *error)
{
    // The names are checked here so that a misspelt fault ends the start instead of leaving a run
    // that breaks nothing.
    if (value != "upper-names" && value != "skip-sequence" && value != "no-resend") {
        *error = "--fault takes upper-names, skip-sequence or no-resend, not \"" + value + "\"";
        return false;
    }
    // Faults add up: --fault may be given several times, once for each name.
    sim->faults.insert(value);
    return true;
}

bool Resend(const std::string &, const std::string &value, Simulator *sim, std::string *error)
{
    if (value != "same" && value != "new") {
        *error = "--resend takes same or new, not \"" + value + "\"";
        return false;
    }
    // One flag holds the choice: "new" sets it and "same" clears it, so the last --resend on the
    // command line decides.
    sim->newSequenceOnResend = value == "new";
    return true;
}

// --buffer, --window: a count of events, 1 to 9 999 999.
bool Count(const std::string &option, const std::string &value, Simulator *sim, std::string *error)
{
    // The limit of seven digits is tested before atoi runs, so the number fits an int. "0" is
    // refused, and so is "00000001", for its eight characters. The option's name then picks both
    // the wording of the error and the member that is set.
    if (value.empty() || value.size() > 7 || value.find_first_not_of("0123456789") != std::string::npos ||
        std::atoi(value.c_str()) < 1) {
        *error = std::string(option == "--buffer" ? "bad buffer size" : "bad window") + " \"" + value + "\"";
        return false;
    }
    (option == "--buffer" ? sim->bufferLimit : sim->window) = static_cast<size_t>(std::atoi(value.c_str()));
    return true;
}

// --ack-timeout, --dead-after: seconds, 0 to 86400.
bool Seconds(const std::string &option, const std::string &value, Simulator *sim, std::string *error)
{
    char *end = nullptr;
    // Fractions are allowed: "1.5" is stored as 1500 ms, and what is left below a millisecond is
    // cut off.
    const double seconds = std::strtod(value.c_str(), &end);
    // *end is zero only when the whole value was read, so "30s" is refused. The range is written
    // as a negated "inside" test because a NaN fails every comparison and would slip through
    // "seconds < 0 || seconds > 86400".
    if (value.empty() || *end != 0 || !(seconds >= 0 && seconds <= 86400)) {
        *error = std::string(option == "--ack-timeout" ? "bad acknowledgement timeout" : "bad --dead-after") + " \"" +
                 value + "\": seconds, 0 to 86400";
        return false;
    }
    (option == "--ack-timeout" ? sim->ackTimeoutMs : sim->deadAfterMs) = static_cast<long long>(seconds * 1000);
    return true;
}

bool Scenario(const std::string &, const std::string &value, Simulator *sim, std::string *error)
{
    std::string text;
    // An unreadable file goes back through *error and is reported by main with the usage text,
    // unlike a bad line, which ends the program below.
    if (!ReadWholeFile(value, &text)) {
        *error = "cannot read the scenario " + value;
        return false;
    }
    std::istringstream file(text);
    // Every line is checked before anything runs: a mistyped event or field
    // is refused with its line number.
    int number = 0;
    for (std::string line; std::getline(file, line);) {
        // Blank lines and comments are counted as well, so the number agrees with what an editor
        // shows.
        ++number;
        std::vector<std::string> words = SplitWords(line);
        std::string refusal;
        if (!CheckInstruction(&words, &refusal)) {
            std::fprintf(stderr, "pbx_simulator: %s line %d: %s\n", value.c_str(), number, refusal.c_str());
            // Ends at the first refused line, with the same status 2 as other bad arguments but
            // without the long usage text, which would push the line's message out of sight.
            std::exit(2);
        }
        // The line is stored as it was read, so an alias written out in words is still an alias
        // here. Lines are appended: several --scenario options run together as one list in the
        // order given.
        sim->instructions.push_back(line);
    }
    return true;
}

// --ack MODE, --ack COMMAND=MODE.
bool Ack(const std::string &, const std::string &value, Simulator *sim, std::string *error)
{
    // What stands before the first "=" is the command, the rest its mode: "callInfo=late:3" sets
    // only callInfo, "late:3" the default for commands without a mode of their own.
    const size_t eq = value.find('=');
    AckMode mode;
    // The mode is parsed into a local, so a refused one leaves the simulator's settings as they
    // were.
    if (!ParseAckMode(eq == std::string::npos ? value : value.substr(eq + 1), &mode, error)) return false;
    if (eq == std::string::npos) {
        sim->defaultAck = mode;
    } else {
        // A second --ack for the same command replaces the first.
        sim->commandAck[value.substr(0, eq)] = mode;
    }
    return true;
}

// An option's value taken into the simulator; false with *error when it is
// refused.
using Take = bool (*)(const std::string &option, const std::string &value, Simulator *sim, std::string *error);

const struct {
    // The option's spelling and the function that takes its value. One function may serve several
    // options, which is why it is also given the option's name: Count, Seconds and Text choose the
    // member by it.
    const char *name;
    Take take;
} kValueOptions[] = {
    {"--port", Port},         {"--listen", Text},     {"--port-file", Text},   {"--scenario", Scenario},
    {"--state", Text},        {"--ack", Ack},         {"--byte-delay", ByteDelay}, {"--serial", Text},
    {"--baud", Baud},         {"--resend", Resend},   {"--buffer", Count},     {"--window", Count},
    {"--journal", Text},      {"--fault", Fault},     {"--ack-timeout", Seconds}, {"--dead-after", Seconds},
};

// A switch named A set; false when A names none.
bool SetSwitch(const std::string &a, Simulator *sim)
{
    for (const auto &s : kSwitches) {
        if (a == s.name) {
            sim->*s.on = true;
            return true;
        }
    }
    return false;
}

// Finds the function for an option by its exact spelling; nullptr tells ParseArguments that there
// is no such option.
Take ValueOption(const std::string &name)
{
    for (const auto &option : kValueOptions) {
        if (name == option.name) return option.take;
    }
    return nullptr;
}

// The arguments after the program's name, in UTF-8 (ProgramArguments).
bool ParseArguments(const std::vector<std::string> &args, Simulator *sim, std::string *error)
{
    const size_t count = args.size();
    // Arguments are taken strictly from left to right and the first bad one ends the parsing, so
    // what came before it is already set in *sim.
    for (size_t i = 0; i < count; ++i) {
        const std::string &a = args[i];
        // Acts as soon as it is met: a wrong option to its left is reported instead, and whatever
        // stands to its right is never looked at.
        if (a == "--help") {
            std::printf("%s\n%s%s", kUsage, kInstructionHelp, EventsHelp().c_str());
            std::exit(0);
        } else if (a == "--help-commands") {
            std::printf("%s%s", kInstructionHelp, EventsHelp().c_str());
            std::exit(0);
        }
#ifdef _WIN32
        // On Windows the switch table has no --pty, so without this test it would be refused as an
        // unknown option, with no hint of what to use.
        if (a == "--pty") {
            *error = "--pty is for Linux; on Windows use --serial COMn with a null-modem pair of ports";
            return false;
        }
#endif
        // Switches are tried first and use up one argument; whatever is not a switch must be an
        // option with a value.
        if (SetSwitch(a, sim)) continue;
        const Take take = ValueOption(a);
        if (take == nullptr) {
            *error = "unknown option " + a;
            return false;
        }
        // Needed before args[++i] below, which would read past the end when the option is the last
        // argument.
        if (i + 1 >= count) {
            *error = a + " needs a value";
            return false;
        }
        // ++i steps over the value so that the loop does not take it for an option. The next
        // argument is the value whatever it looks like: "--port --quiet" hands "--quiet" to Port,
        // which refuses it.
        if (!take(a, args[++i], sim, error)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    PrepareProcess();
    Simulator sim;
    std::string error;
    // Both reading and checking the scenarios happen in here, through Scenario, before any link is
    // opened.
    if (!ParseArguments(ProgramArguments(argc, argv), &sim, &error)) {
        std::fprintf(stderr, "pbx_simulator: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    // Reaching this line means that every scenario line passed, since a refused one has already
    // ended the program with 2. So --check needs no work of its own and never gets as far as
    // Start.
    if (sim.checkOnly) return 0;
    CatchStopRequests();
    // A failed start gives 2 like a bad argument, but without the usage text, as the command line
    // itself was accepted.
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "pbx_simulator: %s\n", error.c_str());
        return 2;
    }
    // The status that Loop returns becomes the exit status of the program.
    return sim.Loop();
}
