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

namespace {

// The longest path of the executable read, in characters: a path with the
// \\?\ prefix holds at most 32767.
constexpr size_t kMaxExecutablePath = 32768;

}  // namespace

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
    // Read whole, however long: a result that fills the buffer may be cut,
    // so it is read again into one twice the size.
    std::string path(MAX_PATH, '\0');
    for (;;) {
        const DWORD n = GetModuleFileNameA(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) return std::string();
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        if (path.size() >= kMaxExecutablePath) return std::string();
        path.resize(path.size() * 2);
    }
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
    // The file at `path` was made sure of by its first open (OpenTraceFile).
    bool pathChecked = false;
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
        if (path.size() >= kMaxExecutablePath) return false;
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

// A path as long as MAX_PATH or longer in the form the file functions take
// whatever its length: "\\?\C:\..." for a drive's, "\\?\UNC\server\..."
// for a share's. A shorter path, or one in that form already, stays as it
// is (the long form takes the path literally: no "/" for "\").
void MakeLongForm(std::wstring *path)
{
    if (path->size() < MAX_PATH || path->compare(0, 4, L"\\\\?\\") == 0 || path->compare(0, 4, L"\\\\.\\") == 0) return;
    if (path->size() >= 3 && (*path)[1] == L':' && (*path)[2] == L'\\') {
        path->insert(0, L"\\\\?\\");
    } else if (path->compare(0, 2, L"\\\\") == 0) {
        path->replace(0, 2, L"\\\\?\\UNC\\");
    }
}

// The trace file at `path`, opened for appending. A reparse point at the
// path (a symbolic link, a junction, a mount point) is opened as itself
// (FILE_FLAG_OPEN_REPARSE_POINT), never followed: the driver's lines, with
// the guests' names in them, go into no file elsewhere.
//
// The first open of a name (`checked` false) makes sure of the file: it is
// created only where nothing stands (CREATE_NEW); an existing one that is a
// reparse point or a folder is refused. Once a name has been checked, each
// line costs one open (created again when the file was deleted or moved).
HANDLE OpenTraceFile(const wchar_t *path, bool checked)
{
    const DWORD access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    if (checked) return CreateFileW(path, access, share, nullptr, OPEN_ALWAYS, flags, nullptr);
    HANDLE h = CreateFileW(path, access, share, nullptr, CREATE_NEW, flags, nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
    h = CreateFileW(path, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    BY_HANDLE_FILE_INFORMATION info;
    DWORD error = 0;
    if (!GetFileInformationByHandle(h, &info)) {
        error = GetLastError();
    } else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        error = ERROR_CANT_ACCESS_FILE;
    }
    if (error == 0) return h;
    CloseHandle(h);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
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
        if (!AppendFrom1250(&kept.path, name, size)) {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
        MakeLongForm(&kept.path);
        pathName.assign(name, size);
        kept.pathReady = true;
        kept.pathChecked = false;
    }
    HANDLE h = OpenTraceFile(kept.path.c_str(), kept.pathChecked);
    kept.pathChecked = h != INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE) return false;
    *file = reinterpret_cast<PlatformFile>(h);
    return true;
}

bool PlatformOpenTraceFileAt(const std::string &path, PlatformFile *file)
{
    // The narrow path is in the ANSI code page, as PlatformExecutablePath
    // gives it.
    if (path.empty() || path.size() > 0x7FFFFFFF) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    const int count = MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    if (count <= 0) return false;
    std::wstring wide(static_cast<size_t>(count), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), &wide[0], count) != count) return false;
    MakeLongForm(&wide);
    HANDLE h = OpenTraceFile(wide.c_str(), false);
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
        if (!WriteFile(reinterpret_cast<HANDLE>(file), bytes, chunk, &written, nullptr)) return false;
        if (written == 0) {
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        bytes += written;
        count -= written;
    }
    return true;
}

void PlatformFileClose(PlatformFile file)
{
    CloseHandle(reinterpret_cast<HANDLE>(file));
}

int32_t PlatformLastError()
{
    return static_cast<int32_t>(GetLastError());
}

std::string PlatformErrorText(int32_t error)
{
    char text[512];
    const DWORD code = static_cast<DWORD>(error);
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
    std::string out = n > 0 ? std::string(text, n) : std::string("error");
    out += " (";
    out += std::to_string(code);
    out += ')';
    return out;
}
