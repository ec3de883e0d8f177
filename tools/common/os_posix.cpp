#include "os.h"

#include <dlfcn.h>
#include <iconv.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

const char kDriverModuleName[] = "libpbxdriver.so";

namespace {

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
    const std::string full(path, n > 0 ? static_cast<size_t>(n) : 0);
    return full.substr(0, full.find_last_of('/') + 1);
}

std::vector<std::string> ProgramArguments(int argc, char **argv)
{
    return std::vector<std::string>(argv + 1, argv + argc);
}

void PrepareProcess() { signal(SIGPIPE, SIG_IGN); }

bool MoveOver(const std::string &from, const std::string &to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

void *LoadModule(const std::string &path, std::string *error)
{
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
    const sigset_t set = StopSignals();
    int number = 0;
    sigwait(&set, &number);
    stopSignal = number;
    return number == SIGINT ? "SIGINT" : "SIGTERM";
}

void CatchStopRequests()
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return stopSignal != 0; }

void StopDone() {}

int ReadStandardInput(char *buffer, int size)
{
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return 0;
    const ssize_t n = read(0, buffer, static_cast<size_t>(size));
    return n > 0 ? static_cast<int>(n) : -1;
}

std::u32string Cp1250Decode(const std::string &bytes)
{
    std::u32string out;
    iconv_t convert = iconv_open("UTF-32LE", "WINDOWS-1250");
    if (convert == reinterpret_cast<iconv_t>(-1)) return std::u32string(bytes.size(), U'\uFFFD');
    for (const char byte : bytes) {
        // Byte by byte: an unassigned byte stops iconv, not the text.
        char in = byte;
        unsigned char code[4] = {0, 0, 0, 0};
        char *from = &in, *to = reinterpret_cast<char *>(code);
        size_t fromLeft = 1, toLeft = sizeof code;
        if (iconv(convert, &from, &fromLeft, &to, &toLeft) == static_cast<size_t>(-1) || toLeft != 0) {
            out += U'\uFFFD';
        } else {
            out += static_cast<char32_t>(code[0] | code[1] << 8 | code[2] << 16 | static_cast<unsigned>(code[3]) << 24);
        }
    }
    iconv_close(convert);
    return out;
}

int Cp1250Encode(char32_t code)
{
    iconv_t convert = iconv_open("WINDOWS-1250", "UTF-32LE");
    if (convert == reinterpret_cast<iconv_t>(-1)) return code < 0x80 ? static_cast<int>(code) : -1;
    unsigned char in[4] = {static_cast<unsigned char>(code), static_cast<unsigned char>(code >> 8),
                           static_cast<unsigned char>(code >> 16), static_cast<unsigned char>(code >> 24)};
    char byte = 0;
    char *from = reinterpret_cast<char *>(in), *to = &byte;
    size_t fromLeft = sizeof in, toLeft = 1;
    const bool ok = iconv(convert, &from, &fromLeft, &to, &toLeft) != static_cast<size_t>(-1) && toLeft == 0;
    iconv_close(convert);
    return ok ? static_cast<unsigned char>(byte) : -1;
}
