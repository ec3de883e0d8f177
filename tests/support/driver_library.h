// Loads the product module (pbxdriver.dll or libpbxdriver.so, from the
// folder of the test program) and finds Run in it, as a host does. Each
// load starts with the module's process-wide state as at load; the
// destructor unloads it again.
#ifndef PBX_TESTS_DRIVER_LIBRARY_H
#define PBX_TESTS_DRIVER_LIBRARY_H

#include <string>
#include <vector>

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

// A folder made at `path`, and removed again: a trace file in its place
// cannot be opened, so that a run traces nothing while its driverName is
// one the driver accepts. MakeFolder is false when the folder cannot be made.
bool MakeFolder(const std::string &path);
void RemoveFolder(const std::string &path);

// The trace files of `name` and `number` for `days` days from the date
// the driven clock shows now, each with a folder in its place; their paths.
std::vector<std::string> BlockTraceFiles(const std::string &name, int number, int days);
void UnblockTraceFiles(const std::vector<std::string> &paths);

#endif
