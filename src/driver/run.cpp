// The module's one export.
#include "driver/driver.h"

#ifndef __cpp_exceptions
// driver/runtime_win32.cpp: the loop, ended with 0 on an exhausted heap.
int32_t RunWithoutExceptions(const DriverContext *context);
#endif

extern "C" int32_t PBX_CALL Run(const DriverContext *context)
{
    if (context == nullptr) return 0;
#ifdef __cpp_exceptions
    // Nothing may cross the host boundary but the result. The driver throws
    // nothing itself; only an exhausted heap can end up here.
    try {
        return RunLoop(context);
    } catch (...) {
        return 0;
    }
#else
    return RunWithoutExceptions(context);
#endif
}
