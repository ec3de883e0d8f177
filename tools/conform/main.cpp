// pbx_conform: the conformance kit for an exchange's side of the protocol.
// It plays the hotel with the real driver module and a throw-away
// database, against the exchange under test over TCP (connecting or
// listening) or a serial line, and judges every statement of
// docs/protocol.md that it checks: pass or fail, with the wire bytes.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "files.h"
#include "checks.h"
#include "doc_vectors.h"
#include "judge.h"
#include "os.h"
#include "reports.h"
#include "session.h"

namespace {

// Turns the command line into a Command, runs one session against the exchange, has its wire
// judged, and prints and writes the reports. ParseArguments looks up options that take a value in
// kValueOptions and hands them to small handlers, which fill the shared Command and return kGoOn
// or the exit status to stop with. RunSession then fills a SessionRecord, JudgeRun turns that into
// Results and a ledger, and a Report pointing at all three feeds the console text and the files.
// Defaults have to be in place before the arguments are parsed, and private file creation before a
// report is written.
const char kUsage[] =
    "usage: pbx_conform (--tcp HOST:PORT | --listen [ADDRESS:]PORT | --serial DEVICE [--baud N])\n"
    "                   [options] [CHECK-ID | SECTION]...\n"
    "  --tcp HOST:PORT       connect to the exchange (the hotel connects)\n"
    "  --listen [ADDR:]PORT  wait for the exchange to connect (default address 127.0.0.1)\n"
    "  --serial DEVICE       a serial line, 8N1 raw; --baud N (default 9600)\n"
    "  --driver PATH         the driver's module (default: the one beside this program)\n"
    "  --strict              add the checks of what is accepted but unusual\n"
    "  --faults LIST         comma-separated faults to apply, \"all\" (default) or \"none\"\n"
    "  --answer-wait S       seconds the hotel waits for an answer (default 16, the driver's)\n"
    "  --ack-timeout S       seconds an exchange waits before sending an event again (default 30)\n"
    "  --window N            events an exchange may leave unacknowledged (default 256)\n"
    "  --events N            events of plain traffic before the faults (default 7)\n"
    "  --phase-time S        the longest wait for the exchange's traffic in a phase (default 10)\n"
    "  --first-message S     the longest wait for the exchange's first readable message (default 15)\n"
    "  --run-time S          the longest run, whatever the exchange does (default 115)\n"
    "  --wrap-time S         the longest wait for the hotel's numbers to wrap past 16380; 0: no\n"
    "                        wrap phase (default 40)\n"
    "  --settle S            the longest wait for events sent again after a reconnect (default 5)\n"
    "  --cut-rx N[:WORD]     the cut-rx fault at byte N (1: STX) of the next frame (of that word)\n"
    "                        (default 20)\n"
    "  --cut-tx N[:WORD]     the cut-tx fault after N bytes of the hotel's next command of that\n"
    "                        word (default 30:checkIn)\n"
    "  --junit FILE  --html FILE  --ledger FILE.csv|FILE.json  --wire-log FILE\n"
    "  --list                the checks by section, and the faults\n"
    "  --vectors PROTOCOL.md the document's examples as test vectors (JSON), to standard output\n"
    "  --quiet               the summary only\n"
    "Exit status: 0 every chosen check passed, 1 a check failed, 3 none failed but some were not\n"
    "exercised, 2 a usage or start-up error.\n";

// Returns 2 after printing the reason and the usage, so that a caller can report and stop in one
// return statement.
int Usage(const std::string &why)
{
    std::fprintf(stderr, "pbx_conform: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// Accepts the text only when strtod consumes it to the end, so "12x" and an empty text fail. The
// bounds themselves are accepted, and *value is written on success alone.
bool Number(const std::string &text, double low, double high, double *value)
{
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != 0 || v < low || v > high) return false;
    *value = v;
    return true;
}

bool Address(const std::string &text, bool hostOptional, LinkChoice *link)
{
    // The last colon splits host from port, so a host that itself holds colons stays whole:
    // "::1:5000" gives "::1" and 5000.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos && !hostOptional) return false;
    const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    double p = 0;
    if (!Number(port, hostOptional ? 0 : 1, 65535, &p)) return false;
    link->port = static_cast<int>(p);
    // Without a colon the host already in the link stays, which is how "--listen 5000" gets its
    // default address. ":5000" stores an empty host, which the return below refuses.
    if (colon != std::string::npos) link->host = text.substr(0, colon);
    return !link->host.empty();
}

std::string List()
{
    std::string out = "checks (id, section of docs/protocol.md, statement; (strict) only with --strict):\n";
    for (const CheckDefinition &c : AllChecks()) {
        char line[320];
        std::snprintf(line, sizeof line, "  %-18s %-5s %s%s\n", c.id, c.section, c.title, c.strict ? " (strict)" : "");
        out += line;
    }
    return out + "faults (--faults), in the order a run applies them:\n" + FaultHelp();
}

// The reports hold the guests' names of the run: for their owner alone,
// an existing file narrowed before it is written.
bool Write(const std::string &path, const std::string &text)
{
    std::string error;
    // Opening an existing file for writing keeps its old access rights, so the creation setting
    // made in main would not help here. When narrowing fails, nothing is written.
    if (!KeepPrivateIfPresent(path, &error)) {
        std::fprintf(stderr, "pbx_conform: %s\n", error.c_str());
        return false;
    }
    std::ofstream file(path, std::ios::binary);
    file << text;
    if (!file) std::fprintf(stderr, "pbx_conform: cannot write %s\n", path.c_str());
    return static_cast<bool>(file);
}

// Cuts at each comma and keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives
// one empty part, which Faults looks up like a name.
std::vector<std::string> Split(const std::string &text)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t comma = text.find(','); ; comma = text.find(',', from)) {
        out.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return out;
}

// What the run itself showed: frames that could not be read (the stray
// text and broken messages they make follow from that), and why a check
// that nothing exercised was not.
void AddRunVerdict(const SessionRecord &record, Results *results)
{
    if (!record.unreadable.empty()) {
        Failure f;
        f.expected = "a readable message within the first seconds: STX, two header bytes other than STX and ETX, "
                     "<Msg ...>...</Msg>, ETX";
        f.got = record.unreadable;
        f.wire = record.unreadableWire;
        // The failure gets the time of the first piece the exchange sent; pieces of the hotel
        // before it are passed over.
        for (const WirePiece &p : record.pieces) {
            if (p.direction == WirePiece::kFromExchange) {
                f.at = p.at;
                break;
            }
        }
        results->Broken("frame.syntax", f);
        results->Demote("frame.outside", "frame.syntax");
        results->Demote("frame.whole", "frame.syntax");
        results->Demote("ack.answer", "frame.syntax");  // answers that came may be among the unreadable bytes
    }
    if (!record.stopped.empty()) {
        char at[32];
        std::snprintf(at, sizeof at, "%.1f s", record.seconds);
        results->NoneSeenBecause("the run ended after " + std::string(at) + ": " + record.stopped);
    }
    std::string early;
    for (const SessionRecord::Phase &p : record.phases) {
        // A phase went to its end when its outcome is "done", "exercised" or begins with "done:";
        // rfind at position 0 tests just the beginning. Other phases are joined as "label
        // (outcome)".
        if (p.outcome != "done" && p.outcome != "exercised" && p.outcome.rfind("done:", 0) != 0)
            early += (early.empty() ? "" : "; ") + p.label + " (" + p.outcome + ")";
    }
    // Checks that already have a result are passed over, so this loop gives a true answer only
    // after the wire has been judged.
    for (const CheckResult &r : results->All()) {
        if (!r.NotSeen()) continue;
        results->NotSeenBecause(r.check->id, std::string("nothing in this run exercised it: ") + r.check->exercised +
                                                 (early.empty() ? std::string() : "; phases that ended early: " + early));
    }
}

// What the command line asks for.
struct Command {
    SessionSettings settings;
    // Network and Serial set haveLink, and ParseArguments refuses a command line that leaves it
    // false.
    bool strict = false, haveLink = false;
    std::string junit, html, ledgerPath, wireLog;
    std::vector<std::string> selection;
};

// Lies outside the exit statuses 0 to 3, so that one int can carry either.
constexpr int kGoOn = -1;

// Does its whole work during parsing: both ways out are an exit status, so it needs no link to the
// exchange and later arguments are not looked at.
int Vectors(const std::string &, const std::string &v, Command *)
{
    std::string json, error;
    if (!VectorsOfDocumentFile(v, &json, &error)) {
        std::fprintf(stderr, "pbx_conform: %s\n", error.c_str());
        return 2;
    }
    std::fputs(json.c_str(), stdout);
    return 0;
}

int Network(const std::string &o, const std::string &v, Command *c)
{
    // Each link option overwrites the mode, so the last one on the command line decides.
    c->settings.link.mode = o == "--tcp" ? LinkChoice::kConnect : LinkChoice::kListen;
    if (!Address(v, o == "--listen", &c->settings.link)) return Usage("bad address \"" + v + "\"");
    c->haveLink = true;
    return kGoOn;
}

int Serial(const std::string &, const std::string &v, Command *c)
{
    c->settings.link.mode = LinkChoice::kSerial;
    c->settings.link.device = v;
    c->haveLink = true;
    return kGoOn;
}

int Baud(const std::string &, const std::string &v, Command *c)
{
    double n = 0;
    // The bound is tested first so that a huge number is refused before the conversion to int,
    // which is undefined for a value int cannot hold.
    if (!Number(v, 0, 1e7, &n) || !IsSupportedBaud(static_cast<int>(n))) return Usage("bad baud rate " + v);
    c->settings.link.baud = static_cast<int>(n);
    return kGoOn;
}

int Driver(const std::string &, const std::string &v, Command *c)
{
    c->settings.driverPath = v;
    return kGoOn;
}

int Faults(const std::string &, const std::string &v, Command *c)
{
    std::vector<std::string> &faults = c->settings.faults;
    // main has preset the whole fault list, so it is emptied first. "none" then needs no step of
    // its own, and a later --faults replaces an earlier one.
    faults.clear();
    if (v == "all") faults = FaultNames();
    if (v == "all" || v == "none") return kGoOn;
    // "all" and "none" have their meaning only as the whole value; inside a list they are looked
    // up like other names. Order and repeats are kept as written.
    for (const std::string &f : Split(v)) {
        bool known = false;
        for (const std::string &name : FaultNames()) known = known || name == f;
        if (!known) return Usage("unknown fault \"" + f + "\" (see --list)");
        faults.push_back(f);
    }
    return kGoOn;
}

// The waits, in seconds up to an hour.
const struct {
    const char *name;
    // A pointer to member lets Wait store into whichever setting the row names. A new wait needs a
    // row here and one in kValueOptions.
    double SessionSettings::*wait;
    // The least value accepted: 0 for --wrap-time, where it switches the wrap phase off, and 0.1
    // for the others.
    double least;
} kWaits[] = {
    {"--answer-wait", &SessionSettings::answerWait, 0.1}, {"--ack-timeout", &SessionSettings::ackTimeout, 0.1},
    {"--phase-time", &SessionSettings::phaseTime, 0.1},   {"--settle", &SessionSettings::settle, 0.1},
    {"--first-message", &SessionSettings::firstMessage, 0.1}, {"--run-time", &SessionSettings::runTime, 0.1},
    {"--wrap-time", &SessionSettings::wrapTime, 0},
};

int Wait(const std::string &o, const std::string &v, Command *c)
{
    for (const auto &w : kWaits) {
        if (o != w.name) continue;
        double n = 0;
        if (!Number(v, w.least, 3600, &n)) return Usage("bad number of seconds for " + o + ": " + v);
        c->settings.*w.wait = n;
    }
    return kGoOn;
}

// --cut-rx N[:WORD], --cut-tx N[:WORD].
int Cut(const std::string &o, const std::string &v, Command *c)
{
    SessionSettings &settings = c->settings;
    const size_t colon = v.find(':');
    const std::string word = colon == std::string::npos ? std::string() : v.substr(colon + 1);
    double n = 0;
    // The byte has to be whole: "20.5" parses, but differs from its conversion 20 and is refused.
    // Without a colon, substr takes the entire value.
    if (!Number(v.substr(0, colon), 1, 65536, &n) || n != static_cast<int>(n))
        return Usage("bad byte for " + o + ": " + v);
    // The word is checked for --cut-tx because that fault cuts the hotel's own commands, a known
    // set; a --cut-rx word is taken as written.
    if (o == "--cut-tx" && !word.empty() && !IsHotelCommandWord(word))
        return Usage("--cut-tx takes a hotel command word: checkIn, checkOut, roomChange, setAlarm, unsetAlarm, doNotDisturb");
    (o == "--cut-rx" ? settings.cutRxByte : settings.cutTxByte) = static_cast<int>(n);
    // A value without a word clears cutRxWord but leaves cutTxWord alone: "--cut-tx 12" moves the
    // byte and keeps checkIn, the default.
    if (o == "--cut-rx") settings.cutRxWord = word;
    if (o == "--cut-tx" && !word.empty()) settings.cutTxWord = word;
    return kGoOn;
}

int Count(const std::string &o, const std::string &v, Command *c)
{
    double n = 0;
    if (!Number(v, 0, 1000000, &n)) return Usage("bad count for " + o + ": " + v);
    (o == "--window" ? c->settings.window : c->settings.events) = static_cast<int>(n);
    return kGoOn;
}

// A name other than --junit, --html and --ledger ends up in wireLog, so a further output option
// needs a branch here besides its row in kValueOptions.
int Output(const std::string &o, const std::string &v, Command *c)
{
    (o == "--junit" ? c->junit : o == "--html" ? c->html : o == "--ledger" ? c->ledgerPath : c->wireLog) = v;
    return kGoOn;
}

// An option's value taken into the command: kGoOn, or the exit status
// (Usage's for a bad value).
using Take = int (*)(const std::string &option, const std::string &value, Command *c);

// Several rows share a handler, which is why it is given the option's name and branches on it.
// Options without a value do not belong here; ParseArguments deals with them before the lookup.
const struct {
    const char *name;
    Take take;
} kValueOptions[] = {
    {"--vectors", Vectors},     {"--tcp", Network},         {"--listen", Network},      {"--serial", Serial},
    {"--baud", Baud},           {"--driver", Driver},       {"--faults", Faults},       {"--answer-wait", Wait},
    {"--ack-timeout", Wait},    {"--phase-time", Wait},     {"--settle", Wait},         {"--first-message", Wait},
    {"--run-time", Wait},       {"--wrap-time", Wait},      {"--cut-rx", Cut},          {"--cut-tx", Cut},
    {"--window", Count},        {"--events", Count},        {"--junit", Output},        {"--html", Output},
    {"--ledger", Output},       {"--wire-log", Output},
};

Take ValueOption(const std::string &name)
{
    for (const auto &option : kValueOptions) {
        if (name == option.name) return option.take;
    }
    return nullptr;
}

// The arguments (in UTF-8) into *command: kGoOn, or the exit status.
int ParseArguments(const std::vector<std::string> &a, Command *command)
{
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string &o = a[i];
        if (o == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (o == "--list") {
            std::fputs(List().c_str(), stdout);
            return 0;
        }
        if (o == "--strict" || o == "--quiet") {
            (o == "--strict" ? command->strict : command->settings.quiet) = true;
            continue;
        }
        // Whatever does not begin with two dashes counts as a check or section, "-x" included, and
        // is left to SelectChecks to accept or refuse.
        if (o.compare(0, 2, "--") != 0) {
            command->selection.push_back(o);
            continue;
        }
        if (i + 1 >= a.size()) return Usage(o + " needs a value");
        // The next argument is the value whatever it looks like, even with two dashes in front; i
        // moves past it so that the loop does not read it again.
        const std::string &v = a[++i];
        const Take take = ValueOption(o);
        if (take == nullptr) return Usage("unknown option " + o);
        const int status = take(o, v, command);
        if (status != kGoOn) return status;
    }
    if (!command->haveLink) return Usage("say where the exchange is: --tcp, --listen or --serial");
    return kGoOn;
}

// The exchange's run judged: its wire against the chosen checks, then what
// the run itself showed.
void JudgeRun(const SessionSettings &settings, const SessionRecord &record, Results *results,
              std::vector<LedgerRow> *ledger)
{
    RunRecord run;
    run.pieces = record.pieces;
    run.handed = record.handed;
    run.answerWait = settings.answerWait;
    run.ackTimeout = settings.ackTimeout;
    run.window = settings.window;
    run.settle = settings.settle;
    // Judge has to come first, because AddRunVerdict asks the results which checks are still not
    // seen.
    Judge(run, results, ledger);
    AddRunVerdict(record, results);
}

// The reports asked for; false when one could not be written.
bool WriteReports(const Command &command, const Report &report)
{
    bool written = true;
    // Write stands left of the &&, so a report that fails does not keep later ones from being
    // written, while written stays false.
    if (!command.junit.empty()) written = Write(command.junit, JUnitXml(report)) && written;
    if (!command.html.empty()) written = Write(command.html, HtmlPage(report)) && written;
    if (!command.wireLog.empty()) written = Write(command.wireLog, WireLog::Text(report.record->pieces)) && written;
    const std::string &ledgerPath = command.ledgerPath;
    if (!ledgerPath.empty()) {
        // The ending decides the format, and its case counts: "run.json" gives JSON, while
        // "run.JSON" and a bare ".json", which is not longer than five characters, give CSV.
        const bool json = ledgerPath.size() > 5 && ledgerPath.substr(ledgerPath.size() - 5) == ".json";
        written = Write(ledgerPath, json ? LedgerJson(*report.ledger) : LedgerCsv(*report.ledger)) && written;
    }
    return written;
}

}  // namespace

int main(int argc, char **argv)
{
    PrepareProcess();
    // The reports hold the guests' names of the run.
    CreateFilesPrivate();
    Command command;
    command.settings.faults = FaultNames();
    const int status = ParseArguments(ProgramArguments(argc, argv), &command);
    if (status != kGoOn) return status;
    const SessionSettings &settings = command.settings;
    std::vector<const CheckDefinition *> chosen;
    std::string error;
    // Chosen before the session starts, so that a bad selection ends the program without a run.
    if (!SelectChecks(command.selection, command.strict, &chosen, &error)) return Usage(error);

    SessionRecord record;
    if (!RunSession(settings, &record, &error)) {
        std::fprintf(stderr, "pbx_conform: %s\n", error.c_str());
        return 2;
    }
    Results results(chosen);
    std::vector<LedgerRow> ledger;
    JudgeRun(settings, record, &results, &ledger);

    Report report{&results, &record, &ledger,
                  settings.link.mode == LinkChoice::kSerial ? settings.link.device
                                                            : settings.link.host + ":" + std::to_string(settings.link.port),
                  command.strict};
    // Printed before the files are written, so the verdict is shown even when a report cannot be.
    std::fputs(ConsoleText(report).c_str(), stdout);
    if (!WriteReports(command, report)) return 2;
    // A failed check outweighs one not exercised: 2 failed and 5 not seen give 1, while 0 failed
    // and 5 not seen give 3. An unwritten report has already returned 2, whatever the checks said.
    return results.Failed() > 0 ? 1 : results.NotSeen() > 0 ? 3 : 0;
}
