// POSIX implementation of the operating-system layer.
//
// Time is read only through clock_gettime (CLOCK_MONOTONIC_COARSE for the
// process clock, CLOCK_REALTIME_COARSE for the local date and time), so
// that a test program can stand in for that one function and drive the
// driver's clock. The coarse clocks tick every few milliseconds, as the
// Windows clocks do, which is finer than any timer of the driver and than
// the second of its date-times; reading them costs a third of the precise
// ones, and the driver reads the clock several times a message.
//
// Files are opened with 64-bit offsets: on 32-bit Linux a trace file would
// otherwise stop at 2 GiB, and every later line would fail.
#define _FILE_OFFSET_BITS 64

#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

const char kPlatformPathSeparator = '/';
const size_t kPlatformMaxPath = 4095;
const size_t kPlatformMaxName = 255;

uint32_t PlatformClockMs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    // The milliseconds modulo 2^32, in 32-bit arithmetic (its wrap gives the
    // same low bits as the full count; a 64-bit division is a library call
    // on i686).
    return static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_nsec) / 1000000u;
}

namespace {

// The last conversion, with what it depended on: the second and the zone
// rules as tzset() last set them. The driver asks for the local time several
// times a message, nearly always within the same second.
struct LocalTimeCache {
    bool valid = false;
    time_t seconds = 0;
    long zoneOffset = 0;
    int zoneDaylight = 0;
    const char *zoneNames[2] = {nullptr, nullptr};
    LocalTimeFields fields{};
};

// Storage kept from one call to the next.
struct KeptStorage {
    LocalTimeCache localTime;
    // The executable's path, once known (empty: not asked yet, or unknown).
    std::string executable;
    // The path of the last file opened beside the executable: the folder and
    // its separator (`prefix` bytes, once folderKnown), then the name.
    std::string path;
    size_t prefix = 0;
    bool folderKnown = false;
} kept;

bool SameZone(const LocalTimeCache &cache)
{
    return cache.zoneOffset == timezone && cache.zoneDaylight == daylight &&
           cache.zoneNames[0] == tzname[0] && cache.zoneNames[1] == tzname[1];
}

}  // namespace

LocalTimeFields PlatformLocalTime()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    time_t seconds = now.tv_sec;
    LocalTimeCache &cache = kept.localTime;
    if (cache.valid && cache.seconds == seconds && SameZone(cache)) return cache.fields;
    struct tm local {};
    localtime_r(&seconds, &local);
    cache.fields = LocalTimeFields{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                   local.tm_hour, local.tm_min, local.tm_sec};
    cache.seconds = seconds;
    cache.zoneOffset = timezone;
    cache.zoneDaylight = daylight;
    cache.zoneNames[0] = tzname[0];
    cache.zoneNames[1] = tzname[1];
    cache.valid = true;
    return cache.fields;
}

std::string PlatformExecutablePath()
{
    // The executable of a process is the one it was started from: the first
    // answer holds for the process's life (as on Windows), which spares
    // every trace line a query of the kernel.
    std::string &known = kept.executable;
    if (!known.empty()) return known;
    char path[256];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    known.assign(path, static_cast<size_t>(n));
    return known;
}

bool PlatformOpenBesideExecutable(const char *name, size_t size, PlatformFile *file)
{
    // The path keeps the folder and its separator from call to call; only
    // the name after them is written again, when it is not the last one.
    std::string &path = kept.path;
    size_t &prefix = kept.prefix;
    if (!kept.folderKnown) {
        const std::string executable = PlatformExecutablePath();
        path.assign(DirectoryOf(executable));
        path += kPlatformPathSeparator;
        prefix = path.size();
        kept.folderKnown = !executable.empty();
    }
    if (path.size() != prefix + size || std::memcmp(path.data() + prefix, name, size) != 0) {
        path.resize(prefix);
        path.append(name, size);
    }
    // The trace holds guests' names: a new file is for its owner alone.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    *file = fd;
    return true;
}

bool PlatformFileOpenShared(const std::string &path, PlatformFile *file)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    *file = fd;
    return true;
}

bool PlatformFileSeekEnd(PlatformFile file)
{
    return lseek(static_cast<int>(file), 0, SEEK_END) != static_cast<off_t>(-1);
}

bool PlatformFileWrite(PlatformFile file, const char *bytes, size_t count)
{
    while (count > 0) {
        ssize_t n = write(static_cast<int>(file), bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

void PlatformFileClose(PlatformFile file)
{
    close(static_cast<int>(file));
}
