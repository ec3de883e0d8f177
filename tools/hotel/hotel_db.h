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
#include <ctime>
#include <functional>
#include <map>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files.h"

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

// A call record as the driver handed it over, with what the host found of
// it in the message as received.
struct CallRecord {
    std::string extension, dialled;  // UTF-8
    std::string startedAt;           // "YYYY-MM-DD HH:MM:SS"; empty: the start could not be read
    std::string startReceived;       // the start as the exchange wrote it (empty when unknown)
    int64_t billedSeconds = 0;
    double price = 0;
    std::string priceReceived;  // the price as the exchange wrote it (empty when unknown)
    std::string message;        // the whole message as received (empty when unknown)
};

// What became of an event handed to the database.
enum class Stored { kNew, kRepeat, kNot };

struct Guest {
    std::string extension, namePart1, namePart2, language;  // Windows-1250
};

// A row of a query as HotelDb::Each reads it, valid during the call: its
// columns as text (NULL as ""; a BLOB's bytes as they are), numbers.
class DbRow {
public:
    explicit DbRow(sqlite3_stmt *statement) : statement_(statement) {}
    const char *Text(int column) const;  // never null, NUL-ended
    size_t Size(int column) const;       // bytes of Text
    std::string String(int column) const;
    int64_t Int(int column) const;
    double Real(int column) const;
    bool Null(int column) const;

private:
    sqlite3_stmt *statement_;
};

class HotelDb {
public:
    HotelDb() = default;
    HotelDb(const HotelDb &) = delete;
    HotelDb &operator=(const HotelDb &) = delete;
    ~HotelDb();

    // Opens (creating when missing) the database and its schema, the file
    // and its journals for their owner only. A database that is up to date
    // is opened without a write, so that reading it works while another
    // connection holds a write. Returns false with *error set when that
    // fails.
    bool Open(const std::string &path, std::string *error);

    // The lock that one `run` at a time holds on the database, with the text
    // that names it for others (and says when storing is in trouble). False
    // when another holds it: *holder is its text (or *error another failure).
    bool TakeRunLock(const std::string &text, std::string *holder, std::string *error);
    // The text of the `run` that holds the database; empty when none does.
    std::string RunState();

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
    //
    // A call record is kept whatever it holds: a start that could not be
    // read is kept (and keys the call's repeats) as the exchange wrote it; a
    // price that is no finite amount below a million is kept as written,
    // with no amount; both, and a negative price or duration, are flagged.
    // A call that cannot be charged (no amount, a room the hotel does not
    // know) is also listed in `unbillable` with its reason and message.
    Stored AddCallRecord(const CallRecord &call);
    // Why the call record stored last is not billed, with its operator line
    // ("host: the call of ... is not billed (...); as received: ..."), which
    // went to the operator log with it; empty when it is billed.
    const std::string &Unbilled() const { return unbilled_; }
    std::string UnbilledLine(const CallRecord &call) const;
    Stored AddCallRecord(const std::string &extension, const std::string &dialled, const std::string &startedAt,
                         int64_t billedSeconds, double price);
    // A record acknowledged to the exchange that the hotel cannot use (the
    // driver could not take it), with its reason and the message as
    // received; the same again is counted, not listed twice.
    Stored AddUnbillable(const std::string &kind, const std::string &extension, const std::string &reason,
                         const std::string &message);
    Stored AddRoomEvent(const std::string &code, const std::string &extension, const std::string &fixed,
                        const std::string &statusCode);
    Stored AddWakeUpEvent(const std::string &code, const std::string &extension, const std::string &wakeTime,
                          const std::string &status);
    // Held until the next event or FlushLines: the driver shows the line of
    // an event just before it hands the event over.
    void AddOperatorLine(std::string at, std::string line);
    bool FlushLines();
    void AddLinkEvent(const std::string &event);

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
    // The rows of a query one at a time, as they are read (its parameters
    // bound as texts): `row` returns false to stop. False with *error set
    // when the query failed.
    bool Each(const std::string &sql, const std::vector<std::string> &params,
              const std::function<bool(const DbRow &)> &row, std::string *error);
    // Runs `body` in one read transaction: the queries in it see the
    // database as it was when the first began, whatever is written beside.
    bool Reading(const std::function<bool()> &body, std::string *error);

    // Moves rows of `table` out of the database in small steps: those whose
    // `at` (an expression over its columns) is before `before`, oldest id
    // first, a batch of at most `batch` at a time. `keep(from, to)` gets the
    // ids of a batch (from < id <= to; its rows are those of the condition)
    // and returns true once it has stored them elsewhere; then they are
    // deleted in a transaction of their own, with `also` (statements that
    // delete what belongs to them: ?1 and ?2 the ids, ?3 `before`), the
    // freed pages given back to the disk (incremental vacuum), and a pause
    // follows that leaves the database to other writers most of the time.
    // A batch that fails stops it: what was moved stays moved.
    bool MoveOut(const std::string &table, const std::string &at, const std::string &before, int batch,
                 const std::vector<std::string> &also,
                 const std::function<bool(int64_t from, int64_t to, int64_t *count)> &keep, int64_t *moved,
                 std::string *error);
    // VACUUM: the free pages given back to the disk, and the database set
    // to give them back by itself from then on (auto_vacuum incremental).
    bool Compact(std::string *error);

    const std::string &LastError() const { return lastError_; }

private:
    static constexpr int kBusyWaitMs = 5000;

    sqlite3 *db_ = nullptr;
    std::string path_;
    std::string lastError_;
    int lastCode_ = 0;  // SQLite's result code of the last failure
    std::vector<std::pair<std::string, std::string>> lines_;  // held operator lines: time, text
    std::vector<std::vector<std::string>> troubles_;          // held storage_trouble rows
    std::function<bool()> stop_;
    std::function<void(const std::string &)> say_, tell_;
    FileLock runLock_;
    std::string runText_;
    std::string unbilled_;
    std::string troubleSince_, troubleReason_;  // troubleSince_ empty: none
    bool stoppedTold_ = false;   // the trouble's lines said that storing stopped
    bool lastWriteDone_ = true;
    int troubleAttempts_ = 0;
    bool reserveHeld_ = false;
    time_t lastReserveTry_ = 0;

    bool UpToDate();
    bool SetUp();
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
    // One attempt of a write alone; rolled back when it fails.
    bool Attempt(const std::function<bool()> &body);
    bool WriteLines();
    // Storage trouble begins (a line), or storing stops in one that began
    // with the reserve (a line once); else nothing.
    void Trouble(const std::string &why, bool stopped);
    std::string ReservePath() const;
    bool TakeReserve();
    bool GiveUpReserve();
    void Checkpoint();
    // The unbillable row of a call just stored as `id`, when it needs one.
    bool Unbillable(const CallRecord &call, bool amount, const std::string &priceAsSent, int64_t id);
    int64_t FindId(const std::string &sql, const std::vector<std::string> &params);
    // The extension's last event in `table` when it is the same as the one
    // that came (`same`: a condition on its columns, with `values` bound to
    // it): that event's id; 0 when it is another or there is none; -1 on an
    // error.
    int64_t SameAsLast(const std::string &table, const std::string &extension, const std::string &same,
                       std::vector<std::string> values);
    // A repeat of the stored event `id` of `kind` ("call", "room", "wakeup").
    bool RecordRepeat(const char *kind, int64_t id, const std::string &at);
    sqlite3_stmt *dataVersion_ = nullptr;  // "PRAGMA data_version", prepared once
    int64_t emptyQueueVersion_ = -1;       // the data version at which the queue was found empty; -1: unknown

    // Changes whenever another connection has committed a write; -1 on failure.
    int64_t DataVersion();

    // Statements of Run and FindId, prepared once (their texts are fixed),
    // finalized with the connection.
    std::map<std::string, sqlite3_stmt *> statements_;
    sqlite3_stmt *Prepared(const std::string &sql);  // nullptr on failure (lastError_)
    void Finished(sqlite3_stmt *statement);          // reset, bindings cleared
    // A bound statement run to its end, or to its first row's first column
    // as an id (0: no row, -1: failed), then Finished.
    bool Steps(sqlite3_stmt *statement);
    int64_t FirstId(sqlite3_stmt *statement);

    // The statements of the storing path, whose texts are literals of the
    // program: prepared once and found by the literal's address, their
    // parameters bound from views (no copies): the cost of a record.
    std::unordered_map<const char *, sqlite3_stmt *> fixed_;
    sqlite3_stmt *Fixed(const char *sql);
    bool RunFixed(const char *sql, std::initializer_list<std::string_view> params);
    int64_t FindFixed(const char *sql, std::initializer_list<std::string_view> params);

    bool Exec(const std::string &sql);
    // Runs the statement with its parameters (texts; bound as BLOB when
    // marked so by a leading '\x01', as NULL when "\x02"); returns false on
    // failure.
    bool Run(const std::string &sql, const std::vector<std::string> &params);
    bool Begin();
    bool Commit();
    void Rollback();
    bool Queue(const QueuedCommand &command);
    bool Fail(std::string *error, const std::string &why);
};

// The lock file of the `run` on a database.
std::string RunLockPath(const std::string &dbPath);

// The local date and time now, "YYYY-MM-DD HH:MM:SS".
std::string NowText();

#endif
