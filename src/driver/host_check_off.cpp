// The product module's stand-in for the checks of host_check.h: the watch
// calls the host's own record, and nothing is checked.
#include "driver/host_check.h"

const DriverContext *CheckBegin(HostWatch *, const DriverContext *host)
{
    return host;
}

void CheckFailedSend(int32_t, int32_t) {}

void CheckEnd() {}
