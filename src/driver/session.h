// One call of Run (session.cpp).
#ifndef PBX_DRIVER_SESSION_H
#define PBX_DRIVER_SESSION_H

#include <cstdint>

#include "pbxdriver.h"

// Checks the host's record before the first pass: a record that lacks a
// callback or driverName is refused (a start line, a line naming what is
// missing, shown to the operator when ShowMessage is there, an end line)
// with PBX_RUN_REFUSED. Otherwise runs the loop with every callback passing
// through the host watch (host_watch.h) until a stop, writes the end line
// with the reason, and returns 0; also when the heap is exhausted.
int32_t RunSession(const DriverContext *host);

// Calls call(argument); false when the heap was exhausted inside it (the
// call then ended there). Where the driver is built without exceptions,
// driver/runtime_win32.cpp has it.
bool CallWithHeapGuard(void (*call)(void *), void *argument);

#endif
