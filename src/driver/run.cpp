// The module's one export.
#include "driver/session.h"

extern "C" int32_t PBX_CALL Run(const DriverContext *context)
{
    if (context == nullptr) return PBX_RUN_REFUSED;
    return RunSession(context);
}
