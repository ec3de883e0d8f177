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
    // cannot be used (then *error is set and *holder empty).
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
