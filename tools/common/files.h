// Files of the hotel's data: kept for their owner alone, and a lock that
// one process at a time holds on a file, with a short text saying who.
// One implementation each for POSIX (files_posix.cpp) and Win32
// (files_win32.cpp). Paths in UTF-8.
#ifndef PBX_TOOLS_FILES_H
#define PBX_TOOLS_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>

// This process's number, as the system shows it.
long ProcessId();

// Files this process creates from now on are readable and writable by
// their owner only (POSIX: umask 077). On Windows files take the access
// rules of their folder, and this does nothing.
void CreateFilesPrivate();

// Creates the file, empty, for its owner only when it is missing, and takes
// the group's and others' permissions from one that exists. False with
// *error set when that fails. Nothing on Windows.
bool KeepPrivate(const std::string &path, std::string *error);
// The same for a file only when it exists (a database's journal files).
bool KeepPrivateIfPresent(const std::string &path, std::string *error);

// Whether the file's permissions let anyone but its owner read or write it
// (always false on Windows).
bool IsOpenToOthers(const std::string &path);

// What a file is, whatever its name: the device (volume) and the file's
// number on it (inode; on Windows the file index), and how many names it
// has. Two names of one file, or one name before and after, compare equal
// only while they are the same file.
struct FileId {
    uint64_t device = 0, file = 0;
    uint64_t size = 0;
    uint32_t links = 0;
    bool SameFile(const FileId &other) const { return device == other.device && file == other.file; }
};
// The file at the path now, its name not followed when it is a symbolic
// link (a link is a file of its own). False when nothing is there.
bool PathFileId(const std::string &path, FileId *id);
// The path is a symbolic link (on Windows a reparse point).
bool IsSymbolicLink(const std::string &path);

// Gives the file a new name, never taking the place of a file already at
// `to`. False with *error set.
bool MoveNoReplace(const std::string &from, const std::string &to, std::string *error);

// Writes `size` zero bytes into the file, created for its owner only. A
// symbolic link at the path is removed (never followed: its target is not
// touched) and a file of this process's own made in its place. False with
// *error set when that fails; a part written is removed again.
bool WriteOwnFile(const std::string &path, size_t size, std::string *error);

// A small file kept open and rewritten in place (at most kSize bytes, the
// rest blanks), for a record that must cost no new space and no sync. Made
// for its owner only; a symbolic link at the path is not followed (the
// opening fails).
class HeldFile {
public:
    static constexpr size_t kSize = 4096;

    HeldFile() = default;
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;
    ~HeldFile() { Close(); }

    bool Open(const std::string &path, std::string *error);
    bool Rewrite(const std::string &text);
    void Close();
    bool IsOpen() const { return handle_ != -1; }

private:
    intptr_t handle_ = -1;
};

// A lock on a file, held by one process at a time until it ends or
// releases it. The holder writes a line into the file (at most kTextSize
// bytes, the file kept at that size, so that a rewrite needs no new space
// on a full disk); others read it.
class FileLock {
public:
    static constexpr size_t kTextSize = 512;

    FileLock() = default;
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    ~FileLock() { Release(); }

    // Takes the lock without waiting, creating the file when missing. False
    // when another process holds it (then *holder is its text) or the file
    // cannot be used (then *error is set and *holder empty): a symbolic link
    // at the path is not followed.
    bool Take(const std::string &path, std::string *holder, std::string *error);
    // Writes the text over the previous one (cut to kTextSize - 1 bytes).
    void Tell(const std::string &text);
    void Release();
    bool Held() const { return handle_ != -1; }

private:
    intptr_t handle_ = -1;
};

// The text of the process that holds the lock on the file; empty when
// none does (or the file is missing).
std::string FileLockHolder(const std::string &path);

#endif
