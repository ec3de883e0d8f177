// POSIX implementation of the operating-system layer.
//
// Time is read only through clock_gettime (CLOCK_MONOTONIC for the process
// clock, CLOCK_REALTIME for the local date and time), so that a test
// program can stand in for that one function and drive the driver's clock.
#include "platform/platform.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

const char kPlatformPathSeparator = '/';

uint32_t PlatformClockMs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u +
                  static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

LocalTimeFields PlatformLocalTime()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    time_t seconds = now.tv_sec;
    struct tm local {};
    localtime_r(&seconds, &local);
    return LocalTimeFields{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                           local.tm_hour, local.tm_min, local.tm_sec};
}

std::string PlatformExecutablePath()
{
    char path[256];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    return std::string(path, static_cast<size_t>(n));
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
