// Runs of the hotel's billing link under faults, for the crash and cut
// tests and for the table of figures (fault_table): a burst of call records
// from pbx_simulator (which keeps what was not acknowledged and sends it
// again after a reconnect) to pbx_host, with a fault at random moments of
// the burst, then a count of what the database holds; or a queue of
// commands with the host killed at random moments.
#ifndef PBX_SYSTEM_FAULT_RUNS_H
#define PBX_SYSTEM_FAULT_RUNS_H

#include <string>

enum class Fault {
    kHostKilled,       // SIGKILL, restarted on the same database
    kExchangeKilled,   // the simulator SIGKILLed, restarted on the same port with its journal
    kLinkCut,          // both TCP sides reset by a proxy between them
    kExchangeDrop,     // the simulator closes the connection itself
    kDatabaseLocked,   // BEGIN EXCLUSIVE from another connection for a while
    kHostEndsAfterCommit,  // the host ends itself after a group commit, before its acknowledgements go
    kHostEndsInGroup,      // the host ends itself with events in its open group, uncommitted
    // Storage faults (the harness plays another program on the hotel's
    // folder):
    kDatabaseDeleted,     // hotel.db unlinked while the host runs (with its log and index, or alone)
    kDatabaseRenamed,     // hotel.db moved aside while the host runs (with its log and index, or alone)
    kLogDamagedAfterKill, // the host killed, then 4 KiB of its log zeroed or the log cut short
    kDatabaseDamaged,     // the host killed, then 4 KiB in the middle of hotel.db zeroed
    kLinksPlanted,        // symbolic links to files outside at hotel.db-run and hotel.db-reserve, the host killed
    kStorageRandom,       // any of these, or a kill, or the log alone deleted, or a moved file put back
};

const char *FaultName(Fault fault);

struct FaultSetup {
    std::string host;        // pbx_host (its driver module beside it)
    std::string simulator;   // pbx_simulator
    std::string dir;         // an empty folder for the run's files
    Fault fault = Fault::kHostKilled;
    int events = 200;        // call records in the burst, or commands queued
    int faults = 3;          // fault moments in the run
    unsigned seed = 1;
    double lockSeconds = 7;  // how long the database stays locked
    double timeLimit = 120;  // seconds for the whole run
};

struct FaultCount {
    int sent = 0;       // call records the exchange originated (commands queued)
    int once = 0;       // in the database exactly once (commands: reached the exchange once)
    int lost = 0;       // not in the database (commands: never reached the exchange)
    int acknowledgedGone = 0;  // of those, acknowledged to the exchange (it no longer holds them)
    int twice = 0;      // in the database more than once (commands: reached it more than once)
    int repeats = 0;    // repeats the host recognised and did not store again
    int unacknowledged = 0;  // events the exchange still holds (commands: left queued)
    int faultsDone = 0;
    int writesRetried = 0;   // lines of the host about a write it tries again
    bool finished = false;   // the run ended within its time limit
    // The host refused to start on a database it found damaged or lacking
    // what it had committed, and said so: what is lost then was shown.
    bool refusedShown = false;
    std::string refusal;     // the host's line
    int linksRefused = 0;    // starts refused because of a symbolic link at the run lock
    bool outsideTouched = false;  // a file outside the hotel's folder changed
    std::string log;         // what went wrong, with the programs' output
};

FaultCount RunCallBurst(const FaultSetup &setup);
FaultCount RunCommandQueue(const FaultSetup &setup);  // setup.fault is ignored: the host is killed

#endif
