// What the tools need of the operating system beyond the standard library:
// the program's folder, loading the driver's module, stop requests, the
// command line in UTF-8 and standard input read without blocking. One
// implementation each for POSIX (os_posix.cpp) and Win32 (os_win32.cpp).
#ifndef PBX_TOOLS_OS_H
#define PBX_TOOLS_OS_H

#include <cstdio>
#include <string>
#include <vector>

// The driver's module as it is named beside the host.
extern const char kDriverModuleName[];

// The folder of this program, ending in its separator, in UTF-8.
std::string ExecutableFolder();

// The program's arguments after its name, in UTF-8.
std::vector<std::string> ProgramArguments(int argc, char **argv);

// Opens a file by a UTF-8 path, as std::fopen does (through the wide API on
// Windows, so that any letter of the path is found).
std::FILE *OpenFile(const std::string &path, const char *mode);

// A whole file read into *bytes, or written from bytes (created or
// truncated); false when that fails. Paths in UTF-8 (files.cpp).
bool ReadWholeFile(const std::string &path, std::string *bytes);
bool WriteWholeFile(const std::string &path, const std::string &bytes);

// The files that an argument names: an argument with *, ? or [...] in its
// last part names the files of its folder that match, sorted by name (with
// the folder as written); one without them, or a pattern that matches
// nothing, names itself. Windows' shells leave wildcards to the program; on
// POSIX the shell has expanded them already, so only a quoted pattern gets
// here.
std::vector<std::string> ExpandWildcards(const std::string &argument);

// Whether a file name holds a wildcard, and whether it matches a pattern of
// them: * any run of characters, ? one character, [a-c] [!a] one of (or none
// of) a class; with foldCase, ASCII letters in either case (files.cpp).
bool HasWildcard(const std::string &name);
bool MatchesWildcard(const std::string &pattern, const std::string &name, bool foldCase);

// Sets up what the process needs before it does anything else: the
// console's output as UTF-8 and the sockets library on Windows, writes to
// a closed connection as an error rather than a signal on POSIX.
void PrepareProcess();

// Renames the file, replacing any file of the new name (POSIX rename does;
// Windows' own rename refuses). Paths in UTF-8.
bool MoveOver(const std::string &from, const std::string &to);

// Removes the file; false when that fails. Path in UTF-8.
bool RemoveFile(const std::string &path);

// Appends the bytes to the file (created readable by its owner only when
// missing) and returns once they are on the disk (fsync, FlushFileBuffers).
// False with *error set when any of that fails. Path in UTF-8.
bool AppendDurably(const std::string &path, const std::string &bytes, std::string *error);

// Ends this process at once, as a kill would: no handler, no flush.
[[noreturn]] void EndAtOnce();

// Loads a module by path (UTF-8); nullptr with *error set when that fails.
void *LoadModule(const std::string &path, std::string *error);
// The address of an export, or nullptr.
void *ModuleSymbol(void *module, const char *name);
void UnloadModule(void *module);

// Stop requests: SIGINT and SIGTERM on POSIX, Ctrl+C, Ctrl+Break and the
// closing of the console window on Windows.
//
// For a program that waits for the request on its main thread: call
// WatchStopRequests before any other thread starts, then
// AwaitStopRequest, which returns what asked ("SIGINT", "Ctrl+C", ...).
void WatchStopRequests();
std::string AwaitStopRequest();
// For a program with a loop of its own: CatchStopRequests at the start,
// then StopRequested() tells whether a request came.
void CatchStopRequests();
bool StopRequested();
// Tells the handler that the program has finished its stop: on Windows a
// closed console ends the process as soon as the handler returns, so it
// waits for this (a few seconds at most).
void StopDone();

// Windows-1250 through the system's own converter (iconv on Linux,
// MultiByteToWideChar and WideCharToMultiByte on Windows).
// The code points of the bytes; U+FFFD for a byte the code page leaves
// unassigned.
std::u32string Cp1250Decode(const std::string &bytes);
// The byte of one code point, or -1 when the code page lacks it.
int Cp1250Encode(char32_t code);

// Standard input, read without blocking the caller. Returns the number of
// bytes stored, 0 for none just now, -1 at its end.
int ReadStandardInput(char *buffer, int size);

// Where the next byte written to `file` goes, when it is a file on disk
// (not a terminal or a pipe); -1 otherwise.
long long FileOutputAt(std::FILE *file);
// `file` flushed and cut back to `at` (from FileOutputAt), the next write
// going there: what was written since is gone.
bool CutFileOutputBack(std::FILE *file, long long at);

#endif
