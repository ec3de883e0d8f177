// Win32 implementation of the operating-system layer.
//
// Time is read only through GetTickCount64 (the process clock) and
// GetLocalTime (the local date and time), both imported from kernel32.
//
// The trace file goes through the wide API: its folder from
// GetModuleFileNameW, the driver's name converted from Windows-1250, the
// file opened with CreateFileW. The ANSI path (PlatformExecutablePath) is
// for those who want to name the file in the system's code page.
#include "platform/platform.h"

#include <cstring>

#include <windows.h>

const char kPlatformPathSeparator = '\\';
const size_t kPlatformMaxPath = 259;
const size_t kPlatformMaxName = 255;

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

namespace {

// Storage kept from one call to the next: the executable's folder as a wide
// path (once folderKnown), and the wide path of the last file opened beside
// it with the name it was converted from (pathReady false: none).
struct KeptStorage {
    std::wstring folder;
    bool folderKnown = false;
    std::wstring path;
    std::string pathName;
    bool pathReady = false;
} kept;

// The executable's folder in UTF-16, cut as DirectoryOf cuts; empty while
// the query finds no path. The path is not limited in length.
bool ExecutableFolderWide(std::wstring *folder)
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) return false;
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        if (path.size() >= 32768) return false;
        path.resize(path.size() * 2);
    }
    folder->clear();
    for (size_t i = path.size(); i-- > 1;) {
        if (path[i] == L'\\') {
            folder->assign(path, 0, i);
            break;
        }
    }
    return true;
}

// Appends the Windows-1250 bytes as UTF-16; false when they cannot be
// converted.
bool AppendFrom1250(std::wstring *out, const char *bytes, size_t size)
{
    if (size == 0) return true;
    if (size > 0x7FFFFFFF) return false;
    const int count = MultiByteToWideChar(1250, 0, bytes, static_cast<int>(size), nullptr, 0);
    if (count <= 0) return false;
    const size_t at = out->size();
    out->resize(at + static_cast<size_t>(count));
    return MultiByteToWideChar(1250, 0, bytes, static_cast<int>(size), &(*out)[at], count) == count;
}

}  // namespace

bool PlatformOpenBesideExecutable(const char *name, size_t size, PlatformFile *file)
{
    // The wide path is converted again only when the name is not the one
    // it was last converted from (or the folder was not known then).
    if (!kept.folderKnown) {
        kept.folderKnown = ExecutableFolderWide(&kept.folder);
        kept.pathReady = false;
    }
    std::string &pathName = kept.pathName;
    if (!kept.pathReady || pathName.size() != size || std::memcmp(pathName.data(), name, size) != 0) {
        kept.pathReady = false;
        kept.path.assign(kept.folder);
        kept.path += L'\\';
        if (!AppendFrom1250(&kept.path, name, size)) return false;
        pathName.assign(name, size);
        kept.pathReady = true;
    }
    HANDLE h = CreateFileW(kept.path.c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    *file = reinterpret_cast<PlatformFile>(h);
    return true;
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
