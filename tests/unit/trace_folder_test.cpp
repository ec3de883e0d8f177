// The trace lands beside the executable whatever its path: the program
// copies itself into folders nested so deep that its own path is 305
// characters long, runs the copy, which writes one line, and finds the
// line in the copy's folder and in no folder above it. On Windows also a
// folder whose name the ANSI code page cannot hold, with a driverName in
// Croatian letters (Windows-1250 by definition): the trace must still be
// there, under the name the letters spell; and a symbolic link planted at
// the trace name is not followed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/trace.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves this variable for the program to declare. RunChild passes it to posix_spawn, so the
// copy runs with the same environment as the test.
extern char **environ;
#endif

namespace {

// The name and the number end up in the trace's file name, here "-LONGPATH-5.trace".
// IsTraceOfThisTest builds the same ending from them, so the two stay in step when either is
// changed.
const char kName[] = "LONGPATH";
constexpr int32_t kNumber = 5;
// Length of the copy's whole path, its file name included. It has to stay above MAX_PATH (260) for
// the Windows half of the test to mean anything.
constexpr size_t kPathLength = 305;
const char kCroatianName[] = "Centrala \x8A\xF0\xE8\xE6\x9E";  // "Centrala Šđčćž" in Windows-1250
// The Windows test spells this number out again in the ending "-7.trace" that it expects; change
// both together.
constexpr int32_t kCroatianNumber = 7;

// Lines the driver showed in this process. The copy turns them into its exit status; a test that
// calls Trace itself must clear them first.
std::vector<std::string> shown;

void PBX_CALL ShowMessage(PbxHostHandle, const DateTimeValue *, const char *line)
{
    shown.push_back(line);
}

// The copy: one event line ("long", or "wide" under the Croatian name);
// the exit status says whether the driver reported a failed trace.
int Child(bool croatian)
{
    // Everything not set below stays zero, so ShowMessage is the one callback the context offers.
    DriverContext context;
    std::memset(&context, 0, sizeof context);
    context.ShowMessage = &ShowMessage;
    context.driverName = croatian ? kCroatianName : kName;
    context.driverNumber = croatian ? kCroatianNumber : kNumber;
    Trace(&context, 0, croatian ? "wide" : "long");
    // The parent sees nothing of the copy but its exit status, so the lines go to stderr for
    // whoever reads a failed run.
    for (const std::string &line : shown) std::fprintf(stderr, "shown: %s\n", line.c_str());
    return shown.empty() ? 0 : 3;
}

// The first 8 characters, the date, are not looked at, so traces left from another day match too.
// With "-LONGPATH-5.trace" (17 characters) a match is 25 long. The length is compared first
// because compare(8, ...) throws on a name shorter than 8.
bool IsTraceOfThisTest(const std::string &leaf)
{
    const std::string suffix = std::string("-") + kName + "-" + std::to_string(kNumber) + ".trace";
    return leaf.size() == 8 + suffix.size() && leaf.compare(8, suffix.size(), suffix) == 0;
}

#ifdef _WIN32
using Path = std::wstring;
const wchar_t kSeparator = L'\\';

// Each char becomes one wchar_t with no code page involved, which is right for ASCII only. Names
// with other letters are written as wide literals instead.
Path Widen(const std::string &s) { return Path(s.begin(), s.end()); }

Path ProgramPath()
{
    Path path(32768, L'\0');
    // The call returns the length without the terminator, and 0 when it fails, so a failure leaves
    // an empty path for the caller to check.
    path.resize(GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size())));
    return path;
}

// The form the file functions take past MAX_PATH.
Path Long(const Path &path) { return path.compare(0, 4, L"\\\\?\\") == 0 ? path : L"\\\\?\\" + path; }

// A folder left by an interrupted run counts as made, so the test can be run again over its own
// remains.
bool MakeFolder(const Path &path) { return CreateDirectoryW(Long(path).c_str(), nullptr) != 0 || GetLastError() == ERROR_ALREADY_EXISTS; }
// Only an empty folder can be removed: its files go first, and nested folders go from the deepest
// up.
void RemoveFolder(const Path &path) { RemoveDirectoryW(Long(path).c_str()); }
void RemoveFile(const Path &path) { DeleteFileW(Long(path).c_str()); }
bool CopyProgram(const Path &from, const Path &to) { return CopyFileW(Long(from).c_str(), Long(to).c_str(), FALSE) != 0; }

std::vector<std::string> TraceFilesIn(const Path &folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((Long(folder) + L"\\*.trace").c_str(), &found);
    // A folder that is missing and one without traces give the same empty list.
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        std::string narrow;
        for (const wchar_t *c = found.cFileName; *c != 0; ++c) narrow += static_cast<char>(*c);
        if (IsTraceOfThisTest(narrow)) names.push_back(narrow);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return names;
}

std::string ReadAll(const Path &path)
{
    std::string bytes;
    // All three kinds of sharing are allowed, so that another handle still open on the file is
    // less likely to make this open fail. A file that cannot be opened reads as empty.
    HANDLE h = CreateFileW(Long(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return bytes;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
    CloseHandle(h);
    return bytes;
}

// Runs the copy with --child (and --croatian); its exit status, or -1.
int RunChild(const Path &program, const Path &folder, bool croatian = false)
{
    // The quotes keep a program path with spaces in one argument. The string is not const because
    // CreateProcessW may write into its command line.
    Path commandLine = L"\"" + program + L"\" --child" + (croatian ? L" --croatian" : L"");
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    // A working directory of MAX_PATH characters or more is not accepted, so for the deep folder
    // (283 characters) null is passed and the copy inherits the test's own. Its trace can then
    // reach the deep folder only by way of the executable's path.
    if (!CreateProcessW(Long(program).c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                        folder.size() < MAX_PATH ? folder.c_str() : nullptr, &startup, &process))
        return -1;
    if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) return -1;
    // Stays if the status cannot be read, and so fails the caller's comparison with 0.
    DWORD status = 99;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
#else
using Path = std::string;
const char kSeparator = '/';

Path Widen(const std::string &s) { return s; }

Path ProgramPath()
{
    std::string path(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", &path[0], path.size());
    // readlink writes no terminating NUL and returns the count of bytes, or -1, which becomes an
    // empty path here.
    path.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return path;
}

bool MakeFolder(const Path &path) { return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }
void RemoveFolder(const Path &path) { rmdir(path.c_str()); }
void RemoveFile(const Path &path) { unlink(path.c_str()); }

bool CopyProgram(const Path &from, const Path &to)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    // Mode 0700 makes the copy executable, which posix_spawn needs.
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    bool ok = in >= 0 && out >= 0;
    char buffer[65536];
    // The end of the input leaves ok true; a read error or a write of fewer bytes than were read
    // makes it false and ends the loop.
    for (ssize_t n; ok && (n = read(in, buffer, sizeof buffer)) != 0;) ok = n > 0 && write(out, buffer, n) == n;
    if (in >= 0) close(in);
    // close stands before ok so that it runs even after a failed copy. The file must be closed
    // before it is started: Linux refuses to execute a file that is open for writing.
    if (out >= 0) ok = close(out) == 0 && ok;
    return ok;
}

std::vector<std::string> TraceFilesIn(const Path &folder)
{
    std::vector<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent *entry = readdir(dir)) {
        if (IsTraceOfThisTest(entry->d_name)) names.push_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

std::string ReadAll(const Path &path)
{
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
    close(fd);
    return bytes;
}

// The folder and the Croatian flag matter only to the Windows version. The copy inherits the
// working directory of the test, so a trace in the deep folder was placed there by the
// executable's path.
int RunChild(const Path &program, const Path &, bool = false)
{
    char child[] = "--child";
    // argv takes pointers to writable chars, hence the copy of the path and the array above.
    std::string name = program;
    char *argv[] = {&name[0], child, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    // A copy killed by a signal has no exit status and gives -1, which fails the test here; only
    // Windows has a skip for it.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
#endif

Path FolderOf(const Path &path) { return path.substr(0, path.rfind(kSeparator)); }

void RemoveTraces(const Path &folder)
{
    for (const std::string &name : TraceFilesIn(folder)) RemoveFile(folder + kSeparator + Widen(name));
}

TEST(TraceFolder, ExecutablePathOf305Characters)
{
    const Path program = ProgramPath();
    ASSERT_FALSE(program.empty());
    const Path base = FolderOf(program);
    const Path leaf = Widen("trace_folder_copy.exe");
    // Folders of at most 100 characters, the last one filled up so that the
    // copy's path is exactly kPathLength long.
    ASSERT_LT(base.size() + 1 + 8 + 1 + leaf.size(), kPathLength) << "the build folder is too deep for this test";
    // Kept from the outermost to the deepest, the order the removal loops rely on when they run
    // backwards.
    std::vector<Path> folders;
    Path folder = base;
    for (int level = 0;; ++level) {
        // With a base of 100 characters, left is 305 - 100 - 23 = 182, so the name takes 60 and
        // the path grows to 161. Next left is 121, again 60, path 222. Then left is 60, used
        // whole: the path is 283, and 283 + 1 + 21 gives 305.
        const size_t left = kPathLength - folder.size() - 1 - leaf.size() - 1;  // for the next folder's name
        // Taking 60 only when more than 100 are left leaves at least 40 for the next name. The
        // check on the base guarantees at least 9 for the first, so "deep0-" is never cut short.
        const size_t length = left > 100 ? 60 : left;
        Path name = Widen("deep" + std::to_string(level) + "-");
        // Pads the name with its own first letter, 'd', up to the wanted length.
        name.resize(length, name[0]);
        folder += kSeparator + name;
        ASSERT_TRUE(MakeFolder(folder));
        folders.push_back(folder);
        if (length == left) break;
    }
    const Path copy = folder + kSeparator + leaf;
    ASSERT_EQ(copy.size(), kPathLength);
    // A trace left by an earlier run would upset both the count of one in the deepest folder and
    // the check that the others hold none.
    for (const Path &f : folders) RemoveTraces(f);
    RemoveTraces(base);
    ASSERT_TRUE(CopyProgram(program, copy));

    const int status = RunChild(copy, folder);
#ifdef _WIN32
    if (status == -1) {
        // Read before the clean-up, whose own calls may replace the error.
        const DWORD error = GetLastError();
        RemoveFile(copy);
        for (size_t i = folders.size(); i-- > 0;) RemoveFolder(folders[i]);
        GTEST_SKIP() << "this system starts no program from a path this long (error " << error << ")";
    }
#endif
    EXPECT_EQ(status, 0) << "the copy reported a trace line it could not write";

    const std::vector<std::string> traces = TraceFilesIn(folder);
    ASSERT_EQ(traces.size(), 1u);
    const std::string line = ReadAll(folder + kSeparator + Widen(traces[0]));
    // One line exactly: 8 bytes that are not compared, then the 7 of " long\r\n". A second line or
    // a missing line end would change the size.
    ASSERT_EQ(line.size(), 15u);
    EXPECT_EQ(line.substr(8), " long\r\n");
    // Not in any folder above (a path read in part ends in one of them).
    for (size_t i = 0; i + 1 < folders.size(); ++i) EXPECT_TRUE(TraceFilesIn(folders[i]).empty()) << i;
    EXPECT_TRUE(TraceFilesIn(base).empty());

    RemoveTraces(folder);
    RemoveFile(copy);
    // Backwards, because each folder holds the next one and must be empty to be removed.
    for (size_t i = folders.size(); i-- > 0;) RemoveFolder(folders[i]);
}

#ifdef _WIN32
// The files of `folder` matching `pattern`.
std::vector<Path> Find(const Path &folder, const Path &pattern)
{
    // Names stay in UTF-16, unlike in TraceFilesIn, so letters beyond ASCII can be compared
    // exactly. The folder is used without the long-path prefix, so its path has to fit in
    // MAX_PATH.
    std::vector<Path> names;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((folder + L"\\" + pattern).c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        names.push_back(found.cFileName);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return names;
}

TEST(TraceFolder, FolderOutsideTheCodePageAndCroatianName)
{
    // The same letters as the bytes of kCroatianName: 8A is U+0160, F0 U+0111, E8 U+010D, E6
    // U+0107 and 9E U+017E. Escapes keep them independent of the source file's encoding.
    const wchar_t kNameWide[] = L"Centrala \u0160\u0111\u010D\u0107\u017E";
    const wchar_t kFolder[] = L"trace \u0422\u0440\u0430\u0441\u0430 \u65E5\u672C \u0111";  // Cyrillic, CJK, đ
    const Path program = ProgramPath();
    ASSERT_FALSE(program.empty());
    const Path folder = FolderOf(program) + L"\\" + kFolder;
    ASSERT_TRUE(MakeFolder(folder));
    // This folder belongs to the test alone, so every trace in it can go, whatever its name.
    for (const Path &name : Find(folder, L"*.trace")) RemoveFile(folder + L"\\" + name);
    const Path copy = folder + L"\\trace_path_tests.exe";
    ASSERT_TRUE(CopyProgram(program, copy));

    EXPECT_EQ(RunChild(copy, folder, true), 0) << "the copy reported a trace line it could not write";

    // YYYYMMDD-<the name in UTF-16>-7.trace, the only trace in the folder.
    const std::vector<Path> traces = Find(folder, L"*.trace");
    ASSERT_EQ(traces.size(), 1u);
    const Path suffix = Path(L"-") + kNameWide + L"-7.trace";
    const Path &name = traces[0];
    // Each Croatian letter is one UTF-16 unit, so the ending is 23 long and the name 31. This must
    // hold before the substr and the digit loop below index into the name.
    ASSERT_EQ(name.size(), 8 + suffix.size());
    EXPECT_EQ(name.substr(8), suffix);
    for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(name[i] >= L'0' && name[i] <= L'9');
    const std::string line = ReadAll(folder + L"\\" + name);
    ASSERT_EQ(line.size(), 15u);
    EXPECT_EQ(line.substr(8), " wide\r\n");

    for (const Path &n : Find(folder, L"*.trace")) RemoveFile(folder + L"\\" + n);
    RemoveFile(copy);
    RemoveFolder(folder);
}

// A symbolic link at today's trace name, to a file outside: not followed,
// the file stays as it was, and the operator is told.
TEST(TraceFolder, SymbolicLinkAtTheNameIsNotFollowed)
{
    // Trace is called in this very process here, with no copy, so the link has to lie beside the
    // test program itself.
    const Path folder = FolderOf(ProgramPath());
    SYSTEMTIME now;
    GetLocalTime(&now);
    char date[16];
    std::snprintf(date, sizeof date, "%04d%02d%02d", now.wYear, now.wMonth, now.wDay);
    const Path traceName = folder + L"\\" + Widen(std::string(date) + "-LINKED-1.trace");
    const Path target = folder + L"\\trace-link-target.txt";
    // Deleting a symbolic link removes the link and leaves its target, so remains of an earlier
    // run go without harm to the file they point to.
    RemoveFile(traceName);
    {
        // Opened with no sharing, so it must be closed before Trace runs: a file nobody else could
        // open would stay unchanged even if the link were followed.
        HANDLE h = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(h, "outside", 7, &written, nullptr);
        CloseHandle(h);
    }
    const bool made = CreateSymbolicLinkW(traceName.c_str(), target.c_str(), 0) != 0;
    const DWORD error = made ? 0 : GetLastError();
    // For a link these are the attributes of the link and not of its target. The test goes on only
    // if a reparse point really stands at the name, whatever the creating call returned.
    const DWORD attributes = GetFileAttributesW(traceName.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        RemoveFile(traceName);
        RemoveFile(target);
        GTEST_SKIP() << "this system makes no symbolic links here (error " << error << ", attributes " << attributes << ")";
    }
    DriverContext context;
    std::memset(&context, 0, sizeof context);
    context.ShowMessage = &ShowMessage;
    context.driverName = "LINKED";
    context.driverNumber = 1;
    // The list is shared by the whole process, and exactly one line is expected below.
    shown.clear();
    Trace(&context, 1, "Ivan Horvat");
    EXPECT_EQ(ReadAll(target), "outside");
    ASSERT_EQ(shown.size(), 1u);
    // 42 is the length of the quoted text with its final space; what follows it is not compared,
    // only printed on a failure.
    EXPECT_EQ(shown[0].compare(0, 42, "Nije uspjelo zapisivanje u TRACE datoteku "), 0) << shown[0];
    RemoveFile(traceName);
    RemoveFile(target);
}
#endif

}  // namespace

int main(int argc, char **argv)
{
    // Decided before GoogleTest starts, so that the copy writes its line and exits. Otherwise it
    // would run the tests and copy itself in turn. The Croatian flag counts only as the second
    // argument, where RunChild puts it.
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return Child(argc > 2 && std::strcmp(argv[2], "--croatian") == 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
