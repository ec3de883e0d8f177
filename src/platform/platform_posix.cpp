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
#include <sys/stat.h>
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
    // The file at `path` was made sure of by its first open (OpenTraceFile).
    bool pathChecked = false;
} kept;

// The longest path of the executable read: far beyond any a system makes.
constexpr size_t kMaxExecutablePath = 64 * 1024;

// The text of strerror_r, whichever of its two forms the C library has.
[[maybe_unused]] inline const char *StrerrorText(int result, const char *buffer)
{
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] inline const char *StrerrorText(const char *result, const char *) { return result; }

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
    // every trace line a query of the kernel. The link is read whole,
    // however long the path: readlink cuts without saying so, so a result
    // that fills the buffer is read again into one twice the size.
    std::string &known = kept.executable;
    if (!known.empty()) return known;
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", &path[0], path.size());
        if (n <= 0) return std::string();
        if (static_cast<size_t>(n) < path.size()) {
            path.resize(static_cast<size_t>(n));
            break;
        }
        if (path.size() >= kMaxExecutablePath) return std::string();
        path.resize(path.size() * 2);
    }
    known.swap(path);
    return known;
}

namespace {

// The trace file at `path`, opened for appending. A symbolic link at the
// path is never followed (O_NOFOLLOW, with O_CREAT too): a link planted
// there cannot lead the driver's lines, with the guests' names in them,
// into a file elsewhere or make it create one; a FIFO does not hold the
// open (O_NONBLOCK, which changes nothing for a regular file's writes).
//
// The first open of a name (`checked` false) makes sure of the file: it is
// created only where nothing stands (O_EXCL), for its owner alone; an
// existing one must be a regular file, and one that others may read or
// write is narrowed to its owner before anything is written to it (one
// that cannot be narrowed is not written). Once a name has been checked,
// each line costs one open (created again, for its owner alone, when the
// file was deleted or moved away).
int OpenTraceFile(const char *path, bool checked)
{
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (checked) return open(path, kFlags | O_CREAT, 0600);
    int fd = open(path, kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;  // new: 0600 (or narrower, by the umask)
    fd = open(path, kFlags);
    if (fd < 0) return -1;
    struct stat status {};
    int error = 0;
    if (fstat(fd, &status) != 0) {
        error = errno;
    } else if (!S_ISREG(status.st_mode)) {
        error = EINVAL;  // a device, a FIFO with a reader: not a trace file
    } else if ((status.st_mode & 077) != 0 && fchmod(fd, status.st_mode & 0700) != 0) {
        error = errno;
    }
    if (error == 0) return fd;
    close(fd);
    errno = error;
    return -1;
}

}  // namespace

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
        kept.pathChecked = false;
    }
    const int fd = OpenTraceFile(path.c_str(), kept.pathChecked);
    kept.pathChecked = fd >= 0;
    if (fd < 0) return false;
    *file = fd;
    return true;
}

bool PlatformOpenTraceFileAt(const std::string &path, PlatformFile *file)
{
    const int fd = OpenTraceFile(path.c_str(), false);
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
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

void PlatformFileClose(PlatformFile file)
{
    close(static_cast<int>(file));
}

int32_t PlatformLastError()
{
    return errno;
}

std::string PlatformErrorText(int32_t code)
{
    char text[256];
    // The GNU strerror_r returns its text, the POSIX one fills the buffer.
    const auto result = strerror_r(code, text, sizeof text);
    const char *said = StrerrorText(result, text);
    std::string out = said != nullptr && *said != '\0' ? said : "error";
    out += " (";
    out += std::to_string(code);
    out += ')';
    return out;
}
