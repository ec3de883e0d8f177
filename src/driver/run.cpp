// The module's one export.
#include "driver/driver.h"

extern "C" int32_t PBX_CALL Run(const DriverContext *context)
{
    if (context == nullptr) return 0;
    // Nothing may cross the host boundary but the result. The driver throws
    // nothing itself; only an exhausted heap can end up here.
    try {
        return RunLoop(context);
    } catch (...) {
        return 0;
    }
}
