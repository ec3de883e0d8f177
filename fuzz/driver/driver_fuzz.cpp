// libFuzzer target for the whole driver: the input is what the exchange
// sends, read byte by byte through ReadByte while Run supervises a link with
// a few hotel commands pending.
//
// Input layout:
//   byte 0  bits 0-1: pending commands (0 to 3); bit 2: control bytes on;
//           bits 3-7: which command codes are pending
//   byte 1  SendData fails at send i when bit (i % 8) is set ...
//   byte 2  ... with -99 (link gone) when bit (i % 8) is set here, else 5
//   rest    the link bytes. With control bytes on, 0xFF is "no byte now"
//           (a second of link time), 0xFE is ReadByte -99, and 0xFD makes the
//           next two polls of GetLinkState report the link down and back up.
// Once the input is consumed, ReadByte has no byte and each empty read moves
// the clock by a second, so every wait ends; Run is asked to stop once the
// input is consumed and no fetched command is still open.
//
// Invariants (a broken one prints why and traps, so libFuzzer keeps the
// input): every acknowledgement the driver sends carries a sequence number
// that some received message carried (0 included, for a text without one);
// every message the driver originates is well formed and numbered 0 to
// 16380; every fetched command ends with CommandDone exactly once and gets
// at most one CommandError; every text handed to the driver is released;
// Run returns 0 within a bounded number of callbacks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/state.h"
#include "link_model.h"
#include "pbxdriver.h"

namespace {

#define FCHECK(cond, ...)                                                        \
    do {                                                                         \
        if (!(cond)) {                                                           \
            std::fprintf(stderr, "driver_fuzz: invariant violated at line %d: %s\n  ", \
                         __LINE__, #cond);                                       \
            std::fprintf(stderr, __VA_ARGS__);                                   \
            std::fprintf(stderr, "\n");                                          \
            __builtin_trap();                                                    \
        }                                                                        \
    } while (0)

// ------------------------------------------------------------------------
// The clock: the driver reads it through clock_gettime only. It is driven
// only on the thread inside Run; libFuzzer's own timers, on this thread
// between inputs and on its watchdog thread, read the real clocks.

uint64_t clockMs = 0;
thread_local bool clockDriven = false;
const int64_t kLocalStart = 1236243907;  // 2009-03-05 09:05:07, seconds since 1970

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec *ts) noexcept
{
    const bool monotonic = id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_COARSE;
    const bool realTime = id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
    if (!clockDriven || (!monotonic && !realTime)) {
        return static_cast<int>(syscall(SYS_clock_gettime, id, ts));
    }
    const uint64_t ms = realTime ? static_cast<uint64_t>(kLocalStart) * 1000 + clockMs : clockMs;
    ts->tv_sec = static_cast<time_t>(ms / 1000);
    ts->tv_nsec = static_cast<long>(ms % 1000 * 1000000);
    return 0;
}

namespace {

// ------------------------------------------------------------------------
// Sequence numbers the exchange sent, read loosely from every byte it sent:
// the value of every Sequence attribute (its name in any letter case), quoted or not, read by the rule
// for numbers (the reference model in tests/support); a value with a
// reference in it stands for any number.
// More candidates than the driver sees, never fewer.

bool SequenceWasReceived(const std::string &bytes, int32_t sequence)
{
    if (sequence == 0) return true;  // a text without a readable number counts as 0
    // The name in any letter case, as the driver reads it.
    static const char kName[] = "sequence";
    // A NUL reads as a blank: the driver reads the number of a message that
    // holds one (to refuse it under that number) with its NULs as blanks.
    std::string received = bytes;
    for (char &c : received) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '\0') c = ' ';
    }
    for (size_t at = received.find(kName); at != std::string::npos; at = received.find(kName, at + 1)) {
        size_t i = at + sizeof kName - 1;
        auto blank = [&](size_t k) {
            return k < received.size() && (received[k] == ' ' || received[k] == '\t' || received[k] == '\r' ||
                                           received[k] == '\n');
        };
        while (blank(i)) ++i;
        if (i >= received.size() || received[i] != '=') continue;
        ++i;
        while (blank(i)) ++i;
        if (i >= received.size()) continue;
        std::string raw;
        if (received[i] == '"' || received[i] == '\'') {
            const char quote = received[i++];
            const size_t end = received.find(quote, i);
            raw = received.substr(i, end == std::string::npos ? std::string::npos : end - i);
        } else {
            size_t end = i;  // an unquoted value: up to a blank or the tag's end
            while (end < received.size() && !blank(end) && received[end] != '>' && received[end] != '/') ++end;
            raw = received.substr(i, end - i);
        }
        // A value with a reference in it is read by the engine's own rules
        // (checked by xml_fuzz); any number may come of it.
        if (raw.find('&') != std::string::npos) return true;
        if (linkmodel::ReadLeadingInteger(raw) == sequence) return true;
    }
    return false;
}

// ------------------------------------------------------------------------
// The host.

const char *const kCodes[] = {"76", "66", "77", "67", "51", "64", "65", "53", "99", ""};
const char *const kExtensions[] = {"101", ("2\x9A" "05"), "", "&<\"'>"};
const char *const kNames[] = {("\x8A" "ime"), ("\xD0" "uri\xE6"), "", "Ivan"};
const char *const kLanguages[] = {"hrvatski", "TALIJANSKI", "", "engleski"};

constexpr uint64_t kMaxCallbacks = 2000000;

struct Host {
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    bool control = false;
    uint8_t sendFailMask = 0;
    uint8_t sendGoneMask = 0;

    int commandsLeft = 0;
    uint8_t commandSeed = 0;
    int fetched = 0;
    int openCommand = -1;  // the id of the command fetched and not yet done
    std::vector<int> doneCount;
    std::vector<int> errorCount;

    int linkDownPolls = 0;  // after a 0xFD: down, then just came up
    int sends = 0;
    uint64_t callbacks = 0;
    std::string received;  // every byte ReadByte delivered
    // The payload as the driver sees it: one framer goes on across every
    // protocol reset, the other starts afresh at each (the driver's framing
    // starts afresh at some resets, which the host cannot tell apart).
    linkmodel::FramePayload framed;
    linkmodel::FramePayload framedSinceReset;

    bool SequenceSeen(int32_t sequence) const
    {
        return SequenceWasReceived(framed.payload, sequence) ||
               SequenceWasReceived(framedSinceReset.payload, sequence) || SequenceWasReceived(received, sequence);
    }
    std::vector<PbxText> held;

    void Tick()
    {
        FCHECK(++callbacks < kMaxCallbacks, "more than %llu callbacks: the driver does not stop",
               static_cast<unsigned long long>(kMaxCallbacks));
    }

    void Assign(PbxText *field, const char *value)
    {
        PbxText text = PbxTextCreate(value);
        if (text != PbxTextEmpty()) held.push_back(PbxTextAddRef(text));
        PbxTextRelease(*field);
        *field = text;
    }
};

Host *Self(PbxHostHandle handle)
{
    return static_cast<Host *>(handle);
}

int32_t CommandId(const HotelCommand *command)
{
    int32_t id;
    std::memcpy(&id, command->reserved4, sizeof id);
    return id;
}

void PBX_CALL GetGuestInfo(PbxHostHandle handle, PbxText extension, GuestInfo *guest)
{
    Host *host = Self(handle);
    host->Tick();
    FCHECK(std::strlen(extension) == static_cast<size_t>(PbxTextLength(extension)), "extension length");
    const int k = (host->commandSeed + host->fetched) % 4;
    PbxTextRelease(extension);
    host->Assign(&guest->namePart1, kNames[k]);
    host->Assign(&guest->namePart2, kNames[(k + 1) % 4]);
    host->Assign(&guest->language, kLanguages[k]);
}

int32_t PBX_CALL GetPendingCommand(PbxHostHandle handle, HotelCommand *command)
{
    Host *host = Self(handle);
    host->Tick();
    FCHECK(host->openCommand < 0, "a fetch while command %d is still open", host->openCommand);
    if (host->commandsLeft == 0) return 1;
    --host->commandsLeft;
    const int id = host->fetched++;
    const int k = (host->commandSeed >> 3) + id * 3;
    host->Assign(&command->code, kCodes[k % 10]);
    host->Assign(&command->extension, kExtensions[k % 4]);
    host->Assign(&command->otherExtension, kExtensions[(k + 1) % 4]);
    command->lookupKey = k;
    command->dndOn = static_cast<uint8_t>(k & 1);
    command->wakeDate = DateTimeValue{45723.5, k % 5 == 4 ? PBX_DATETIME_INVALID : PBX_DATETIME_VALID};
    command->wakeTime = DateTimeValue{36161.27100694444444, 0};
    std::memcpy(command->reserved4, &id, sizeof id);
    host->openCommand = id;
    host->doneCount.push_back(0);
    host->errorCount.push_back(0);
    return 0;
}

void PBX_CALL CommandDone(PbxHostHandle handle, HotelCommand *command)
{
    Host *host = Self(handle);
    host->Tick();
    const int32_t id = CommandId(command);
    FCHECK(id >= 0 && id < host->fetched, "CommandDone for command %d never fetched", id);
    FCHECK(id == host->openCommand, "CommandDone for %d while %d is open", id, host->openCommand);
    FCHECK(++host->doneCount[static_cast<size_t>(id)] == 1, "CommandDone twice for command %d", id);
    host->openCommand = -1;
}

void PBX_CALL CommandError(PbxHostHandle handle, const char *code, HotelCommand *command)
{
    Host *host = Self(handle);
    host->Tick();
    const int32_t id = CommandId(command);
    FCHECK(id >= 0 && id < host->fetched, "CommandError for command %d never fetched", id);
    // The code names what went wrong: a wake-up call set not confirmed, any
    // other known command not confirmed (both after CommandDone), or a code
    // the driver does not know (before it).
    const char *kind = command->code;
    const bool known = std::strcmp(kind, "99") != 0 && kind[0] != 0;
    const char *expected = !known ? "0003" : std::strcmp(kind, "64") == 0 ? "0001" : "0002";
    FCHECK(std::strcmp(code, expected) == 0, "result code %s for command code '%s'", code, kind);
    FCHECK(host->doneCount[static_cast<size_t>(id)] == (known ? 1 : 0), "result code %s for command %d out of order",
           code, id);
    FCHECK(++host->errorCount[static_cast<size_t>(id)] == 1, "CommandError twice for command %d", id);
}

int32_t PBX_CALL ReadByte(PbxHostHandle handle, unsigned char *out)
{
    Host *host = Self(handle);
    host->Tick();
    if (host->pos >= host->size) {
        clockMs += 1000;
        return 1;
    }
    const uint8_t byte = host->data[host->pos++];
    if (host->control && byte >= 0xFD) {
        if (byte == 0xFE) return -99;
        if (byte == 0xFD) host->linkDownPolls = 2;
        clockMs += 1000;
        return 1;
    }
    clockMs += 1;
    host->received += static_cast<char>(byte);
    host->framed.Feed(byte);
    host->framedSinceReset.Feed(byte);
    *out = byte;
    return 0;
}

// The number in Sequence="..." of a message the driver built.
int32_t SentSequence(const std::string &message)
{
    const size_t at = message.find("\" Sequence=\"");
    FCHECK(at != std::string::npos, "no Sequence in %s", message.c_str());
    size_t i = at + 12;
    int64_t value = 0;
    size_t digits = 0;
    bool negative = false;
    if (i < message.size() && message[i] == '-') {
        negative = true;
        ++i;
    }
    for (; i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (message[i] - '0');
        FCHECK(value <= INT32_MAX + int64_t{1}, "sequence too long in %s", message.c_str());
    }
    FCHECK(digits > 0 && message.compare(i, 2, "\">") == 0, "malformed sequence in %s", message.c_str());
    return static_cast<int32_t>(negative ? -value : value);
}

int32_t PBX_CALL SendData(PbxHostHandle handle, const char *bytes, int32_t length)
{
    Host *host = Self(handle);
    host->Tick();
    FCHECK(length > 0, "SendData with %d bytes", length);
    const std::string message(bytes, static_cast<size_t>(length));
    FCHECK(message.compare(0, 14, "<Msg Command=\"") == 0 && message.size() >= 21 &&
               message.compare(message.size() - 7, 7, "</Msg>\n") == 0,
           "malformed message %s", message.c_str());
    FCHECK(message.find('\n') == message.size() - 1, "line feed inside %s", message.c_str());
    const int32_t sequence = SentSequence(message);
    if (message.compare(14, 19, "*Acknowledgement*\" ") == 0) {
        FCHECK(host->SequenceSeen(sequence),
               "acknowledgement for sequence %d, which the exchange never sent", sequence);
    } else {
        FCHECK(sequence >= 0 && sequence <= 16380, "own message numbered %d", sequence);
    }
    const int bit = host->sends++ % 8;
    if (host->sendFailMask >> bit & 1) return host->sendGoneMask >> bit & 1 ? -99 : 5;
    return 0;
}

int32_t PBX_CALL IsStopRequested(PbxHostHandle handle)
{
    Host *host = Self(handle);
    host->Tick();
    return host->pos >= host->size && host->commandsLeft == 0 && host->openCommand < 0;
}

void PBX_CALL PostCallRecord(PbxHostHandle handle, int32_t kind, const DateTimeValue *start,
                             const DateTimeValue *startAgain, const TimeSpanValue *duration,
                             const char *extension, int32_t zero, double, const char *dialled)
{
    Host *host = Self(handle);
    host->Tick();
    FCHECK(kind == 105 && zero == 0, "call record kind %d, %d", kind, zero);
    FCHECK(start != startAgain && start->status == startAgain->status, "call start values");
    FCHECK(duration->status == 0 && extension[0] != 0, "call record fields");
    (void)std::strlen(dialled);
}

void PBX_CALL PostRoomEvent(PbxHostHandle handle, const char *code, const DateTimeValue *when,
                            const DateTimeValue *whenAgain, const char *extension, const char *fixed,
                            const char *status)
{
    Host *host = Self(handle);
    host->Tick();
    FCHECK(std::strcmp(code, "21") == 0 && std::strcmp(fixed, "0001") == 0, "room event %s", code);
    FCHECK(when != whenAgain && extension[0] != 0 && status[0] != 0, "room event fields");
}

void PBX_CALL PostWakeUpEvent(PbxHostHandle handle, const char *code, const DateTimeValue *when,
                              const DateTimeValue *wake, const char *extension,
                              const DateTimeValue *wakeAgain, const char *status)
{
    Host *host = Self(handle);
    host->Tick();
    FCHECK(std::strcmp(code, "14") == 0 || std::strcmp(code, "15") == 0 || std::strcmp(code, "22") == 0,
           "wake-up event %s", code);
    FCHECK(when != wake && wake == wakeAgain && extension[0] != 0, "wake-up event fields");
    FCHECK((std::strcmp(code, "22") == 0) == (status[0] != 0), "wake-up status for %s", code);
}

void PBX_CALL ShowMessage(PbxHostHandle handle, const DateTimeValue *when, const char *line)
{
    Host *host = Self(handle);
    host->Tick();
    FCHECK(when->status == PBX_DATETIME_VALID, "operator line stamped invalid: %s", line);
    (void)std::strlen(line);
}

void PBX_CALL SetLinkFault(PbxHostHandle handle, int32_t fault)
{
    Self(handle)->Tick();
    FCHECK(fault == 0 || fault == 1, "link fault %d", fault);
}

int32_t PBX_CALL GetLinkState(PbxHostHandle handle)
{
    Host *host = Self(handle);
    host->Tick();
    if (host->linkDownPolls == 0) return 0;
    if (--host->linkDownPolls == 1) return -1;
    host->framedSinceReset.Restart();  // the recovery resets the protocol
    return 1;
}

void PBX_CALL ResetLink(PbxHostHandle handle)
{
    Host *host = Self(handle);
    host->Tick();
    host->framedSinceReset.Restart();
}

}  // namespace

extern "C" int32_t PBX_CALL Run(const DriverContext *context);

namespace {

const char kUntracedName[] = "FUZZ-UNTRACED";

// Tracing fails: a folder stands where each day's trace file of
// kUntracedName would be (the driven days, whatever the time zone), so the
// failure path runs and no file slows the fuzzing down.
void BlockTheTraceFiles()
{
    static bool blocked = false;
    if (blocked) return;
    blocked = true;
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return;
    std::string folder(path, static_cast<size_t>(n));
    folder.erase(folder.rfind('/') + 1);
    for (const char *date : {"20090304", "20090305", "20090306"}) {
        mkdir((folder + date + "-" + kUntracedName + "-1.trace").c_str(), 0755);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3) return 0;
    BlockTheTraceFiles();
    ResetProcessState();
    clockMs = 5000000;

    Host host;
    host.commandsLeft = data[0] & 3;
    host.control = (data[0] & 4) != 0;
    host.commandSeed = data[0];
    host.sendFailMask = data[1];
    host.sendGoneMask = data[2];
    host.data = data + 3;
    host.size = size - 3;

    DriverContext context;
    std::memset(&context, 0, sizeof context);
    context.hostHandle = &host;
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
    context.driverName = kUntracedName;
    context.driverNumber = 1;

    clockDriven = true;
    const int32_t result = Run(&context);
    clockDriven = false;
    FCHECK(result == 0, "Run returned %d", result);
    FCHECK(host.commandsLeft == 0 && host.openCommand < 0, "Run ended with commands open");
    for (size_t id = 0; id < host.doneCount.size(); ++id) {
        FCHECK(host.doneCount[id] == 1, "command %zu ended with CommandDone %d times", id, host.doneCount[id]);
    }
    int leaked = 0;
    for (PbxText text : host.held) {
        if (PbxTextHeaderOf(text)->refs != 1) ++leaked;
        PbxTextRelease(text);
    }
    FCHECK(leaked == 0, "%d texts the host handed over were not released", leaked);
    return 0;
}
