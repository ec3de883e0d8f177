// The checking module: a record of its own between the watch and the host,
// whose callbacks call the host's (read anew at each call) and check what
// comes back. See host_check.h.
#include "driver/host_check.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "common/host.h"
#include "common/result.h"
#include "common/text.h"
#include "common/trace.h"

namespace {

constexpr uint32_t kMeasureEveryBytes = 64;  // a ReadByte with a byte is timed now and then

// The kinds of mistake, one counter each.
enum CheckKind {
    kCheckReadByte,
    kCheckSendData,
    kCheckStopValue,
    kCheckEmptyCommand,
    kCheckGuestRelease,
    kCheckOwnedRelease,
    kCheckLateRelease,
    kCheckConvention,
    kCheckKinds
};

const char *const kCheckNames[kCheckKinds] = {"ReadByte",          "SendData",
                                              "IsStopRequested",   "GetPendingCommand",
                                              "GetGuestInfo",      pbxtext::kCheckOwnedReleaseName,
                                              pbxtext::kCheckLateReleaseName, pbxtext::kCheckConventionName};

constexpr LinePattern kMistakeLine = LineOf(pbxtext::kCheckMistake, 3);
constexpr LinePattern kSummaryLine = LineOf(pbxtext::kCheckSummary, 2);
constexpr LinePattern kSummaryKinds = LineOf(pbxtext::kCheckSummaryKinds, 1);
constexpr LinePattern kSummaryWarnings = LineOf(pbxtext::kCheckSummaryWarnings, 2);

// One mistake of the host: in a callback, against one expectation, and
// for a text of the command, the field's name (or nullptr). Each is
// written by the rule of the watch's warnings (SlotDue), on its own: a
// mistake never hides another one.
struct MistakeSlot {
    const char *callback = nullptr;
    const char *expected = nullptr;
    const char *field = nullptr;
    WatchSlot slot;
};

// Room for every mistake the checks can tell: a released text of the 13
// fields in each of the 10 callbacks that may release one, a calling
// convention in each of the 14, and the 8 others.
constexpr int kMistakeSlots = 160;

// A text of the current command, held by the checks with a reference of
// their own: `expected` is its count while nobody but the command's field
// and the guard holds it.
struct TextGuard {
    PbxText text = nullptr;
    int32_t expected = 0;
    const char *field = "";
};

constexpr int kGuardedFields = 16;     // the texts of a HotelCommand and its GuestInfo
constexpr int kQuarantined = 64;       // freed texts kept back, poisoned

struct HostCheck {
    HostWatch *watch = nullptr;         // of the Run in progress
    const DriverContext *host = nullptr;
    DriverContext record{};             // what the watch calls
    uint32_t unmeasured = 0;            // ReadByte calls with a byte not timed
    uint32_t checks[kCheckKinds] = {};
    TextGuard guards[kGuardedFields];
    int guardCount = 0;
    bool commandOpen = false;           // fetched, and CommandDone not called yet
    PbxText handedExtension = nullptr;  // given to GetGuestInfo in this command
    int32_t handedRefs = 0;             // its count before GetGuestInfo
    void *quarantine[kQuarantined] = {};
    int quarantineNext = 0;
    MistakeSlot mistakes[kMistakeSlots];
    int mistakeCount = 0;
};

// The checks of the Run in progress (one Run at a time per process).
HostCheck check;

// The slot of a mistake; the last one, shared, should a host ever make
// more than there is room for.
WatchSlot *SlotOf(const char *callback, const char *expected, const char *field)
{
    for (int i = 0; i < check.mistakeCount; ++i) {
        MistakeSlot &m = check.mistakes[i];
        if (m.expected == expected && std::strcmp(m.callback, callback) == 0 &&
            (m.field == field || (m.field != nullptr && field != nullptr && std::strcmp(m.field, field) == 0))) {
            return &m.slot;
        }
    }
    if (check.mistakeCount == kMistakeSlots) return &check.mistakes[kMistakeSlots - 1].slot;
    MistakeSlot &m = check.mistakes[check.mistakeCount++];
    m = MistakeSlot{callback, expected, field, WatchSlot{}};
    return &m.slot;
}

// One mistake, counted by its kind for the summary, and written
// (kCheckMistake: the callback, what was expected, what came) when due.
// `callback`, `expected` and `field` are the checks' own constants: the
// mistake is told by them.
void Mistake(CheckKind kind, const char *callback, const char *expected, const std::string &came,
             const char *field = nullptr)
{
    ++check.checks[kind];
    WatchSlot *slot = SlotOf(callback, expected, field);
    if (!SlotDue(slot)) return;
    std::string line;
    AppendLine(&line, kMistakeLine, {callback, expected, came});
    WriteSlot(slot, &check.watch->proxy, line.c_str(), pbxtext::kCheckRepeated);
}

std::string Number(long value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%ld", value);
    return text;
}

// A pattern of the table with one number (and before it one text).
std::string Filled(const char *pattern, long value)
{
    char text[256];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string Filled(const char *pattern, const char *part, long value)
{
    char text[256];
    std::snprintf(text, sizeof text, pattern, part, value);
    return text;
}

int32_t Refs(PbxText text)
{
    return PbxTextHeaderOf(text)->refs;
}

bool Tracked(PbxText text)
{
    return text != nullptr && text != PbxTextEmpty() && Refs(text) > 0;
}

// A text the driver lets go of for the last time: its bytes overwritten
// and its count set to a mark, kept back for a while before it is freed,
// so that a host that still reads it sees "[freed]" and one that releases
// it moves the mark.
constexpr int32_t kFreedMark = 0x0FEE0000;

void FlushQuarantined(void *block)
{
    PbxTextHeader *header = static_cast<PbxTextHeader *>(block);
    if (header->refs != kFreedMark) {
        Mistake(kCheckLateRelease, "PbxTextRelease", pbxtext::kExpectNoUseAfterFree,
                Filled(pbxtext::kCameReleasedAfterFree, kFreedMark - header->refs));
    }
    PbxTextFree(block);
}

void LetGo(PbxText text)
{
    PbxTextHeader *header = PbxTextHeaderOf(text);
    if (header->refs > 1) {
        PbxTextRelease(text);
        return;
    }
    static const char kPoison[] = "[freed]";
    for (int32_t i = 0; i < header->length; ++i) text[i] = kPoison[i % 7];
    header->refs = kFreedMark;
    void *&slot = check.quarantine[check.quarantineNext];
    if (slot != nullptr) FlushQuarantined(slot);
    slot = header;
    check.quarantineNext = (check.quarantineNext + 1) % kQuarantined;
}

struct TextField {
    PbxText text;
    const char *name;
};

// Texts of the current command, each held with a reference of the checks'
// own.
void GuardTexts(const TextField *fields, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const TextField &f = fields[i];
        if (!Tracked(f.text) || check.guardCount == kGuardedFields) continue;
        PbxTextAddRef(f.text);
        check.guards[check.guardCount++] = TextGuard{f.text, Refs(f.text), f.name};
    }
}

// The texts of the command just fetched.
void GuardCommand(HotelCommand *command)
{
    const TextField fields[] = {{command->code, "command->code"},
                                {command->extension, "command->extension"},
                                {command->otherExtension, "command->otherExtension"},
                                {command->reserved28, "command->reserved28"},
                                {command->reserved32, "command->reserved32"},
                                {command->reserved84, "command->reserved84"}};
    GuardTexts(fields, sizeof fields / sizeof fields[0]);
}

// The guest's texts as GetGuestInfo filled them: the driver releases them
// with the command.
void GuardGuest(GuestInfo *guest)
{
    const TextField fields[] = {{guest->namePart1, "guest->namePart1"},   {guest->namePart2, "guest->namePart2"},
                                {guest->language, "guest->language"},     {guest->reserved4, "guest->reserved4"},
                                {guest->reserved8, "guest->reserved8"},   {guest->reserved20, "guest->reserved20"},
                                {guest->reserved28, "guest->reserved28"}};
    GuardTexts(fields, sizeof fields / sizeof fields[0]);
}

// After a callback that may touch the command: a text of it that the host
// released is the driver's (reported, and its count made good, so that the
// driver's own release does not free it under the guard).
void CheckGuards(const char *callback)
{
    for (int i = 0; i < check.guardCount; ++i) {
        TextGuard &g = check.guards[i];
        int32_t deficit = g.expected - Refs(g.text);
        if (g.text == check.handedExtension && check.handedRefs != 0) deficit -= 1;  // its own reference, still out
        if (deficit <= 0) continue;
        Mistake(kCheckOwnedRelease, callback, pbxtext::kExpectTextsStay,
                Filled(pbxtext::kCameFieldReleased, g.field, deficit), g.field);
        for (; deficit > 0; --deficit) PbxTextAddRef(g.text);
    }
}

// The previous command's texts let go of.
void ReleaseGuards()
{
    for (int i = 0; i < check.guardCount; ++i) LetGo(check.guards[i].text);
    check.guardCount = 0;
    check.handedExtension = nullptr;
    check.handedRefs = 0;
}

void CheckStoredByte(int32_t result, const unsigned char *value)
{
    if (result == 0 && *value == 0) {
        Mistake(kCheckReadByte, "ReadByte", pbxtext::kExpectStoredByte, pbxtext::kCameNoByte);
    } else if (result != 0 && result != 1 && result != kHostLinkGone) {
        Mistake(kCheckReadByte, "ReadByte", pbxtext::kExpectReadByteResult, Number(result));
    }
}

void CheckStopValue(int32_t result)
{
    if (result != 0 && result != 1) Mistake(kCheckStopValue, "IsStopRequested", pbxtext::kExpectStopResult, Number(result));
}

void CheckFetched(int32_t result, HotelCommand *command)
{
    ReleaseGuards();
    if (result != 0) return;
    check.commandOpen = true;
    if (TextOf(command->code).empty()) {
        Mistake(kCheckEmptyCommand, "GetPendingCommand", pbxtext::kExpectFilledCommand, pbxtext::kCameEmptyCode);
    }
    GuardCommand(command);
}

void BeforeGuestInfo(PbxText extension)
{
    check.handedExtension = Tracked(extension) ? extension : nullptr;
    check.handedRefs = check.handedExtension ? Refs(extension) : 0;
}

// The extension is one reference that GetGuestInfo must release once.
void AfterGuestInfo(GuestInfo *guest)
{
    GuardGuest(guest);
    if (check.handedExtension == nullptr) return;
    const int32_t released = check.handedRefs - Refs(check.handedExtension);
    if (released > 1) {
        Mistake(kCheckGuestRelease, "GetGuestInfo", pbxtext::kExpectExtensionReleased,
                Filled(pbxtext::kCameReleasedTimes, released));
        for (int32_t extra = released - 1; extra > 0; --extra) PbxTextAddRef(check.handedExtension);
    }
    if (released >= 1) check.handedRefs = 0;  // handed back; what is left is checked as the command's
    CheckGuards("GetGuestInfo");
}

void AfterCommandDone()
{
    check.commandOpen = false;
    if (check.handedExtension != nullptr && check.handedRefs != 0 && Refs(check.handedExtension) >= check.handedRefs) {
        Mistake(kCheckGuestRelease, "GetGuestInfo", pbxtext::kExpectExtensionReleasedByEnd, pbxtext::kCameNotReleased);
        check.handedRefs = 0;
    }
    CheckGuards("CommandDone");
}

// ---- Calling the host ---------------------------------------------------------

// A callback declared with another calling convention than cdecl (stdcall,
// the usual one of Windows's own interfaces) pops its arguments itself, and
// the caller, which pops them too, loses its stack. On 32-bit x86 the host
// is called through a few lines of assembly that push the arguments, call,
// and give back how far the callee moved the stack pointer, putting it back
// in either case: the mistake is named, and nothing crashes for it.
#if defined(__i386__)
extern "C" int32_t CallWithArguments(const void *callback, const uint32_t *words, int32_t count,
                                     int32_t *popped) __asm__("pbx_call_with_arguments");
__asm__(".text\n"
        "pbx_call_with_arguments:\n"
        "  pushl %ebp\n"
        "  movl %esp, %ebp\n"
        "  pushl %esi\n"
        "  pushl %edi\n"
        "  pushl %ebx\n"
        "  movl 16(%ebp), %ecx\n"      // the number of words
        "  movl 12(%ebp), %edx\n"      // the words
        "  leal 0(,%ecx,4), %eax\n"
        "  movl %esp, %edi\n"
        "  subl %eax, %edi\n"
        "  andl $-16, %edi\n"          // the stack aligned for the call, as the ABI wants it
        "  movl %edi, %esp\n"
        "  xorl %eax, %eax\n"
        "1:\n"
        "  cmpl %ecx, %eax\n"
        "  jae 2f\n"
        "  movl (%edx,%eax,4), %ebx\n"
        "  movl %ebx, (%esp,%eax,4)\n"
        "  incl %eax\n"
        "  jmp 1b\n"
        "2:\n"
        "  movl %esp, %edi\n"
        "  call *8(%ebp)\n"
        "  movl %esp, %ecx\n"
        "  subl %edi, %ecx\n"          // what the callee popped: 0 for cdecl
        "  movl 20(%ebp), %edx\n"
        "  movl %ecx, (%edx)\n"
        "  leal -12(%ebp), %esp\n"
        "  popl %ebx\n"
        "  popl %edi\n"
        "  popl %esi\n"
        "  popl %ebp\n"
        "  ret\n");
#endif

void ConventionMistake(const char *callback, int32_t popped)
{
    Mistake(kCheckConvention, callback, pbxtext::kExpectCdecl, Filled(pbxtext::kCameCalleePopped, popped));
}

template <typename T>
struct Same {
    using type = T;
};

// Calls the host's callback with the arguments; on 32-bit x86 through
// CallWithArguments, which tells a callee that popped its arguments.
template <typename R, typename... A>
R CallHost(const char *name, R (*callback)(A...), typename Same<A>::type... arguments)
{
#if defined(__i386__)
    static_assert(((sizeof(A) % 4 == 0) && ...), "every argument is whole words");
    uint32_t words[(sizeof(A) + ... + 0) / 4 + 1];
    char *at = reinterpret_cast<char *>(words);
    ((std::memcpy(at, &arguments, sizeof(A)), at += sizeof(A)), ...);
    int32_t popped = 0;
    const int32_t result = CallWithArguments(reinterpret_cast<const void *>(callback), words,
                                             static_cast<int32_t>((sizeof(A) + ... + 0) / 4), &popped);
    if (popped != 0) ConventionMistake(name, popped);
    if constexpr (std::is_void_v<R>) {
        (void)result;
    } else {
        return static_cast<R>(result);
    }
#else
    (void)name;
    return callback(arguments...);
#endif
}

// After any callback while a command is out with the host: a text of it
// released is named now, with the callback in which it happened.
void AfterCallback(const char *callback)
{
    if (check.commandOpen && check.guardCount != 0) CheckGuards(callback);
}

// ---- The checks' record: each callback calls the host's ----------------------

const DriverContext *Host(PbxHostHandle)
{
    return check.host;
}

void PBX_CALL CheckGetGuestInfo(PbxHostHandle h, PbxText extension, GuestInfo *guest)
{
    const DriverContext *host = Host(h);
    BeforeGuestInfo(extension);
    CallHost("GetGuestInfo", host->GetGuestInfo, host->hostHandle, extension, guest);
    AfterGuestInfo(guest);
}

int32_t PBX_CALL CheckGetPendingCommand(PbxHostHandle h, HotelCommand *command)
{
    const DriverContext *host = Host(h);
    const int32_t result = CallHost("GetPendingCommand", host->GetPendingCommand, host->hostHandle, command);
    CheckFetched(result, command);
    return result;
}

void PBX_CALL CheckCommandDone(PbxHostHandle h, HotelCommand *command)
{
    const DriverContext *host = Host(h);
    CallHost("CommandDone", host->CommandDone, host->hostHandle, command);
    AfterCommandDone();
}

void PBX_CALL CheckCommandError(PbxHostHandle h, const char *resultCode, HotelCommand *command)
{
    const DriverContext *host = Host(h);
    CallHost("CommandError", host->CommandError, host->hostHandle, resultCode, command);
    CheckGuards("CommandError");
}

// The watch leaves ReadByte, called for every byte, to the host; here it is
// checked at every call and timed now and then.
int32_t PBX_CALL CheckReadByte(PbxHostHandle h, unsigned char *value)
{
    const DriverContext *host = Host(h);
    WatchEnter(check.watch);
    *value = 0;
    const int32_t result = CallHost("ReadByte", host->ReadByte, host->hostHandle, value);
    CheckStoredByte(result, value);
    AfterCallback("ReadByte");
    if (result == 0 && ++check.unmeasured < kMeasureEveryBytes) return result;
    check.unmeasured = 0;
    WatchTimed(check.watch, "ReadByte");
    return result;
}

int32_t PBX_CALL CheckSendData(PbxHostHandle h, const char *bytes, int32_t length)
{
    const DriverContext *host = Host(h);
    const int32_t result = CallHost("SendData", host->SendData, host->hostHandle, bytes, length);
    AfterCallback("SendData");
    return result;
}

// Timed here: the watch counts the stop check, a flag's read asked twice a
// pass, with the callback that follows it.
int32_t PBX_CALL CheckIsStopRequested(PbxHostHandle h)
{
    const DriverContext *host = Host(h);
    const int32_t result = CallHost("IsStopRequested", host->IsStopRequested, host->hostHandle);
    CheckStopValue(result);
    AfterCallback("IsStopRequested");
    WatchTimed(check.watch, "IsStopRequested");
    return result;
}

void PBX_CALL CheckPostCallRecord(PbxHostHandle h, int32_t kind, const DateTimeValue *start,
                                  const DateTimeValue *startAgain, const TimeSpanValue *duration,
                                  const char *extension, int32_t zero, double price, const char *dialled)
{
    const DriverContext *host = Host(h);
    CallHost("PostCallRecord", host->PostCallRecord, host->hostHandle, kind, start, startAgain, duration, extension,
             zero, price, dialled);
    AfterCallback("PostCallRecord");
}

void PBX_CALL CheckPostRoomEvent(PbxHostHandle h, const char *code, const DateTimeValue *when,
                                 const DateTimeValue *whenAgain, const char *extension, const char *fixed,
                                 const char *statusCode)
{
    const DriverContext *host = Host(h);
    CallHost("PostRoomEvent", host->PostRoomEvent, host->hostHandle, code, when, whenAgain, extension, fixed,
             statusCode);
    AfterCallback("PostRoomEvent");
}

void PBX_CALL CheckPostWakeUpEvent(PbxHostHandle h, const char *code, const DateTimeValue *when,
                                   const DateTimeValue *wakeTime, const char *extension,
                                   const DateTimeValue *wakeTimeAgain, const char *status)
{
    const DriverContext *host = Host(h);
    CallHost("PostWakeUpEvent", host->PostWakeUpEvent, host->hostHandle, code, when, wakeTime, extension,
             wakeTimeAgain, status);
    AfterCallback("PostWakeUpEvent");
}

void PBX_CALL CheckShowMessage(PbxHostHandle h, const DateTimeValue *when, const char *line)
{
    const DriverContext *host = Host(h);
    CallHost("ShowMessage", host->ShowMessage, host->hostHandle, when, line);
    AfterCallback("ShowMessage");
}

void PBX_CALL CheckSetLinkFault(PbxHostHandle h, int32_t fault)
{
    const DriverContext *host = Host(h);
    CallHost("SetLinkFault", host->SetLinkFault, host->hostHandle, fault);
}

int32_t PBX_CALL CheckGetLinkState(PbxHostHandle h)
{
    const DriverContext *host = Host(h);
    // A new pass: the last command, if any, has been released by the driver.
    check.commandOpen = false;
    if (check.guardCount != 0) ReleaseGuards();
    return CallHost("GetLinkState", host->GetLinkState, host->hostHandle);
}

void PBX_CALL CheckResetLink(PbxHostHandle h)
{
    const DriverContext *host = Host(h);
    CallHost("ResetLink", host->ResetLink, host->hostHandle);
}

}  // namespace

const DriverContext *CheckBegin(HostWatch *watch, const DriverContext *host)
{
    check.watch = watch;
    check.host = host;
    check.unmeasured = 0;
    check.commandOpen = false;
    check.mistakeCount = 0;
    for (uint32_t &count : check.checks) count = 0;
    DriverContext &r = check.record;
    r.hostHandle = host->hostHandle;
    r.GetGuestInfo = CheckGetGuestInfo;
    r.GetPendingCommand = CheckGetPendingCommand;
    r.CommandDone = CheckCommandDone;
    r.CommandError = CheckCommandError;
    r.ReadByte = CheckReadByte;
    r.SendData = CheckSendData;
    r.IsStopRequested = CheckIsStopRequested;
    r.PostCallRecord = CheckPostCallRecord;
    r.PostRoomEvent = CheckPostRoomEvent;
    r.PostWakeUpEvent = CheckPostWakeUpEvent;
    r.ShowMessage = CheckShowMessage;
    r.SetLinkFault = CheckSetLinkFault;
    r.GetLinkState = CheckGetLinkState;
    r.ResetLink = CheckResetLink;
    r.driverName = host->driverName;
    r.driverNumber = host->driverNumber;
    return &r;
}

void CheckFailedSend(int32_t result, int32_t length)
{
    if (result == kHostLinkGone) return;
    Mistake(kCheckSendData, "SendData", pbxtext::kExpectSendResult,
            result == length ? Filled(pbxtext::kCameByteCount, result) : Number(result));
}

void CheckEnd()
{
    ReleaseGuards();
    for (void *&block : check.quarantine) {
        if (block != nullptr) FlushQuarantined(block);
        block = nullptr;
    }
    uint32_t total = 0, warned = 0;
    std::string parts, warnings;
    for (int k = 0; k < kCheckKinds; ++k) {
        if (check.checks[k] == 0) continue;
        total += check.checks[k];
        parts += (parts.empty() ? "" : ", ") + std::string(kCheckNames[k]) + " " + Number(check.checks[k]);
    }
    for (int k = 0; k < kWarningKinds; ++k) {
        const uint32_t count = check.watch->slots[k].total;
        if (count == 0) continue;
        warned += count;
        warnings += (warnings.empty() ? "" : ", ") + std::string(kWarningNames[k]) + " " + Number(count);
    }
    std::string line = pbxtext::kCheckSummaryNone;
    if (total != 0 || warned != 0) {
        std::string kinds, counted;
        if (!parts.empty()) AppendLine(&kinds, kSummaryKinds, {parts});
        if (warned != 0) AppendLine(&counted, kSummaryWarnings, {Number(warned), warnings});
        line.clear();
        AppendLine(&line, kSummaryLine, {Number(total), kinds + counted});
    }
    Trace(&check.watch->proxy, kTraceEvent, line);
}
