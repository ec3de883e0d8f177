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

// The arguments after the program's name, in UTF-8 (ProgramArguments).
bool ParseArguments(const std::vector<std::string> &args, Simulator *sim, std::string *error)
{
    const size_t count = args.size();
    for (size_t i = 0; i < count; ++i) {
        const std::string &a = args[i];
        const bool hasValue = i + 1 < count;
        const std::string value = hasValue ? args[i + 1] : "";
        auto needs = [&](bool ok) {
            if (!ok) *error = a + " needs a value";
            return ok;
        };
        if (a == "--help") {
            std::printf("%s\n%s%s", kUsage, kInstructionHelp, EventsHelp().c_str());
            std::exit(0);
        } else if (a == "--help-commands") {
            std::printf("%s%s", kInstructionHelp, EventsHelp().c_str());
            std::exit(0);
        } else if (a == "--check") {
            sim->checkOnly = true;
        } else if (a == "--pty") {
#ifndef _WIN32
            sim->usePty = true;
#else
            *error = "--pty is for Linux; on Windows use --serial COMn with a null-modem pair of ports";
            return false;
#endif
        } else if (a == "--prompt") {
            sim->prompt = true;
        } else if (a == "--quiet") {
            sim->quiet = true;
        } else if (a == "--replace-connection") {
            sim->replaceConnection = true;
        } else if (a == "--port" || a == "--listen" || a == "--port-file" || a == "--scenario" ||
                   a == "--state" || a == "--ack" || a == "--byte-delay" || a == "--serial" || a == "--baud" ||
                   a == "--resend" || a == "--buffer" || a == "--window" || a == "--journal" || a == "--fault" ||
                   a == "--ack-timeout" || a == "--dead-after") {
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
            } else if (a == "--fault") {
                if (value != "upper-names" && value != "skip-sequence" && value != "no-resend") {
                    *error = "--fault takes upper-names, skip-sequence or no-resend, not \"" + value + "\"";
                    return false;
                }
                sim->faults.insert(value);
            } else if (a == "--resend") {
                if (value != "same" && value != "new") {
                    *error = "--resend takes same or new, not \"" + value + "\"";
                    return false;
                }
                sim->newSequenceOnResend = value == "new";
            } else if (a == "--buffer" || a == "--window") {
                // A count of events, 1 to 9 999 999.
                if (value.empty() || value.size() > 7 || value.find_first_not_of("0123456789") != std::string::npos ||
                    std::atoi(value.c_str()) < 1) {
                    *error = std::string(a == "--buffer" ? "bad buffer size" : "bad window") + " \"" + value + "\"";
                    return false;
                }
                (a == "--buffer" ? sim->bufferLimit : sim->window) = static_cast<size_t>(std::atoi(value.c_str()));
            } else if (a == "--journal") {
                sim->journalPath = value;
            } else if (a == "--ack-timeout" || a == "--dead-after") {
                char *end = nullptr;
                const double seconds = std::strtod(value.c_str(), &end);
                if (value.empty() || *end != 0 || !(seconds >= 0 && seconds <= 86400)) {
                    *error = std::string(a == "--ack-timeout" ? "bad acknowledgement timeout" : "bad --dead-after") +
                             " \"" + value + "\": seconds, 0 to 86400";
                    return false;
                }
                (a == "--ack-timeout" ? sim->ackTimeoutMs : sim->deadAfterMs) = static_cast<long long>(seconds * 1000);
            } else if (a == "--byte-delay") {
                sim->byteDelayMs = std::atoi(value.c_str());
            } else if (a == "--scenario") {
                std::string text;
                if (!ReadWholeFile(value, &text)) {
                    *error = "cannot read the scenario " + value;
                    return false;
                }
                std::istringstream file(text);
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
    if (!ParseArguments(ProgramArguments(argc, argv), &sim, &error)) {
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
