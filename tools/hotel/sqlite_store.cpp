/*
 * Runs SQL on one SQLite connection and keeps the reason of a failed statement in lastError_ and
 * lastCode_. Open must succeed first; then a call such as Run, FindId or Query gets its statement
 * from Prepared, which caches and binds it, steps it, and hands it to Finished so that the next
 * call can bind it again. Rows and Each prepare a statement of their own and finalize it. Begin,
 * Commit and Rollback frame writes, while a hook set by WatchWal counts the log's frames after a
 * commit and starts checkpoints. Close finalizes the cached statements before it closes the
 * connection they belong to.
 */
#include "sqlite_store.h"

#include <sqlite3.h>

#include <cstring>
#include <ctime>

#include "files.h"

std::string NowText()
{
    // Written once a second: a catch-up asks for it with every record.
    thread_local time_t last = -1;
    // One buffer per thread, so no lock is needed; the text takes 19 characters and a NUL.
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

std::string RunLockPath(const std::string &dbPath) { return dbPath + "-run"; }

std::vector<std::string> DatabaseFiles(const std::string &path)
{
    std::vector<std::string> files;
    for (const char *suffix : {"", "-wal", "-shm", "-journal", "-reserve", "-committed"}) files.push_back(path + suffix);
    files.push_back(RunLockPath(path));
    return files;
}

namespace {

// Each column's bytes (NULL as "") of the statement's current row.
std::vector<std::string> Columns(sqlite3_stmt *statement)
{
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        // The bytes are asked for before their length, because the first call may convert the
        // value: an integer 42 comes as the two characters "42". A BLOB of no bytes gives a null
        // pointer, so it reads the same as NULL here.
        const void *bytes = sqlite3_column_blob(statement, c);
        const int length = sqlite3_column_bytes(statement, c);
        row.push_back(bytes ? std::string(static_cast<const char *>(bytes), static_cast<size_t>(length))
                            : std::string());
    }
    return row;
}

// Bound where they are (SQLITE_STATIC): every statement is run and reset,
// its bindings cleared, before the call that bound them returns.
void Bind(sqlite3_stmt *statement, const Params &params)
{
    for (size_t i = 0; i < params.size(); ++i) {
        const Param &p = params[i];
        // SQLite numbers parameters from 1, the vector from 0.
        const int index = static_cast<int>(i + 1);
        switch (p.kind()) {
        case Param::Kind::kNull:
            sqlite3_bind_null(statement, index);
            break;
        case Param::Kind::kInteger:
            sqlite3_bind_int64(statement, index, p.integer());
            break;
        case Param::Kind::kBlob:
            sqlite3_bind_blob(statement, index, p.bytes().data(), static_cast<int>(p.bytes().size()),
                              SQLITE_STATIC);
            break;
        case Param::Kind::kText:
            sqlite3_bind_text(statement, index, p.bytes().data(), static_cast<int>(p.bytes().size()),
                              SQLITE_STATIC);
            break;
        }
    }
}

void Bind(sqlite3_stmt *statement, std::initializer_list<std::string_view> texts)
{
    int index = 0;
    // A view whose data pointer is null binds NULL, not an empty text.
    for (const std::string_view text : texts)
        sqlite3_bind_text(statement, ++index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// Ready for the next run: reset, bindings cleared.
void Finished(sqlite3_stmt *statement)
{
    // A reset alone keeps the bindings, which would go on pointing at the caller's memory after
    // the call returns. A statement that has been stepped also refuses new bindings until it is
    // reset.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

}  // namespace

SqliteStore::~SqliteStore() { Close(); }

void SqliteStore::Close()
{
    // Statements go first: sqlite3_close refuses a connection that still has any and leaves it
    // open. literals_ holds the same pointers as statements_, so it is emptied without finalizing
    // them a second time.
    for (const auto &entry : statements_) sqlite3_finalize(entry.second);
    statements_.clear();
    literals_.clear();  // of statements_
    sqlite3_finalize(dataVersion_);
    dataVersion_ = nullptr;
    if (db_ != nullptr) sqlite3_close(db_);
    // With the pointers null and the maps empty, a second Close does nothing, as when the
    // destructor follows a Reopen.
    db_ = nullptr;
}

bool SqliteStore::Open(const std::string &path, std::string *error, Mode mode)
{
    // Kept before anything can fail, so that Reopen has the path and mode even after a failed
    // opening.
    path_ = path;
    mode_ = mode;
    FileId id;
    if (mode != Mode::kCreate && !PathFileId(path, &id)) {
        *error = "there is no database " + path + " (pbx_host run makes it when it starts; the front desk never"
                 " does): check --db or PBX_HOST_DB";
        return false;
    }
    // Guests' names and what they called: for the owner alone. The journal
    // files take the database file's permissions when SQLite makes them.
    for (const char *suffix : {"-wal", "-shm"}) {
        if (!KeepPrivateIfPresent(path + suffix, error)) return false;
    }
    if (!(mode == Mode::kCreate ? KeepPrivate(path, error) : KeepPrivateIfPresent(path, error))) return false;
    // Before SQLite's first use in the process (else it keeps its own): no
    // count of its memory, which takes a lock at every allocation.
    static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)configured;
    // A connection is used by one thread at a time: no lock of its own at
    // every call either.
    const int flags = mode == Mode::kCreate ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                      : mode == Mode::kExisting ? SQLITE_OPEN_READWRITE
                                                : SQLITE_OPEN_READONLY;
    // A failed open usually still yields a handle. Its message is read from it, and it stays in
    // db_ for Close to free; it is null only when there was no memory for it.
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        *error = "cannot open the database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "no memory");
        return false;
    }
    // A log left behind stays where it is: the next connection reads it.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // The front desk's commands and the running host write the same file.
    sqlite3_busy_timeout(db_, kBusyWaitMs);
    // Both settings belong to the connection, not the file, so they are made at every opening.
    // FULL has SQLite sync the log at each commit in WAL mode.
    if (!Exec("PRAGMA foreign_keys=ON") || !Exec("PRAGMA synchronous=FULL")) {
        *error = LastFailedDamaged() ? DamagedText(path, lastError_) : "cannot set up the database " + path + ": " + lastError_;
        return false;
    }
    return true;
}

bool SqliteStore::Reopen(std::string *error)
{
    // Close also drops the cached statements, which cannot be used on another connection; they are
    // prepared again on their next use.
    Close();
    if (!Open(path_, error, mode_)) return false;
    // The hook went with the old connection and is set again, but only if WatchWal had been called
    // before.
    if (checkpointPages_ > 0) WatchWal(checkpointPages_);
    return true;
}

// SQLite calls this after a commit in WAL mode, with the number of frames now in the log. With
// checkpointPages_ at 1000, 999 frames are only counted and 1000 start a checkpoint. PASSIVE waits
// for no reader or writer and moves what it can; what is left is tried again at a later commit.
int SqliteStore::OnWalCommit(void *self, sqlite3 *db, const char *name, int frames)
{
    SqliteStore *store = static_cast<SqliteStore *>(self);
    store->walFrames_ = frames;
    // Once all of the log is in the database, the next commit writes it
    // again from its start; its frames stay counted until then.
    if (frames >= store->checkpointPages_) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // Any other value would make the COMMIT report an error although its data is already
    // committed.
    return SQLITE_OK;
}

void SqliteStore::WatchWal(int checkpointPages)
{
    checkpointPages_ = checkpointPages;
    // A connection has one such hook, so this takes the place of SQLite's automatic checkpoint.
    // checkpointPages_ is set beforehand because the hook compares against it.
    sqlite3_wal_hook(db_, &SqliteStore::OnWalCommit, this);
    Exec("PRAGMA cache_spill=OFF");
    const TextRows size = Rows("PRAGMA page_size");
    // WalBytesNeeded counts with this size, so WatchWal has to run before its result means
    // anything.
    pageSize_ = size.empty() ? 4096 : std::stoi(size[0][0]);
}

int64_t SqliteStore::WalBytesNeeded()
{
    // The log's header, then each frame: its header and a page.
    return walFrames_ == 0 ? 0 : 32 + static_cast<int64_t>(walFrames_) * (24 + pageSize_);
}

bool SqliteStore::CheckpointAll()
{
    int log = -1, moved = -1;
    // TRUNCATE waits for writers and readers through the busy timeout, then cuts the log to no
    // bytes. On a database not in WAL mode SQLite sets both counts to -1, which also passes as
    // success. A failure here is not kept as LastError.
    const bool ok = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &moved) == SQLITE_OK &&
                    log == moved;
    if (ok) walFrames_ = 0;
    return ok;
}

bool SqliteStore::CopyTo(const std::string &path, std::string *error)
{
    // Into a new file only: nothing at the path is followed or written over.
    FileId present;
    if (PathFileId(path, &present)) {
        *error = "cannot copy the database into " + path + ": something is there already";
        return false;
    }
    sqlite3 *copy = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_backup *backup = sqlite3_backup_init(copy, "main", db_, "main");
        // A step of -1 copies all pages in one call; anything but DONE means the copy is not
        // whole.
        ok = backup != nullptr && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
        // The finish stands before `&& ok` so that it runs even after a failed step and releases
        // the backup. It accepts null, and it leaves the error of a failed copy on the destination
        // connection, where the text below is read.
        ok = sqlite3_backup_finish(backup) == SQLITE_OK && ok;
        ok = ok && sqlite3_exec(copy, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    if (!ok) *error = "cannot copy the database into " + path + ": " + (copy ? sqlite3_errmsg(copy) : "no memory");
    sqlite3_close(copy);
    return ok;
}

bool SqliteStore::ReadFailure()
{
    // Nothing here sets this back, so one failed read marks what the store has read since as
    // possibly short, even after later successes.
    readFailed_ = true;
    return Failed();
}

bool SqliteStore::Failed()
{
    // Has to come before another call on the connection, which could replace the message and code.
    // It returns false so that callers can write `ok || Failed()`.
    lastError_ = sqlite3_errmsg(db_);
    lastCode_ = sqlite3_errcode(db_);
    return false;
}

bool SqliteStore::Exec(const std::string &sql)
{
    char *message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    lastError_ = message ? message : "error";
    lastCode_ = sqlite3_errcode(db_);
    sqlite3_free(message);
    return false;
}

sqlite3_stmt *SqliteStore::Prepared(const std::string &sql, const Params &params)
{
    // The whole text is the key and entries stay until Close, so values belong in the parameters:
    // a text with values written into it would add a statement for each value.
    const auto found = statements_.find(sql);
    sqlite3_stmt *statement = found != statements_.end() ? found->second : nullptr;
    if (statement == nullptr) {
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            Failed();
            return nullptr;
        }
        statements_[sql] = statement;
    }
    Bind(statement, params);
    return statement;
}

sqlite3_stmt *SqliteStore::Prepared(const char *sql, const Params &params)
{
    const auto found = literals_.find(sql);
    // The same address with another text is no literal: prepared by its text.
    if (found == literals_.end() || std::strcmp(sqlite3_sql(found->second), sql) != 0) {
        sqlite3_stmt *statement = Prepared(std::string(sql), params);
        if (statement != nullptr) literals_[sql] = statement;
        return statement;
    }
    Bind(found->second, params);
    return found->second;
}

sqlite3_stmt *SqliteStore::Prepared(const char *sql, std::initializer_list<std::string_view> texts)
{
    sqlite3_stmt *statement = Prepared(sql, Params());
    if (statement != nullptr) Bind(statement, texts);
    return statement;
}

bool SqliteStore::RunTexts(const char *sql, std::initializer_list<std::string_view> texts)
{
    sqlite3_stmt *statement = Prepared(sql, texts);
    return statement != nullptr && Steps(statement);
}

int64_t SqliteStore::FindIdTexts(const char *sql, std::initializer_list<std::string_view> texts)
{
    sqlite3_stmt *statement = Prepared(sql, texts);
    return statement == nullptr ? (ReadFailure(), -1) : FirstId(statement);
}

bool SqliteStore::Steps(sqlite3_stmt *statement)
{
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    // The error is taken before Finished touches the statement. Failed returns false, so `ok` is
    // true only when the statement ran to its end.
    const bool ok = step == SQLITE_DONE || Failed();
    Finished(statement);
    return ok;
}

int64_t SqliteStore::FirstId(sqlite3_stmt *statement)
{
    const int step = sqlite3_step(statement);
    // A first column that holds 0 or NULL gives 0 as well, so callers can tell "none" only for ids
    // that are never 0.
    int64_t id = 0;  // none
    if (step == SQLITE_ROW) {
        id = sqlite3_column_int64(statement, 0);
    } else if (step != SQLITE_DONE) {
        ReadFailure();
        id = -1;
    }
    Finished(statement);
    return id;
}

bool SqliteStore::Run(const std::string &sql, const Params &params)
{
    sqlite3_stmt *statement = Prepared(sql, params);
    return statement != nullptr && Steps(statement);
}

bool SqliteStore::Run(const char *sql, const Params &params)
{
    sqlite3_stmt *statement = Prepared(sql, params);
    return statement != nullptr && Steps(statement);
}

int64_t SqliteStore::FindId(const std::string &sql, const Params &params)
{
    sqlite3_stmt *statement = Prepared(sql, params);
    return statement == nullptr ? (ReadFailure(), -1) : FirstId(statement);
}

int64_t SqliteStore::FindId(const char *sql, const Params &params)
{
    sqlite3_stmt *statement = Prepared(sql, params);
    return statement == nullptr ? (ReadFailure(), -1) : FirstId(statement);
}

bool SqliteStore::Query(const std::string &sql, const Params &params, TextRows *rows)
{
    // Rows are added to *rows, which is not emptied first.
    sqlite3_stmt *statement = Prepared(sql, params);
    if (statement == nullptr) return ReadFailure();
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) rows->push_back(Columns(statement));
    const bool ok = step == SQLITE_DONE || ReadFailure();
    Finished(statement);
    return ok;
}

TextRows SqliteStore::Rows(const std::string &sql)
{
    TextRows rows;
    sqlite3_stmt *statement = nullptr;
    // Not cached, as the text may differ at each call. A failure gives back the rows read so far,
    // so an empty result needs LastError or ReadFailed to tell it from no rows.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ReadFailure();
        return rows;
    }
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) rows.push_back(Columns(statement));
    if (step != SQLITE_DONE) ReadFailure();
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
    // Asking for the text first makes the length that of the converted value: an integer 1234
    // counts 4 bytes.
    Text(column);
    return static_cast<size_t>(sqlite3_column_bytes(statement_, column));
}

std::string DbRow::String(int column) const { return std::string(Text(column), Size(column)); }
int64_t DbRow::Int(int column) const { return sqlite3_column_int64(statement_, column); }
double DbRow::Real(int column) const { return sqlite3_column_double(statement_, column); }
// Text gives "" and Int gives 0 for NULL, so only this tells it from a stored empty text or zero.
bool DbRow::Null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

bool SqliteStore::Each(const std::string &sql, const Params &params, const std::function<bool(const DbRow &)> &row,
                       std::string *error)
{
    // A statement of its own lets `row` call back into the store, even with the same text, without
    // resetting the one being read.
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ReadFailure();
        *error = lastError_;
        return false;
    }
    Bind(statement, params);
    const DbRow view(statement);
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        if (!row(view)) {
            // Stopping early counts as success, not as a failed step.
            step = SQLITE_DONE;
            break;
        }
    }
    if (step != SQLITE_DONE) {
        ReadFailure();
        *error = lastError_;
    }
    sqlite3_finalize(statement);
    return step == SQLITE_DONE;
}

bool SqliteStore::Reading(const std::function<bool()> &body, std::string *error)
{
    // Fails inside an open transaction, as SQLite does not nest BEGIN.
    if (!Exec("BEGIN")) {
        *error = lastError_;
        return false;
    }
    const bool ok = body();
    // Ends the snapshot whatever `body` returned. A false from `body` is passed on without *error
    // being set here.
    Exec("COMMIT");
    return ok;
}

bool SqliteStore::Begin()
{
    // IMMEDIATE takes the write lock now, so a busy database shows here and not at a later
    // statement in the middle of the work.
    if (Run("BEGIN IMMEDIATE", {})) return true;
    if (lastCode_ == SQLITE_BUSY && !runHere_) {
        // Say who holds the write, and that waiting was given up.
        const std::string holder = RunState();
        // Only the text is replaced; lastCode_ keeps SQLITE_BUSY, so LastFailedBusy still answers
        // true.
        lastError_ = "the database is busy: another connection has held a write for longer than " +
                     std::to_string(kBusyWaitMs / 1000) + " s (running on it: " +
                     (holder.empty() ? std::string("no pbx_host run") : holder) +
                     "); nothing was written, try again";
    }
    return false;
}

bool SqliteStore::Commit()
{
    if (Run("COMMIT", {})) return true;
    // A COMMIT that fails can leave the transaction open, and the next Begin would then fail.
    Rollback();
    return false;
}

void SqliteStore::Rollback()
{
    char *message = nullptr;
    // Does not go through Exec, whose failure would overwrite the reason that Commit has just
    // kept.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, &message);
    sqlite3_free(message);
}

void SqliteStore::Checkpoint() { CheckpointAll(); }

// Also turns false when SQLite itself rolled the transaction back after an error, such as a full
// disk.
bool SqliteStore::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

int SqliteStore::Changes() const { return sqlite3_changes(db_); }

// An INSERT that was ignored or failed leaves the earlier id in place.
int64_t SqliteStore::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

// The number means something only beside an earlier one from this same connection; its own commits
// do not change it.
int64_t SqliteStore::DataVersion()
{
    if (dataVersion_ == nullptr &&
        sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &dataVersion_, nullptr) != SQLITE_OK) {
        return -1;
    }
    const int64_t version = sqlite3_step(dataVersion_) == SQLITE_ROW ? sqlite3_column_int64(dataVersion_, 0) : -1;
    sqlite3_reset(dataVersion_);
    return version;
}

bool SqliteStore::LastFailedFull() const { return (lastCode_ & 0xFF) == SQLITE_FULL; }

// The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5, which
// is SQLITE_BUSY.
bool SqliteStore::LastFailedBusy() const { return (lastCode_ & 0xFF) == SQLITE_BUSY; }

std::string DamagedText(const std::string &path, const std::string &why)
{
    return "the database " + path + " is damaged (" + why +
           "); nothing is written into it: restore it from a backup (the exchange keeps its events meanwhile)";
}

bool SqliteStore::LastFailedDamaged() const
{
    return (lastCode_ & 0xFF) == SQLITE_CORRUPT || (lastCode_ & 0xFF) == SQLITE_NOTADB;
}

std::string SqliteStore::RunState() const { return FileLockHolder(RunLockPath(path_)); }
