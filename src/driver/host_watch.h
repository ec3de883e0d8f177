// The driver's watch over its host: every callback of the host's record
// passes through it, so that what a host commonly gets wrong is written to
// the trace where the integrator looks first, without changing what the
// driver does.
//
// One rule for all of them, so that no mistake of the host fills the disk:
// each kind is written whole at its first occurrence, then counted, and
// written again (with the count of those not written) once ten minutes
// have passed since it was last written:
//   - a loop that spins: more than 1000 passes in a second with no message
//     received in it;
//   - GetLinkState reporting 1 on two passes in a row, or a value outside
//     -1..1;
//   - a callback that took longer than five seconds (ReadByte only in the
//     checking module: elsewhere a time is counted from the last poll that
//     ReadByte ended without a byte, which may have waited for bytes);
//   - a failed SendData, with its result and the message not sent;
//   - GetPendingCommand reporting a command with no code.
//
// The checking module (host_check.h) lies between the watch and the host:
// the watch calls the record that CheckBegin gives it.
#ifndef PBX_DRIVER_HOST_WATCH_H
#define PBX_DRIVER_HOST_WATCH_H

#include <cstdint>

#include "pbxdriver.h"

enum WatchWarning {
    kWarnSpin,
    kWarnLinkTwice,
    kWarnLinkRange,
    kWarnSlow,
    kWarnSendFailed,
    kWarnEmptyCommand,
    kWarningKinds
};

// Each kind's short name, for the checking module's summary.
extern const char *const kWarningNames[kWarningKinds];

struct WatchSlot {
    bool written = false;
    uint32_t at = 0;          // when it was last written
    uint32_t suppressed = 0;  // occurrences since then, not written
    uint32_t total = 0;       // occurrences in this Run
};

struct HostWatch {
    DriverContext proxy{};              // the record the driver's code is given: the
                                        // host's hostHandle, forwarding callbacks
    const DriverContext *host = nullptr;  // what they call: the host's record, or the checks'
    uint32_t startedAt = 0;
    uint32_t lastClock = 0;             // after the last measured callback, or when
                                        // the first callback after an empty poll began
    uint32_t emptyPollsSeen = 0;        // EmptyPollsSoFar() at that moment
    uint32_t windowStart = 0;           // of the current second for the spin check
    uint32_t passes = 0, linkDownPolls = 0;  // in the current second
    uint32_t activityAtWindow = 0;          // lastActivity when it began
    bool linesUntimed = false;          // ShowMessage returned, its run not timed yet
    int32_t previousLinkState = 0;
    int32_t stopValue = 0;              // the last non-zero result of IsStopRequested
    WatchSlot slots[kWarningKinds];
};

// The rule for a line that may repeat, the watch's and the checks': whether
// its line is to be written now (at its first occurrence, and then once ten
// minutes have passed since it was last written), otherwise it is counted.
// Asked before the line is built, so that one only counted costs no text.
bool SlotDue(WatchSlot *slot);

// Writes a line that is due to `traced`'s trace, followed by `repeated`
// (a pattern of one "%lu") with the count of those not written since.
void WriteSlot(WatchSlot *slot, const DriverContext *traced, const char *text, const char *repeated);

// Fills watch->proxy: the host's hostHandle, driverName and driverNumber,
// and forwarding callbacks that call the host's (read anew at each call);
// ReadByte, called for every byte, goes to the host's own (through the
// checks, in the checking module). The watch is the process's until
// WatchEnd (one Run at a time).
void WatchBegin(HostWatch *watch, const DriverContext *host);

// At the end of Run: the last lines timed, the checks' summary.
void WatchEnd(HostWatch *watch);

// For the checks, which call ReadByte and time it themselves: a callback
// that the watch does not forward begins; a callback has returned, and its
// time is measured as the watch measures its own.
void WatchEnter(HostWatch *watch);
void WatchTimed(HostWatch *watch, const char *callback);

#endif
