// The driver's watch over its host: every callback of the host's record
// passes through it, so that what a host commonly gets wrong is written to
// the trace where the integrator looks first, without changing what the
// driver does.
//
// In every build, each written once and then at most every ten minutes:
//   - a loop that spins: more than 1000 passes in a second with no message
//     received in it;
//   - GetLinkState reporting 1 on two passes in a row, or a value outside
//     -1..1;
//   - a callback that took longer than five seconds (ReadByte only in the
//     checking module: elsewhere a time is counted from the last ReadByte
//     that gave no byte, which may have waited for bytes);
// and every failed SendData, with its result and the message not sent.
//
// With PBX_CHECKING (the checking module, pbxdriver-check), in addition:
// callback results outside their documented set; ReadByte reporting a byte
// that it did not store; GetPendingCommand reporting a command with no code;
// the texts of each command and its guest followed: the extension handed to
// GetGuestInfo released once, no text of the records released by the host, texts the
// driver frees poisoned and kept back a while, so that a late use shows
// and a late release is caught. Each mistake is written with the callback's
// name, what was expected and what came, and counted in a summary line at
// the end of Run.
#ifndef PBX_DRIVER_HOST_WATCH_H
#define PBX_DRIVER_HOST_WATCH_H

#include <cstdint>

#include "pbxdriver.h"

enum WatchWarning { kWarnSpin, kWarnLinkTwice, kWarnLinkRange, kWarnSlow, kWarningKinds };

// The checking module's kinds of mistake, one counter each.
enum CheckKind {
    kCheckReadByte,
    kCheckSendData,
    kCheckStopValue,
    kCheckEmptyCommand,
    kCheckGuestRelease,
    kCheckOwnedRelease,
    kCheckLateRelease,
    kCheckKinds
};

struct WatchSlot {
    bool written = false;
    uint32_t at = 0;          // when it was last written
    uint32_t suppressed = 0;  // occurrences since then, not written
};

// A text of the current command, held by the checking module with a
// reference of its own: `expected` is its count while nobody but the
// command's field and the guard holds it.
struct TextGuard {
    PbxText text = nullptr;
    int32_t expected = 0;
    const char *field = "";
};

constexpr int kGuardedFields = 16;     // the texts of a HotelCommand and its GuestInfo
constexpr int kQuarantined = 64;       // freed texts kept back, poisoned

struct HostWatch {
    DriverContext proxy{};              // the record the driver's code is given: the
                                        // host's hostHandle, forwarding callbacks
    const DriverContext *host = nullptr;
    uint32_t startedAt = 0;
    uint32_t lastClock = 0;             // after the last measured callback
    uint32_t emptyReadsSeen = 0;        // EmptyReadsSoFar().count at that moment
    uint32_t windowStart = 0;           // of the current second for the spin check
    uint32_t passes = 0, linkDownPolls = 0;  // in the current second
    uint32_t activityAtWindow = 0;          // lastActivity when it began
    uint32_t unmeasured = 0;                // ReadByte calls with a byte not timed
    bool linesUntimed = false;          // ShowMessage returned, its run not timed yet
    int32_t previousLinkState = 0;
    int32_t stopValue = 0;              // the last non-zero result of IsStopRequested
    WatchSlot slots[kWarningKinds];
    uint32_t checks[kCheckKinds] = {};
    TextGuard guards[kGuardedFields];
    int guardCount = 0;
    PbxText handedExtension = nullptr;  // given to GetGuestInfo in this command
    int32_t handedRefs = 0;             // its count before GetGuestInfo
    void *quarantine[kQuarantined] = {};
    int quarantineNext = 0;
};

// Fills watch->proxy: the host's hostHandle, driverName and driverNumber,
// and forwarding callbacks that call the host's (read anew at each call);
// ReadByte, called for every byte, is the host's own outside the checking
// module. The watch is the process's until WatchEnd (one Run at a time).
void WatchBegin(HostWatch *watch, const DriverContext *host);

// At the end of Run: the checking module's summary line, its texts let go.
void WatchEnd(HostWatch *watch);

// Whether this build is the checking module.
bool WatchIsChecking();

#endif
