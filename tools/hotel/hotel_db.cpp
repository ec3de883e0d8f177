#include "hotel_db.h"

#include <string>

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
    // Step 3: billed seconds that the driver's number could not hold (or no
    // whole number) are kept as the exchange wrote them, and key the call's
    // repeats with the rest: two calls that differ only there are two. So
    // is a wake-up time that could not be read.
    "ALTER TABLE call_records ADD COLUMN billsec_text TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE wakeup_events ADD COLUMN wake_text TEXT NOT NULL DEFAULT '';"
    "DROP INDEX call_records_key;"
    "CREATE UNIQUE INDEX call_records_key ON call_records"
    "  (extension, dialled, started_at, start_text, billed_seconds, billsec_text, IFNULL(price, ''), price_text);",
    // Step 4: the views of a period read that period: the times of what a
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

constexpr size_t kSteps = sizeof kMigrations / sizeof kMigrations[0];

size_t StepsDone(SqliteStore *store)
{
    const TextRows version = store->Rows("PRAGMA user_version");
    return version.empty() ? 0 : std::stoul(version[0][0]);
}

bool UpToDate(SqliteStore *store)
{
    const TextRows mode = store->Rows("PRAGMA journal_mode");
    return !mode.empty() && mode[0][0] == "wal" && StepsDone(store) >= kSteps;
}

bool Migrate(SqliteStore *store)
{
    const size_t done = StepsDone(store);
    for (size_t step = done; step < kSteps; ++step) {
        if (!store->Exec(kMigrations[step])) return false;
    }
    return done >= kSteps || store->Exec("PRAGMA user_version = " + std::to_string(kSteps));
}

bool SetUp(SqliteStore *store)
{
    // A new database gives the pages freed by an archive back to the disk
    // as the archive goes (an older one needs a `compact` first).
    return store->Exec("PRAGMA auto_vacuum=INCREMENTAL") && store->Exec("PRAGMA journal_mode=WAL") &&
           store->Begin() && store->Exec(kSchema) && Migrate(store) && store->Commit();
}

// A failure to read or set up the database, said as what it is.
std::string OpenFailure(const SqliteStore &store, const std::string &path, const std::string &doing)
{
    if (store.LastFailedDamaged()) return DamagedText(path, store.LastError());
    return doing + " " + path + ": " + store.LastError();
}

}  // namespace

bool HotelDb::Open(const std::string &path, std::string *error, SqliteStore::Mode mode)
{
    if (!store.Open(path, error, mode)) return false;
    if (mode != SqliteStore::Mode::kCreate) {
        // The front desk works on the hotel's database as the running host
        // made it; it makes none, not even in an empty file.
        const TextRows tables = store.Rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'commands'");
        if (store.ReadFailed()) {
            *error = OpenFailure(store, path, "cannot read the database");
            return false;
        }
        if (tables.empty() || tables[0][0] == "0") {
            *error = path + " is not the hotel's database (it has none of its tables); pbx_host run makes one";
            return false;
        }
        if (mode == SqliteStore::Mode::kRead && !UpToDate(&store)) {
            *error = store.ReadFailed() ? OpenFailure(store, path, "cannot read the database")
                                        : "the database " + path + " is of an older kind; pbx_host run, or any"
                                          " command that queues something, brings it up to date";
            return false;
        }
    }
    // A database that is up to date is opened without a write, so that the
    // front desk can read it while the running host holds a write (or
    // waits for one). Only a new or older one takes the write lock.
    if (!UpToDate(&store) && !SetUp(&store)) {
        *error = OpenFailure(store, path, "cannot set up the database");
        return false;
    }
    return true;
}
