// Win32 implementation of the operating-system layer.
//
// Time is read only through GetTickCount64 (the process clock) and
// GetLocalTime (the local date and time), both imported from kernel32.
#include "platform/platform.h"

#include <windows.h>

const char kPlatformPathSeparator = '\\';

uint32_t PlatformClockMs()
{
    return static_cast<uint32_t>(GetTickCount64());
}

LocalTimeFields PlatformLocalTime()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    return LocalTimeFields{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

std::string PlatformExecutablePath()
{
    char path[256];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0) return std::string();
    if (n >= sizeof path) n = sizeof path - 1;  // cut, as the older systems do
    return std::string(path, n);
}

bool PlatformFileOpenShared(const std::string &path, PlatformFile *file)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    *file = reinterpret_cast<PlatformFile>(h);
    return true;
}

bool PlatformFileSeekEnd(PlatformFile file)
{
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return SetFilePointerEx(reinterpret_cast<HANDLE>(file), zero, nullptr, FILE_END) != 0;
}

bool PlatformFileWrite(PlatformFile file, const char *bytes, size_t count)
{
    while (count > 0) {
        DWORD chunk = count > 0x10000000u ? 0x10000000u : static_cast<DWORD>(count);
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(file), bytes, chunk, &written, nullptr) ||
            written == 0)
            return false;
        bytes += written;
        count -= written;
    }
    return true;
}

void PlatformFileClose(PlatformFile file)
{
    CloseHandle(reinterpret_cast<HANDLE>(file));
}
