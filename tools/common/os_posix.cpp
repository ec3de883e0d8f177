#include "os.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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
