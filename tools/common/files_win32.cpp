/*
 * Implements the file lock with LockFileEx; the permission functions have nothing to do here and
 * report success or a private file. Take opens the file, locks a single byte and keeps the handle
 * in handle_, through which Tell writes the holder's line until Release closes it. FileLockHolder
 * tests the same byte from a handle of its own and reads the line only when the byte is taken.
 */
#include "files.h"

#include <windows.h>

namespace {

// With length -1 the count includes the closing zero: "ab" gives 3, and the last resize cuts it to
// 2. A failed conversion gives an empty path.
std::wstring WidePath(const std::string &text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? static_cast<size_t>(n) : 1, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
    out.resize(out.size() - 1);
    return out;
}

// The lock is a byte beyond the text, so that the text stays readable to
// every other handle.
bool LockByte(HANDLE file, DWORD flags)
{
    OVERLAPPED at{};
    // Tell fills bytes 0 to 511, so the lock at 512 touches none of them. Windows enforces such
    // locks, and one on the text itself would make other handles' reads fail; a range past the
    // file's end may be locked.
    at.Offset = static_cast<DWORD>(FileLock::kTextSize);
    return LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

std::string ReadText(HANDLE file)
{
    char text[FileLock::kTextSize];
    DWORD n = 0;
    // A zeroed OVERLAPPED means offset 0, so the read starts at the file's beginning wherever the
    // handle's position is.
    OVERLAPPED at{};
    if (!ReadFile(file, text, sizeof text, &n, &at)) n = 0;
    std::string line(text, n);
    return line.substr(0, line.find('\n'));
}

HANDLE OpenShared(const std::string &path, DWORD access, DWORD disposition)
{
    // All three kinds of sharing are granted, so that others can open the file while the holder
    // has it open; the byte lock alone settles who holds it.
    return CreateFileW(WidePath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

void CreateFilesPrivate() {}

bool KeepPrivate(const std::string &, std::string *) { return true; }

bool KeepPrivateIfPresent(const std::string &, std::string *) { return true; }

bool IsOpenToOthers(const std::string &) { return false; }

bool FileLock::Take(const std::string &path, std::string *holder, std::string *error)
{
    Release();
    holder->clear();
    HANDLE file = OpenShared(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) {
        *error = "cannot open " + path + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // A reader's look (FileLockHolder) holds the byte for a moment only.
    bool locked = LockByte(file, LOCKFILE_EXCLUSIVE_LOCK);
    // Waits out a reader for at most ten tries 20 ms apart; a text in the file ends the wait at
    // once.
    for (int tries = 0; !locked && ReadText(file).empty() && tries < 10; ++tries) {
        Sleep(20);
        locked = LockByte(file, LOCKFILE_EXCLUSIVE_LOCK);
    }
    if (!locked) {
        *holder = ReadText(file);
        if (holder->empty()) *holder = "another process";
        CloseHandle(file);
        return false;
    }
    handle_ = reinterpret_cast<intptr_t>(file);
    return true;
}

void FileLock::Tell(const std::string &text)
{
    if (handle_ == -1) return;
    // The line feed marks where ReadText stops, and the blanks up to 512 bytes overwrite all of an
    // earlier, longer text.
    std::string line = text.substr(0, kTextSize - 1) + "\n";
    line.resize(kTextSize, ' ');
    DWORD written = 0;
    OVERLAPPED at{};
    WriteFile(reinterpret_cast<HANDLE>(handle_), line.data(), static_cast<DWORD>(line.size()), &written, &at);
}

void FileLock::Release()
{
    if (handle_ == -1) return;
    CloseHandle(reinterpret_cast<HANDLE>(handle_));  // the lock goes with the handle
    handle_ = -1;
}

std::string FileLockHolder(const std::string &path)
{
    HANDLE file = OpenShared(path, GENERIC_READ, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    std::string holder;
    // Without the exclusive flag this is a shared lock: readers do not shut each other out, but
    // the holder's exclusive lock makes it fail.
    if (LockByte(file, 0)) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(FileLock::kTextSize);
        // Gives the byte back at once, so that a process trying to take the lock is not held up
        // until the system cleans up after the handle.
        UnlockFileEx(file, 0, 1, 0, &at);
    } else {
        holder = ReadText(file);
        if (holder.empty()) holder = "another process";
    }
    CloseHandle(file);
    return holder;
}
