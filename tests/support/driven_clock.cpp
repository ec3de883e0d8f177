#include "driven_clock.h"

#include "calendar.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <cstdlib>
#endif

namespace {

struct Clock {
    bool driven = false;
    uint64_t ms = 0;
    int64_t localSeconds = 0;  // local time, as seconds since 1970-01-01, at localSetAtMs
    uint64_t localSetAtMs = 0;
};
Clock clockState;

int64_t LocalSecondsNow()
{
    // Whole seconds only: 2999 ms after the anchor adds 2. The reading must not lie before
    // localSetAtMs, as the difference is unsigned.
    return clockState.localSeconds +
           static_cast<int64_t>((clockState.ms - clockState.localSetAtMs) / 1000);
}

}  // namespace

void DrivenClockSetMs(uint64_t ms)
{
    // The local time stays where it is; it goes on from the new reading.
    if (clockState.driven) clockState.localSeconds = LocalSecondsNow();
    clockState.localSetAtMs = ms;
    clockState.driven = true;
    clockState.ms = ms;
}

void DrivenClockAdvanceMs(uint64_t ms)
{
    // Does not turn the driven clock on; one of the setters must have done that for the change to
    // be seen.
    clockState.ms += ms;
}

uint64_t DrivenClockMs()
{
    return clockState.ms;
}

int64_t DrivenClockLocalSeconds()
{
    return LocalSecondsNow();
}

void DrivenClockSetLocal(int year, int month, int day, int hour, int minute, int second)
{
#ifndef _WIN32
    // Local time is UTC for the test program, so the driver's localtime_r
    // gives back exactly what was set here.
    setenv("TZ", "UTC0", 1);
    tzset();
#endif
    clockState.driven = true;
    clockState.localSeconds = TestDaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // The given time holds from the current reading on, so later advances move both clocks
    // together.
    clockState.localSetAtMs = clockState.ms;
}

void DrivenClockUseRealTime()
{
    clockState.driven = false;
}

#ifdef _WIN32

namespace {

void CivilFromSeconds(int64_t seconds, SYSTEMTIME *out)
{
    const TestCivil c = TestCivilFromSeconds(seconds);
    std::memset(out, 0, sizeof *out);
    out->wYear = static_cast<WORD>(c.year);
    out->wMonth = static_cast<WORD>(c.month);
    out->wDay = static_cast<WORD>(c.day);
    out->wHour = static_cast<WORD>(c.hour);
    out->wMinute = static_cast<WORD>(c.minute);
    out->wSecond = static_cast<WORD>(c.second);
}

// The real functions, taken from kernel32 itself: this program's own
// imports may be redirected too.
using TickFn = ULONGLONG(WINAPI *)();
using LocalTimeFn = VOID(WINAPI *)(LPSYSTEMTIME);

template <typename Fn>
Fn Kernel32(const char *name)
{
    // Through void(*)(void), the one type that converts to any other
    // function pointer without a warning.
    using AnyFn = void (*)(void);
    return reinterpret_cast<Fn>(
        reinterpret_cast<AnyFn>(GetProcAddress(GetModuleHandleA("kernel32.dll"), name)));
}

ULONGLONG WINAPI DrivenGetTickCount64()
{
    // Looked up once and kept, for the calls made while the clock is not driven.
    static const TickFn real = Kernel32<TickFn>("GetTickCount64");
    if (clockState.driven) return clockState.ms;
    return real();
}

VOID WINAPI DrivenGetLocalTime(LPSYSTEMTIME out)
{
    static const LocalTimeFn real = Kernel32<LocalTimeFn>("GetLocalTime");
    if (clockState.driven) {
        CivilFromSeconds(LocalSecondsNow(), out);
        return;
    }
    real(out);
}

bool Redirect(HMODULE module, const char *name, void *replacement)
{
    BYTE *base = reinterpret_cast<BYTE *>(module);
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // A module without an import table has nothing to redirect.
    if (dir.VirtualAddress == 0) return false;
    bool found = false;
    for (auto *imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress);
         imp->Name != 0; ++imp) {
        // Loading overwrites the FirstThunk slots with addresses, so names are read from the
        // original table where there is one. Both tables run in step: the name at one index
        // belongs to the slot at the same index.
        DWORD namesRva = imp->OriginalFirstThunk ? imp->OriginalFirstThunk : imp->FirstThunk;
        auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + namesRva);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + imp->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal carries no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            auto *byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char *>(byName->Name), name) != 0) continue;
            DWORD old = 0;
            // The slot may lie in read-only memory, so it is made writable for the one store and
            // then given its old protection back.
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
            found = true;
        }
    }
    return found;
}

}  // namespace

bool RedirectImport(void *module, const char *name, void *replacement)
{
    return Redirect(static_cast<HMODULE>(module), name, replacement);
}

bool DrivenClockHook(void *module)
{
    HMODULE m = static_cast<HMODULE>(module);
    // Both redirections are tried before the results are joined, so a missing first import does
    // not keep the second from being replaced.
    bool tick = Redirect(m, "GetTickCount64", reinterpret_cast<void *>(&DrivenGetTickCount64));
    bool local = Redirect(m, "GetLocalTime", reinterpret_cast<void *>(&DrivenGetLocalTime));
    return tick && local;
}

#else

bool DrivenClockHook(void *)
{
    // There is no import table to change here, as the clock_gettime below already serves the
    // loaded modules.
    return true;
}

// Stands in for the C library's clock_gettime in this program and in the
// modules it loads.
extern "C" int clock_gettime(clockid_t id, struct timespec *ts) noexcept
{
    const bool monotonic = id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_COARSE;
    const bool realTime = id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
    if (clockState.driven && (monotonic || realTime)) {
        if (monotonic) {
            ts->tv_sec = static_cast<time_t>(clockState.ms / 1000);
            // A reading of 1234 ms gives 1 s and 234 * 1000000 ns.
            ts->tv_nsec = static_cast<long>(clockState.ms % 1000 * 1000000);
        } else {
            // Local seconds can stand for UTC here because DrivenClockSetLocal sets the time zone
            // to UTC.
            ts->tv_sec = static_cast<time_t>(LocalSecondsNow());
            ts->tv_nsec = 0;
        }
        return 0;
    }
    // Goes straight to the kernel, since calling clock_gettime by name would come back to this
    // function. Clocks other than the four above take this way even while driven.
    return static_cast<int>(syscall(SYS_clock_gettime, id, ts));
}

#endif
