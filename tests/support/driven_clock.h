// Drives the driver's process clock and local date-time from a test, so
// that minutes of link time pass in microseconds.
//
// The driver reads time only through clock_gettime on Linux and through
// GetTickCount64 and GetLocalTime on Windows. A test program stands in for
// clock_gettime itself (the driver's module binds to the program's
// definition); on Windows DrivenClockHook redirects a loaded module's
// imports of the two functions. Until a Set call, the real clocks are used.
#ifndef PBX_TESTS_DRIVEN_CLOCK_H
#define PBX_TESTS_DRIVEN_CLOCK_H

#include <cstdint>

// The monotonic clock in milliseconds (the driver keeps its low 32 bits).
void DrivenClockSetMs(uint64_t ms);
void DrivenClockAdvanceMs(uint64_t ms);
uint64_t DrivenClockMs();
// The local date and time shown now, as seconds since 1970-01-01.
int64_t DrivenClockLocalSeconds();

// The local date and time at this moment; it advances with the clock.
void DrivenClockSetLocal(int year, int month, int day, int hour, int minute, int second);

// Back to the real clocks.
void DrivenClockUseRealTime();

// Redirects the clock imports of a loaded module (an HMODULE) to the driven
// clock. Returns false when the module imports neither function. On Linux
// nothing needs redirecting and it returns true.
bool DrivenClockHook(void *module);

#ifdef _WIN32
// Points every import of the function `name` by a loaded module (an
// HMODULE) at `replacement`. Returns false when the module imports no such
// function.
bool RedirectImport(void *module, const char *name, void *replacement);
#endif

#endif
