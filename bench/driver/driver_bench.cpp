// driver_bench: the whole driver through Run, against the limit of its own
// I/O. Each trace line costs an open, a seek, two writes and a close, and
// every message costs at least two lines (the frame received, the
// acknowledgement sent), so the fastest this design can go on a machine is
// the cost of those file operations. The host's callbacks cost nothing:
// bytes come from memory, SendData goes to memory, ShowMessage does nothing.
//
//   bench/driver/run.sh     or     build/linux/bin/driver_bench [messages]
//
// Workloads, each a fresh Run:
//   callInfo    N call charge frames from the exchange, one message a frame;
//               the driver traces each frame and its acknowledgement.
//   unwritable  the same with a driverName in a folder that does not exist:
//               no line can be written, what is left is the driver's own work.
//   check-in    N check-ins from the host, each acknowledged at once by the
//               exchange; the driver traces the message and the answer.
// The limit replays, through the same platform functions, one bare
// open/seek/write/write/close for every line of the run, of the same length.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/state.h"
#include "common/trace.h"
#include "pbxdriver.h"
#include "platform/platform.h"

namespace {

const char kTraceName[] = "driver_bench";
const char kLimitName[] = "driver_bench_limit";
const char kUnwritableName[] = "no-such-folder/x";
constexpr int32_t kDriverNumber = 1;
// A trace file on a 32-bit system ends at 2 GiB: after this many messages
// the host moves the file away (the driver creates it again with its next
// line), and the limit run does the same after as many lines.
constexpr uint64_t kMoveAwayMessages = 200000;

enum class Workload { CallInfo, CheckIn };

// The lengths of the lines a run writes, without their CR LF: length ->
// count. A frame or message of n bytes gives "HH:MM:SS RX: " + text + " ("
// + 3n + ")", 4n + 16 bytes.
using LineTally = std::map<size_t, uint64_t>;

size_t MessageLineLength(size_t textBytes)
{
    return 4 * textBytes + 16;
}

const char kStartLine[] = "Pokretanje komunikacije";

// ---------------------------------------------------------------- the host

struct BenchHost {
    Workload workload = Workload::CallInfo;
    uint64_t total = 0;  // messages from the exchange, or commands from the host

    uint64_t fed = 0;            // callInfo frames handed out so far
    uint64_t fetched = 0;        // commands handed out
    uint64_t done = 0;           // CommandDone calls
    bool justFetched = false;    // the last callback was GetPendingCommand
    std::string input;           // the frame being read
    const char *next = nullptr;  // its next byte
    const char *end = nullptr;   // and its end
    std::string pendingAck;      // the exchange's answer to the last message sent
    uint64_t sentMessages = 0;
    uint64_t stopQueries = 0;
    LineTally lines;
    const char *traceName = nullptr;  // the trace files to move away, if any
    uint64_t movedAwayBytes = 0;

    // Texts the host hands to the driver's records; the driver releases its
    // references, the host keeps one.
    PbxText code = PbxTextCreate("76");
    PbxText extension = PbxTextCreate("101");
    PbxText name1 = PbxTextCreate("\x8A" "ime");
    PbxText name2 = PbxTextCreate("\xD0" "uri\xE6");
    PbxText language = PbxTextCreate("hrvatski");

    ~BenchHost()
    {
        for (PbxText t : {code, extension, name1, name2, language}) PbxTextRelease(t);
    }

    bool InputConsumed() const
    {
        const bool allFed = workload == Workload::CallInfo ? fed == total : done == total;
        return allFed && next == end && pendingAck.empty();
    }
};

BenchHost *Host(PbxHostHandle handle)
{
    return static_cast<BenchHost *>(handle);
}

void AppendNumber(std::string *out, uint64_t n)
{
    char digits[24];
    const int count = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(n));
    out->append(digits, static_cast<size_t>(count));
}

const char kCallInfoHead[] = "<Msg Command=\"callInfo\" Sequence=\"";
const char kCallInfoTail[] =
    "\"><Data Field=\"exten\" Value=\"101\" Type=\"String\"/>"
    "<Data Field=\"dst\" Value=\"0981234567\" Type=\"String\"/>"
    "<Data Field=\"callDate\" Value=\"2025-03-07 06:30:15\" Type=\"String\"/>"
    "<Data Field=\"billsec\" Value=\"65\" Type=\"Numerical\"/>"
    "<Data Field=\"price\" Value=\"1.50\" Type=\"Numerical\"/>"
    "<Data Field=\"currency\" Value=\"EUR\" Type=\"String\"/></Msg>";

// One frame: STX, two header bytes, the text, ETX. The RX line traces the
// text; its acknowledgement is tallied where SendData sees it.
void StartFrame(BenchHost *host, const char *head, uint64_t sequence, const char *tail)
{
    host->input.assign("\x02\x30\x30", 3);
    host->input += head;
    AppendNumber(&host->input, sequence);
    host->input += tail;
    host->input += '\x03';
    host->next = host->input.data();
    host->end = host->next + host->input.size();
    host->lines[MessageLineLength(host->input.size() - 4)] += 1;
}

uint64_t TraceBytesWritten(const char *driverName);
void RemoveTraceFiles(const char *driverName);

// The slow path of ReadByte, out of line so that the fast one stays small.
__attribute__((noinline)) int32_t ReadFromNextFrame(BenchHost *host, unsigned char *out)
{
    host->justFetched = false;
    if (!host->pendingAck.empty()) {
        host->input.swap(host->pendingAck);
        host->pendingAck.clear();
        host->next = host->input.data();
        host->end = host->next + host->input.size();
    } else if (host->workload == Workload::CallInfo && host->fed < host->total) {
        if (host->traceName != nullptr && host->fed % kMoveAwayMessages == 0 && host->fed > 0) {
            host->movedAwayBytes += TraceBytesWritten(host->traceName);
            RemoveTraceFiles(host->traceName);
        }
        StartFrame(host, kCallInfoHead, host->fed++, kCallInfoTail);
    } else {
        return 1;  // no byte now
    }
    *out = static_cast<unsigned char>(*host->next++);
    return 0;
}

int32_t PBX_CALL ReadByte(PbxHostHandle handle, unsigned char *out)
{
    BenchHost *host = Host(handle);
    if (host->next != host->end) {
        *out = static_cast<unsigned char>(*host->next++);
        return 0;
    }
    return ReadFromNextFrame(host, out);
}

const char kAckHead[] = "<Msg Command=\"*Acknowledgement*\" Sequence=\"";
const char kAckTail[] =
    "\"><Data Field=\"Success\" Value=\"TRUE\" Type=\"Boolean\"/>"
    "<Data Field=\"ErrorCode\" Value=\"0\" Type=\"Numerical\"/>"
    "<Data Field=\"ErrorMsg\" Value=\"OK\" Type=\"String\"/></Msg>";

// The exchange acknowledges every message the driver originates at once.
int32_t PBX_CALL SendData(PbxHostHandle handle, const char *bytes, int32_t length)
{
    BenchHost *host = Host(handle);
    host->justFetched = false;
    host->sentMessages += 1;
    host->lines[MessageLineLength(static_cast<size_t>(length))] += 1;
    const char *end = bytes + length;
    static const char command[] = "Command=\"";
    const char *at = std::search(bytes, end, command, command + sizeof command - 1);
    if (at != end && at[sizeof command - 1] != '*') {
        static const char sequence[] = "Sequence=\"";
        const char *seq = std::search(bytes, end, sequence, sequence + sizeof sequence - 1);
        if (seq != end) {
            // Built in the reading buffer, which is consumed whenever the
            // driver sends in this workload, then set aside until it is.
            const char *savedNext = host->next;
            const char *savedEnd = host->end;
            std::string saved;
            saved.swap(host->input);
            StartFrame(host, kAckHead, std::strtoull(seq + sizeof sequence - 1, nullptr, 10), kAckTail);
            host->pendingAck.swap(host->input);
            host->input.swap(saved);
            host->next = savedNext;
            host->end = savedEnd;
        }
    }
    return 0;
}

int32_t PBX_CALL GetPendingCommand(PbxHostHandle handle, HotelCommand *command)
{
    BenchHost *host = Host(handle);
    host->justFetched = true;
    const bool next = host->workload == Workload::CheckIn && host->fetched == host->done &&
                      host->fetched < host->total;
    if (!next) return 1;
    host->fetched += 1;
    PbxTextRelease(command->code);
    command->code = PbxTextAddRef(host->code);
    PbxTextRelease(command->extension);
    command->extension = PbxTextAddRef(host->extension);
    return 0;
}

void PBX_CALL GetGuestInfo(PbxHostHandle handle, PbxText extension, GuestInfo *guest)
{
    BenchHost *host = Host(handle);
    host->justFetched = false;
    PbxTextRelease(extension);
    PbxTextRelease(guest->namePart1);
    guest->namePart1 = PbxTextAddRef(host->name1);
    PbxTextRelease(guest->namePart2);
    guest->namePart2 = PbxTextAddRef(host->name2);
    PbxTextRelease(guest->language);
    guest->language = PbxTextAddRef(host->language);
}

void PBX_CALL CommandDone(PbxHostHandle handle, HotelCommand *)
{
    BenchHost *host = Host(handle);
    host->justFetched = false;
    host->done += 1;
}

void PBX_CALL CommandError(PbxHostHandle handle, const char *, HotelCommand *)
{
    Host(handle)->justFetched = false;
}

// A stop once everything is consumed, but never right after a fetch: the
// dispatcher would drop the command and end in its timeout path.
int32_t PBX_CALL IsStopRequested(PbxHostHandle handle)
{
    BenchHost *host = Host(handle);
    host->stopQueries += 1;
    const bool afterFetch = host->justFetched;
    host->justFetched = false;
    return !afterFetch && host->InputConsumed() ? 1 : 0;
}

int32_t PBX_CALL GetLinkState(PbxHostHandle handle)
{
    Host(handle)->justFetched = false;
    return 2;  // up, and no recovery
}

void PBX_CALL ShowMessage(PbxHostHandle, const DateTimeValue *, const char *) {}
void PBX_CALL SetLinkFault(PbxHostHandle, int32_t) {}
void PBX_CALL ResetLink(PbxHostHandle) {}
void PBX_CALL PostCallRecord(PbxHostHandle, int32_t, const DateTimeValue *, const DateTimeValue *,
                             const TimeSpanValue *, const char *, int32_t, double, const char *) {}
void PBX_CALL PostRoomEvent(PbxHostHandle, const char *, const DateTimeValue *, const DateTimeValue *,
                            const char *, const char *, const char *) {}
void PBX_CALL PostWakeUpEvent(PbxHostHandle, const char *, const DateTimeValue *, const DateTimeValue *,
                              const char *, const DateTimeValue *, const char *) {}

DriverContext MakeContext(BenchHost *host, const char *driverName)
{
    DriverContext context;
    std::memset(&context, 0, sizeof context);
    context.hostHandle = host;
    context.GetGuestInfo = &GetGuestInfo;
    context.GetPendingCommand = &GetPendingCommand;
    context.CommandDone = &CommandDone;
    context.CommandError = &CommandError;
    context.ReadByte = &ReadByte;
    context.SendData = &SendData;
    context.IsStopRequested = &IsStopRequested;
    context.PostCallRecord = &PostCallRecord;
    context.PostRoomEvent = &PostRoomEvent;
    context.PostWakeUpEvent = &PostWakeUpEvent;
    context.ShowMessage = &ShowMessage;
    context.SetLinkFault = &SetLinkFault;
    context.GetLinkState = &GetLinkState;
    context.ResetLink = &ResetLink;
    context.driverName = driverName;
    context.driverNumber = kDriverNumber;
    return context;
}

// ------------------------------------------------------------ measurement

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string ExecutableDirectory()
{
    return DirectoryOf(PlatformExecutablePath());
}

// Removes the trace files of one driver name beside the executable.
void RemoveTraceFiles(const char *driverName)
{
    const std::string folder = ExecutableDirectory();
    const std::string suffix = std::string("-") + driverName + "-" + std::to_string(kDriverNumber) + ".trace";
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() == 8 + suffix.size() && name.compare(8, suffix.size(), suffix) == 0) {
            unlink((folder + "/" + name).c_str());
        }
    }
    closedir(dir);
}

uint64_t TraceBytesWritten(const char *driverName)
{
    const std::string folder = ExecutableDirectory();
    const std::string suffix = std::string("-") + driverName + "-" + std::to_string(kDriverNumber) + ".trace";
    uint64_t bytes = 0;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) return 0;
    while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() == 8 + suffix.size() && name.compare(8, suffix.size(), suffix) == 0) {
            PlatformFile file = kNoPlatformFile;
            if (PlatformFileOpenShared(folder + "/" + name, &file)) {
                const off_t size = lseek(static_cast<int>(file), 0, SEEK_END);
                if (size > 0) bytes += static_cast<uint64_t>(size);
                PlatformFileClose(file);
            }
        }
    }
    closedir(dir);
    return bytes;
}

// Resident memory now, in KiB.
long ResidentKiB()
{
    FILE *status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
    }
    std::fclose(status);
    return kib;
}

struct RunResult {
    double seconds = 0;
    LineTally lines;
    uint64_t lineCount = 0;
    uint64_t lineBytes = 0;     // with CR LF
    uint64_t fileBytes = 0;     // what the trace file holds afterwards
    bool complete = false;
    long residentKiB = 0;
};

RunResult RunDriver(Workload workload, uint64_t count, const char *driverName)
{
    RemoveTraceFiles(kTraceName);
    BenchHost host;
    host.workload = workload;
    host.total = count;
    host.lines[9 + sizeof kStartLine - 1] += 1;
    const bool traced = std::strcmp(driverName, kTraceName) == 0;
    if (traced) host.traceName = kTraceName;
    const DriverContext context = MakeContext(&host, driverName);

    ResetProcessState();
    const double start = Now();
    Run(&context);
    const double stop = Now();

    RunResult result;
    result.seconds = stop - start;
    result.lines = host.lines;
    for (const auto &entry : host.lines) {
        result.lineCount += entry.second;
        result.lineBytes += (entry.first + 2) * entry.second;
    }
    result.complete = workload == Workload::CallInfo ? host.fed == count && host.sentMessages == count
                                                     : host.done == count && host.sentMessages == count;
    result.residentKiB = ResidentKiB();
    if (traced) result.fileBytes = host.movedAwayBytes + TraceBytesWritten(kTraceName);
    RemoveTraceFiles(kTraceName);
    return result;
}

// One bare open/seek/write/write/close per line, of the tallied lengths,
// to a trace file of its own in the same folder.
double RunLimit(const LineTally &lines)
{
    RemoveTraceFiles(kLimitName);
    DriverContext context;
    std::memset(&context, 0, sizeof context);
    context.driverName = kLimitName;
    context.driverNumber = kDriverNumber;
    const LocalTimeFields now = PlatformLocalTime();
    const CalendarFields date{now.year, now.month, now.day, 0, 0, 0};
    const std::string path = TraceFileName(&context, date);
    size_t longest = 0;
    for (const auto &entry : lines) longest = std::max(longest, entry.first);
    const std::string text(longest, 'x');

    bool failed = false;
    uint64_t written = 0;
    const double start = Now();
    for (const auto &entry : lines) {
        for (uint64_t i = 0; i < entry.second; ++i) {
            // Moved away where the driver's run moves its own (below 2 GiB).
            if (++written % (2 * kMoveAwayMessages) == 0) RemoveTraceFiles(kLimitName);
            PlatformFile file = kNoPlatformFile;
            if (!PlatformFileOpenShared(path, &file)) {
                failed = true;
                continue;
            }
            if (!PlatformFileSeekEnd(file) || !PlatformFileWrite(file, text.data(), entry.first) ||
                !PlatformFileWrite(file, "\r\n", 2))
                failed = true;
            PlatformFileClose(file);
        }
    }
    const double stop = Now();
    if (failed) std::fprintf(stderr, "driver_bench: the limit run could not write %s\n", path.c_str());
    RemoveTraceFiles(kLimitName);
    return stop - start;
}

// The one system call the unwritable run cannot avoid: a failing open for
// every line.
double RunFailingOpens(uint64_t lineCount)
{
    DriverContext context;
    std::memset(&context, 0, sizeof context);
    context.driverName = kUnwritableName;
    context.driverNumber = kDriverNumber;
    const LocalTimeFields now = PlatformLocalTime();
    const CalendarFields date{now.year, now.month, now.day, 0, 0, 0};
    const std::string path = TraceFileName(&context, date);
    const double start = Now();
    for (uint64_t i = 0; i < lineCount; ++i) {
        PlatformFile file = kNoPlatformFile;
        if (PlatformFileOpenShared(path, &file)) PlatformFileClose(file);
    }
    return Now() - start;
}

struct Best {
    RunResult run;
    double limit = 1e30;
};

void CheckRun(const char *what, const RunResult &run, bool traced)
{
    if (!run.complete) std::fprintf(stderr, "driver_bench: %s did not handle every message\n", what);
    if (traced && run.fileBytes != run.lineBytes) {
        std::fprintf(stderr, "driver_bench: %s wrote %llu trace bytes, %llu expected\n", what,
                     static_cast<unsigned long long>(run.fileBytes),
                     static_cast<unsigned long long>(run.lineBytes));
    }
}

// The best of `repeats` runs of the driver and, interleaved, of its limit.
Best Measure(const char *what, Workload workload, uint64_t count, const char *driverName, int repeats,
             bool withLimit)
{
    Best best;
    best.run.seconds = 1e30;
    for (int r = 0; r < repeats; ++r) {
        RunResult run = RunDriver(workload, count, driverName);
        CheckRun(what, run, std::strcmp(driverName, kTraceName) == 0);
        if (run.seconds < best.run.seconds) best.run = run;
        if (withLimit) best.limit = std::min(best.limit, RunLimit(run.lines));
    }
    return best;
}

double Micro(double seconds, uint64_t count)
{
    return seconds / static_cast<double>(count) * 1e6;
}

}  // namespace

int main(int argc, char **argv)
{
    const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
    const int repeats = 5;
    if (count == 0) {
        std::fprintf(stderr, "usage: driver_bench [messages]\n");
        return 2;
    }
    if (argc > 2) {
        // One workload alone, for a profiler: callInfo, unwritable or check-in.
        const std::string only = argv[2];
        const Workload workload = only == "check-in" ? Workload::CheckIn : Workload::CallInfo;
        const RunResult run = RunDriver(workload, count, only == "unwritable" ? kUnwritableName : kTraceName);
        std::printf("%s: %.2f us/msg\n", only.c_str(), Micro(run.seconds, count));
        return 0;
    }
    std::printf("driver_bench: %llu messages a run, best of %d; trace files in %s\n\n",
                static_cast<unsigned long long>(count), repeats, ExecutableDirectory().c_str());

    const Best call = Measure("callInfo", Workload::CallInfo, count, kTraceName, repeats, true);
    const Best cpu = Measure("unwritable", Workload::CallInfo, count, kUnwritableName, repeats, false);
    const Best checkIn = Measure("check-in", Workload::CheckIn, count, kTraceName, repeats, true);

    const double limitPerMessage = Micro(call.limit, count);
    std::printf("%-34s %12s %10s %12s %8s %8s %s\n", "workload", "messages/s", "us/msg", "limit us/msg",
                "ratio", "goal", "");
    const auto row = [&](const char *what, double seconds, double limitSeconds, double goal) {
        const double perMessage = Micro(seconds, count);
        const double limit = Micro(limitSeconds, count);
        const double ratio = perMessage / limit;
        std::printf("%-34s %12.0f %10.2f %12.2f %8.2f %8s %s\n", what, count / seconds, perMessage, limit,
                    ratio, goal > 0 ? (std::string("< ") + std::to_string(goal).substr(0, 4)).c_str() : "",
                    goal > 0 ? (ratio < goal ? "met" : "SHORT") : "");
    };
    std::printf("%-34s %12s %10s %12.2f %8s\n", "trace-line file operations (limit)", "", "", limitPerMessage,
                "1.00");
    row("callInfo, trace file", call.run.seconds, call.limit, 1.25);
    row("callInfo, unwritable folder (CPU)", cpu.run.seconds, call.limit, 0.25);
    double failing = 1e30;
    for (int r = 0; r < repeats; ++r) failing = std::min(failing, RunFailingOpens(cpu.run.lineCount));
    std::printf("%-34s %12s %10.2f %12.2f %8.2f\n", "  of which its failing opens", "", Micro(failing, count),
                limitPerMessage, Micro(failing, count) / limitPerMessage);
    row("check-in, acknowledged at once", checkIn.run.seconds, checkIn.limit, 1.25);
    std::printf("\nlines a message: callInfo %.2f (%llu bytes a message), check-in %.2f (%llu bytes)\n",
                static_cast<double>(call.run.lineCount) / count,
                static_cast<unsigned long long>(call.run.lineBytes / count),
                static_cast<double>(checkIn.run.lineCount) / count,
                static_cast<unsigned long long>(checkIn.run.lineBytes / count));

    std::printf("\nscaling, callInfo (one run each)\n");
    std::printf("%10s %14s %14s %14s %12s\n", "messages", "us/msg traced", "us/msg limit", "us/msg CPU",
                "RSS KiB");
    for (uint64_t n = 1000; n <= 1000000; n *= 10) {
        const Best traced = Measure("scaling", Workload::CallInfo, n, kTraceName, 1, true);
        const Best bare = Measure("scaling", Workload::CallInfo, n, kUnwritableName, 1, false);
        std::printf("%10llu %14.2f %14.2f %14.2f %12ld\n", static_cast<unsigned long long>(n),
                    Micro(traced.run.seconds, n), Micro(traced.limit, n), Micro(bare.run.seconds, n),
                    std::max(traced.run.residentKiB, bare.run.residentKiB));
    }
    return 0;
}
