// The hotel's data in SQLite: the queue of commands for the exchange, the
// guests, the rooms as the front desk sees them, and what the exchange
// reported (call records, room events, wake-up events, the operator log).
//
// The schema is created on first use and brought up to date on every
// opening (user_version counts the steps). The database runs in WAL mode;
// an event from the exchange and the operator lines shown for it are one
// transaction, so a crash loses no record once its call has returned.
//
// The exchange may send an event again when it missed the acknowledgement:
// a repeat is recognised (for a call record by its extension, dialled
// number, start, billed seconds and price), counted in the repeats table and
// not stored again.
#ifndef PBX_HOST_HOTEL_DB_H
#define PBX_HOST_HOTEL_DB_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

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

// What became of an event handed to the database.
enum class Stored { kNew, kRepeat, kNot };

struct Guest {
    std::string extension, namePart1, namePart2, language;  // Windows-1250
};

class HotelDb {
public:
    HotelDb() = default;
    HotelDb(const HotelDb &) = delete;
    HotelDb &operator=(const HotelDb &) = delete;
    ~HotelDb();

    // Opens (creating when missing) the database and its schema. Returns
    // false with *error set when that fails.
    bool Open(const std::string &path, std::string *error);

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

    // What the driver hands over, its texts converted to UTF-8; date-times
    // "YYYY-MM-DD HH:MM:SS" (empty: invalid). Each is written together with
    // the operator lines held since the last write. A write that fails is
    // tried again (see KeepTrying); kNot only when a stop came first.
    Stored AddCallRecord(const std::string &extension, const std::string &dialled, const std::string &startedAt,
                         int64_t billedSeconds, double price);
    Stored AddRoomEvent(const std::string &code, const std::string &extension, const std::string &fixed,
                        const std::string &statusCode);
    Stored AddWakeUpEvent(const std::string &code, const std::string &extension, const std::string &wakeTime,
                          const std::string &status);
    // Held until the next event or FlushLines: the driver shows the line of
    // an event just before it hands the event over.
    void AddOperatorLine(const std::string &at, const std::string &line);
    bool FlushLines();
    void AddLinkEvent(const std::string &event);

    // From now on a write that fails (busy, locked, I/O) is tried again with
    // a pause growing from 50 ms to 2 s, and `say` gets a line each time,
    // until it is done or `stop` returns true. Without it a write is tried
    // once (the front desk reports the failure).
    void KeepTrying(std::function<bool()> stop, std::function<void(const std::string &)> say);

    // Moves the operator lines from before `before` ("YYYY-MM-DD HH:MM:SS")
    // out of the database, oldest first: `keep` gets them in batches (time
    // and text, UTF-8) and returns true once it has stored them elsewhere;
    // they are deleted, in the transaction that read them, only when every
    // batch was kept. Nothing else is touched. *moved counts the lines.
    // False with *error set when anything failed (then nothing is deleted).
    using LineBatch = std::vector<std::pair<std::string, std::string>>;
    bool ArchiveOperatorLines(const std::string &before, const std::function<bool(const LineBatch &)> &keep,
                              int64_t *moved, std::string *error);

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

    // Rows of a query as texts (NULL as ""), for reports and tests.
    std::vector<std::vector<std::string>> Rows(const std::string &sql);

    const std::string &LastError() const { return lastError_; }

private:
    sqlite3 *db_ = nullptr;
    std::string lastError_;
    std::vector<std::pair<std::string, std::string>> lines_;  // held operator lines: time, text
    std::function<bool()> stop_;
    std::function<void(const std::string &)> say_;

    bool Migrate();
    // One transaction of `body`, with the held lines; tried again as
    // KeepTrying says. False when it was not done. In group commit an
    // `event` (and anything while a group is open) joins the group.
    bool Write(const std::string &what, const std::function<bool()> &body, bool event = false);
    enum class Joined { kYes, kNotBegun, kTakenOut };
    Joined JoinGroup(const std::function<bool()> &body, bool event);
    // After a failed attempt: false when stopping (or not trying again),
    // else says so and pauses, the pause growing.
    bool Pause(const std::string &what, const std::string &why, int *pauseMs);
    bool grouping_ = false, groupOpen_ = false;
    size_t groupEvents_ = 0;
    long long groupBeganMs_ = 0;
    std::function<void(bool)> groupEnded_;
    bool WriteLines();
    int64_t FindId(const std::string &sql, const std::vector<std::string> &params);
    sqlite3_stmt *dataVersion_ = nullptr;  // "PRAGMA data_version", prepared once
    int64_t emptyQueueVersion_ = -1;       // the data version at which the queue was found empty; -1: unknown

    // Changes whenever another connection has committed a write; -1 on failure.
    int64_t DataVersion();

    // Statements of Run and FindId, prepared once (their texts are fixed),
    // finalized with the connection.
    std::map<std::string, sqlite3_stmt *> statements_;
    sqlite3_stmt *Prepared(const std::string &sql);  // nullptr on failure (lastError_)
    void Finished(sqlite3_stmt *statement);          // reset, bindings cleared

    bool Exec(const std::string &sql);
    // Runs the statement with its parameters (texts; bound as BLOB when
    // marked so by a leading '\x01'); returns false on failure.
    bool Run(const std::string &sql, const std::vector<std::string> &params);
    bool Begin();
    bool Commit();
    void Rollback();
    bool Queue(const QueuedCommand &command);
    bool Fail(std::string *error, const std::string &why);
};

// The local date and time now, "YYYY-MM-DD HH:MM:SS".
std::string NowText();

#endif
