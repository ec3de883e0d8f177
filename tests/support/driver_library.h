// Loads the product module (pbxdriver.dll or libpbxdriver.so, from the
// folder of the test program) and finds Run in it, as a host does. Each
// load starts with the module's process-wide state as at load; the
// destructor unloads it again.
#ifndef PBX_TESTS_DRIVER_LIBRARY_H
#define PBX_TESTS_DRIVER_LIBRARY_H

#include <string>

#include "pbxdriver.h"

class DriverLibrary {
public:
    DriverLibrary() = default;
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary &) = delete;
    DriverLibrary &operator=(const DriverLibrary &) = delete;

    // Loads the module and redirects its clock to the driven clock. Returns
    // false with Error() set when the module or Run cannot be found.
    bool Load();
    // The same for another module beside the test program (the checking
    // module: "pbxdriver-check.dll", "libpbxdriver-check.so").
    bool Load(const std::string &moduleName);
    void Unload();
    // True when the module is no longer mapped after Unload.
    static bool IsMapped();
    // The file names of the product module and of the checking module.
    static const char *ModuleName();
    static const char *CheckingModuleName();

    int32_t Run(const DriverContext *context) const { return run_(context); }
    const std::string &Error() const { return error_; }

private:
    void *module_ = nullptr;
    RunFn run_ = nullptr;
    std::string error_;
};

// The folder of the running test program, with a trailing separator.
std::string ProgramFolder();

#endif
