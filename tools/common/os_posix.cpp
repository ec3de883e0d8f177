/*
 * Answers the tools' system requests with POSIX calls and, for the program's own path and the code
 * page, with /proc and iconv. A stop request can arrive two ways: WatchStopRequests blocks the
 * signals so that AwaitStopRequest can take one with sigwait, or CatchStopRequests installs a
 * handler for a program that polls. Both store the signal's number in stopSignal, which
 * StopRequested reads. The two Windows-1250 functions each keep one converter for the life of the
 * process and take its lock for every conversion.
 */
#include "os.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <iconv.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

const char kDriverModuleName[] = "libpbxdriver.so";

namespace {

// Zero means no request yet. A handler may interrupt the program between two instructions, so the
// type is one that is written in a single step.
volatile sig_atomic_t stopSignal = 0;

void OnStopSignal(int number) { stopSignal = number; }

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

std::string ExecutableFolder()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink writes no terminating zero, so the length comes from its result. On failure the
    // text is empty, find_last_of gives npos, npos + 1 wraps to 0 and the folder comes back empty.
    const std::string full(path, n > 0 ? static_cast<size_t>(n) : 0);
    return full.substr(0, full.find_last_of('/') + 1);
}

std::vector<std::string> ProgramArguments(int argc, char **argv)
{
    return std::vector<std::string>(argv + 1, argv + argc);
}

std::FILE *OpenFile(const std::string &path, const char *mode) { return std::fopen(path.c_str(), mode); }

std::vector<std::string> ExpandWildcards(const std::string &argument)
{
    const size_t slash = argument.find_last_of('/');
    const size_t name = slash == std::string::npos ? 0 : slash + 1;
    if (!HasWildcard(argument.substr(name))) return {argument};
    glob_t found;
    std::vector<std::string> files;
    if (glob(argument.c_str(), 0, nullptr, &found) == 0) {
        files.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);  // sorted by glob
    }
    globfree(&found);
    if (files.empty()) files.push_back(argument);
    return files;
}

void PrepareProcess() { signal(SIGPIPE, SIG_IGN); }

bool MoveOver(const std::string &from, const std::string &to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFile(const std::string &path) { return std::remove(path.c_str()) == 0; }

bool AppendDurably(const std::string &path, const std::string &bytes, std::string *error)
{
    // O_APPEND puts each write at the file's end at that moment, whoever else has written to it.
    // The mode 0600 matters only when this call creates the file.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. After a
    // failure the file may already hold the first part of the bytes.
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == bytes.size() && fsync(fd) == 0;
    if (!ok) *error = path + ": " + std::strerror(errno);
    close(fd);
    return ok;
}

void EndAtOnce()
{
    raise(SIGKILL);
    // SIGKILL cannot be caught, so this is a fallback that keeps the promise not to return. 137 is
    // what a shell reports for that signal, 128 + 9.
    std::_Exit(137);
}

void *LoadModule(const std::string &path, std::string *error)
{
    // RTLD_NOW makes a missing symbol fail here, with a message, rather than at some later call
    // into the module.
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) *error = dlerror();
    return module;
}

void *ModuleSymbol(void *module, const char *name) { return dlsym(module, name); }

void UnloadModule(void *module) { dlclose(module); }

void WatchStopRequests()
{
    // The signals are taken by the waiting thread alone, with sigwait; the
    // threads started later inherit the mask and never see them.
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string AwaitStopRequest()
{
    // The same set that WatchStopRequests blocked. Without that block a signal would take its
    // default action and end the process instead of waiting for sigwait.
    const sigset_t set = StopSignals();
    int number = 0;
    sigwait(&set, &number);
    stopSignal = number;
    return number == SIGINT ? "SIGINT" : "SIGTERM";
}

void CatchStopRequests()
{
    // Zeroed flags leave out SA_RESTART, so a blocking read is interrupted with EINTR and the
    // program's loop gets to look at StopRequested.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return stopSignal != 0; }

// Nothing waits for this here: the signal handler stores a number and returns.
void StopDone() {}

int ReadStandardInput(char *buffer, int size)
{
    // A timeout of 0 makes poll answer at once. A closed pipe also counts as ready; read then
    // gives 0, which is reported as the end, -1.
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return 0;
    const ssize_t n = read(0, buffer, static_cast<size_t>(size));
    return n > 0 ? static_cast<int>(n) : -1;
}

namespace {

// One converter each way for the whole process, opened on first use;
// iconv's state is not shared between threads, hence the lock.
class Converter {
public:
    Converter(const char *to, const char *from) : convert_(iconv_open(to, from)) {}
    // Converts in whole; false when iconv refuses (or is not there).
    bool Convert(const char *in, size_t inSize, char *out, size_t outSize, size_t *written)
    {
        if (convert_ == reinterpret_cast<iconv_t>(-1)) return false;
        std::lock_guard<std::mutex> hold(lock_);
        // Puts the converter back in its initial state, so that a conversion that failed midway
        // leaves nothing behind for this one.
        iconv(convert_, nullptr, nullptr, nullptr, nullptr);
        char *from = const_cast<char *>(in), *to = out;
        size_t fromLeft = inSize, toLeft = outSize;
        // On success iconv returns a count that may be above zero, so the test is against its
        // error value.
        const bool ok = iconv(convert_, &from, &fromLeft, &to, &toLeft) != static_cast<size_t>(-1) && fromLeft == 0;
        *written = outSize - toLeft;
        return ok;
    }

private:
    iconv_t convert_;
    std::mutex lock_;
};

}  // namespace

std::u32string Cp1250Decode(const std::string &bytes)
{
    static Converter convert("UTF-32LE", "WINDOWS-1250");
    std::u32string out(bytes.size(), U'\uFFFD');
    // Whole at once; should iconv refuse an unassigned byte, byte by byte,
    // so that only that byte is lost.
    size_t written = 0;
    // Each byte must become one four-byte code: 3 bytes have to yield exactly 12. Otherwise the
    // positions could not be trusted and the loop below redoes them singly.
    if (convert.Convert(bytes.data(), bytes.size(), reinterpret_cast<char *>(&out[0]), out.size() * 4, &written) &&
        written == out.size() * 4)
        return out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char32_t code = 0;
        if (convert.Convert(&bytes[i], 1, reinterpret_cast<char *>(&code), sizeof code, &written) && written == 4)
            out[i] = code;
        else
            out[i] = U'\uFFFD';
    }
    return out;
}

int Cp1250Encode(char32_t code)
{
    static Converter convert("WINDOWS-1250", "UTF-32LE");
    // Laid out low byte first by hand to match UTF-32LE: U+20AC goes in as AC 20 00 00 and comes
    // back as the byte 0x80, returned as 128.
    const unsigned char in[4] = {static_cast<unsigned char>(code), static_cast<unsigned char>(code >> 8),
                                 static_cast<unsigned char>(code >> 16), static_cast<unsigned char>(code >> 24)};
    char byte = 0;
    size_t written = 0;
    if (!convert.Convert(reinterpret_cast<const char *>(in), sizeof in, &byte, 1, &written) || written != 1) return -1;
    // Through unsigned char, so that the byte 0xFF gives 255 and not the -1 that means failure.
    return static_cast<unsigned char>(byte);
}

long long FileOutputAt(std::FILE *file)
{
    struct stat st;
    // Flushed first, because the descriptor's position knows nothing of bytes still in the
    // stream's buffer: with 100 written and 20 buffered it would say 100, not 120.
    if (std::fflush(file) != 0 || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const off_t at = lseek(fileno(file), 0, SEEK_CUR);
    return at < 0 ? -1 : static_cast<long long>(at);
}

bool CutFileOutputBack(std::FILE *file, long long at)
{
    std::fflush(file);
    const int fd = fileno(file);
    // ftruncate leaves the position where it was; without the seek the next write would leave a
    // gap of zero bytes after the cut.
    return ftruncate(fd, static_cast<off_t>(at)) == 0 && lseek(fd, static_cast<off_t>(at), SEEK_SET) == at;
}
