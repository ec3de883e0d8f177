/*
 * Keeps files private, moves them and locks them through POSIX descriptors and flock. The
 * functions that create a file ask for owner-only access and then call Tighten, because the mode
 * given to open counts only for a file it creates. A FileLock lasts as long as its descriptor:
 * Take opens, locks and sizes the file before storing it, Tell overwrites the text, and Release
 * closes it. FileLockHolder looks from outside by trying a shared lock.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

// Works on the open descriptor, so the file changed is the one opened, whatever happens to its
// name. A mode of 0644 has 044 in common with 077 and becomes 0600; a file already at 0600 is left
// untouched.
bool Tighten(int fd, const std::string &path, std::string *error)
{
    struct stat s;
    if (fstat(fd, &s) != 0 || ((s.st_mode & 077) != 0 && fchmod(fd, s.st_mode & 0700) != 0)) {
        *error = "cannot keep " + path + " for its owner only: " + std::strerror(errno);
        return false;
    }
    return true;
}

// The text at the start of the file, up to its first line feed.
std::string ReadText(int fd)
{
    char text[FileLock::kTextSize];
    // Reads from offset 0 without moving the file position. A failed read and an empty file both
    // give an empty text.
    const ssize_t n = pread(fd, text, sizeof text, 0);
    std::string line(text, n > 0 ? static_cast<size_t>(n) : 0);
    return line.substr(0, line.find('\n'));
}

}  // namespace

long ProcessId() { return static_cast<long>(getpid()); }

// The mask is the whole process's: a file asked for with 0666 is made with 0600.
void CreateFilesPrivate() { umask(077); }

bool KeepPrivate(const std::string &path, std::string *error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, kOwnerOnly);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = Tighten(fd, path, error);
    close(fd);
    return ok;
}

bool KeepPrivateIfPresent(const std::string &path, std::string *error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool ok = Tighten(fd, path, error);
    close(fd);
    return ok;
}

bool IsOpenToOthers(const std::string &path)
{
    struct stat s;
    // stat follows a symbolic link, so it is the target's permissions that are judged; a missing
    // file gives false.
    return stat(path.c_str(), &s) == 0 && (s.st_mode & 077) != 0;
}

bool PathFileId(const std::string &path, FileId *id)
{
    struct stat s;
    if (lstat(path.c_str(), &s) != 0) return false;
    id->device = static_cast<uint64_t>(s.st_dev);
    id->file = static_cast<uint64_t>(s.st_ino);
    id->links = static_cast<uint32_t>(s.st_nlink);
    id->size = static_cast<uint64_t>(s.st_size);
    return true;
}

bool MoveNoReplace(const std::string &from, const std::string &to, std::string *error)
{
    // link refuses a name that is taken, where rename would replace the file there. The new name
    // is made before the old one goes, so the file is never without a name. Both must be on one
    // file system.
    if (link(from.c_str(), to.c_str()) != 0 || unlink(from.c_str()) != 0) {
        *error = "cannot move " + from + " to " + to + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool IsSymbolicLink(const std::string &path)
{
    struct stat s;
    return lstat(path.c_str(), &s) == 0 && S_ISLNK(s.st_mode);
}

bool WriteOwnFile(const std::string &path, size_t size, std::string *error)
{
    // O_NOFOLLOW makes open fail with ELOOP on a symbolic link. After the link is removed, O_EXCL
    // makes the second open fail if something else has taken the name meanwhile.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
    if (fd < 0 && errno == ELOOP && unlink(path.c_str()) == 0)
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    static const char kZeros[64 * 1024] = {};
    bool ok = Tighten(fd, path, error) && ftruncate(fd, 0) == 0;
    for (size_t done = 0; ok && done < size;) {
        // For 100000 bytes the parts are 65536 and 34464. A short write only advances `done` by
        // what was written, and the loop goes on from there.
        const size_t part = size - done < sizeof kZeros ? size - done : sizeof kZeros;
        const ssize_t n = write(fd, kZeros, part);
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // Keeps the message Tighten may have set, so *error must come in empty for a failed write to
    // be named.
    if (!ok && error->empty()) *error = "cannot write " + path + ": " + std::strerror(errno);
    close(fd);
    if (!ok) unlink(path.c_str());  // a part of it would only take the space it lacks
    return ok;
}

bool HeldFile::Open(const std::string &path, std::string *error)
{
    Close();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!Tighten(fd, path, error)) {
        close(fd);
        return false;
    }
    // Stored only once the file is private, so a failed Open leaves the object closed.
    handle_ = fd;
    return true;
}

bool HeldFile::Rewrite(const std::string &text)
{
    if (handle_ < 0) return false;
    // The whole block is written each time, so a shorter text leaves nothing of a longer one
    // behind it; text past kSize is cut.
    std::string block = text.substr(0, kSize);
    block.resize(kSize, ' ');
    return pwrite(static_cast<int>(handle_), block.data(), block.size(), 0) == static_cast<ssize_t>(block.size());
}

void HeldFile::Close()
{
    if (handle_ < 0) return;
    close(static_cast<int>(handle_));
    handle_ = -1;
}

bool FileLock::Take(const std::string &path, std::string *holder, std::string *error)
{
    // A flock belongs to one opening of the file, so a lock this object still held on the same
    // path would refuse the new one.
    Release();
    holder->clear();
    // Opened without O_TRUNC: the text there may be that of a process holding the lock.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
    if (fd < 0) {
        *error = errno == ELOOP ? path + " is a symbolic link, which is not followed: remove it (its target is not"
                                         " this host's)"
                                : "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // A reader's look (FileLockHolder) holds the lock for a moment only.
    bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Waits only while the file shows no text, at most 10 times 20 ms. A text found is reported at
    // once.
    for (int tries = 0; !locked && errno == EWOULDBLOCK && ReadText(fd).empty() && tries < 10; ++tries) {
        usleep(20000);
        locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    if (!locked) {
        if (errno == EWOULDBLOCK) {
            *holder = ReadText(fd);
            // Never left empty here, because an empty *holder tells the caller that the file could
            // not be used.
            if (holder->empty()) *holder = "another process";
        } else {
            *error = "cannot lock " + path + ": " + std::strerror(errno);
        }
        close(fd);
        return false;
    }
    // The file keeps its size from now on, so that a rewrite of the text
    // finds its space already taken.
    if (!Tighten(fd, path, error) || ftruncate(fd, static_cast<off_t>(kTextSize)) != 0) {
        if (error->empty()) *error = "cannot size " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    handle_ = fd;
    return true;
}

void FileLock::Tell(const std::string &text)
{
    if (handle_ < 0) return;
    // "pid 42" becomes its 6 bytes, a line feed and 505 blanks. ReadText stops at the line feed,
    // so a line feed within the text would hide the rest from readers.
    std::string line = text.substr(0, kTextSize - 1) + "\n";
    line.resize(kTextSize, ' ');
    ssize_t ignored = pwrite(static_cast<int>(handle_), line.data(), line.size(), 0);
    (void)ignored;
}

// The file stays, with its last text. Were it removed, one process could hold the lock on the old
// file while another locked a new one of the same name.
void FileLock::Release()
{
    if (handle_ < 0) return;
    close(static_cast<int>(handle_));  // the lock goes with the descriptor
    handle_ = -1;
}

std::string FileLockHolder(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string holder;
    // Shared, so that several readers do not refuse each other; a holder's exclusive lock refuses
    // them all, even when the holder itself asks.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        holder = ReadText(fd);
        if (holder.empty()) holder = "another process";
    }
    close(fd);  // a shared lock taken here goes with it
    return holder;
}
