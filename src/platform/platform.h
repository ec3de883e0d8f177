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
// library), whole whatever its length; empty when the query fails.
std::string PlatformExecutablePath();

// The separator between a directory and a file name: '\\' on Windows, '/'.
extern const char kPlatformPathSeparator;

// The longest path of a file that the platform opens, and the longest name
// of a file in a folder, in characters: 259 and 255 on Windows (the path's
// limit of its file API without a long-path prefix), 4095 and 255 on POSIX.
extern const size_t kPlatformMaxPath;
extern const size_t kPlatformMaxName;

// The directory part of a path: everything before the last separator,
// which is searched from the last character down to the second. Empty when
// there is none, so that a name joined to it then begins with the
// separator.
inline std::string DirectoryOf(const std::string &path)
{
    for (size_t i = path.size(); i-- > 1;) {
        if (path[i] == kPlatformPathSeparator) return path.substr(0, i);
    }
    return std::string();
}

using PlatformFile = intptr_t;
constexpr PlatformFile kNoPlatformFile = -1;

// The trace file: `name` (Windows-1250 bytes, no terminator needed) in the
// folder of the process's executable, opened for appending, created when
// missing, content kept, with no sharing restriction for other handles
// (reading, writing, deleting, moving). Every write through the handle
// lands at the end of the file as it is at that moment: POSIX O_APPEND,
// Win32 FILE_APPEND_DATA. A file created here is readable and writable by
// its owner only on POSIX (the trace holds guests' names); on Windows it
// takes the access rules of its folder. A symbolic link (on Windows any
// reparse point) at the path is not followed and not written through: the
// open fails. At the first open of a name the file is created only where
// nothing stands, and an existing one must be a file (not a folder, a
// device or a FIFO); on POSIX one that others may read or write is narrowed
// to its owner before the handle is handed out (the open fails when it
// cannot be). Later lines of the same name cost one open each.
// On Windows the folder comes from the wide API and
// the name is converted from Windows-1250, so that any folder and name
// work. The folder is looked up once; the query is made again only while
// it finds no path. Storage for the path is kept from call to call.
bool PlatformOpenBesideExecutable(const char *name, size_t size, PlatformFile *file);

// Writes all bytes: one system call, unless the system takes fewer bytes
// than offered (a full disk), when it goes on with the rest.
bool PlatformFileWrite(PlatformFile file, const char *bytes, size_t count);
void PlatformFileClose(PlatformFile file);

// The trace file at `path` (the narrow form of TraceFileName), opened for
// appending as PlatformOpenBesideExecutable opens a name the first time
// (no link followed, created only where nothing stands, a file narrowed to
// its owner), with no storage kept from call to call: for a line written
// while another thread may be inside the driver.
bool PlatformOpenTraceFileAt(const std::string &path, PlatformFile *file);

// The system's code for the failure of the platform's file function just
// called on this thread (errno, GetLastError), and its reason in the
// system's words with the code in parentheses: "Permission denied (13)".
int32_t PlatformLastError();
std::string PlatformErrorText(int32_t code);

// Opened for reading and writing with the file position at the start,
// created when missing, content kept, no sharing restriction: for those
// who read or replay the trace file (tests, benchmarks), not for the
// driver's own lines.
bool PlatformFileOpenShared(const std::string &path, PlatformFile *file);
bool PlatformFileSeekEnd(PlatformFile file);

#endif
