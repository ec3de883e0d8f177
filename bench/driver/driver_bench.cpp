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
//   unwritable  the same with a folder where today's trace file would be:
//               no line can be written, what is left is the driver's own work.
//   check-in    N check-ins from the host, each acknowledged at once by the
//               exchange; the driver traces the message and the answer.
// The limit replays, through the same platform functions, one bare
// open/seek/write/write/close for every line of the run, of the same length.
// Beside it: the failing opens alone (what the unwritable run cannot
// avoid) and the driver's own form alone (open for appending, one write,
// close), which is what the traced run cannot avoid.
//
// Allocations are counted by the benchmark itself: it defines malloc,
// calloc, realloc and the aligned forms (operator new of the C++ library
// comes through them), counting every call from the end of the warm-up
// (the first tenth of a run's messages, at least 100) to the end of Run,
// except inside the host's own slow paths.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <malloc.h>

#include "common/state.h"
#include "common/trace.h"
#include "pbxdriver.h"
#include "platform/platform.h"

namespace {

const char kTraceName[] = "driver_bench";
const char kLimitName[] = "driver_bench_limit";
const char kUnwritableName[] = "driver_bench-unwritable";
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

// ------------------------------------------------------- allocation count

// Calls counted while `countAllocations` is set; the host's slow paths
// clear it while they run.
uint64_t allocations = 0;
bool countAllocations = false;

struct NotCounted {
    bool was = countAllocations;
    NotCounted() { countAllocations = false; }
    ~NotCounted() { countAllocations = was; }
};

}  // namespace

#ifndef PBX_BENCH_NO_ALLOCATION_HOOK
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);

void *malloc(size_t size) noexcept
{
    allocations += countAllocations;
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) noexcept
{
    allocations += countAllocations;
    return __libc_calloc(count, size);
}
void *realloc(void *block, size_t size) noexcept
{
    allocations += countAllocations;
    return __libc_realloc(block, size);
}
void *memalign(size_t alignment, size_t size) noexcept
{
    allocations += countAllocations;
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) noexcept
{
    allocations += countAllocations;
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **block, size_t alignment, size_t size) noexcept
{
    allocations += countAllocations;
    *block = __libc_memalign(alignment, size);
    return *block != nullptr ? 0 : ENOMEM;
}
void free(void *block) noexcept
{
    __libc_free(block);
}
}
#endif

namespace {

// True when the hook sees both a malloc and an operator new.
[[maybe_unused]] bool AllocationHookWorks()
{
    const uint64_t before = allocations;
    countAllocations = true;
    void *block = std::malloc(24);
    char *chars = new char[24];
    countAllocations = false;
    std::free(block);
    delete[] chars;
    return allocations - before == 2;
}

// ---------------------------------------------------------------- the host

// One more line of `length` bytes in the tally. Lines of one kind mostly
// repeat the last one's length, so each kind keeps its last count at hand
// (a map's elements stay where they are) instead of searching the map.
struct LastLength {
    size_t length = 0;
    uint64_t *count = nullptr;
};

void CountLine(LineTally *lines, LastLength *last, size_t length)
{
    if (last->count == nullptr || last->length != length) {
        last->length = length;
        last->count = &(*lines)[length];
    }
    *last->count += 1;
}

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
    LastLength lastReceived;  // the tally's last counts of received and sent lines
    LastLength lastSent;
    const char *traceName = nullptr;  // the trace files to move away, if any
    uint64_t movedAwayBytes = 0;
    uint64_t warmUp = 0;              // messages before allocations are counted
    uint64_t allocationsAtWarmUp = 0;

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

// The decimal digits of n, written by hand: the host's own formatting is not
// the driver's work, and snprintf costs more than the driver's reading of a
// whole field.
void AppendNumber(std::string *out, uint64_t n)
{
    char digits[24];
    char *at = digits + sizeof digits;
    for (; n >> 32 != 0; n /= 10) *--at = static_cast<char>('0' + n % 10);
    // The rest in 32 bits: a 64-bit division is a library call on i686.
    uint32_t rest = static_cast<uint32_t>(n);
    do {
        *--at = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    out->append(at, static_cast<size_t>(digits + sizeof digits - at));
}


constexpr std::string_view kCallInfoHead = "<Msg Command=\"callInfo\" Sequence=\"";
constexpr std::string_view kCallInfoTail =
    "\"><Data Field=\"exten\" Value=\"101\" Type=\"String\"/>"
    "<Data Field=\"dst\" Value=\"0981234567\" Type=\"String\"/>"
    "<Data Field=\"callDate\" Value=\"2025-03-07 06:30:15\" Type=\"String\"/>"
    "<Data Field=\"billsec\" Value=\"65\" Type=\"Numerical\"/>"
    "<Data Field=\"price\" Value=\"1.50\" Type=\"Numerical\"/>"
    "<Data Field=\"currency\" Value=\"EUR\" Type=\"String\"/></Msg>";

// One frame: STX, two header bytes, the text, ETX. The RX line traces the
// text; its acknowledgement is tallied where SendData sees it.
void BuildFrame(BenchHost *host, std::string *frame, std::string_view head, uint64_t sequence, std::string_view tail)
{
    frame->assign("\x02\x30\x30", 3);
    frame->append(head);
    AppendNumber(frame, sequence);
    frame->append(tail);
    *frame += '\x03';
    CountLine(&host->lines, &host->lastReceived, MessageLineLength(frame->size() - 4));
}

void StartFrame(BenchHost *host, std::string_view head, uint64_t sequence, std::string_view tail)
{
    BuildFrame(host, &host->input, head, sequence, tail);
    host->next = host->input.data();
    host->end = host->next + host->input.size();
}

// From the end of the warm-up on, allocations count.
void StartCounting(BenchHost *host, uint64_t handled, NotCounted *slowPath)
{
    if (handled != host->warmUp) return;
    host->allocationsAtWarmUp = allocations;
    slowPath->was = true;
}

uint64_t TraceBytesWritten(const char *driverName);
void RemoveTraceFiles(const char *driverName);
std::string TodaysTracePath(const char *name);

// The bytes of the end line of Run, CR LF included, which holds the
// milliseconds the run took: taken from the last line of today's file (0
// when that is not an end line).
uint64_t EndLineBytes(const char *driverName)
{
    std::FILE *file = std::fopen(TodaysTracePath(driverName).c_str(), "rb");
    if (file == nullptr) return 0;
    char tail[256];
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    const long from = size > static_cast<long>(sizeof tail) ? size - static_cast<long>(sizeof tail) : 0;
    std::fseek(file, from, SEEK_SET);
    const size_t got = std::fread(tail, 1, sizeof tail, file);
    std::fclose(file);
    const std::string text(tail, got);
    const size_t start = text.rfind("\r\n", text.size() >= 3 ? text.size() - 3 : 0);
    const std::string last = text.substr(start == std::string::npos ? 0 : start + 2);
    return last.find(" Kraj komunikacije: ") == 8 ? last.size() : 0;
}

// The slow path of ReadByte, out of line so that the fast one stays small.
__attribute__((noinline)) int32_t ReadFromNextFrame(BenchHost *host, unsigned char *out)
{
    NotCounted slowPath;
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
        StartCounting(host, host->fed, &slowPath);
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

constexpr std::string_view kAckHead = "<Msg Command=\"*Acknowledgement*\" Sequence=\"";
constexpr std::string_view kAckTail =
    "\"><Data Field=\"Success\" Value=\"TRUE\" Type=\"Boolean\"/>"
    "<Data Field=\"ErrorCode\" Value=\"0\" Type=\"Numerical\"/>"
    "<Data Field=\"ErrorMsg\" Value=\"OK\" Type=\"String\"/></Msg>";

// The exchange acknowledges every message the driver originates at once.
int32_t PBX_CALL SendData(PbxHostHandle handle, const char *bytes, int32_t length)
{
    NotCounted slowPath;
    BenchHost *host = Host(handle);
    host->justFetched = false;
    host->sentMessages += 1;
    CountLine(&host->lines, &host->lastSent, MessageLineLength(static_cast<size_t>(length)));
    const char *end = bytes + length;
    static const char command[] = "Command=\"";
    const char *at = std::search(bytes, end, command, command + sizeof command - 1);
    if (at != end && at[sizeof command - 1] != '*') {
        static const char sequence[] = "Sequence=\"";
        const char *seq = std::search(bytes, end, sequence, sequence + sizeof sequence - 1);
        if (seq != end) {
            // Set aside until the reading buffer is consumed, which it is
            // whenever the driver sends in this workload.
            BuildFrame(host, &host->pendingAck, kAckHead, std::strtoull(seq + sizeof sequence - 1, nullptr, 10),
                       kAckTail);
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
    NotCounted slowPath;
    StartCounting(host, host->fetched, &slowPath);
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
    return 0;  // up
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

// The files of `driverName` removed, and what that leaves the file system
// to do (the freed blocks written back and discarded) done before the next
// run is timed, not during it.
void RemoveTraceFilesAndSettle(const char *driverName)
{
    RemoveTraceFiles(driverName);
    sync();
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
    uint64_t allocations = 0;   // from the end of the warm-up to the end of Run
    uint64_t counted = 0;       // the messages (or commands) in that stretch

    double AllocationsPerMessage() const
    {
        return counted == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(counted);
    }
};

RunResult RunDriver(Workload workload, uint64_t count, const char *driverName)
{
    RemoveTraceFilesAndSettle(kTraceName);
    BenchHost host;
    host.workload = workload;
    host.total = count;
    host.lines[9 + sizeof kStartLine - 1] += 1;
    const bool traced = std::strcmp(driverName, kTraceName) == 0;
    if (traced) host.traceName = kTraceName;
    host.warmUp = std::max<uint64_t>(count / 10, std::min<uint64_t>(100, count - 1));
    const DriverContext context = MakeContext(&host, driverName);
    const bool blocked = std::strcmp(driverName, kUnwritableName) == 0;
    if (blocked) mkdir(TodaysTracePath(kUnwritableName).c_str(), 0755);

    ResetProcessState();
    const double start = Now();
    Run(&context);
    const double stop = Now();
    if (blocked) rmdir(TodaysTracePath(kUnwritableName).c_str());
    const bool wasCounting = countAllocations;
    countAllocations = false;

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
    if (wasCounting) {
        result.allocations = allocations - host.allocationsAtWarmUp;
        result.counted = count - host.warmUp;
    }
    if (traced) {
        result.fileBytes = host.movedAwayBytes + TraceBytesWritten(kTraceName);
        const uint64_t endLine = EndLineBytes(kTraceName);
        result.lineBytes += endLine;
        result.lineCount += endLine != 0;
    }
    RemoveTraceFilesAndSettle(kTraceName);
    return result;
}

// Today's trace file of a driver named `name`, as the driver names it.
std::string TodaysTracePath(const char *name)
{
    DriverContext context;
    std::memset(&context, 0, sizeof context);
    context.driverName = name;
    context.driverNumber = kDriverNumber;
    const LocalTimeFields now = PlatformLocalTime();
    const CalendarFields date{now.year, now.month, now.day, 0, 0, 0};
    return TraceFileName(&context, date);
}

// One bare open/seek/write/write/close per line, of the tallied lengths,
// to a trace file of its own in the same folder.
double RunLimit(const LineTally &lines)
{
    RemoveTraceFilesAndSettle(kLimitName);
    const std::string path = TodaysTracePath(kLimitName);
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
    RemoveTraceFilesAndSettle(kLimitName);
    return stop - start;
}

// The file operations of the driver's own form alone: for every line, an
// open for appending, one write of the line with its CR LF, a close.
double RunAppendLimit(const LineTally &lines)
{
    RemoveTraceFilesAndSettle(kLimitName);
    const std::string path = TodaysTracePath(kLimitName);
    const std::string leaf = path.substr(path.rfind('/') + 1);
    size_t longest = 0;
    for (const auto &entry : lines) longest = std::max(longest, entry.first);
    std::string text(longest + 2, 'x');

    bool failed = false;
    uint64_t written = 0;
    const double start = Now();
    for (const auto &entry : lines) {
        text[entry.first] = '\r';
        text[entry.first + 1] = '\n';
        for (uint64_t i = 0; i < entry.second; ++i) {
            if (++written % (2 * kMoveAwayMessages) == 0) RemoveTraceFiles(kLimitName);
            PlatformFile file = kNoPlatformFile;
            if (!PlatformOpenBesideExecutable(leaf.data(), leaf.size(), &file)) {
                failed = true;
                continue;
            }
            if (!PlatformFileWrite(file, text.data(), entry.first + 2)) failed = true;
            PlatformFileClose(file);
        }
        text[entry.first] = 'x';
        text[entry.first + 1] = 'x';
    }
    const double stop = Now();
    if (failed) std::fprintf(stderr, "driver_bench: the appending run could not write %s\n", path.c_str());
    RemoveTraceFilesAndSettle(kLimitName);
    return stop - start;
}

// The one system call the unwritable run cannot avoid: a failing open for
// every line.
double RunFailingOpens(uint64_t lineCount)
{
    const std::string path = TodaysTracePath(kUnwritableName);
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
    double allocationsPerMessage = 0;  // the most of any run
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

// One run of the driver kept in *best if it is the fastest yet, and, for a
// traced run, one run of its limit right after it.
void RunRound(const char *what, Workload workload, uint64_t count, const char *driverName, Best *best)
{
    const bool traced = std::strcmp(driverName, kTraceName) == 0;
    RunResult run = RunDriver(workload, count, driverName);
    CheckRun(what, run, traced);
    best->allocationsPerMessage = std::max(best->allocationsPerMessage, run.AllocationsPerMessage());
    if (traced) best->limit = std::min(best->limit, RunLimit(run.lines));
    if (run.seconds < best->run.seconds) best->run = std::move(run);
}

// The best of `repeats` runs of the driver and, interleaved, of its limit.
Best Measure(const char *what, Workload workload, uint64_t count, const char *driverName, int repeats)
{
    Best best;
    best.run.seconds = 1e30;
    for (int r = 0; r < repeats; ++r) RunRound(what, workload, count, driverName, &best);
    return best;
}

// The traced callInfo workload with its limit and the unwritable one, in
// `repeats` rounds of one run each: the own work is set against a limit
// measured in the same stretch of the machine's time, not in an earlier
// one, as a machine's file operations drift from minute to minute.
void MeasureCallInfo(uint64_t count, int repeats, Best *traced, Best *own)
{
    traced->run.seconds = 1e30;
    own->run.seconds = 1e30;
    for (int r = 0; r < repeats; ++r) {
        RunRound("callInfo", Workload::CallInfo, count, kTraceName, traced);
        RunRound("unwritable", Workload::CallInfo, count, kUnwritableName, own);
    }
    own->limit = traced->limit;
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
#ifdef PBX_BENCH_NO_ALLOCATION_HOOK
    const bool hooked = false;
#else
    const bool hooked = AllocationHookWorks();
#endif
    std::printf("driver_bench: %llu messages a run, best of %d; trace files in %s\n", static_cast<unsigned long long>(count),
                repeats, ExecutableDirectory().c_str());
    std::printf("allocations counted by the benchmark's own malloc from the end of the warm-up (a tenth of the\n"
                "messages) to the end of Run%s\n\n", hooked ? "" : ": NOT COUNTED, the hook sees nothing in this build");

    Best call, cpu;
    MeasureCallInfo(count, repeats, &call, &cpu);
    const Best checkIn = Measure("check-in", Workload::CheckIn, count, kTraceName, repeats);

    constexpr double kTraceGoal = 1.15;
    constexpr double kOwnWorkGoal = 0.50;
    const auto verdict = [](bool met) { return met ? "met" : "SHORT"; };
    const double limitPerMessage = Micro(call.limit, count);
    std::printf("%-34s %12s %10s %12s %8s %8s %6s %11s %6s\n", "workload", "messages/s", "us/msg", "limit us/msg",
                "ratio", "goal", "", "allocs/msg", "goal 0");
    const auto row = [&](const char *what, const Best &best, double limitSeconds, double goal) {
        const double perMessage = Micro(best.run.seconds, count);
        const double limit = Micro(limitSeconds, count);
        const double ratio = perMessage / limit;
        std::printf("%-34s %12.0f %10.2f %12.2f %8.2f %8s %6s %11.3f %6s\n", what, count / best.run.seconds, perMessage,
                    limit, ratio, ("<= " + std::to_string(goal).substr(0, 4)).c_str(), verdict(ratio <= goal),
                    best.allocationsPerMessage, hooked ? verdict(best.allocationsPerMessage == 0) : "?");
    };
    std::printf("%-34s %12s %10s %12.2f %8s\n", "trace-line file operations (limit)", "", "", limitPerMessage,
                "1.00");
    row("callInfo, trace file", call, call.limit, kTraceGoal);
    row("callInfo, unwritable folder (own)", cpu, call.limit, kOwnWorkGoal);
    double failing = 1e30;
    for (int r = 0; r < repeats; ++r) failing = std::min(failing, RunFailingOpens(cpu.run.lineCount));
    std::printf("%-34s %12s %10.2f %12.2f %8.2f\n", "  of which its failing opens", "", Micro(failing, count),
                limitPerMessage, Micro(failing, count) / limitPerMessage);
    double appending = 1e30;
    for (int r = 0; r < repeats; ++r) appending = std::min(appending, RunAppendLimit(call.run.lines));
    std::printf("%-34s %12s %10.2f %12.2f %8.2f\n", "  its append/write/close alone", "", Micro(appending, count),
                limitPerMessage, Micro(appending, count) / limitPerMessage);
    row("check-in, acknowledged at once", checkIn, checkIn.limit, kTraceGoal);
    std::printf("\nallocations counted over the last %llu messages (callInfo) and %llu commands (check-in) of each run\n",
                static_cast<unsigned long long>(call.run.counted), static_cast<unsigned long long>(checkIn.run.counted));
    std::printf("lines a message: callInfo %.2f (%llu bytes a message), check-in %.2f (%llu bytes)\n",
                static_cast<double>(call.run.lineCount) / count,
                static_cast<unsigned long long>(call.run.lineBytes / count),
                static_cast<double>(checkIn.run.lineCount) / count,
                static_cast<unsigned long long>(checkIn.run.lineBytes / count));

    std::printf("\nscaling, callInfo (the best of as many rounds as make 100 000 messages, at least 3; one at\n"
                "1 000 000): the same goals at every size\n");
    std::printf("%10s %14s %14s %14s %8s %8s %11s %11s %10s %s\n", "messages", "us/msg traced", "us/msg limit",
                "us/msg own", "ratio", "own", "allocs/msg", "allocs own", "RSS KiB", "");
    double lowest = 1e30, highest = 0;
    bool everyGoal = true;
    for (uint64_t n = 1000; n <= 1000000; n *= 10) {
        Best traced, bare;
        // A short run is as exposed to a moment's noise as a long one is to
        // a minute's: each row measures about as many messages in all.
        const int rounds = n >= 1000000 ? 1 : static_cast<int>(std::max<uint64_t>(3, 100000 / n));
        MeasureCallInfo(n, rounds, &traced, &bare);
        const double ratio = traced.run.seconds / traced.limit;
        const double own = bare.run.seconds / traced.limit;
        const bool met = ratio <= kTraceGoal && own <= kOwnWorkGoal && traced.allocationsPerMessage == 0 &&
                         bare.allocationsPerMessage == 0;
        everyGoal = everyGoal && met;
        lowest = std::min(lowest, ratio);
        highest = std::max(highest, ratio);
        std::printf("%10llu %14.2f %14.2f %14.2f %8.2f %8.2f %11.3f %11.3f %10ld %s\n", static_cast<unsigned long long>(n),
                    Micro(traced.run.seconds, n), Micro(traced.limit, n), Micro(bare.run.seconds, n), ratio, own,
                    traced.allocationsPerMessage, bare.allocationsPerMessage,
                    std::max(traced.run.residentKiB, bare.run.residentKiB), met ? "met" : "SHORT");
    }
    std::printf("flat: trace ratio from %.2f to %.2f over 1 000 to 1 000 000 messages; every goal at every size: %s\n",
                lowest, highest, everyGoal && hooked ? "met" : "SHORT");
    return 0;
}
