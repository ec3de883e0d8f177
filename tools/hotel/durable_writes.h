// Writes that are not lost: each in a transaction with the operator lines
// held for it; tried again while storage is in trouble (busy, locked, an
// I/O error, a full disk), with a person told when the trouble begins and
// ends and a reserve of space kept for a full disk; the events of a group
// committed together; and the lock that one `run` holds on the database.
#ifndef PBX_HOST_DURABLE_WRITES_H
#define PBX_HOST_DURABLE_WRITES_H

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "sqlite_store.h"

class DurableWrites {
public:
    explicit DurableWrites(SqliteStore *store) : store_(store) {}
    DurableWrites(const DurableWrites &) = delete;
    DurableWrites &operator=(const DurableWrites &) = delete;

    // The lock that one `run` at a time holds on the database, with the text
    // that names it for others (and says when storing is in trouble). False
    // when another holds it: *holder is its text (or *error another failure).
    bool TakeRunLock(const std::string &text, std::string *holder, std::string *error);

    // One transaction of `body`, with the operator lines held since the last
    // write; tried again as KeepTrying says. False when it was not done. In
    // group commit an `event` (and anything while a group is open) joins the
    // group.
    bool Write(const std::string &what, const std::function<bool()> &body, bool event = false);

    // Held until the next write or FlushLines: the driver shows the line of
    // an event just before it hands the event over.
    void AddOperatorLine(std::string at, std::string line);
    bool FlushLines();

    // From now on a write that fails (busy, locked, I/O, a full disk) is
    // tried again with a pause growing from 50 ms to 2 s, and `say` gets a
    // line each time, until it is done or `stop` returns true. Without it a
    // write is tried once (the front desk reports the failure).
    //
    // Storage trouble reaches a person: `tell` gets a line (which also goes
    // to the operator log) when it begins, when storing stops after it began
    // with the reserve, and when it ends; the run lock's text says so
    // meanwhile, and each period is recorded in `storage_trouble`. A reserve
    // of space is kept beside the database and given up when the disk is
    // full, so that the write-ahead log can be moved into the database and
    // emptied; it is taken again once there is room.
    void KeepTrying(std::function<bool()> stop, std::function<void(const std::string &)> say,
                    std::function<void(const std::string &)> tell = nullptr);
    // Ends storage trouble once storing works and the reserve could be
    // taken again; called after each write and now and then meanwhile.
    void Tend();

    // The files at the database's path. A running host acknowledges an
    // event only once it knows that it is in the database at the path: that
    // the file it committed to is still the one there (not deleted, moved
    // aside or replaced), with its write-ahead log (not gone, not replaced,
    // not cut short). CheckAtStart, once the run lock is taken: a quick
    // check of the whole database, and the record of the last committed
    // group kept beside it (PATH-committed), which the database must hold;
    // false with *error saying what is wrong (nothing is written then).
    bool CheckAtStart(std::string *error);
    // After a commit: the database and its log are where they belong
    // (always true before CheckAtStart). When they are not, storage trouble
    // begins, and the host is detached until Reattach brings the database
    // back.
    bool AtItsPath();
    bool Detached() const { return detached_; }
    // While detached (tried at most once a second): a database gone from its path (deleted, moved) is
    // written there again from this connection, which still holds all it
    // stored; a log gone is moved into the database, and a new one begun.
    // True when the database is back, with everything this host stored. A
    // database that another file has replaced is not touched: what this
    // host stored is saved beside it, and it stays detached (until a
    // person starts it again on the database now at the path).
    bool Reattach();
    // Between writes (the exchange quiet): AtItsPath, and Reattach when
    // not, at most every kIdleLookMs. While a group is open its writes are
    // held in the connection's cache, none in the log: the look is taken
    // just before its commit writes them (and after it).
    static constexpr long long kIdleLookMs = 100;
    void LookWhileIdle();
    // The last committed group is recorded beside the database: at once,
    // or after its acknowledgements went (RecordIfDue, also at a stop).
    void RecordCommitted();
    void RecordIfDue();

    // Group commit. From GroupEvents on, an event joins one open
    // transaction, the group, instead of being committed alone: each in a
    // savepoint of its own, so that one that fails is taken out (the group
    // is committed without it, then it is tried alone as KeepTrying says).
    // Any other write made while a group is open joins it too. CommitGroup
    // ends the group; `ended` is told each time: true when the group's
    // events are durable, false when the commit failed and they are gone.
    void GroupEvents(std::function<void(bool committed)> ended);
    bool GroupOpen() const { return groupOpen_; }
    size_t GroupSize() const { return groupEvents_; }  // events in the open group
    long long GroupAgeMs() const;                      // since the open group began
    void CommitGroup();

private:
    SqliteStore *store_;
    std::vector<std::pair<std::string, std::string>> lines_;  // held operator lines: time, text
    std::vector<Params> troubles_;                            // held storage_trouble rows
    std::function<bool()> stop_;
    std::function<void(const std::string &)> say_, tell_;

    // Retrying. One attempt of a write alone; rolled back when it fails.
    bool Attempt(const std::function<bool()> &body);
    bool WriteLines();
    // After a failed attempt: false when stopping (or not trying again),
    // else says so and pauses, the pause growing.
    bool Pause(const std::string &what, const std::string &why, int *pauseMs);

    // Group commit.
    enum class Joined { kYes, kNotBegun, kTakenOut };
    Joined JoinGroup(const std::function<bool()> &body, bool event);
    bool grouping_ = false, groupOpen_ = false;
    bool recordDue_ = false;  // a commit not yet recorded beside the database
    // Before a write reaches the log: the log as this connection left it.
    void LookAtLog();
    size_t groupEvents_ = 0;
    long long groupBeganMs_ = 0;
    std::function<void(bool)> groupEnded_;

    // The run lock, its text telling storage trouble too.
    FileLock runLock_;
    std::string runText_;

    // The files at the database's path.
    bool watching_ = false, detached_ = false, savedAside_ = false;
    FileId dbId_, walId_;
    bool walKnown_ = false;
    long long reattachAtMs_ = 0;  // the next try while detached
    long long idleLookAtMs_ = 0;  // the next look while idle
    HeldFile committed_;
    std::string detachedWhy_;
    bool Watch(std::string *error);  // the files at the path are this connection's
    std::string Misplaced();         // what is wrong with them; empty when nothing
    std::string CommittedText();     // the record of what the database holds, or empty
    std::string lastRecord_;         // the record written last
    bool lost_ = false;              // the database came back without what the host committed
    // What of the record the database lacks (empty: nothing); false when it
    // cannot be read.
    static bool Lacks(SqliteStore *store, const std::string &recorded, std::string *lacks);
    // The database at the path, read afresh, holds all this connection has
    // committed (its log may have been moved in and begun again by another
    // connection meanwhile).
    bool FreshReadHoldsLastCommit();
    void MoveAside(const std::string &path, const std::string &stamp, std::vector<std::string> *moved);

    // Storage trouble and the reserve.
    std::string troubleSince_, troubleReason_;  // troubleSince_ empty: none
    bool stoppedTold_ = false;                  // the trouble's lines said that storing stopped
    bool lastWriteDone_ = true;
    int troubleAttempts_ = 0;
    bool reserveHeld_ = false;
    time_t lastReserveTry_ = 0;
    // Storage trouble begins (a line), or storing stops in one that began
    // with the reserve (a line once); else nothing.
    void Trouble(const std::string &why, bool stopped);
    std::string ReservePath() const;
    bool TakeReserve();
    bool GiveUpReserve();
};

#endif
