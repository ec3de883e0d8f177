/*
 * Answers the tools' system requests with Win32 calls, turning UTF-8 paths into wide text on the
 * way in and wide text into UTF-8 on the way out. Two jobs run on threads of their own. The
 * console's handler records what asked for the stop and signals stopEvent, which AwaitStopRequest
 * waits on and StopRequested polls; it may then wait for doneEvent, which StopDone signals. A
 * reader thread, started by the first ReadStandardInput, blocks on standard input and queues its
 * bytes under inputLock for later calls to collect.
 */
#include "os.h"

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

const char kDriverModuleName[] = "pbxdriver.dll";

namespace {

// Asks for the size first, then converts. With a length of -1 the count includes the terminating
// zero: "ab" gives 3, and the last byte is dropped again. A failed conversion gives an empty
// string.
std::string Utf8(const wchar_t *text, int length = -1)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], n, nullptr, nullptr);
    if (length < 0) out.pop_back();  // the terminating zero
    return out;
}

std::wstring Wide(const std::string &text)
{
    // The text is read up to its first zero byte, and the count includes that zero, which pop_back
    // removes below.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
    out.pop_back();
    return out;
}

std::string LastErrorText()
{
    // Taken before anything else, since a later system call may overwrite the thread's last error.
    const DWORD code = GetLastError();
    wchar_t *text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in the pointer,
    // hence the cast of &text; LocalFree gives it back. When there is no text for the code, the
    // number itself is reported.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string out = text ? Utf8(text) : std::string();
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out.empty() ? "error " + std::to_string(code) : out;
}

// Stop requests. The console's handler runs on a thread of its own.
HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
// Manual reset, like stopEvent: once set it stays set, so a StopDone that comes before the
// handler's wait is not lost.
HANDLE doneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
// -1 stands for no request, because 0 is a real kind, CTRL_C_EVENT.
volatile LONG stopKind = -1;

BOOL WINAPI OnConsoleEvent(DWORD kind)
{
    // The first request wins: the kind is stored while the value is still -1, so a close after
    // Ctrl+C is still reported as Ctrl+C. It must be stored before the event is set, because
    // AwaitStopRequest reads it as soon as it wakes.
    InterlockedCompareExchange(&stopKind, static_cast<LONG>(kind), -1);
    SetEvent(stopEvent);
    // After a close, log-off or shut-down the process ends when this
    // returns: give the program its time to stop.
    if (kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(doneEvent, 4000);
    return TRUE;
}

// Standard input is read by a thread of its own: neither a console nor a
// pipe can be waited for together with sockets.
std::mutex inputLock;
// These three are touched with inputLock held, by the reader thread and by ReadStandardInput.
std::deque<char> inputBytes;
bool inputEnded = false;
bool inputStarted = false;

void ReadInputForever()
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[1024];
    for (;;) {
        DWORD n = 0;
        // Blocks without holding the lock, so that ReadStandardInput can return meanwhile. A
        // failed read and a read of 0 bytes both count as the end.
        if (!ReadFile(in, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
        std::lock_guard<std::mutex> hold(inputLock);
        inputBytes.insert(inputBytes.end(), buffer, buffer + n);
    }
    std::lock_guard<std::mutex> hold(inputLock);
    inputEnded = true;
}

}  // namespace

std::string ExecutableFolder()
{
    // Room for the longest path Windows allows. On failure the length is 0 and the folder comes
    // back empty.
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    path.resize(n);
    const size_t slash = path.find_last_of(L"\\/");
    return Utf8(path.substr(0, slash == std::wstring::npos ? 0 : slash + 1).c_str());
}

std::vector<std::string> ProgramArguments(int, char **)
{
    // The wide command line: the ANSI argv would have lost every letter
    // outside the system's code page.
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    // Starts at 1 to leave out the program's name.
    for (int i = 1; i < count; ++i) args.push_back(Utf8(wide[i]));
    LocalFree(wide);
    return args;
}

std::FILE *OpenFile(const std::string &path, const char *mode)
{
    return _wfopen(Wide(path).c_str(), Wide(mode).c_str());
}

std::vector<std::string> ExpandWildcards(const std::string &argument)
{
    // The colon counts as a separator too: "C:*.txt" splits into the folder "C:" and the pattern
    // "*.txt".
    const size_t slash = argument.find_last_of("\\/:");
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string pattern = argument.substr(start);
    if (!HasWildcard(pattern)) return {argument};
    const std::string folder = argument.substr(0, start);
    std::vector<std::string> files;
    WIN32_FIND_DATAW entry;
    // Lists the whole folder and leaves the matching to MatchesWildcard, since the system's own
    // wildcards know no [...] classes and may also match short 8.3 names. Wildcards in the folder
    // part are not expanded.
    HANDLE search = FindFirstFileW(Wide(folder + "*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            // continue in a do loop goes to the condition, so the next entry is still fetched.
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
            const std::string name = Utf8(entry.cFileName);
            if (MatchesWildcard(pattern, name, true)) files.push_back(folder + name);
        } while (FindNextFileW(search, &entry));
        FindClose(search);
    }
    // The system promises no order of its own for the entries. This one compares bytes, so "B"
    // comes before "a".
    std::sort(files.begin(), files.end());
    if (files.empty()) files.push_back(argument);
    return files;
}

void PrepareProcess()
{
    // UTF-8 with bare line feeds, as on Linux: the same bytes whether the
    // output goes to the console, a file or a pipe.
    SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}

bool MoveOver(const std::string &from, const std::string &to)
{
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy.
    return MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool RemoveFile(const std::string &path) { return DeleteFileW(Wide(path).c_str()) != 0; }

bool AppendDurably(const std::string &path, const std::string &bytes, std::string *error)
{
    // Append access without general write access sends the data to the file's end. Sharing for
    // reading alone means that another program cannot open the file for writing meanwhile.
    HANDLE file = CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = path + ": " + LastErrorText();
        return false;
    }
    DWORD written = 0;
    // The flush is reached only when the whole text was written. A false result does not mean that
    // the file is unchanged.
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size() && FlushFileBuffers(file);
    if (!ok) *error = path + ": " + LastErrorText();
    CloseHandle(file);
    return ok;
}

void EndAtOnce()
{
    TerminateProcess(GetCurrentProcess(), 137);
    std::_Exit(137);
}

void *LoadModule(const std::string &path, std::string *error)
{
    HMODULE module = LoadLibraryW(Wide(path).c_str());
    if (module == nullptr) *error = path + ": " + LastErrorText();
    return reinterpret_cast<void *>(module);
}

void *ModuleSymbol(void *module, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void UnloadModule(void *module) { FreeLibrary(static_cast<HMODULE>(module)); }

void WatchStopRequests() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

std::string AwaitStopRequest()
{
    // The event is never reset, so this returns at once when the request came before the call.
    WaitForSingleObject(stopEvent, INFINITE);
    switch (stopKind) {
    case CTRL_C_EVENT: return "Ctrl+C";
    case CTRL_BREAK_EVENT: return "Ctrl+Break";
    case CTRL_CLOSE_EVENT: return "console close";
    default: return "log-off or shut-down";
    }
}

// One handler serves both kinds of program, since waiting and polling look at the same event.
void CatchStopRequests() { WatchStopRequests(); }

bool StopRequested() { return WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0; }

void StopDone() { SetEvent(doneEvent); }

int ReadStandardInput(char *buffer, int size)
{
    std::lock_guard<std::mutex> hold(inputLock);
    // The first call starts the reader and returns 0: the thread needs the lock held here before
    // it can queue a byte.
    if (!inputStarted) {
        inputStarted = true;
        std::thread(ReadInputForever).detach();
    }
    int n = 0;
    while (n < size && !inputBytes.empty()) {
        buffer[n++] = inputBytes.front();
        inputBytes.pop_front();
    }
    // The end is reported once the queue is empty, so bytes read before it are still delivered.
    return n == 0 && inputEnded ? -1 : n;
}

// Windows gives the bytes that code page 1250 leaves unassigned (0x81,
// 0x83, 0x88, 0x90, 0x98) as the C1 controls of the same number, and takes
// those back: neither is a character of the code page.
std::u32string Cp1250Decode(const std::string &bytes)
{
    std::u32string out;
    for (const char one : bytes) {
        wchar_t code = 0;
        // A C1 control in the result marks an unassigned byte. Assigned ones in that range map
        // elsewhere: 0x80 gives U+20AC, which passes.
        if (MultiByteToWideChar(1250, MB_ERR_INVALID_CHARS, &one, 1, &code, 1) != 1 || (code >= 0x80 && code < 0xA0)) {
            out += U'\uFFFD';
        } else {
            out += static_cast<char32_t>(code);
        }
    }
    return out;
}

int Cp1250Encode(char32_t code)
{
    if (code < 0x80) return static_cast<int>(code);
    // Above 0xFFFF a code would need two wchar_t units and could not pass through the single one
    // below.
    if (code < 0xA0 || code > 0xFFFF) return -1;
    const wchar_t wide = static_cast<wchar_t>(code);
    char one = 0;
    BOOL lacking = FALSE;
    // Without the no-best-fit flag the system may put a similar letter in place of one that the
    // code page lacks. With it, the default character is used and lacking is set, which becomes
    // -1.
    if (WideCharToMultiByte(1250, WC_NO_BEST_FIT_CHARS, &wide, 1, &one, 1, nullptr, &lacking) != 1 || lacking)
        return -1;
    return static_cast<unsigned char>(one);
}

long long FileOutputAt(std::FILE *file)
{
    if (std::fflush(file) != 0) return -1;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    // Terminals and pipes have other types; they have no position to go back to.
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) return -1;
    const long long at = _lseeki64(_fileno(file), 0, SEEK_CUR);
    return at < 0 ? -1 : at;
}

bool CutFileOutputBack(std::FILE *file, long long at)
{
    // Empties the stream's buffer before the cut; bytes left in it would otherwise be written
    // after the cut and reappear in the file.
    std::fflush(file);
    const int fd = _fileno(file);
    // Not every handle may be cut (Wine's for a file a Linux process
    // opened): then the position stays at the end.
    return _chsize_s(fd, at) == 0 && _lseeki64(fd, at, SEEK_SET) == at;
}
