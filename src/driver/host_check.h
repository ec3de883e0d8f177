// The checking module (pbxdriver-check), for developing a host: the
// callbacks' results checked against their documented sets, ReadByte's
// stored byte, a command fetched with no code, every callback's calling
// convention (on 32-bit x86, by the stack pointer around the call: a
// stdcall callback is named, and survived), and the texts of each command
// and its guest followed: the extension handed to GetGuestInfo released
// once, no text of the records released by the host (named at the return of
// the callback that released it, until CommandDone), texts the driver frees
// poisoned and kept back a while, so that a late use shows and a late
// release is caught. Each mistake is written with the callback's name, what
// was expected and what came, under the watch's rule (SlotDue) for each
// distinct mistake (a callback, an expectation, a field), and counted, with
// the watch's warnings, in a summary line at the end of Run.
//
// The build picks one of two files for these functions: host_check.cpp in
// the checking module; host_check_off.cpp in the product, which hands the
// watch the host's own record and checks nothing.
#ifndef PBX_DRIVER_HOST_CHECK_H
#define PBX_DRIVER_HOST_CHECK_H

#include <cstdint>

#include "driver/host_watch.h"
#include "pbxdriver.h"

// The checks of one Run begin: the record the watch is to call in place of
// the host's. Their lines go to the trace through watch->proxy.
const DriverContext *CheckBegin(HostWatch *watch, const DriverContext *host);

// SendData failed with `result` for a message of `length` bytes (after the
// watch's own line for it).
void CheckFailedSend(int32_t result, int32_t length);

// At the end of Run: the summary line; the texts held let go.
void CheckEnd();

#endif
