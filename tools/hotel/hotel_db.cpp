#include "hotel_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <thread>
#include <utility>

#include "files.h"
#include "steady_clock.h"

namespace {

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

// Steps from one schema to the next, user_version counting them. Step 1: a
// call record is stored once (an older database may hold a repeat twice:
// the later copies move to the repeats table, so that the unique key can be
// made), repeats are counted, and a failed command can be queued again with
// its guest.
const char *const kMigrations[] = {
    "CREATE TABLE repeats ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, event_id INTEGER NOT NULL, at TEXT NOT NULL);"
    "INSERT INTO repeats (kind, event_id, at)"
    "  SELECT 'call', k.keep, c.received_at FROM call_records c"
    "  JOIN (SELECT MIN(id) AS keep, extension, dialled, started_at, billed_seconds, price FROM call_records"
    "        GROUP BY extension, dialled, started_at, billed_seconds, price HAVING COUNT(*) > 1) k"
    "  USING (extension, dialled, started_at, billed_seconds, price) WHERE c.id <> k.keep ORDER BY c.id;"
    "DELETE FROM call_records WHERE id NOT IN (SELECT MIN(id) FROM call_records"
    "  GROUP BY extension, dialled, started_at, billed_seconds, price);"
    "CREATE UNIQUE INDEX call_records_key ON call_records (extension, dialled, started_at, billed_seconds, price);"
    "CREATE INDEX room_events_extension ON room_events (extension, id);"
    "CREATE INDEX wakeup_events_extension ON wakeup_events (extension, id);"
    "ALTER TABLE commands ADD COLUMN retry_of INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE command_log ADD COLUMN name_part1 BLOB NOT NULL DEFAULT '';"
    "ALTER TABLE command_log ADD COLUMN name_part2 BLOB NOT NULL DEFAULT '';"
    "ALTER TABLE command_log ADD COLUMN language BLOB NOT NULL DEFAULT '';"
    "ALTER TABLE command_log ADD COLUMN retry_of INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE command_log ADD COLUMN retried_as INTEGER NOT NULL DEFAULT 0;",
    // Step 2: every record the host acknowledges is kept. A call's start and
    // price that could not be read are kept as the exchange wrote them (the
    // start then keys the call's repeats, the amount stays empty), with
    // flags; what cannot be charged is listed in `unbillable` with its
    // reason and the message as received; storage trouble is recorded.
    "CREATE TABLE call_records_2 ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT, extension TEXT NOT NULL, dialled TEXT NOT NULL,"
    "  started_at TEXT NOT NULL, billed_seconds INTEGER NOT NULL, price REAL, received_at TEXT NOT NULL,"
    "  start_text TEXT NOT NULL DEFAULT '', price_text TEXT NOT NULL DEFAULT '', flags TEXT NOT NULL DEFAULT '');"
    "INSERT INTO call_records_2 (id, extension, dialled, started_at, billed_seconds, price, received_at)"
    "  SELECT id, extension, dialled, started_at, billed_seconds, price, received_at FROM call_records ORDER BY id;"
    "DROP TABLE call_records;"
    "ALTER TABLE call_records_2 RENAME TO call_records;"
    "CREATE UNIQUE INDEX call_records_key ON call_records"
    "  (extension, dialled, started_at, start_text, billed_seconds, IFNULL(price, ''), price_text);"
    "CREATE TABLE unbillable ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, extension TEXT NOT NULL, reason TEXT NOT NULL,"
    "  message TEXT NOT NULL, call_id INTEGER NOT NULL DEFAULT 0, times INTEGER NOT NULL DEFAULT 1,"
    "  at TEXT NOT NULL);"
    "CREATE UNIQUE INDEX unbillable_key ON unbillable (call_id, reason, message);"
    "CREATE TABLE storage_trouble ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT, began TEXT NOT NULL, ended TEXT NOT NULL, reason TEXT NOT NULL,"
    "  attempts INTEGER NOT NULL);",
    // Step 3: the views of a period read that period: the times of what a
    // report or the console lists are indexed (a call at its start, or when
    // it came for one whose start could not be read), and so are the
    // repeats of an event for the archive of call records.
    "CREATE INDEX call_records_at ON call_records"
    "  ((CASE WHEN started_at <> '' THEN started_at ELSE received_at END));"
    "CREATE INDEX operator_log_at ON operator_log (at);"
    "CREATE INDEX unbillable_at ON unbillable (at);"
    "CREATE INDEX wakeup_events_at ON wakeup_events (at);"
    "CREATE INDEX repeats_at ON repeats (at);"
    "CREATE INDEX repeats_event ON repeats (event_id);"
    "CREATE INDEX command_log_done ON command_log (done_at);",
};

// A parameter bound as a BLOB: the Windows-1250 texts are not UTF-8, and
// SQLite must not take them for it.
std::string Blob(const std::string &bytes) { return "\x01" + bytes; }
// A parameter bound as NULL.
const char kNull[] = "\x02";

// The space kept in hand beside the database: given up when the disk is
// full, so that a checkpoint can move the write-ahead log into the
// database and empty it, and the host goes on storing. The log is kept
// within it (checkpointed at three quarters: 768 pages, near SQLite's own
// 1 000): a checkpoint costs two more syncs, and one every ten events (a
// log of 96 pages) took a fifth of the pace of an exchange that waits for
// each acknowledgement.
constexpr size_t kReserveBytes = 4 * 1024 * 1024;
// How often a reserve that was given up is tried again.
constexpr int kReserveRetrySeconds = 5;
// The most a call's price may be: anything beyond (or not a finite
// number) is no amount the hotel can charge.
constexpr double kLargestPrice = 1e6;

std::string PriceText(double price)
{
    char text[64];
    std::snprintf(text, sizeof text, "%g", price);
    return text;
}

bool IsUsableAmount(double price) { return std::isfinite(price) && std::fabs(price) < kLargestPrice; }

// Whether the exchange's own text of a price is a number (a decimal point
// or comma, an exponent) that makes an amount: the driver reads what is no
// number as 0, which is no price.
bool WrittenAsAmount(const std::string &text)
{
    std::string number = text;
    for (char &c : number) {
        if (c == ',') c = '.';
    }
    const size_t first = number.find_first_not_of(" \t");
    if (first == std::string::npos || number.find_first_of("xX") != std::string::npos) return false;
    const char c = number[first];
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
    char *end = nullptr;
    const double value = std::strtod(number.c_str() + first, &end);
    while (*end == ' ' || *end == '\t') ++end;
    return end != number.c_str() + first && *end == 0 && IsUsableAmount(value);
}

std::string JoinedWithCommas(const std::vector<std::string> &parts)
{
    std::string out;
    for (const std::string &p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

long long SecondsBetween(const std::string &from, const std::string &to)
{
    struct tm a{}, b{};
    if (std::sscanf(from.c_str(), "%d-%d-%d %d:%d:%d", &a.tm_year, &a.tm_mon, &a.tm_mday, &a.tm_hour, &a.tm_min,
                    &a.tm_sec) != 6 ||
        std::sscanf(to.c_str(), "%d-%d-%d %d:%d:%d", &b.tm_year, &b.tm_mon, &b.tm_mday, &b.tm_hour, &b.tm_min,
                    &b.tm_sec) != 6)
        return 0;
    for (struct tm *t : {&a, &b}) {
        t->tm_year -= 1900;
        t->tm_mon -= 1;
        t->tm_isdst = -1;
    }
    return static_cast<long long>(difftime(mktime(&b), mktime(&a)));
}

// Binds texts, BLOBs (Blob) and NULLs (kNull) in order.
void Bind(sqlite3_stmt *statement, const std::vector<std::string> &params)
{
    for (size_t i = 0; i < params.size(); ++i) {
        const std::string &p = params[i];
        const int index = static_cast<int>(i + 1);
        if (p == kNull) {
            sqlite3_bind_null(statement, index);
        } else if (!p.empty() && p[0] == '\x01') {
            sqlite3_bind_blob(statement, index, p.data() + 1, static_cast<int>(p.size() - 1), SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_text(statement, index, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
        }
    }
}

// The same from views, for the fixed statements.
void Bind(sqlite3_stmt *statement, std::initializer_list<std::string_view> params)
{
    int index = 0;
    for (const std::string_view p : params) {
        ++index;
        if (p == kNull) {
            sqlite3_bind_null(statement, index);
        } else if (!p.empty() && p[0] == '\x01') {
            sqlite3_bind_blob(statement, index, p.data() + 1, static_cast<int>(p.size() - 1), SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_text(statement, index, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
        }
    }
}

}  // namespace

std::string NowText()
{
    // Written once a second: a catch-up asks for it with every record.
    thread_local time_t last = -1;
    thread_local char text[32];
    const time_t now = time(nullptr);
    if (now != last) {
        struct tm fields;
        localtime_r(&now, &fields);
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
        last = now;
    }
    return text;
}

HotelDb::~HotelDb()
{
    for (const auto &entry : statements_) sqlite3_finalize(entry.second);
    sqlite3_finalize(dataVersion_);
    if (db_ != nullptr) sqlite3_close(db_);
}

int64_t HotelDb::DataVersion()
{
    if (dataVersion_ == nullptr &&
        sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &dataVersion_, nullptr) != SQLITE_OK) {
        return -1;
    }
    const int64_t version = sqlite3_step(dataVersion_) == SQLITE_ROW ? sqlite3_column_int64(dataVersion_, 0) : -1;
    sqlite3_reset(dataVersion_);
    return version;
}

std::string RunLockPath(const std::string &dbPath) { return dbPath + "-run"; }

bool HotelDb::Open(const std::string &path, std::string *error)
{
    path_ = path;
    // Guests' names and what they called: for the owner alone. The journal
    // files take the database file's permissions when SQLite makes them.
    for (const char *suffix : {"-wal", "-shm"}) {
        if (!KeepPrivateIfPresent(path + suffix, error)) return false;
    }
    if (!KeepPrivate(path, error)) return false;
    // Before SQLite's first use in the process (else it keeps its own): no
    // count of its memory, which takes a lock at every allocation.
    static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)configured;
    // A connection is used by one thread at a time: no lock of its own at
    // every call either.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        *error = "cannot open the database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "no memory");
        return false;
    }
    // The front desk's commands and the running host write the same file.
    sqlite3_busy_timeout(db_, kBusyWaitMs);
    // A database that is up to date is opened without a write, so that the
    // front desk can read it while the running host holds a write (or
    // waits for one). Only a new or older one takes the write lock.
    if (!Exec("PRAGMA foreign_keys=ON") || !Exec("PRAGMA synchronous=FULL") || (!UpToDate() && !SetUp())) {
        *error = "cannot set up the database " + path + ": " + lastError_;
        return false;
    }
    return true;
}

bool HotelDb::UpToDate()
{
    const auto mode = Rows("PRAGMA journal_mode");
    const auto version = Rows("PRAGMA user_version");
    return !mode.empty() && mode[0][0] == "wal" && !version.empty() &&
           std::stoul(version[0][0]) >= sizeof kMigrations / sizeof kMigrations[0];
}

bool HotelDb::SetUp()
{
    // A new database gives the pages freed by an archive back to the disk
    // as the archive goes (an older one needs a `compact` first).
    return Exec("PRAGMA auto_vacuum=INCREMENTAL") && Exec("PRAGMA journal_mode=WAL") && Begin() && Exec(kSchema) &&
           Migrate() && Commit();
}

bool HotelDb::Migrate()
{
    const auto rows = Rows("PRAGMA user_version");
    const size_t done = rows.empty() ? 0 : std::stoul(rows[0][0]);
    const size_t steps = sizeof kMigrations / sizeof kMigrations[0];
    for (size_t step = done; step < steps; ++step) {
        if (!Exec(kMigrations[step])) return false;
    }
    return done >= steps || Exec("PRAGMA user_version = " + std::to_string(steps));
}

bool HotelDb::Exec(const std::string &sql)
{
    char *message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    lastError_ = message ? message : "error";
    lastCode_ = sqlite3_errcode(db_);
    sqlite3_free(message);
    return false;
}

sqlite3_stmt *HotelDb::Prepared(const std::string &sql)
{
    const auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        lastError_ = sqlite3_errmsg(db_);
        return nullptr;
    }
    statements_[sql] = statement;
    return statement;
}

sqlite3_stmt *HotelDb::Fixed(const char *sql)
{
    const auto found = fixed_.find(sql);
    if (found != fixed_.end()) return found->second;
    sqlite3_stmt *statement = Prepared(sql);
    if (statement != nullptr) fixed_[sql] = statement;  // finalized with statements_
    return statement;
}

bool HotelDb::RunFixed(const char *sql, std::initializer_list<std::string_view> params)
{
    sqlite3_stmt *statement = Fixed(sql);
    if (statement == nullptr) return false;
    Bind(statement, params);
    return Steps(statement);
}

int64_t HotelDb::FindFixed(const char *sql, std::initializer_list<std::string_view> params)
{
    sqlite3_stmt *statement = Fixed(sql);
    if (statement == nullptr) return -1;
    Bind(statement, params);
    return FirstId(statement);
}

void HotelDb::Finished(sqlite3_stmt *statement)
{
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

bool HotelDb::Steps(sqlite3_stmt *statement)
{
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    const bool ok = step == SQLITE_DONE;
    if (!ok) {
        lastError_ = sqlite3_errmsg(db_);
        lastCode_ = sqlite3_errcode(db_);
    }
    Finished(statement);
    return ok;
}

int64_t HotelDb::FirstId(sqlite3_stmt *statement)
{
    const int step = sqlite3_step(statement);
    int64_t id = 0;  // none
    if (step == SQLITE_ROW) {
        id = sqlite3_column_int64(statement, 0);
    } else if (step != SQLITE_DONE) {
        lastError_ = sqlite3_errmsg(db_);
        id = -1;
    }
    Finished(statement);
    return id;
}

bool HotelDb::Run(const std::string &sql, const std::vector<std::string> &params)
{
    sqlite3_stmt *statement = Prepared(sql);
    if (statement == nullptr) return false;
    Bind(statement, params);
    return Steps(statement);
}

bool HotelDb::Begin()
{
    if (RunFixed("BEGIN IMMEDIATE", {})) return true;
    if (lastCode_ == SQLITE_BUSY && !runLock_.Held()) {
        // Say who holds the write, and that waiting was given up.
        const std::string holder = FileLockHolder(RunLockPath(path_));
        lastError_ = "the database is busy: another connection has held a write for longer than " +
                     std::to_string(kBusyWaitMs / 1000) + " s (running on it: " +
                     (holder.empty() ? std::string("no pbx_host run") : holder) +
                     "); nothing was written, try again";
    }
    return false;
}

bool HotelDb::Commit()
{
    if (RunFixed("COMMIT", {})) return true;
    Rollback();
    return false;
}

void HotelDb::Rollback()
{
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

const char *DbRow::Text(int column) const
{
    // A BLOB's bytes come as they are; SQLite ends them with a NUL too.
    const unsigned char *text = sqlite3_column_text(statement_, column);
    return text != nullptr ? reinterpret_cast<const char *>(text) : "";
}

size_t DbRow::Size(int column) const
{
    Text(column);
    return static_cast<size_t>(sqlite3_column_bytes(statement_, column));
}

std::string DbRow::String(int column) const { return std::string(Text(column), Size(column)); }
int64_t DbRow::Int(int column) const { return sqlite3_column_int64(statement_, column); }
double DbRow::Real(int column) const { return sqlite3_column_double(statement_, column); }
bool DbRow::Null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

bool HotelDb::Each(const std::string &sql, const std::vector<std::string> &params,
                   const std::function<bool(const DbRow &)> &row, std::string *error)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db_);
        return false;
    }
    Bind(statement, params);
    const DbRow view(statement);
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        if (!row(view)) {
            step = SQLITE_DONE;
            break;
        }
    }
    if (step != SQLITE_DONE) *error = sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    return step == SQLITE_DONE;
}

bool HotelDb::Reading(const std::function<bool()> &body, std::string *error)
{
    if (!Exec("BEGIN")) {
        *error = lastError_;
        return false;
    }
    const bool ok = body();
    Exec("COMMIT");
    return ok;
}

// ---------------------------------------------------------------- Front desk

bool HotelDb::Queue(const QueuedCommand &c)
{
    emptyQueueVersion_ = -1;  // this connection's own writes leave the data version as it is
    return Run("INSERT INTO commands (code, extension, other_extension, wake_at, dnd_on, name_part1, name_part2,"
               " language, queued_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {c.code, c.extension, c.otherExtension, c.wakeAt, c.dndOn ? "1" : "0", Blob(c.namePart1),
                Blob(c.namePart2), Blob(c.language), NowText()});
}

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
    if (!Begin()) return Fail(error, lastError_);
    Guest present;
    if (FindGuest(guest.extension, &present)) return Fail(error, "room " + guest.extension + " is occupied");
    QueuedCommand c;
    c.code = "76";
    c.extension = guest.extension;
    c.namePart1 = guest.namePart1;
    c.namePart2 = guest.namePart2;
    c.language = guest.language;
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
    if (!FindGuest(extension, &guest)) return Fail(error, "room " + extension + " has no guest");
    QueuedCommand c;
    c.code = "77";
    c.extension = extension;
    c.namePart1 = guest.namePart1;
    c.namePart2 = guest.namePart2;
    c.language = guest.language;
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
    if (from == to) return Fail(error, "the guest is already in room " + to);
    if (!FindGuest(from, &guest)) return Fail(error, "room " + from + " has no guest");
    if (FindGuest(to, &present)) return Fail(error, "room " + to + " is occupied");
    QueuedCommand c;
    c.code = "51";
    c.extension = to;
    c.otherExtension = from;
    c.namePart1 = guest.namePart1;
    c.namePart2 = guest.namePart2;
    c.language = guest.language;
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
    if (version >= 0 && version == emptyQueueVersion_) return false;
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

void HotelDb::CommandError(int64_t id, const std::string &resultCode, const std::string &line)
{
    const std::string key = std::to_string(id);
    if (!line.empty()) AddOperatorLine(NowText(), line);
    // The driver reports a result code after CommandDone too (a command the
    // exchange did not confirm): the command is in the log then.
    Write("the result of command " + key, [&] {
        return Run("UPDATE commands SET error_code = ? WHERE id = ?", {resultCode, key}) &&
               Run("UPDATE command_log SET error_code = ? WHERE id = ?", {resultCode, key});
    });
}

void HotelDb::CommandDone(int64_t id)
{
    const std::string key = std::to_string(id);
    Write("the end of command " + key, [&] {
        return Run("INSERT OR REPLACE INTO command_log (id, code, extension, other_extension, wake_at, dnd_on,"
                   " queued_at, done_at, error_code, name_part1, name_part2, language, retry_of)"
                   " SELECT id, code, extension, other_extension, wake_at, dnd_on, queued_at, ?, error_code,"
                   " name_part1, name_part2, language, retry_of FROM commands WHERE id = ?",
                   {NowText(), key}) &&
               Run("DELETE FROM commands WHERE id = ?", {key});
    });
}

bool HotelDb::Retry(int64_t id, int64_t *newId, std::string *error)
{
    const std::string key = std::to_string(id);
    if (!Begin()) return Fail(error, lastError_);
    const auto rows = Rows("SELECT error_code, retried_as FROM command_log WHERE id = " + key);
    if (rows.empty()) return Fail(error, "no command " + key + " has been sent");
    if (!IsUnconfirmed(rows[0][0]))
        return Fail(error, "command " + key + " did not fail" + (rows[0][0].empty() ? "" : " (result " + rows[0][0] + ")"));
    if (rows[0][1] != "0") return Fail(error, "command " + key + " is queued again already as " + rows[0][1]);
    if (!Run("INSERT INTO commands (code, extension, other_extension, wake_at, dnd_on, name_part1, name_part2,"
             " language, queued_at, retry_of)"
             " SELECT code, extension, other_extension, wake_at, dnd_on, name_part1, name_part2, language, ?, id"
             " FROM command_log WHERE id = ?",
             {NowText(), key}))
        return Fail(error, lastError_);
    *newId = sqlite3_last_insert_rowid(db_);
    emptyQueueVersion_ = -1;  // written on this connection: the data version stays
    if (!Run("UPDATE command_log SET retried_as = ? WHERE id = ?", {std::to_string(*newId), key}) || !Commit())
        return Fail(error, lastError_);
    return true;
}

int HotelDb::PendingCommands()
{
    const auto rows = Rows("SELECT COUNT(*) FROM commands");
    return rows.empty() ? 0 : std::stoi(rows[0][0]);
}

// ---------------------------------------------------------------- Archive

bool HotelDb::MoveOut(const std::string &table, const std::string &at, const std::string &before, int batch,
                      const std::vector<std::string> &also,
                      const std::function<bool(int64_t, int64_t, int64_t *)> &keep, int64_t *moved,
                      std::string *error)
{
    *moved = 0;
    // The last row to move, found once through the index of `at`: the
    // batches then walk the ids up to it.
    int64_t end = 0;
    if (!Each("SELECT MAX(id) FROM " + table + " WHERE " + at + " < ?", {before}, [&end](const DbRow &r) {
            end = r.Int(0);
            return false;
        }, error))
        return false;
    const std::string last = "SELECT id FROM " + table + " WHERE id > ? AND id <= ? ORDER BY id LIMIT 1 OFFSET " +
                             std::to_string(batch - 1);
    std::vector<std::string> deletes = also;
    deletes.push_back("DELETE FROM " + table + " WHERE id > ?1 AND id <= ?2 AND " + at + " < ?3");
    for (int64_t from = 0; from < end;) {
        int64_t to = end;
        if (!Each(last, {std::to_string(from), std::to_string(end)}, [&to](const DbRow &r) {
                to = r.Int(0);
                return false;
            }, error))
            return false;
        int64_t count = 0;
        if (!keep(from, to, &count)) return false;
        // The write: short, so that a host storing beside it waits little.
        const long long began = SteadyMs();
        bool ok = Begin();
        for (size_t i = 0; ok && i < deletes.size(); ++i) ok = Run(deletes[i], {std::to_string(from), std::to_string(to), before});
        ok = ok && Exec("PRAGMA incremental_vacuum") && Commit();
        if (!ok) return Fail(error, lastError_);
        *moved += count;
        from = to;
        // Then the database is left to others for several times as long.
        const long long held = SteadyMs() - began;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(10LL, 4 * held)));
    }
    return true;
}

bool HotelDb::Compact(std::string *error)
{
    if (!Exec("PRAGMA auto_vacuum=INCREMENTAL") || !Exec("VACUUM")) return Fail(error, lastError_);
    return true;
}

// ---------------------------------------------------------------- Events

void HotelDb::KeepTrying(std::function<bool()> stop, std::function<void(const std::string &)> say,
                         std::function<void(const std::string &)> tell)
{
    stop_ = std::move(stop);
    say_ = std::move(say);
    tell_ = std::move(tell);
    Exec("PRAGMA journal_size_limit=" + std::to_string(kReserveBytes));
    // The log is moved into the database before it reaches the limit: a
    // log cut back to the limit after every checkpoint would grow again by
    // every commit, and a commit that grows a file waits for the file
    // system's own journal too (twice the time a commit takes when each
    // event is committed alone). Within the limit the log's blocks are
    // written again in place.
    Exec("PRAGMA wal_autocheckpoint=" + std::to_string(kReserveBytes / 4096 * 3 / 4));
    TakeReserve();
}

bool HotelDb::TakeRunLock(const std::string &text, std::string *holder, std::string *error)
{
    if (!runLock_.Take(RunLockPath(path_), holder, error)) return false;
    runText_ = text;
    runLock_.Tell(runText_);
    return true;
}

std::string HotelDb::RunState()
{
    return FileLockHolder(RunLockPath(path_));
}

bool HotelDb::WriteLines()
{
    for (const auto &line : lines_) {
        if (!RunFixed("INSERT INTO operator_log (at, line) VALUES (?, ?)", {line.first, line.second})) return false;
    }
    for (const auto &t : troubles_) {
        if (!Run("INSERT INTO storage_trouble (began, ended, reason, attempts) VALUES (?, ?, ?, ?)", t)) return false;
    }
    return true;
}

bool HotelDb::Attempt(const std::function<bool()> &body)
{
    if (Begin() && WriteLines() && body() && Commit()) {
        lines_.clear();
        troubles_.clear();
        return true;
    }
    Rollback();
    return false;
}

// ---------------------------------------------------------------- Storage trouble

std::string HotelDb::ReservePath() const { return path_ + "-reserve"; }

bool HotelDb::TakeReserve()
{
    lastReserveTry_ = time(nullptr);
    std::string error;
    if (!KeepPrivate(ReservePath(), &error)) return false;
    FILE *file = std::fopen(ReservePath().c_str(), "wb");
    if (file == nullptr) return false;
    static const char kZeros[64 * 1024] = {};
    bool ok = true;
    for (size_t done = 0; ok && done < kReserveBytes; done += sizeof kZeros)
        ok = std::fwrite(kZeros, 1, sizeof kZeros, file) == sizeof kZeros;
    ok = std::fflush(file) == 0 && ok;
    std::fclose(file);
    if (!ok) std::remove(ReservePath().c_str());  // a part of it would only take the space it lacks
    reserveHeld_ = ok;
    return ok;
}

bool HotelDb::GiveUpReserve()
{
    if (!reserveHeld_) return false;
    reserveHeld_ = false;
    lastReserveTry_ = time(nullptr);
    std::remove(ReservePath().c_str());
    return true;
}

void HotelDb::Checkpoint()
{
    char *message = nullptr;
    sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, &message);
    sqlite3_free(message);
}

void HotelDb::Trouble(const std::string &why, bool stopped)
{
    const std::string now = NowText();
    std::string line;
    if (troubleSince_.empty()) {
        troubleSince_ = now;
        troubleAttempts_ = 0;
        troubleReason_ = why;
        stoppedTold_ = stopped;
        line = "host: STORAGE TROUBLE: " + why;
    } else if (stopped && !stoppedTold_) {
        // It began with storing from the reserve; now storing stops.
        stoppedTold_ = true;
        troubleReason_ = why;
        line = "host: STORAGE TROUBLE, storing stopped: " + why;
    } else {
        return;
    }
    runLock_.Tell(runText_ + "; storage trouble since " + troubleSince_ + ": " + why);
    AddOperatorLine(now, line);
    if (tell_) tell_(line);
    // The line now when storing works; else with the next write that is
    // done.
    if (!stopped && !groupOpen_) Attempt([] { return true; });
}

void HotelDb::Tend()
{
    if (troubleSince_.empty() || !lastWriteDone_) return;
    if (!reserveHeld_ && time(nullptr) - lastReserveTry_ >= kReserveRetrySeconds) TakeReserve();
    if (!reserveHeld_) return;
    // Storing works and the reserve is back in hand: the trouble is over.
    const std::string now = NowText();
    const std::string line = "host: storage works again (trouble since " + troubleSince_.substr(11) + ", " +
                             std::to_string(SecondsBetween(troubleSince_, now)) + " s, " +
                             std::to_string(troubleAttempts_) + " failed attempt(s)): " + troubleReason_;
    troubles_.push_back({troubleSince_, now, troubleReason_, std::to_string(troubleAttempts_)});
    troubleSince_.clear();
    runLock_.Tell(runText_);
    AddOperatorLine(now, line);
    if (tell_) tell_(line);
    // The line and the record now (or with the open group); else with the
    // next write.
    if (!groupOpen_) Attempt([] { return true; });
}

bool HotelDb::Write(const std::string &what, const std::function<bool()> &body, bool event)
{
    int attempt = 1, pauseMs = 50;
    if (grouping_ && (groupOpen_ || event)) {
        const Joined joined = JoinGroup(body, event);
        if (joined == Joined::kYes) return true;
        // A group that could not be begun (busy) counts as the first attempt.
        if (joined == Joined::kNotBegun) {
            if (!Pause(what, lastError_, &pauseMs)) return false;
            attempt = 2;
        }
    }
    for (;; ++attempt) {
        lastWriteDone_ = Attempt(body);
        if (lastWriteDone_) {
            if (attempt > 1 && say_) say_("stored " + what + " at attempt " + std::to_string(attempt));
            Tend();
            return true;
        }
        const std::string why = lastError_;
        const bool full = (lastCode_ & 0xFF) == SQLITE_FULL;
        if (!stop_) return false;
        ++troubleAttempts_;
        if (full && GiveUpReserve()) {
            // The reserve makes room for the checkpoint that empties the
            // log, and the write is tried again at once.
            Checkpoint();
            Trouble("the disk of the database is full; the host gave up its reserve of " +
                        std::to_string(kReserveBytes / 1024) + " KiB to go on storing: free space on the disk",
                    false);
            continue;
        }
        Trouble("cannot store " + what + " (" + why +
                    "); the exchange's events wait unacknowledged until storing works again",
                true);
        if (!Pause(what, why, &pauseMs)) return false;
        if (full) Checkpoint();
    }
}

bool HotelDb::Pause(const std::string &what, const std::string &why, int *pauseMs)
{
    if (!stop_) return false;
    if (stop_()) {
        if (say_) say_("cannot store " + what + " (" + why + "); stopping without it");
        return false;
    }
    if (say_) say_("cannot store " + what + " (" + why + "); trying again in " + std::to_string(*pauseMs) + " ms");
    // The pause is cut short by a stop.
    for (int waited = 0; waited < *pauseMs && !stop_(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    *pauseMs = std::min(*pauseMs * 2, 2000);
    return true;
}

// ---------------------------------------------------------------- Group commit


void HotelDb::GroupEvents(std::function<void(bool committed)> ended)
{
    grouping_ = true;
    groupEnded_ = std::move(ended);
}

long long HotelDb::GroupAgeMs() const { return groupOpen_ ? SteadyMs() - groupBeganMs_ : 0; }

// kNotBegun: the group could not be begun (busy: the write alone waits and
// tries again); kTakenOut: the write failed and was taken out (the group is
// committed first, so that the write alone finds none open).
HotelDb::Joined HotelDb::JoinGroup(const std::function<bool()> &body, bool event)
{
    if (!groupOpen_) {
        if (!Begin()) {
            const std::string why = lastError_;
            Rollback();
            lastError_ = why;
            return Joined::kNotBegun;
        }
        groupOpen_ = true;
        groupEvents_ = 0;
        groupBeganMs_ = SteadyMs();
    }
    if (RunFixed("SAVEPOINT one_write", {}) && WriteLines() && body() && RunFixed("RELEASE one_write", {})) {
        lines_.clear();
        troubles_.clear();
        if (event) ++groupEvents_;
        return Joined::kYes;
    }
    const std::string why = lastError_;
    // An I/O error may have ended the whole transaction: then there is no
    // savepoint to go back to, and the commit below reports the group lost.
    if (sqlite3_get_autocommit(db_) == 0) {
        Exec("ROLLBACK TO one_write");
        Exec("RELEASE one_write");
    }
    if (say_) say_("a write failed inside a group (" + why + "); the group is committed without it");
    CommitGroup();
    return Joined::kTakenOut;
}

void HotelDb::CommitGroup()
{
    if (!groupOpen_) return;
    groupOpen_ = false;
    const size_t events = groupEvents_;
    groupEvents_ = 0;
    const bool committed = sqlite3_get_autocommit(db_) == 0 && RunFixed("COMMIT", {});
    lastWriteDone_ = committed;
    if (!committed) {
        const std::string why = sqlite3_get_autocommit(db_) ? std::string("rolled back") : lastError_;
        const bool full = (lastCode_ & 0xFF) == SQLITE_FULL;
        Rollback();
        if (say_) say_("cannot commit a group of " + std::to_string(events) + " event(s) (" + why + "); they are not stored");
        ++troubleAttempts_;
        if (full && GiveUpReserve()) Checkpoint();
        Trouble("cannot commit a group of " + std::to_string(events) + " event(s) (" + why +
                    "); they stay unacknowledged, and the exchange sends them again",
                true);
    }
    if (groupEnded_) groupEnded_(committed);
    if (committed) Tend();
}

int64_t HotelDb::FindId(const std::string &sql, const std::vector<std::string> &params)
{
    sqlite3_stmt *statement = Prepared(sql);
    if (statement == nullptr) return -1;
    Bind(statement, params);
    return FirstId(statement);
}

Stored HotelDb::AddCallRecord(const std::string &extension, const std::string &dialled, const std::string &startedAt,
                              int64_t billedSeconds, double price)
{
    CallRecord call;
    call.extension = extension;
    call.dialled = dialled;
    call.startedAt = startedAt;
    call.billedSeconds = billedSeconds;
    call.price = price;
    return AddCallRecord(call);
}

std::string HotelDb::UnbilledLine(const CallRecord &call) const
{
    return "host: the call of " + call.extension + " to " + call.dialled + " is not billed (" + unbilled_ +
           "); as received: " + (call.message.empty() ? std::string("(not known)") : call.message);
}

Stored HotelDb::AddCallRecord(const CallRecord &call)
{
    unbilled_.clear();
    // What the record is kept with: a start or a price that could not be
    // read as the exchange wrote it, and flags for what a person should look
    // at before the call is charged.
    const bool amount = IsUsableAmount(call.price) && (call.message.empty() || WrittenAsAmount(call.priceReceived));
    std::string priceText = kNull;
    if (amount) {
        char digits[64];
        std::snprintf(digits, sizeof digits, "%.17g", call.price);
        priceText = digits;
    }
    // Without the message the driver's value is all there is to keep.
    const std::string priceAsSent = amount ? std::string() : call.message.empty() ? PriceText(call.price)
                                                                                  : call.priceReceived;
    const std::string startAsSent = call.startedAt.empty() ? call.startReceived : std::string();
    std::vector<std::string> flags;
    if (call.startedAt.empty()) flags.push_back("start unreadable");
    if (!amount) flags.push_back("price not an amount");
    if (amount && call.price < 0) flags.push_back("negative price");
    if (call.billedSeconds < 0) flags.push_back("negative duration");
    const std::string seconds = std::to_string(call.billedSeconds);
    const std::vector<std::string> key = {call.extension, call.dialled, call.startedAt, startAsSent, seconds, priceText,
                                          priceAsSent};
    Stored result = Stored::kNot;
    const bool done = Write("the call record of " + call.extension + " to " + call.dialled, [&] {
        // Bound as a number: the text holds a point whatever the locale.
        const std::string now = NowText(), flagged = JoinedWithCommas(flags);
        if (!RunFixed("INSERT OR IGNORE INTO call_records (extension, dialled, started_at, start_text, billed_seconds,"
                      " price, price_text, received_at, flags)"
                      " VALUES (?, ?, ?, ?, CAST(? AS INTEGER), CAST(? AS REAL), ?, ?, ?)",
                      {key[0], key[1], key[2], key[3], key[4], key[5], key[6], now, flagged}))
            return false;
        if (sqlite3_changes(db_) == 1) {
            result = Stored::kNew;
            return Unbillable(call, amount, priceAsSent, sqlite3_last_insert_rowid(db_));
        }
        result = Stored::kRepeat;
        const int64_t first = FindId("SELECT id FROM call_records WHERE extension = ? AND dialled = ? AND"
                                     " started_at = ? AND start_text = ? AND billed_seconds = CAST(? AS INTEGER) AND"
                                     " IFNULL(price, '') = IFNULL(CAST(? AS REAL), '') AND price_text = ?",
                                     key);
        return first > 0 && RecordRepeat("call", first, NowText());
    }, true);
    return done ? result : Stored::kNot;
}

bool HotelDb::Unbillable(const CallRecord &call, bool amount, const std::string &priceAsSent, int64_t id)
{
    std::string reason;
    if (!amount) reason = priceAsSent.empty() ? "no price was sent" : "the price \"" + priceAsSent + "\" is not an amount";
    // 1 or 0: a UNION would sort the two lookups' rows for this.
    const int64_t known = FindFixed("SELECT EXISTS (SELECT 1 FROM rooms WHERE extension = ?1) OR"
                                 " EXISTS (SELECT 1 FROM guests WHERE extension = ?1)",
                                 {call.extension});
    if (known < 0) return false;
    if (known == 0) {
        reason += (reason.empty() ? "" : "; ") + std::string("no room ") + call.extension +
                  " in the hotel (no guest, never set up)";
    }
    unbilled_ = reason;
    if (reason.empty()) return true;
    // The operator sees it with the message, in the same transaction.
    const std::string now = NowText();
    return Run("INSERT INTO unbillable (kind, extension, reason, message, call_id, at) VALUES ('call', ?, ?, ?, ?, ?)",
               {call.extension, reason, call.message, std::to_string(id), now}) &&
           Run("INSERT INTO operator_log (at, line) VALUES (?, ?)", {now, UnbilledLine(call)});
}

Stored HotelDb::AddUnbillable(const std::string &kind, const std::string &extension, const std::string &reason,
                              const std::string &message)
{
    Stored result = Stored::kNot;
    const bool done = Write("the record the driver could not take", [&] {
        if (!Run("INSERT INTO unbillable (kind, extension, reason, message, at) VALUES (?, ?, ?, ?, ?)"
                 " ON CONFLICT (call_id, reason, message) DO UPDATE SET times = times + 1",
                 {kind, extension, reason, message, NowText()}))
            return false;
        result = FindId("SELECT times FROM unbillable WHERE call_id = 0 AND reason = ? AND message = ?",
                        {reason, message}) > 1
                     ? Stored::kRepeat
                     : Stored::kNew;
        return true;
    }, true);
    return done ? result : Stored::kNot;
}

int64_t HotelDb::SameAsLast(const std::string &table, const std::string &extension, const std::string &same,
                            std::vector<std::string> values)
{
    const int64_t last = FindId("SELECT id FROM " + table + " WHERE extension = ? ORDER BY id DESC LIMIT 1", {extension});
    if (last <= 0) return last;
    values.insert(values.begin(), std::to_string(last));
    return FindId("SELECT id FROM " + table + " WHERE id = ? AND " + same, values);
}

bool HotelDb::RecordRepeat(const char *kind, int64_t id, const std::string &at)
{
    return Run("INSERT INTO repeats (kind, event_id, at) VALUES (?, ?, ?)", {kind, std::to_string(id), at});
}

Stored HotelDb::AddRoomEvent(const std::string &code, const std::string &extension, const std::string &fixed,
                             const std::string &statusCode)
{
    Stored result = Stored::kNot;
    const bool done = Write("the room status of " + extension, [&] {
        const std::string now = NowText();
        // The same status again as the room's last one: a repeat, which
        // would change nothing.
        const int64_t same =
            SameAsLast("room_events", extension, "code = ? AND fixed = ? AND status_code = ?", {code, fixed, statusCode});
        if (same < 0) return false;
        if (same > 0) {
            result = Stored::kRepeat;
            return RecordRepeat("room", same, now);
        }
        result = Stored::kNew;
        return Run("INSERT INTO room_events (code, extension, fixed, status_code, at) VALUES (?, ?, ?, ?, ?)",
                   {code, extension, fixed, statusCode, now}) &&
               Run("INSERT OR IGNORE INTO rooms (extension) VALUES (?)", {extension}) &&
               Run("UPDATE rooms SET status_code = ?, status_at = ? WHERE extension = ?", {statusCode, now, extension});
    }, true);
    return done ? result : Stored::kNot;
}

Stored HotelDb::AddWakeUpEvent(const std::string &code, const std::string &extension, const std::string &wakeTime,
                               const std::string &status)
{
    Stored result = Stored::kNot;
    const bool done = Write("the wake-up event of " + extension, [&] {
        const std::string now = NowText();
        // The same event again as the extension's last one (for a wake-up
        // call set, with the same time): a repeat. Only a set carries the
        // exchange's own time; the others have the time of arrival.
        const int64_t same = SameAsLast("wakeup_events", extension,
                                        "code = ? AND status = ? AND (code <> '14' OR wake_time = ?)",
                                        {code, status, wakeTime});
        if (same < 0) return false;
        if (same > 0) {
            result = Stored::kRepeat;
            return RecordRepeat("wakeup", same, now);
        }
        result = Stored::kNew;
        return Run("INSERT INTO wakeup_events (code, extension, wake_time, status, at) VALUES (?, ?, ?, ?, ?)",
                   {code, extension, wakeTime, status, now});
    }, true);
    return done ? result : Stored::kNot;
}

void HotelDb::AddOperatorLine(std::string at, std::string line) { lines_.emplace_back(std::move(at), std::move(line)); }

bool HotelDb::FlushLines()
{
    if (lines_.empty()) return true;
    return Write("the operator lines", [] { return true; });
}

void HotelDb::AddLinkEvent(const std::string &event)
{
    Write("the link event \"" + event + "\"",
          [&] { return Run("INSERT INTO link_events (at, event) VALUES (?, ?)", {NowText(), event}); });
}
