/*
 * Moves, fills and locks files through Win32 handles; the functions that deal with permissions do
 * nothing here and report success. Files to be written are opened by OpenName, which does not
 * follow links, and the handle is then checked with IsReparsePoint and given up if it is one. A
 * FileLock is one locked byte behind the text, held from Take until Release closes the handle,
 * with Tell writing the text in between. FileLockHolder tries the same byte with a shared lock. An
 * unset handle_ is -1, the value of INVALID_HANDLE_VALUE.
 */
#include "files.h"

#include <windows.h>

namespace {

// With length -1 the count includes the closing zero: "ab" gives 3, and the last resize brings it
// back to 2. A failed conversion gives an empty path.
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
    // The byte may lie past the end of the file, so a new, empty file can be locked too. Flags of
    // 0 ask for a shared lock.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(FileLock::kTextSize);
    return LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

std::string ReadText(HANDLE file)
{
    char text[FileLock::kTextSize];
    DWORD n = 0;
    // The zero offset reads from the start wherever the file pointer is. Reading an empty file
    // this way fails with end-of-file, which gives an empty text.
    OVERLAPPED at{};
    if (!ReadFile(file, text, sizeof text, &n, &at)) n = 0;
    std::string line(text, n);
    return line.substr(0, line.find('\n'));
}

// Sharing everything lets holder and readers have the file open together; only the locked byte
// keeps holders apart. This one follows links.
HANDLE OpenShared(const std::string &path, DWORD access, DWORD disposition)
{
    return CreateFileW(WidePath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Opens the name itself: a reparse point (a symbolic link, a junction) is
// opened as what it is, not followed.
HANDLE OpenName(const std::string &path, DWORD access, DWORD disposition)
{
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory, which a junction is.
    return CreateFileW(WidePath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT |
                                                 FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr);
}

bool IsReparsePoint(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(file, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::string Reason(const std::string &what, const std::string &path)
{
    // GetLastError is the thread's latest error, which another system call made in between can
    // replace.
    return what + " " + path + " (error " + std::to_string(GetLastError()) + ")";
}

}  // namespace

bool PathFileId(const std::string &path, FileId *id)
{
    // Access 0 asks for the file's attributes only, so no right to read its data is needed.
    HANDLE file = OpenName(path, 0, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!ok) return false;
    id->device = info.dwVolumeSerialNumber;
    // Widened before the shift, as shifting a 32-bit value by 32 is undefined. High 1 and low 2
    // make 0x100000002.
    id->file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id->links = info.nNumberOfLinks;
    id->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

bool MoveNoReplace(const std::string &from, const std::string &to, std::string *error)
{
    // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists, and without
    // MOVEFILE_COPY_ALLOWED it fails across volumes.
    if (!MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
        *error = Reason("cannot move " + from + " to", to);
        return false;
    }
    return true;
}

bool IsSymbolicLink(const std::string &path)
{
    const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing file would
    // pass for a link.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool WriteOwnFile(const std::string &path, size_t size, std::string *error)
{
    // DeleteFileW removes a link to a file, RemoveDirectoryW a link to a directory or a junction;
    // it is an error only when both fail.
    if (IsSymbolicLink(path) && !DeleteFileW(WidePath(path).c_str()) && !RemoveDirectoryW(WidePath(path).c_str())) {
        *error = Reason("cannot remove the link", path);
        return false;
    }
    HANDLE file = OpenName(path, GENERIC_WRITE, CREATE_ALWAYS);
    // Looks again, at the handle this time, since a link may have taken the name after the check
    // above.
    if (file == INVALID_HANDLE_VALUE || IsReparsePoint(file)) {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        *error = Reason("cannot open", path);
        return false;
    }
    static const char kZeros[64 * 1024] = {};
    bool ok = true;
    for (size_t done = 0; ok && done < size;) {
        // The smaller size is picked before the cast, so a `size` beyond 32 bits is not cut short.
        const DWORD part = static_cast<DWORD>(size - done < sizeof kZeros ? size - done : sizeof kZeros);
        DWORD written = 0;
        ok = WriteFile(file, kZeros, part, &written, nullptr) && written > 0;
        done += written;
    }
    // Reason comes before CloseHandle and DeleteFileW, which could replace the error it reads.
    if (!ok) *error = Reason("cannot write", path);
    CloseHandle(file);
    if (!ok) DeleteFileW(WidePath(path).c_str());
    return ok;
}

bool HeldFile::Open(const std::string &path, std::string *error)
{
    Close();
    // OPEN_ALWAYS keeps the content of an existing file until the first Rewrite.
    HANDLE file = OpenName(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (file == INVALID_HANDLE_VALUE || IsReparsePoint(file)) {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        *error = Reason("cannot open", path) + ", or it is a link, which is not followed";
        return false;
    }
    handle_ = reinterpret_cast<intptr_t>(file);
    return true;
}

bool HeldFile::Rewrite(const std::string &text)
{
    if (handle_ == -1) return false;
    // Padded to the full kSize and written at offset 0, so nothing of a longer text before it
    // remains; a part written counts as failure.
    std::string block = text.substr(0, kSize);
    block.resize(kSize, ' ');
    DWORD written = 0;
    OVERLAPPED at{};
    return WriteFile(reinterpret_cast<HANDLE>(handle_), block.data(), static_cast<DWORD>(block.size()), &written, &at) &&
           written == block.size();
}

void HeldFile::Close()
{
    if (handle_ == -1) return;
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

void CreateFilesPrivate() {}

bool KeepPrivate(const std::string &, std::string *) { return true; }

bool KeepPrivateIfPresent(const std::string &, std::string *) { return true; }

bool IsOpenToOthers(const std::string &) { return false; }

bool FileLock::Take(const std::string &path, std::string *holder, std::string *error)
{
    // A lock this object still held would refuse the new handle too, though both are in one
    // process.
    Release();
    holder->clear();
    HANDLE file = OpenName(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (file != INVALID_HANDLE_VALUE && IsReparsePoint(file)) {
        CloseHandle(file);
        *error = path + " is a symbolic link, which is not followed: remove it (its target is not this host's)";
        return false;
    }
    if (file == INVALID_HANDLE_VALUE) {
        *error = "cannot open " + path + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // A reader's look (FileLockHolder) holds the byte for a moment only.
    bool locked = LockByte(file, LOCKFILE_EXCLUSIVE_LOCK);
    // At most 10 waits of 20 ms, and only while no text can be read; a text found is reported at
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
    // The file is not sized here; the first Tell brings a shorter one to kTextSize.
    handle_ = reinterpret_cast<intptr_t>(file);
    return true;
}

void FileLock::Tell(const std::string &text)
{
    if (handle_ == -1) return;
    // The text is cut to leave room for the line feed where ReadText stops; the blanks after it
    // are not shown.
    std::string line = text.substr(0, kTextSize - 1) + "\n";
    line.resize(kTextSize, ' ');
    DWORD written = 0;
    OVERLAPPED at{};
    // Covers bytes 0 to 511 and so stays clear of the locked byte 512.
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
    // OPEN_EXISTING, so that asking for a holder does not create the file.
    HANDLE file = OpenShared(path, GENERIC_READ, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    std::string holder;
    if (LockByte(file, 0)) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(FileLock::kTextSize);
        // Unlocked by hand, with the offset and length it was locked with: Windows may take its
        // time to free a lock left to CloseHandle, and a Take meanwhile would be refused.
        UnlockFileEx(file, 0, 1, 0, &at);
    } else {
        holder = ReadText(file);
        if (holder.empty()) holder = "another process";
    }
    CloseHandle(file);
    return holder;
}
