// The operating-system layer: the process clock, the local date and time,
// the path of the process's executable and the append-only trace file.
// One interface, two implementations (Win32 and POSIX).
#ifndef PBX_PLATFORM_H
#define PBX_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

// Milliseconds of a monotonic clock, truncated to 32 bits. The count wraps
// after about 49.7 days: compute every elapsed time as an unsigned 32-bit
// difference, which a wrap does not change.
uint32_t PlatformClockMs();

// The current local date and time, to the second.
struct LocalTimeFields {
    int year;
    int month;   // 1 to 12
    int day;     // 1 to 31
    int hour;
    int minute;
    int second;
};
LocalTimeFields PlatformLocalTime();

// The full path of the process's executable (the main program, not this
// library), cut to at most 255 characters; empty when the query fails.
std::string PlatformExecutablePath();

// The separator between a directory and a file name: '\\' on Windows, '/'.
extern const char kPlatformPathSeparator;

// The trace file: opened for reading and writing, created when missing,
// content kept, with no sharing restriction for other handles.
using PlatformFile = intptr_t;
constexpr PlatformFile kNoPlatformFile = -1;

// Each returns true on success.
bool PlatformFileOpenShared(const std::string &path, PlatformFile *file);
bool PlatformFileSeekEnd(PlatformFile file);
bool PlatformFileWrite(PlatformFile file, const char *bytes, size_t count);
void PlatformFileClose(PlatformFile file);

#endif
