// One connection to a SQLite database: opening it, statements prepared
// once and run with typed parameters, rows read as bytes, transactions.
// Every failure, of a statement's preparation or of any of its steps, is
// kept as LastError (and its code), for the caller to report. Of the hotel
// it knows only the lock file of the `run` beside the database, to name
// that run when the database is busy.
#ifndef PBX_HOST_SQLITE_STORE_H
#define PBX_HOST_SQLITE_STORE_H

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// A parameter of a statement: a text (UTF-8), bytes (bound as a BLOB: the
// Windows-1250 texts are not UTF-8, and SQLite must not take them for it),
// an integer, or NULL.
class Param {
public:
    enum class Kind { kText, kBlob, kInteger, kNull };

    Param(std::string text) : bytes_(std::move(text)) {}
    Param(const char *text) : bytes_(text) {}
    static Param Blob(std::string bytes) { return Param(Kind::kBlob, std::move(bytes), 0); }
    static Param Integer(int64_t value) { return Param(Kind::kInteger, std::string(), value); }
    static Param Null() { return Param(Kind::kNull, std::string(), 0); }

    Kind kind() const { return kind_; }
    const std::string &bytes() const { return bytes_; }
    int64_t integer() const { return integer_; }

private:
    Param(Kind kind, std::string bytes, int64_t integer) : kind_(kind), bytes_(std::move(bytes)), integer_(integer) {}

    Kind kind_ = Kind::kText;
    std::string bytes_;
    int64_t integer_ = 0;
};
using Params = std::vector<Param>;
using TextRows = std::vector<std::vector<std::string>>;

// A row of a query as SqliteStore::Each reads it, valid during the call:
// its columns as text (NULL as ""; a BLOB's bytes as they are), numbers.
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

class SqliteStore {
public:
    // A write held by another connection is waited for this long.
    static constexpr int kBusyWaitMs = 5000;

    SqliteStore() = default;
    SqliteStore(const SqliteStore &) = delete;
    SqliteStore &operator=(const SqliteStore &) = delete;
    ~SqliteStore();

    // How a connection may treat the file: the running host makes it when
    // missing; the front desk's commands open one that exists only, the
    // reports for reading alone.
    enum class Mode { kCreate, kExisting, kRead };

    // Opens the database (as `mode` allows), the file and its journals for
    // their owner only, with foreign keys and synchronous=FULL. A connection
    // never moves the log into the database or removes it when it closes
    // (the running host does that itself, once it knows the files are its
    // own). False with *error set when that fails.
    bool Open(const std::string &path, std::string *error, Mode mode = Mode::kCreate);
    // Closes the connection and opens the file at the same path again.
    bool Reopen(std::string *error);
    const std::string &Path() const { return path_; }
    Mode OpenedAs() const { return mode_; }

    // A statement, or several, of no parameters and no rows.
    bool Exec(const std::string &sql);
    // Runs a statement of fixed text (prepared once, kept until the
    // connection closes) with its parameters, its rows (if any) passed over.
    bool Run(const std::string &sql, const Params &params);
    // The first column of such a statement's first row as an integer: 0 when
    // it has no row, -1 on failure.
    int64_t FindId(const std::string &sql, const Params &params);
    // The rows of such a statement, each column's bytes (NULL as "").
    // False on failure, *rows holding those read before it.
    bool Query(const std::string &sql, const Params &params, TextRows *rows);
    // The same for a literal of the program (the storing path): found by
    // its address, without a copy of its text; and with texts alone, bound
    // where they are (no copy of a message either).
    bool Run(const char *sql, const Params &params);
    int64_t FindId(const char *sql, const Params &params);
    bool RunTexts(const char *sql, std::initializer_list<std::string_view> texts);
    int64_t FindIdTexts(const char *sql, std::initializer_list<std::string_view> texts);
    // The rows of any statement (prepared for this call alone), as Query
    // reads them; a failure is kept as LastError. For reports and tests.
    TextRows Rows(const std::string &sql);
    // The rows of any statement one at a time, as they are read, in the
    // memory of one: `row` returns false to stop. False with *error set
    // when the statement failed.
    bool Each(const std::string &sql, const Params &params, const std::function<bool(const DbRow &)> &row,
              std::string *error);
    // `body` in one read transaction: its queries see the database as it
    // was when the first began, whatever is written beside.
    bool Reading(const std::function<bool()> &body, std::string *error);

    // BEGIN IMMEDIATE. A write that another connection has held past the
    // busy wait is named: the `run` on the database that holds it, unless
    // this connection is that run's (RunHere).
    bool Begin();
    // COMMIT, rolled back when it fails.
    bool Commit();
    // ROLLBACK (its failure, as when none is open, is not reported).
    void Rollback();
    bool InTransaction() const;
    // Moves the write-ahead log into the database and empties it (its
    // failure is not reported).
    void Checkpoint();
    // The same: true when all of the log was moved (no reader held a part).
    bool CheckpointAll();
    // A whole copy of the database as this connection reads it, into a new
    // file at `path` (in WAL mode). False with *error set.
    bool CopyTo(const std::string &path, std::string *error);

    // From now on this connection counts the frames of the write-ahead log
    // after each commit (WalFrames), and moves the log into the database
    // once it holds `checkpointPages` (as SQLite's own automatic checkpoint
    // does, which this replaces). A transaction's pages stay in the cache
    // until its commit, however many: nothing of it reaches the log before
    // the commit.
    void WatchWal(int checkpointPages);
    int WalFrames() const { return walFrames_; }
    // The log was begun again by another connection: none of its frames
    // are this connection's to count.
    void ForgetWalFrames() { walFrames_ = 0; }
    // The least size of the log that holds WalFrames frames.
    int64_t WalBytesNeeded();
    void RunHere() { runHere_ = true; }

    int Changes() const;
    int64_t LastInsertId() const;
    // Changes whenever another connection has committed a write; -1 on
    // failure.
    int64_t DataVersion();

    const std::string &LastError() const { return lastError_; }
    // A read (Query, Rows, FindId) failed since the opening: what was read
    // may be short.
    bool ReadFailed() const { return readFailed_; }
    // The last failure was a full disk; a write that another connection
    // held past the busy wait.
    bool LastFailedFull() const;
    bool LastFailedBusy() const;
    // The last failure was a damaged file (a page that is no database's).
    bool LastFailedDamaged() const;
    // The text of the `run` that holds the database; empty when none does.
    std::string RunState() const;

private:
    sqlite3 *db_ = nullptr;
    std::string path_;
    std::string lastError_;
    int lastCode_ = 0;  // SQLite's result code of the last failure
    bool runHere_ = false;
    bool readFailed_ = false;
    Mode mode_ = Mode::kCreate;
    int walFrames_ = 0, checkpointPages_ = 0, pageSize_ = 0;
    static int OnWalCommit(void *self, sqlite3 *db, const char *name, int frames);
    void Close();
    std::map<std::string, sqlite3_stmt *> statements_;
    std::unordered_map<const char *, sqlite3_stmt *> literals_;  // of statements_, by the literal's address
    sqlite3_stmt *dataVersion_ = nullptr;  // "PRAGMA data_version", prepared once

    sqlite3_stmt *Prepared(const std::string &sql, const Params &params);  // nullptr on failure
    sqlite3_stmt *Prepared(const char *sql, const Params &params);
    sqlite3_stmt *Prepared(const char *sql, std::initializer_list<std::string_view> texts);
    // A bound statement run to its end, or to its first row's first column
    // (0: none, -1: failed); then ready for the next run.
    bool Steps(sqlite3_stmt *statement);
    int64_t FirstId(sqlite3_stmt *statement);
    bool Failed();  // keeps the connection's last error; false
    bool ReadFailure();  // the same, for a read
};

// What is said of a database found damaged (`why`: SQLite's words).
std::string DamagedText(const std::string &path, const std::string &why);

// The lock file of the `run` on a database.
std::string RunLockPath(const std::string &dbPath);
// Every file the host may keep for the database at `path`: the database,
// its log and index, a rollback journal, the run lock, the reserve and the
// record of the last commit.
std::vector<std::string> DatabaseFiles(const std::string &path);

// The local date and time now, "YYYY-MM-DD HH:MM:SS".
std::string NowText();

#endif
