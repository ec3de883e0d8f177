/*
 * Keeps guests, room states, the queue of commands and the logs of events in one SQLite file. Each
 * front desk action changes the hotel's tables and queues its command in a single transaction, so
 * neither is stored without the other. PeekCommand then shows the oldest command, which stays
 * queued until CommandDone moves it to the log; CommandError can mark it before or after that.
 * Open must succeed before the other methods are used. Exec, Run and Rows leave the reason of a
 * failure in lastError_, which the front desk actions pass to their caller.
 */
#include "hotel_db.h"

#include <sqlite3.h>

#include <cstdio>
#include <ctime>

namespace {

// Every statement creates its table only if it is absent, so this runs at each Open and leaves
// existing data alone. It does not alter a table that already exists with other columns.
// AUTOINCREMENT keeps a command's id from being used again after its row is deleted, which matters
// because command_log is keyed by the same id.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS commands ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT NOT NULL, extension TEXT NOT NULL,"
    "  other_extension TEXT NOT NULL DEFAULT '', wake_at TEXT NOT NULL DEFAULT '',"
    "  dnd_on INTEGER NOT NULL DEFAULT 0, name_part1 BLOB NOT NULL DEFAULT '',"
    "  name_part2 BLOB NOT NULL DEFAULT '', language BLOB NOT NULL DEFAULT '',"
    "  queued_at TEXT NOT NULL, error_code TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS command_log ("
    "  id INTEGER PRIMARY KEY, code TEXT, extension TEXT, other_extension TEXT, wake_at TEXT,"
    "  dnd_on INTEGER, queued_at TEXT, done_at TEXT, error_code TEXT);"
    "CREATE TABLE IF NOT EXISTS guests ("
    "  extension TEXT PRIMARY KEY, name_part1 BLOB NOT NULL, name_part2 BLOB NOT NULL,"
    "  language BLOB NOT NULL, checked_in_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS rooms ("
    "  extension TEXT PRIMARY KEY, dnd_on INTEGER NOT NULL DEFAULT 0, wake_at TEXT NOT NULL DEFAULT '',"
    "  status_code TEXT NOT NULL DEFAULT '', status_at TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS call_records ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT, extension TEXT NOT NULL, dialled TEXT NOT NULL,"
    "  started_at TEXT NOT NULL, billed_seconds INTEGER NOT NULL, price REAL NOT NULL,"
    "  received_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS room_events ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT NOT NULL, extension TEXT NOT NULL,"
    "  fixed TEXT NOT NULL, status_code TEXT NOT NULL, at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS wakeup_events ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT NOT NULL, extension TEXT NOT NULL,"
    "  wake_time TEXT NOT NULL, status TEXT NOT NULL, at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS operator_log ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT NOT NULL, line TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS link_events ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT NOT NULL, event TEXT NOT NULL);";

// A parameter bound as a BLOB: the Windows-1250 texts are not UTF-8, and
// SQLite must not take them for it.
std::string Blob(const std::string &bytes) { return "\x01" + bytes; }

}  // namespace

// Local time with the fields from year down to second, each of fixed width, so that these texts
// sort in the order of the times they show.
std::string NowText()
{
    const time_t now = time(nullptr);
    struct tm fields;
    localtime_r(&now, &fields);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return text;
}

HotelDb::~HotelDb()
{
    // The statement must go first: sqlite3_close refuses to close a connection that still has one.
    // Finalizing a null statement does nothing, so it does not matter whether DataVersion was ever
    // called.
    sqlite3_finalize(dataVersion_);
    if (db_ != nullptr) sqlite3_close(db_);
}

// Prepares the statement at the first call and keeps it for later ones, as PeekCommand asks very
// often. A failure gives -1, which PeekCommand takes as unknown and so reads the queue.
int64_t HotelDb::DataVersion()
{
    if (dataVersion_ == nullptr &&
        sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &dataVersion_, nullptr) != SQLITE_OK) {
        return -1;
    }
    const int64_t version = sqlite3_step(dataVersion_) == SQLITE_ROW ? sqlite3_column_int64(dataVersion_, 0) : -1;
    // Without the reset the statement would stay active between calls, and the next step would go
    // on from this result instead of asking anew.
    sqlite3_reset(dataVersion_);
    return version;
}

bool HotelDb::Open(const std::string &path, std::string *error)
{
    // SQLite usually hands out a handle even when opening fails. It is kept in db_ so that the
    // message can be read from it and the destructor can close it; it is null only when memory ran
    // out.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        *error = "cannot open the database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "no memory");
        return false;
    }
    // The front desk's commands and the running host write the same file.
    sqlite3_busy_timeout(db_, 5000);
    // The journal mode cannot be changed inside a transaction, so the settings come before Begin.
    // WAL lets one connection read while another writes, and FULL syncs the log at each commit.
    // The tables are then created together or not at all.
    if (!Exec("PRAGMA journal_mode=WAL") || !Exec("PRAGMA synchronous=FULL") || !Exec("PRAGMA foreign_keys=ON") ||
        !Begin() || !Exec(kSchema) || !Commit()) {
        *error = "cannot set up the database " + path + ": " + lastError_;
        return false;
    }
    return true;
}

// For SQL without parameters. Unlike Run, it carries out several statements in one text, which the
// schema needs.
bool HotelDb::Exec(const std::string &sql)
{
    char *message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    // The message belongs to SQLite's allocator, so it is copied and then released with
    // sqlite3_free.
    lastError_ = message ? message : "error";
    sqlite3_free(message);
    return false;
}

// Runs one statement with its parameters bound in order, the first to the first question mark. It
// opens no transaction: callers that need several steps to hold together call Begin first.
bool HotelDb::Run(const std::string &sql, const std::vector<std::string> &params)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        lastError_ = sqlite3_errmsg(db_);
        return false;
    }
    for (size_t i = 0; i < params.size(); ++i) {
        const std::string &p = params[i];
        const int index = static_cast<int>(i + 1);
        // The leading byte 1 is the mark Blob adds, and it is left out of the value: a mark and
        // two bytes bind a BLOB of two bytes. An empty text passed through Blob still has the
        // mark, so it becomes an empty BLOB and not NULL, as the NOT NULL columns require.
        if (!p.empty() && p[0] == '\x01') {
            sqlite3_bind_blob(statement, index, p.data() + 1, static_cast<int>(p.size() - 1), SQLITE_TRANSIENT);
        } else {
            // Numbers and flags arrive as text too; a column declared INTEGER turns "1" into the
            // number 1 when it is stored.
            sqlite3_bind_text(statement, index, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
        }
    }
    int step;
    // Result rows are passed over, as only the final state tells whether the statement succeeded.
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    const bool ok = step == SQLITE_DONE;
    // Read before the finalize, while the message still belongs to the failed step.
    if (!ok) lastError_ = sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    return ok;
}

// IMMEDIATE takes the write lock at once, waiting up to the busy timeout of 5 seconds. What a
// method reads after it, such as whether a room is occupied, cannot be changed by another
// connection before the commit. Transactions do not nest, so a method that calls Begin must not be
// called inside another one's transaction.
bool HotelDb::Begin() { return Exec("BEGIN IMMEDIATE"); }

bool HotelDb::Commit()
{
    if (Exec("COMMIT")) return true;
    // A failed COMMIT can leave the transaction open, and the next Begin would then fail.
    Rollback();
    return false;
}

void HotelDb::Rollback()
{
    // The message is dropped on purpose of keeping lastError_ as it was: Fail is often handed a
    // reference to it and copies it only after this call. A rollback with no open transaction just
    // fails here, so it does no harm after a failed Begin or a second time after Commit.
    char *message = nullptr;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, &message);
    sqlite3_free(message);
}

bool HotelDb::Fail(std::string *error, const std::string &why)
{
    Rollback();
    *error = why;
    return false;
}

// Returns every column as raw bytes, whatever its type: the number 42 comes back as the text "42",
// and both NULL and an empty value as an empty string.
std::vector<std::vector<std::string>> HotelDb::Rows(const std::string &sql)
{
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        lastError_ = sqlite3_errmsg(db_);
        return rows;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
            // The order matters: asking for the blob may convert the value, and the length is that
            // of the converted form.
            const void *bytes = sqlite3_column_blob(statement, c);
            const int length = sqlite3_column_bytes(statement, c);
            row.push_back(bytes ? std::string(static_cast<const char *>(bytes), static_cast<size_t>(length))
                                : std::string());
        }
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
}

// ---------------------------------------------------------------- Front desk

bool HotelDb::Queue(const QueuedCommand &c)
{
    // PeekCommand would otherwise still take the queue for empty and never see this command until
    // some other connection wrote. No transaction is opened here, because the callers already hold
    // one.
    emptyQueueVersion_ = -1;  // this connection's own writes leave the data version as it is
    return Run("INSERT INTO commands (code, extension, other_extension, wake_at, dnd_on, name_part1, name_part2,"
               " language, queued_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {c.code, c.extension, c.otherExtension, c.wakeAt, c.dndOn ? "1" : "0", Blob(c.namePart1),
                Blob(c.namePart2), Blob(c.language), NowText()});
}

// Fills *guest only when it returns true. It opens no transaction, so that it can be used inside
// those of the front desk actions.
bool HotelDb::FindGuest(const std::string &extension, Guest *guest)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT name_part1, name_part2, language FROM guests WHERE extension = ?", -1,
                           &statement, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(statement, 1, extension.c_str(), -1, SQLITE_TRANSIENT);
    const bool found = sqlite3_step(statement) == SQLITE_ROW;
    if (found) {
        auto column = [statement](int c) {
            const void *bytes = sqlite3_column_blob(statement, c);
            return bytes ? std::string(static_cast<const char *>(bytes),
                                       static_cast<size_t>(sqlite3_column_bytes(statement, c)))
                         : std::string();
        };
        guest->extension = extension;
        guest->namePart1 = column(0);
        guest->namePart2 = column(1);
        guest->language = column(2);
    }
    sqlite3_finalize(statement);
    return found;
}

bool HotelDb::CheckIn(const Guest &guest, std::string *error)
{
    // The transaction begins before the check for a guest, so two check-ins for one room cannot
    // both find it empty.
    if (!Begin()) return Fail(error, lastError_);
    Guest present;
    if (FindGuest(guest.extension, &present)) return Fail(error, "room " + guest.extension + " is occupied");
    QueuedCommand c;
    c.code = "76";
    c.extension = guest.extension;
    c.namePart1 = guest.namePart1;
    c.namePart2 = guest.namePart2;
    c.language = guest.language;
    // Replacing the room's row puts its other columns back to their defaults, so do-not-disturb,
    // wake-up time and status of an earlier stay are cleared.
    if (!Run("INSERT INTO guests VALUES (?, ?, ?, ?, ?)",
             {guest.extension, Blob(guest.namePart1), Blob(guest.namePart2), Blob(guest.language), NowText()}) ||
        !Run("INSERT OR REPLACE INTO rooms (extension) VALUES (?)", {guest.extension}) || !Queue(c) || !Commit())
        return Fail(error, lastError_);
    return true;
}

bool HotelDb::CheckOut(const std::string &extension, std::string *error)
{
    if (!Begin()) return Fail(error, lastError_);
    Guest guest;
    // The guest is read before the row is deleted, because the queued command still carries the
    // name and language.
    if (!FindGuest(extension, &guest)) return Fail(error, "room " + extension + " has no guest");
    QueuedCommand c;
    c.code = "77";
    c.extension = extension;
    c.namePart1 = guest.namePart1;
    c.namePart2 = guest.namePart2;
    c.language = guest.language;
    // The room's row stays, with its last status; only do-not-disturb and the wake-up time are
    // cleared.
    if (!Run("DELETE FROM guests WHERE extension = ?", {extension}) ||
        !Run("UPDATE rooms SET dnd_on = 0, wake_at = '' WHERE extension = ?", {extension}) || !Queue(c) ||
        !Commit())
        return Fail(error, lastError_);
    return true;
}

bool HotelDb::RoomChange(const std::string &from, const std::string &to, std::string *error)
{
    if (!Begin()) return Fail(error, lastError_);
    Guest guest, present;
    // Tested before the search for a guest in the new room, which would find the guest himself and
    // report the room as occupied.
    if (from == to) return Fail(error, "the guest is already in room " + to);
    if (!FindGuest(from, &guest)) return Fail(error, "room " + from + " has no guest");
    if (FindGuest(to, &present)) return Fail(error, "room " + to + " is occupied");
    QueuedCommand c;
    c.code = "51";
    // The command's extension is the new room and the other extension the old one: a move from 101
    // to 205 queues 205 with 101 as the other.
    c.extension = to;
    c.otherExtension = from;
    c.namePart1 = guest.namePart1;
    c.namePart2 = guest.namePart2;
    c.language = guest.language;
    // The settings are copied to the new room before the old room's are cleared; the other way
    // round, cleared values would be copied. If 101 has dnd_on 1, 205 gets 1 and an empty status,
    // and 101 then goes to 0. If the old room has no row, nothing is copied and the new room's row
    // stays as it is.
    if (!Run("UPDATE guests SET extension = ? WHERE extension = ?", {to, from}) ||
        !Run("INSERT OR REPLACE INTO rooms (extension, dnd_on, wake_at, status_code, status_at)"
             " SELECT ?, dnd_on, wake_at, '', '' FROM rooms WHERE extension = ?",
             {to, from}) ||
        !Run("UPDATE rooms SET dnd_on = 0, wake_at = '' WHERE extension = ?", {from}) || !Queue(c) || !Commit())
        return Fail(error, lastError_);
    return true;
}

bool HotelDb::WakeUp(const std::string &extension, const std::string &wakeAt, std::string *error)
{
    if (!Begin()) return Fail(error, lastError_);
    QueuedCommand c;
    c.code = "64";
    c.extension = extension;
    c.wakeAt = wakeAt;
    // The row is created if absent and then updated. Replacing it instead would reset the room's
    // do-not-disturb and status. No guest is required.
    if (!Run("INSERT OR IGNORE INTO rooms (extension) VALUES (?)", {extension}) ||
        !Run("UPDATE rooms SET wake_at = ? WHERE extension = ?", {wakeAt, extension}) || !Queue(c) || !Commit())
        return Fail(error, lastError_);
    return true;
}

bool HotelDb::WakeUpCancel(const std::string &extension, std::string *error)
{
    if (!Begin()) return Fail(error, lastError_);
    QueuedCommand c;
    c.code = "65";
    c.extension = extension;
    // A room without a row is left without one, as the update then matches nothing, but the
    // command is queued all the same.
    if (!Run("UPDATE rooms SET wake_at = '' WHERE extension = ?", {extension}) || !Queue(c) || !Commit())
        return Fail(error, lastError_);
    return true;
}

bool HotelDb::DoNotDisturb(const std::string &extension, bool on, std::string *error)
{
    if (!Begin()) return Fail(error, lastError_);
    QueuedCommand c;
    c.code = "53";
    c.extension = extension;
    c.dndOn = on;
    Guest guest;
    // A guest is optional here: for an empty room the command goes out with empty name and
    // language.
    if (FindGuest(extension, &guest)) {
        c.namePart1 = guest.namePart1;
        c.namePart2 = guest.namePart2;
        c.language = guest.language;
    }
    if (!Run("INSERT OR IGNORE INTO rooms (extension) VALUES (?)", {extension}) ||
        !Run("UPDATE rooms SET dnd_on = ? WHERE extension = ?", {on ? "1" : "0", extension}) || !Queue(c) ||
        !Commit())
        return Fail(error, lastError_);
    return true;
}

// ---------------------------------------------------------------- Queue

bool HotelDb::PeekCommand(QueuedCommand *command)
{
    // The driver asks at every pass of its loop. While the queue is empty,
    // a pass costs one look at the data version, which changes only when
    // another connection (the front desk) has written: the queue itself is
    // read again only then.
    const int64_t version = DataVersion();
    // The version is taken before the queue is read. A command written between the two steps
    // changes the version, so the next call reads again; taken afterwards, the new version would
    // hide that command. A version of -1 never allows the shortcut.
    if (version >= 0 && version == emptyQueueVersion_) return false;
    // The lowest id is the oldest command. Nothing is removed here, so repeated calls give the
    // same command until CommandDone.
    const auto rows = Rows(
        "SELECT id, code, extension, other_extension, wake_at, dnd_on, name_part1, name_part2, language"
        " FROM commands ORDER BY id LIMIT 1");
    if (rows.empty()) {
        emptyQueueVersion_ = version;
        return false;
    }
    emptyQueueVersion_ = -1;
    const auto &r = rows[0];
    command->id = std::stoll(r[0]);
    command->code = r[1];
    command->extension = r[2];
    command->otherExtension = r[3];
    command->wakeAt = r[4];
    command->dndOn = r[5] == "1";
    command->namePart1 = r[6];
    command->namePart2 = r[7];
    command->language = r[8];
    return true;
}

// Stores the code in both tables, since the command may be in either. The update that finds no row
// still succeeds. A failure is not reported to the caller, and neither change is kept.
void HotelDb::CommandError(int64_t id, const std::string &resultCode)
{
    if (!Begin()) return;
    // The driver reports a result code after CommandDone too (a wake-up
    // call the exchange did not confirm): the command is in the log then.
    if (!Run("UPDATE commands SET error_code = ? WHERE id = ?", {resultCode, std::to_string(id)}) ||
        !Run("UPDATE command_log SET error_code = ? WHERE id = ?", {resultCode, std::to_string(id)}) || !Commit())
        Rollback();
}

// Copies the command to the log with the time it was done and any error code set so far, then
// deletes it from the queue. Both happen in one transaction, so a crash between them cannot lose
// the command or leave it in both tables. The guest's name and language are not copied. An id that
// is not queued changes nothing.
void HotelDb::CommandDone(int64_t id)
{
    const std::string key = std::to_string(id);
    if (!Begin()) return;
    if (!Run("INSERT OR REPLACE INTO command_log SELECT id, code, extension, other_extension, wake_at, dnd_on,"
             " queued_at, ?, error_code FROM commands WHERE id = ?",
             {NowText(), key}) ||
        !Run("DELETE FROM commands WHERE id = ?", {key}) || !Commit())
        Rollback();
}

int HotelDb::PendingCommands()
{
    const auto rows = Rows("SELECT COUNT(*) FROM commands");
    // A failed query counts as 0.
    return rows.empty() ? 0 : std::stoi(rows[0][0]);
}

// ---------------------------------------------------------------- Events

void HotelDb::AddCallRecord(const std::string &extension, const std::string &dialled, const std::string &startedAt,
                            int64_t billedSeconds, double price)
{
    char priceText[64];
    // Seventeen significant digits are enough to get the same double back from the text.
    std::snprintf(priceText, sizeof priceText, "%.17g", price);
    if (!Begin()) return;
    // Bound as a number: the text holds a point whatever the locale.
    if (!Run("INSERT INTO call_records (extension, dialled, started_at, billed_seconds, price, received_at)"
             " VALUES (?, ?, ?, CAST(? AS INTEGER), CAST(? AS REAL), ?)",
             {extension, dialled, startedAt, std::to_string(billedSeconds), priceText, NowText()}) ||
        !Commit())
        Rollback();
}

void HotelDb::AddRoomEvent(const std::string &code, const std::string &extension, const std::string &fixed,
                           const std::string &statusCode)
{
    if (!Begin()) return;
    // One time for both writes, so the room's status time equals that of the event that set it.
    const std::string now = NowText();
    if (!Run("INSERT INTO room_events (code, extension, fixed, status_code, at) VALUES (?, ?, ?, ?, ?)",
             {code, extension, fixed, statusCode, now}) ||
        !Run("INSERT OR IGNORE INTO rooms (extension) VALUES (?)", {extension}) ||
        !Run("UPDATE rooms SET status_code = ?, status_at = ? WHERE extension = ?",
             {statusCode, now, extension}) ||
        !Commit())
        Rollback();
}

void HotelDb::AddWakeUpEvent(const std::string &code, const std::string &extension, const std::string &wakeTime,
                             const std::string &status)
{
    if (!Begin()) return;
    if (!Run("INSERT INTO wakeup_events (code, extension, wake_time, status, at) VALUES (?, ?, ?, ?, ?)",
             {code, extension, wakeTime, status, NowText()}) ||
        !Commit())
        Rollback();
}

// The time comes from the caller here, while the other event methods take the current time
// themselves.
void HotelDb::AddOperatorLine(const std::string &at, const std::string &line)
{
    if (!Begin()) return;
    if (!Run("INSERT INTO operator_log (at, line) VALUES (?, ?)", {at, line}) || !Commit()) Rollback();
}

void HotelDb::AddLinkEvent(const std::string &event)
{
    if (!Begin()) return;
    if (!Run("INSERT INTO link_events (at, event) VALUES (?, ?)", {NowText(), event}) || !Commit()) Rollback();
}
