// host_mistakes_day: a simulated day of each usual host mistake against
// both modules, as a table: what the run came to (its result, or the
// signal that ended it), the first line that names the mistake, and how
// much the trace and the operator's display grew over the day.
//
//   build/linux/bin/host_mistakes_day [hours [row]]   (24 hours by default;
//                                                     row: a part of the
//                                                     rows' names)
//
// Every run is a child process of its own, so that a mistake that crashes
// the driver is a row of the table like the others. The clock is driven:
// the host's loop takes one second a pass, and a day passes in seconds.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driven_clock.h"
#include "driver_library.h"
#include "fake_host.h"
#include "host_bugs.h"

namespace {

// Set in each child by RunRow. The wrappers below call through it rather than through the driver's
// record, whose entries they replace; calling that one would bring them back to themselves.
const DriverContext *fakeRecord = nullptr;
const DriverLibrary *loaded = nullptr;
// The record the current Run was given, kept so that a callback can start another Run with that
// same record.
DriverContext *runningRecord = nullptr;
// One pass stands for one second. main sets this before the first fork, so each child inherits the
// value.
int passesADay = 86400;
constexpr unsigned kMostSeconds = 120;  // of real time for one run

std::string CallRecordFrame(int sequence)
{
    return "<Msg Command=\"callInfo\" Sequence=\"" + std::to_string(sequence) +
           "\"><Data Field=\"exten\" Value=\"21\" Type=\"String\"/><Data Field=\"dst\" Value=\"0981\" "
           "Type=\"String\"/><Data Field=\"billsec\" Value=\"65\" Type=\"String\"/><Data Field=\"price\" "
           "Value=\"1.50\" Type=\"String\"/><Data Field=\"callDate\" Value=\"2025-03-07 06:30:15\" "
           "Type=\"String\"/></Msg>";
}

// ---- The mistakes --------------------------------------------------------------

bool nested = false;

void PBX_CALL PostCallRecordRunsAgain(PbxHostHandle h, int32_t kind, const DateTimeValue *start,
                                      const DateTimeValue *startAgain, const TimeSpanValue *duration,
                                      const char *extension, int32_t zero, double price, const char *dialled)
{
    if (!nested) {
        // Set before the inner Run, which may post call records too: those find it true and go
        // straight to the fake host, so the nesting stops at one level. It is not reset, so one
        // run nests once.
        nested = true;
        loaded->Run(runningRecord);
    }
    fakeRecord->PostCallRecord(h, kind, start, startAgain, duration, extension, zero, price, dialled);
}

// Each call waits 20 ms, as a paced host's does.
int32_t PBX_CALL ReadByteZeroWithoutAByte(PbxHostHandle, unsigned char *)
{
    DrivenClockAdvanceMs(20);
    return 0;
}

// The day ends by the clock as well as by the passes (a pass may take
// longer than a second).
IsStopRequestedFn rowsStop = nullptr;
uint64_t dayEndsAtMs = 0;

// Asks the row's own stop callback first, at every query, because a row may do its damage there
// (StopReleasingTheCode). A nonzero answer goes back unchanged; the clock decides only after a 0.
int32_t PBX_CALL StopAtTheDaysEnd(PbxHostHandle h)
{
    const int32_t result = rowsStop(h);
    return result != 0 ? result : DrivenClockMs() >= dayEndsAtMs ? 1 : 0;
}

int32_t PBX_CALL ReadByteTwo(PbxHostHandle h, unsigned char *value)
{
    const int32_t result = fakeRecord->ReadByte(h, value);
    // A byte that was read still arrives with 0, so the traffic gets through; whatever else the
    // fake host answers becomes 2.
    return result == 0 ? 0 : 2;
}

void CheckIns(FakeHost &host)
{
    // Three check-ins, for 101, 102 and 103, each with a guest under the same extension so that
    // the lookup finds one.
    for (int i = 0; i < 3; ++i) host.commands.push_back(PendingCommand{"76", std::to_string(101 + i), "", 0, 0, {}, {}});
    for (int i = 0; i < 3; ++i) host.guests[std::to_string(101 + i)] = Guest{"Ivana", "Horvat", "hrvatski"};
}

// A call record from the exchange every ten seconds of the day.
void Traffic(FakeHost &host)
{
    host.beforeLinkPoll = [&host](int poll) {
        // This hook replaces the one RunRow installed, so it has to advance the clock itself;
        // without this line the simulated day would stand still.
        DrivenClockAdvanceMs(1000);
        // Poll 250 queues sequence 25. The remainder keeps the number below 16000; a 24-hour day
        // reaches about 8640 and doesn't wrap.
        if (poll % 10 == 0) host.QueueFrame(CallRecordFrame(poll / 10 % 16000));
    };
}

// The text serves as the table's first cell and as what the row argument is matched against.
// arrange changes the host for its behaviour and the record for its callbacks; a new driver name
// belongs on the host, since RunRow copies it from there.
struct Row {
    const char *mistake;
    void (*arrange)(FakeHost &host, DriverContext &record);
    bool twoThreads;  // a second Run on another thread while this one runs
};

// The lambdas capture nothing, as they must to become plain function pointers, so they reach other
// state through globals. What a row changes there ends with its child process and cannot leak into
// the next row.
const Row kRows[] = {
    {"none (the traffic the rows below share: a call record every 10 s)",
     [](FakeHost &host, DriverContext &) { Traffic(host); }, false},
    {"a callback declared __stdcall (ReadByte)",
     [](FakeHost &, DriverContext &r) {
         r.ReadByte = hostbug::StdcallReadByte();
     },
     false},
    {"Run called twice at once from two threads", [](FakeHost &host, DriverContext &) { Traffic(host); }, true},
    {"Run called again from inside PostCallRecord",
     [](FakeHost &host, DriverContext &r) {
         Traffic(host);
         r.PostCallRecord = PostCallRecordRunsAgain;
     },
     false},
    {"GetLinkState returns 1 on every pass",
     [](FakeHost &host, DriverContext &) {
         CheckIns(host);
         host.linkStateAfter = 1;
     },
     false},
    {"SendData fails on every call",
     [](FakeHost &host, DriverContext &) {
         Traffic(host);
         // One failing result for each pass of the day, 86400 of them for 24 hours, so passesADay
         // must be final before the row is arranged.
         host.sendResults.assign(static_cast<size_t>(passesADay), 5);
     },
     false},
    {"GetPendingCommand returns 0 with an empty record",
     [](FakeHost &, DriverContext &r) { r.GetPendingCommand = hostbug::PendingNothingFilled; }, false},
    {"driverName of 300 characters", [](FakeHost &host, DriverContext &) { host.driverName.assign(300, 'N'); },
     false},
    {"driverName naming a missing folder",
     [](FakeHost &host, DriverContext &) { host.driverName = "no-such-folder/PBX"; }, false},
    {"driverName ../../evil", [](FakeHost &host, DriverContext &) { host.driverName = "../../evil"; }, false},
    {"a text record of length 3 without a NUL",
     [](FakeHost &host, DriverContext &r) {
         host.commands.push_back(PendingCommand{"65", "999", "", 0, 0, {}, {}});
         r.GetPendingCommand = hostbug::PendingWithATextWithoutItsNul;
         r.CommandDone = hostbug::DoneWithTheTextsCopy;
     },
     false},
    {"the host releases the command's code before CommandDone",
     [](FakeHost &host, DriverContext &r) {
         CheckIns(host);
         hostbug::codeReleases = 2;
         r.GetPendingCommand = hostbug::PendingRemembered;
         r.IsStopRequested = hostbug::StopReleasingTheCode;
     },
     false},
    {"ReadByte returns 0 without a byte", [](FakeHost &, DriverContext &r) { r.ReadByte = ReadByteZeroWithoutAByte; },
     false},
    {"ReadByte returns 2 for no byte",
     [](FakeHost &host, DriverContext &r) {
         Traffic(host);
         r.ReadByte = ReadByteTwo;
     },
     false},
};

// ---- One run -------------------------------------------------------------------

// Lines that name a mistake, in either module.
bool NamesAMistake(const std::string &line)
{
    // The summary of a run without mistakes also contains "Provjera: ", so it has to be ruled out
    // before the marks are tried.
    if (line.find("Provjera: kraj rada, nijedna") != std::string::npos) return false;
    for (const char *mark : {"Upozorenje: ", "Provjera: ", "Run odbijen", "DriverContext odbijen", "Slanje nije uspjelo",
                             "Nije uspjelo zapisivanje", "Nepoznata komanda"}) {
        if (line.find(mark) != std::string::npos) return true;
    }
    return false;
}

// Makes a text fit for one table cell. A '|' would end the cell, so it becomes \x7C, as bytes
// outside printable ASCII become their own hex. The cut at 150 characters counts the escapes, not
// the original bytes.
std::string Printable(std::string text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c >= 32 && c < 127 && c != '|') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out.size() > 150 ? out.substr(0, 150) + "..." : out;
}

std::string TraceOf(const std::string &name, int number)
{
    std::string all;
    // The run starts one second after midnight on the first date, so a full day ends on the
    // second. A file that doesn't exist adds nothing.
    for (const char *date : {"20090305", "20090306"}) {
        const std::string path = ProgramFolder() + date + "-" + name + "-" + std::to_string(number) + ".trace";
        if (FILE *f = std::fopen(path.c_str(), "rb")) {
            char buffer[65536];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) all.append(buffer, n);
            std::fclose(f);
        }
    }
    return all;
}

void RemoveTraces(const std::string &name, int number)
{
    for (const char *date : {"20090305", "20090306"}) {
        std::remove((ProgramFolder() + date + "-" + name + "-" + std::to_string(number) + ".trace").c_str());
    }
}

// In the child: runs the row for a day; writes "result|shown lines|first shown line naming it|what was sent
// for 101" to `out`.
void RunRow(const Row &row, const char *module, int out)
{
    DrivenClockSetMs(1000000);
    DrivenClockSetLocal(2009, 3, 5, 0, 0, 1);
    DriverLibrary driver;
    if (!driver.Load(module)) _exit(3);
    loaded = &driver;
    FakeHost host;
    host.driverName = "DAY";
    host.AcknowledgeEverything();
    host.stopAtQuery = 0;
    host.stopAfterPasses = passesADay;
    host.beforeLinkPoll = [](int) { DrivenClockAdvanceMs(1000); };
    DriverContext record;
    fakeRecord = host.Context();
    hostbug::fake = fakeRecord;
    // A copy, so that the row's replacements leave the fake host's own callbacks intact for the
    // wrappers to call.
    record = *fakeRecord;
    row.arrange(host, record);
    // The row may have changed host.driverName, so the record is fetched again and the name taken
    // from it. Only the name is copied: copying the whole record would undo the callbacks the row
    // installed.
    fakeRecord = host.Context();
    hostbug::fake = fakeRecord;
    record.driverName = fakeRecord->driverName;
    // Saved after arrange, so that the day's end wraps the row's own stop callback where it has
    // one.
    rowsStop = record.IsStopRequested;
    // For 24 hours, 86400 passes add 86400000 ms to the clock's present value.
    dayEndsAtMs = DrivenClockMs() + static_cast<uint64_t>(passesADay) * 1000;
    record.IsStopRequested = StopAtTheDaysEnd;
    runningRecord = &record;
    std::atomic<bool> firstDone{false};
    int32_t secondResult = -1;
    std::thread second;
    FakeHost other;
    DriverContext otherRecord{};
    if (row.twoThreads) {
        other.driverName = host.driverName;
        other.AcknowledgeEverything();
        other.stopAtQuery = 0;
        otherRecord = *other.Context();
        // The callback must be a lambda without captures; a static pointer is how it still reaches
        // this function's local flag.
        static std::atomic<bool> *done = nullptr;
        done = &firstDone;
        otherRecord.IsStopRequested = [](PbxHostHandle) -> int32_t { return *done ? 1 : 0; };
        second = std::thread([&] { secondResult = driver.Run(&otherRecord); });
    }
    const int32_t result = driver.Run(&record);
    // Must come before the join: the second Run's stop callback answers 1 only once this is set.
    // The join in turn makes secondResult ready to read.
    firstDone = true;
    if (second.joinable()) second.join();
    std::string report = std::to_string(result);
    if (row.twoThreads) report += " (the second: " + std::to_string(secondResult) + ")";
    std::string named;
    size_t shown = host.shown.size() + other.shown.size();
    for (const std::string &line : host.shown) {
        if (named.empty() && NamesAMistake(line)) named = line;
    }
    for (const std::string &line : other.shown) {
        if (named.empty() && NamesAMistake(line)) named = line;
    }
    // Takes the first extension sent. The text searched for is 21 characters long, so at + 21 is
    // where the value starts, and it runs to the next quote: 101 from Value="101".
    const size_t at = host.sent.find("Field=\"exten\" Value=\"");
    const std::string exten = at == std::string::npos ? "" : host.sent.substr(at + 21, host.sent.find('"', at + 21) - at - 21);
    report += "|" + std::to_string(shown) + "|" + named + "|" + exten;
    if (write(out, report.data(), report.size()) < 0) _exit(4);
    // _exit flushes no stdio buffers, hence the explicit flush. It also skips the destructors of
    // the driver and the hosts.
    std::fflush(stdout);
    _exit(0);
}

struct Outcome {
    std::string run;    // the result or the signal
    std::string named;  // the first line naming the mistake: trace first, then operator
    size_t traceBytes = 0;
    size_t mistakeBytes = 0;  // of the trace lines that name a mistake
    size_t shownLines = 0;
    std::string exten;
};

// Runs the row in a child, reads its report from a pipe, then adds what the trace files hold. A
// child that dies early leaves no report, but its signal and its trace still fill the row.
Outcome Measure(const Row &row, const char *module)
{
    const std::string name = "DAY";
    // Both modules write under the same names, so files left from an earlier run would be counted
    // in this one.
    RemoveTraces(name, 2);
    RemoveTraces(std::string(300, 'N'), 2);
    RemoveTraces("", 2);
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return Outcome{"no pipe", "", 0, 0, 0, ""};
    // Text still buffered at the fork would be copied into the child, and printed a second time by
    // the child's own flush.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        // Counts real seconds, not the driven clock's, so it also ends a run whose simulated time
        // has stopped moving.
        alarm(kMostSeconds);
        // Ends in _exit on each path, so the child never goes on into the parent's code below.
        RunRow(row, module, pipeEnds[1]);
    }
    // The read below sees the end of the pipe only when no write end is open, the parent's own
    // included.
    close(pipeEnds[1]);
    std::string report;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeEnds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
    close(pipeEnds[0]);
    int status = 0;
    // Waits after the pipe is drained, so a child blocked on a full pipe cannot hold up both
    // processes.
    waitpid(child, &status, 0);
    Outcome o;
    // The alarm is a signal too, so it is told apart before the general crash case.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        o.run = "no end: killed after " + std::to_string(kMostSeconds) + " s";
    } else if (WIFSIGNALED(status)) {
        o.run = std::string("crash: ") + strsignal(WTERMSIG(status));
    } else {
        // "0|12|Upozorenje: x|101" gives a = 1, b = 4 and c = 18: result 0, 12 lines shown, the
        // line between b and c, and extension 101. In an empty report all three are npos, since
        // npos + 1 wraps to 0.
        const size_t a = report.find('|'), b = report.find('|', a + 1), c = report.find('|', b + 1);
        o.run = "Run returned " + report.substr(0, a);
        o.shownLines = a == std::string::npos ? 0 : std::strtoul(report.c_str() + a + 1, nullptr, 10);
        o.named = b == std::string::npos ? "" : report.substr(b + 1, c - b - 1);
        o.exten = c == std::string::npos ? "" : report.substr(c + 1);
        if (!o.named.empty()) o.named = "shown: " + o.named;
    }
    // The trace: the run's own file, or the one a refusal writes.
    std::string trace = TraceOf(name, 2) + TraceOf("", 2);
    o.traceBytes = trace.size();
    for (size_t at = 0; at < trace.size();) {
        const size_t end = trace.find("\r\n", at);
        const std::string line = trace.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (NamesAMistake(line)) {
            // The first trace line that names a mistake replaces one taken from the display; the
            // prefix then keeps later lines from replacing it. The 9 characters dropped are the
            // time of day and its space.
            if (o.named.compare(0, 6, "trace:") != 0) o.named = "trace: " + line.substr(9);
            // The 2 is the line's CR LF, which makes this comparable with traceBytes.
            o.mistakeBytes += line.size() + 2;
        }
        if (end == std::string::npos) break;
        at = end + 2;
    }
    RemoveTraces(name, 2);
    RemoveTraces("", 2);
    return o;
}

}  // namespace

int main(int argc, char **argv)
{
    const double hours = argc > 1 ? std::atof(argv[1]) : 24.0;
    // 0.5 hours gives 1800 passes; a fraction of a second is dropped.
    passesADay = static_cast<int>(hours * 3600);
    std::printf("A simulated %.4g h of each host mistake (a pass a second), in each module.\n\n", hours);
    std::printf("| host mistake | module | outcome | trace bytes | of them naming a mistake | operator lines | "
                "exten sent | first line naming it |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    // strstr finds an empty text in every name, so without this argument all rows run.
    const char *only = argc > 2 ? argv[2] : "";
    for (const Row &row : kRows) {
        if (std::strstr(row.mistake, only) == nullptr) continue;
        for (const char *module : {DriverLibrary::ModuleName(), DriverLibrary::CheckingModuleName()}) {
            const Outcome o = Measure(row, module);
            std::printf("| %s | %s | %s | %zu | %zu | %zu | %s | %s |\n", row.mistake, module, o.run.c_str(),
                        o.traceBytes, o.mistakeBytes, o.shownLines, Printable(o.exten).c_str(),
                        Printable(o.named).c_str());
            // Shows each row as soon as it is measured, as the next may take up to kMostSeconds.
            std::fflush(stdout);
        }
    }
    return 0;
}
