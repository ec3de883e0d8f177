// The front desk's part of the hotel database: the guests and the rooms as
// the front desk sees them, the queue of commands for the exchange (queued
// by the front desk, taken by the driver), the reading of the reports and
// the console, and the archives of the operator log and the call records.
#ifndef PBX_HOST_FRONT_DESK_STORE_H
#define PBX_HOST_FRONT_DESK_STORE_H

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sqlite_store.h"

class DurableWrites;

// One command in the queue. Names are Windows-1250; the rest is ASCII.
// The result codes of CommandError for a command the exchange refused or
// never confirmed ("0001" a wake-up call set, "0002" any other): such a
// command failed, and may be sent again.
inline bool IsUnconfirmed(const std::string &resultCode)
{
    return resultCode == "0001" || resultCode == "0002";
}

struct QueuedCommand {
    int64_t id = 0;
    std::string code;            // "76" check-in, "77" check-out, "51", "64", "65", "53"
    std::string extension;       // room change: the room moved to
    std::string otherExtension;  // room change: the room left
    std::string wakeAt;          // "YYYY-MM-DD HH:MM:SS" for "64"
    bool dndOn = false;
    // The guest the command concerns, as the front desk knew them when the
    // command was queued.
    std::string namePart1, namePart2, language;
};

struct Guest {
    std::string extension, namePart1, namePart2, language;  // Windows-1250
};

class FrontDeskStore {
public:
    // The driver's side of the queue (CommandError, CommandDone) writes
    // through `writes`.
    FrontDeskStore(SqliteStore *store, DurableWrites *writes) : store_(store), writes_(writes) {}
    FrontDeskStore(const FrontDeskStore &) = delete;
    FrontDeskStore &operator=(const FrontDeskStore &) = delete;

    // The front desk. Each is one transaction: the command is queued and the
    // front desk's view changed together, or nothing is written. They
    // return false with *error set (an occupied or empty room, a database
    // failure).
    bool CheckIn(const Guest &guest, std::string *error);
    bool CheckOut(const std::string &extension, std::string *error);
    bool RoomChange(const std::string &from, const std::string &to, std::string *error);
    bool WakeUp(const std::string &extension, const std::string &wakeAt, std::string *error);
    bool WakeUpCancel(const std::string &extension, std::string *error);
    bool DoNotDisturb(const std::string &extension, bool on, std::string *error);

    bool FindGuest(const std::string &extension, Guest *guest);

    // Queues again a command that the exchange did not confirm
    // (IsUnconfirmed); *newId is its place in the queue.
    bool Retry(int64_t id, int64_t *newId, std::string *error);

    // The queue: the oldest command stays at the head until CommandDone
    // removes it into the command log.
    bool PeekCommand(QueuedCommand *command);
    // `line` (when not empty) goes to the operator log with the result.
    void CommandError(int64_t id, const std::string &resultCode, const std::string &line = std::string());
    void CommandDone(int64_t id);
    int PendingCommands();

    // The reports and the console: rows of a query as texts (NULL as ""),
    // or one at a time as they are read, read without a write, and the
    // text of the `run` on the database.
    TextRows Rows(const std::string &sql) { return store_->Rows(sql); }
    bool Each(const std::string &sql, const Params &params, const std::function<bool(const DbRow &)> &row,
              std::string *error)
    {
        return store_->Each(sql, params, row, error);
    }
    bool Reading(const std::function<bool()> &body, std::string *error) { return store_->Reading(body, error); }
    std::string RunState() const { return store_->RunState(); }

    // Moves rows of `table` out of the database in small steps: those whose
    // `at` (an expression over its columns) is before `before`, oldest id
    // first, a batch of at most `batch` at a time. `keep(from, to, count)`
    // gets the ids of a batch (from < id <= to; its rows are those of the
    // condition), stores them elsewhere, sets *count and returns true once
    // they are on the disk; then they are deleted in a transaction of their
    // own, with `also` (statements that delete what belongs to them: ?1 and
    // ?2 the ids, ?3 `before`), the freed pages given back to the disk
    // (incremental vacuum), and a pause follows that leaves the database to
    // other writers most of the time. A batch that fails stops it, with
    // *error set: what was moved stays moved. *moved counts the rows.
    bool MoveOut(const std::string &table, const std::string &at, const std::string &before, int batch,
                 const std::vector<std::string> &also,
                 const std::function<bool(int64_t from, int64_t to, int64_t *count)> &keep, int64_t *moved,
                 std::string *error);
    // VACUUM: the free pages given back to the disk, and the database set
    // to give them back by itself from then on (auto_vacuum incremental).
    bool Compact(std::string *error);

private:
    SqliteStore *store_;
    DurableWrites *writes_;
    int64_t emptyQueueVersion_ = -1;  // the data version at which the queue was found empty; -1: unknown

    bool Queue(const QueuedCommand &command);
    bool Fail(std::string *error, const std::string &why);  // rolls back
};

#endif
