// Loads and unloads pbxdriver.dll many times, as a host that restarts its
// driver does, and checks that nothing stays behind: the next free
// thread-local slot, the heap bytes in use and the committed private pages
// and the open handles must be the same after the cycles as before them
// (within the tolerance below).
//
//   reload_test [--cycles N] [--mode MODE]...
//
// Modes (all four unless named):
//   load        LoadLibrary and FreeLibrary on the main thread
//   run         the same with a short Run in between
//   thread      LoadLibrary, Run and FreeLibrary on a thread of their own
//   cross       LoadLibrary on the main thread, Run on another, FreeLibrary
//               on the main thread again
//
// Then an exhausted heap inside Run (see ExhaustedHeap).
//
// Every mode first does a few warm-up cycles (the loader, the heap and the
// trace file's first use settle there), then takes the figures, runs its
// cycles and takes them again. It prints one line a mode and exits with 1
// when any mode left something behind.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driven_clock.h"
#include "pbxdriver.h"

namespace {

// Measured over 300 and over 10 000 cycles of each mode: heap in use +0
// bytes, committed private pages +0, handles +0. Built with exceptions, the
// runtime's exception pool alone, kept by each load, was 18 944 bytes a
// cycle (5.7 MB over 300), and each load left one handle, the lock of the
// unwinder's table of modules. A leak of even 20 bytes a cycle passes 4 KiB
// within the 300 cycles; committed pages move in steps of the heap's growth
// (64 KiB).
const long long kHeapTolerance = 4 * 1024;
const long long kPrivateTolerance = 64 * 1024;
const int kWarmUpCycles = 20;

struct Figures {
    DWORD tlsSlot;          // the slot that the next TlsAlloc gives
    long handles;           // open handles of the process
    long long heapBytes;    // bytes in busy blocks of all the process's heaps
    long long privateBytes; // committed private pages of the address space
    long long workingSet;
};

// K32GetProcessMemoryInfo is in kernel32 from Windows 7 on; looked up so
// that the program needs no psapi import library.
struct MemoryCounters {
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
};
using MemoryInfoFn = BOOL(WINAPI *)(HANDLE, MemoryCounters *, DWORD);

// The handles of the process, counted one by one: handle values are
// multiples of 4, handed out lowest free first, so the scan ends well past the
// highest one in use.
long OpenHandles()
{
    long open = 0;
    uintptr_t lastOpen = 0;
    DWORD flags;
    for (uintptr_t value = 4; value < lastOpen + 16384; value += 4) {
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++open;
            lastOpen = value;
        }
    }
    return open;
}

long long HeapBytesInUse()
{
    HANDLE heaps[256];
    DWORD count = GetProcessHeaps(256, heaps);
    if (count > 256) count = 256;
    long long total = 0;
    for (DWORD i = 0; i < count; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry;
        entry.lpData = nullptr;
        while (HeapWalk(heaps[i], &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += entry.cbData;
        }
        HeapUnlock(heaps[i]);
    }
    return total;
}

long long CommittedPrivateBytes()
{
    long long total = 0;
    MEMORY_BASIC_INFORMATION region;
    const char *at = nullptr;
    while (VirtualQuery(at, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
            total += static_cast<long long>(region.RegionSize);
        const char *next = static_cast<const char *>(region.BaseAddress) + region.RegionSize;
        if (next <= at) break;
        at = next;
    }
    return total;
}

Figures Measure()
{
    Figures f = {};
    // TLS slots are handed out lowest free first, so each one that an
    // unloaded module kept moves this on by one.
    f.tlsSlot = TlsAlloc();
    TlsFree(f.tlsSlot);
    f.handles = OpenHandles();
    f.heapBytes = HeapBytesInUse();
    f.privateBytes = CommittedPrivateBytes();
    static MemoryInfoFn memoryInfo = reinterpret_cast<MemoryInfoFn>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "K32GetProcessMemoryInfo")));
    MemoryCounters m = {};
    m.cb = sizeof m;
    if (memoryInfo != nullptr && memoryInfo(GetCurrentProcess(), &m, sizeof m))
        f.workingSet = static_cast<long long>(m.WorkingSetSize);
    return f;
}

std::string ModulePath()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string full(path, n);
    return full.substr(0, full.find_last_of('\\') + 1) + "pbxdriver.dll";
}

// A host whose link is down: each Run makes a few passes (a loss report
// with its trace line, operator line, fault and reset) and stops.
struct Host {
    int passes;
};

int32_t PBX_CALL LinkDown(PbxHostHandle)
{
    return -1;
}
int32_t PBX_CALL StopAfterPasses(PbxHostHandle handle)
{
    Host *host = static_cast<Host *>(handle);
    return ++host->passes > 3 ? 1 : 0;
}
int32_t PBX_CALL NoCommand(PbxHostHandle, HotelCommand *)
{
    return 1;
}
int32_t PBX_CALL NoByte(PbxHostHandle, unsigned char *)
{
    return 1;
}
int32_t PBX_CALL Sent(PbxHostHandle, const char *, int32_t)
{
    return 0;
}
void PBX_CALL NoGuest(PbxHostHandle, PbxText extension, GuestInfo *)
{
    PbxTextRelease(extension);
}
void PBX_CALL Ignore(PbxHostHandle, HotelCommand *) {}
void PBX_CALL IgnoreError(PbxHostHandle, const char *, HotelCommand *) {}
void PBX_CALL IgnoreCall(PbxHostHandle, int32_t, const DateTimeValue *, const DateTimeValue *,
                         const TimeSpanValue *, const char *, int32_t, double, const char *)
{
}
void PBX_CALL IgnoreRoom(PbxHostHandle, const char *, const DateTimeValue *,
                         const DateTimeValue *, const char *, const char *, const char *)
{
}
void PBX_CALL IgnoreWakeUp(PbxHostHandle, const char *, const DateTimeValue *,
                           const DateTimeValue *, const char *, const DateTimeValue *,
                           const char *)
{
}
void PBX_CALL IgnoreLine(PbxHostHandle, const DateTimeValue *, const char *) {}
void PBX_CALL IgnoreFault(PbxHostHandle, int32_t) {}
void PBX_CALL IgnoreReset(PbxHostHandle) {}

int RunOnce(RunFn run)
{
    Host host = {0};
    DriverContext context;
    memset(&context, 0, sizeof context);
    context.hostHandle = &host;
    context.GetGuestInfo = NoGuest;
    context.GetPendingCommand = NoCommand;
    context.CommandDone = Ignore;
    context.CommandError = IgnoreError;
    context.ReadByte = NoByte;
    context.SendData = Sent;
    context.IsStopRequested = StopAfterPasses;
    context.PostCallRecord = IgnoreCall;
    context.PostRoomEvent = IgnoreRoom;
    context.PostWakeUpEvent = IgnoreWakeUp;
    context.ShowMessage = IgnoreLine;
    context.SetLinkFault = IgnoreFault;
    context.GetLinkState = LinkDown;
    context.ResetLink = IgnoreReset;
    context.driverName = "RELOAD";
    context.driverNumber = 1;
    run(&context);
    return host.passes;
}

enum Mode { kLoad, kRun, kThread, kCross };
const char *const kModeNames[] = {"load", "run", "thread", "cross"};

struct Cycle {
    Mode mode;
    std::string path;
    HMODULE module;
    bool ok;
};

RunFn FindRun(HMODULE module)
{
    return reinterpret_cast<RunFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "Run")));
}

bool LoadRunFree(const std::string &path, bool run)
{
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) return false;
    RunFn fn = FindRun(module);
    bool ok = fn != nullptr && (!run || RunOnce(fn) > 0);
    return FreeLibrary(module) != 0 && ok;
}

DWORD WINAPI ThreadBody(void *argument)
{
    Cycle *cycle = static_cast<Cycle *>(argument);
    if (cycle->mode == kThread) {
        cycle->ok = LoadRunFree(cycle->path, true);
    } else {
        RunFn fn = FindRun(cycle->module);
        cycle->ok = fn != nullptr && RunOnce(fn) > 0;
    }
    return 0;
}

bool OnThread(Cycle *cycle)
{
    HANDLE thread = CreateThread(nullptr, 0, ThreadBody, cycle, 0, nullptr);
    if (thread == nullptr) return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return cycle->ok;
}

bool OneCycle(Mode mode, const std::string &path)
{
    switch (mode) {
    case kLoad:
        return LoadRunFree(path, false);
    case kRun:
        return LoadRunFree(path, true);
    case kThread: {
        Cycle cycle = {mode, path, nullptr, false};
        return OnThread(&cycle);
    }
    case kCross: {
        Cycle cycle = {mode, path, LoadLibraryA(path.c_str()), false};
        if (cycle.module == nullptr) return false;
        bool ok = OnThread(&cycle);
        return FreeLibrary(cycle.module) != 0 && ok;
    }
    }
    return false;
}

// An exhausted heap inside Run: the module's malloc fails from its n-th
// call on, for n = 1, 2, ... until a Run no longer meets the failure. Every
// such Run must return (with 0) instead of ending the process, and the
// module must unload, load again and run normally afterwards.
long mallocCallsLeft = 0;
long mallocFailures = 0;

void *__cdecl FailingMalloc(size_t bytes)
{
    if (mallocCallsLeft > 0) {
        --mallocCallsLeft;
        return malloc(bytes);
    }
    ++mallocFailures;
    return nullptr;
}

bool ExhaustedHeap(const std::string &path)
{
    long runsFailed = 0;
    for (long allowed = 0; allowed < 2000; ++allowed) {
        HMODULE module = LoadLibraryA(path.c_str());
        if (module == nullptr) return false;
        RunFn run = FindRun(module);
        if (run == nullptr || !RedirectImport(module, "malloc", reinterpret_cast<void *>(&FailingMalloc))) {
            printf("out-of-memory: the module imports no malloc\n");
            FreeLibrary(module);
            return false;
        }
        mallocCallsLeft = allowed;
        mallocFailures = 0;
        const int passes = RunOnce(run);
        const bool failedInside = mallocFailures > 0;
        mallocCallsLeft = 1L << 30;  // the unload frees and may allocate
        FreeLibrary(module);
        if (!failedInside) {
            const bool recovered = LoadRunFree(path, true);
            printf("out-of-memory: %ld Runs met a failing malloc (at its call 1 to %ld) and returned; "
                   "the next Run, with %d passes, made fewer calls; load and Run after it: %s\n",
                   runsFailed, allowed, passes, recovered ? "ok" : "FAILED");
            return recovered && runsFailed > 0;
        }
        ++runsFailed;
    }
    printf("out-of-memory: Run never got past the failing malloc\n");
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    long cycles = 300;
    std::vector<Mode> modes;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
            cycles = strtol(argv[++i], nullptr, 10);
        } else if (strcmp(argv[i], "--mode") == 0 && i + 1 < argc) {
            const char *name = argv[++i];
            bool known = false;
            for (int m = 0; m < 4; ++m) {
                if (strcmp(name, kModeNames[m]) == 0) {
                    modes.push_back(static_cast<Mode>(m));
                    known = true;
                }
            }
            if (!known) {
                fprintf(stderr, "unknown mode %s\n", name);
                return 2;
            }
        } else {
            fprintf(stderr, "usage: reload_test [--cycles N] [--mode load|run|thread|cross]...\n");
            return 2;
        }
    }
    if (modes.empty()) modes = {kLoad, kRun, kThread, kCross};
    const std::string path = ModulePath();

    Measure();  // what the first measurement itself sets up stays out of the figures
    bool allFlat = true;
    for (Mode mode : modes) {
        for (int i = 0; i < kWarmUpCycles; ++i) {
            if (!OneCycle(mode, path)) {
                fprintf(stderr, "%s: warm-up cycle %d failed (error %lu)\n", kModeNames[mode], i + 1,
                        GetLastError());
                return 1;
            }
        }
        const Figures before = Measure();
        long done = 0;
        while (done < cycles && OneCycle(mode, path)) ++done;
        const Figures after = Measure();
        const long long heapGrowth = after.heapBytes - before.heapBytes;
        const long long privateGrowth = after.privateBytes - before.privateBytes;
        const bool flat = done == cycles && after.tlsSlot == before.tlsSlot &&
                          after.handles <= before.handles &&
                          heapGrowth <= kHeapTolerance && privateGrowth <= kPrivateTolerance;
        printf("%-6s %ld/%ld cycles: next TLS slot %lu -> %lu, handles %ld -> %ld, "
               "heap in use %+lld bytes, private committed %+lld bytes, working set %+lld bytes: %s\n",
               kModeNames[mode], done, cycles, before.tlsSlot, after.tlsSlot,
               before.handles, after.handles, heapGrowth, privateGrowth,
               after.workingSet - before.workingSet, flat ? "flat" : "LEAK");
        fflush(stdout);
        if (!flat) allFlat = false;
    }
    const bool survived = ExhaustedHeap(path);
    return allFlat && survived ? 0 : 1;
}
