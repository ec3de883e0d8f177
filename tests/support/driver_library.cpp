#include "driver_library.h"

#include <cstdio>

#include "calendar.h"
#include "driven_clock.h"

#ifdef _WIN32
#include <direct.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
#ifdef _WIN32
const char kModuleName[] = "pbxdriver.dll";
const char kCheckingModuleName[] = "pbxdriver-check.dll";
#else
const char kModuleName[] = "libpbxdriver.so";
const char kCheckingModuleName[] = "libpbxdriver-check.so";
#endif
}  // namespace

std::string ProgramFolder()
{
    char path[4096];
#ifdef _WIN32
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string full(path, n);
    return full.substr(0, full.find_last_of('\\') + 1);
#else
    // readlink writes no terminating NUL, so the string takes its length from n. On failure the
    // string is empty, npos + 1 wraps to 0 and the folder comes out empty.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    std::string full(path, n > 0 ? static_cast<size_t>(n) : 0);
    return full.substr(0, full.find_last_of('/') + 1);
#endif
}

const char *DriverLibrary::ModuleName()
{
    return kModuleName;
}

const char *DriverLibrary::CheckingModuleName()
{
    return kCheckingModuleName;
}

bool DriverLibrary::Load()
{
    return Load(kModuleName);
}

bool DriverLibrary::Load(const std::string &moduleName)
{
    Unload();
    const std::string path = ProgramFolder() + moduleName;
    using AnyFn = void (*)(void);
#ifdef _WIN32
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        error_ = "cannot load " + path + ", error " + std::to_string(GetLastError());
        return false;
    }
    module_ = module;
    run_ = reinterpret_cast<RunFn>(reinterpret_cast<AnyFn>(GetProcAddress(module, "Run")));
#else
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) {
        error_ = dlerror();
        return false;
    }
    run_ = reinterpret_cast<RunFn>(reinterpret_cast<AnyFn>(dlsym(module_, "Run")));
#endif
    // From here on a failure leaves module_ set; the next Load, Unload or the destructor releases
    // it.
    if (run_ == nullptr) {
        error_ = "no Run in " + path;
        return false;
    }
    if (!DrivenClockHook(module_)) {
        error_ = "the module does not read its clock through the expected functions";
        return false;
    }
    return true;
}

void DriverLibrary::Unload()
{
    if (module_ == nullptr) return;
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(module_));
#else
    dlclose(module_);
#endif
    module_ = nullptr;
    run_ = nullptr;
}

bool DriverLibrary::IsMapped()
{
#ifdef _WIN32
    return GetModuleHandleA(kModuleName) != nullptr;
#else
    const std::string path = ProgramFolder() + kModuleName;
    // RTLD_NOLOAD yields a handle only for a module already loaded, but it adds a reference, which
    // dlclose must drop or the check itself would keep the module mapped.
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) return false;
    dlclose(module);
    return true;
#endif
}

DriverLibrary::~DriverLibrary()
{
    Unload();
}

bool MakeFolder(const std::string &path)
{
#ifdef _WIN32
    return _mkdir(path.c_str()) == 0;
#else
    return mkdir(path.c_str(), 0755) == 0;
#endif
}

void RemoveFolder(const std::string &path)
{
#ifdef _WIN32
    _rmdir(path.c_str());
#else
    rmdir(path.c_str());
#endif
}

std::vector<std::string> BlockTraceFiles(const std::string &name, int number, int days)
{
    std::vector<std::string> paths;
    const int64_t today = static_cast<int64_t>(DrivenClockLocalSeconds() / 86400);
    for (int d = 0; d < days; ++d) {
        const TestCivil date = TestCivilFromSeconds((today + d) * 86400);
        char leaf[24];
        std::snprintf(leaf, sizeof leaf, "%04d%02d%02d-", date.year, date.month, date.day);
        paths.push_back(ProgramFolder() + leaf + name + "-" + std::to_string(number) + ".trace");
        std::remove(paths.back().c_str());
        MakeFolder(paths.back());
    }
    return paths;
}

void UnblockTraceFiles(const std::vector<std::string> &paths)
{
    for (const std::string &path : paths) RemoveFolder(path);
}
