// The top of the driver: the supervision loop behind Run.
#ifndef PBX_DRIVER_DRIVER_H
#define PBX_DRIVER_DRIVER_H

#include <cstdint>

#include "pbxdriver.h"

// The body of Run: loops until IsStopRequested reports a stop. Returns 0.
int32_t RunLoop(const DriverContext *context);

#endif
