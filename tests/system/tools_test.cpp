// The pieces of the reference host that the system tests reach only through
// whole runs: the hotel database's handling of repeats, old schemas, failed
// commands, its files and groups, and the front desk's dates.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ack_hold.h"
#include "civil_date.h"
#include "cp1250.h"
#include "driver_host.h"
#include "front_desk.h"
#include "hotel_db.h"
#include "os.h"
#include "received.h"
#include "trace_retention.h"
#include "wire.h"

namespace {

// ---------------------------------------------------------------- Hotel database

using Table = std::vector<std::vector<std::string>>;

// GoogleTest makes a new fixture object for each test, so each one has its own folder and its own
// unopened database. Opening is left to the test, because one of them must first write an older
// schema into the file.
class HotelDbTest : public ::testing::Test {
protected:
    std::string dir, path;
    HotelDb db;

    void SetUp() override
    {
        // A folder of its own under the system's temporary folder (Linux
        // and Windows alike), named by the clock and a count.
        static int made = 0;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        const std::filesystem::path folder = std::filesystem::temp_directory_path() /
            ("pbx_hotel_db_" + std::to_string(now) + "_" + std::to_string(++made));
        // create_directories returns false when the folder is already there, so this also proves
        // that no earlier run's database is picked up.
        ASSERT_TRUE(std::filesystem::create_directories(folder)) << folder.string();
        dir = folder.string();
        path = (folder / "hotel.db").string();
    }
    void TearDown() override
    {
        // TearDown runs before the db member is destroyed, so the database file may still be open,
        // which can keep Windows from deleting it. The overload with an error code does not throw,
        // and a folder left behind does not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // GoogleTest's ASSERT leaves just the function it stands in, so after a failure here the
    // calling test goes on with a database that did not open.
    void Open()
    {
        std::string error;
        ASSERT_TRUE(db.Open(path, &error)) << error;
    }

    // SQL straight on the file, as an older host or another program would.
    void Sql(const std::string &sql)
    {
        // This is a connection separate from db, so it works before db is opened as well as beside
        // it.
        sqlite3 *handle = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
        char *message = nullptr;
        EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        // SQLite sets the message only on an error and leaves its release to the caller; freeing
        // the null pointer of a successful run does nothing.
        sqlite3_free(message);
        sqlite3_close(handle);
    }
};

// Every parameter comes back as it was bound, with its type: bytes that are
// no UTF-8 (Windows-1250 names, a NUL) as a BLOB, texts, integers, NULL;
// and a statement that fails at a step, not only at its preparation, says
// why.
TEST_F(HotelDbTest, TheStoreKeepsEachParameterAsBoundAndReportsAFailingStep)
{
    SqliteStore store;
    std::string error;
    ASSERT_TRUE(store.Open(path, &error)) << error;
    ASSERT_TRUE(store.Exec("CREATE TABLE t (v NOT NULL, w)"));
    std::srand(27);
    for (int round = 0; round < 100; ++round) {
        std::string bytes(static_cast<size_t>(std::rand() % 24), '\0');
        for (char &c : bytes) c = static_cast<char>(std::rand() % 256);
        const int64_t number = (static_cast<int64_t>(std::rand()) << 31) - std::rand();
        ASSERT_TRUE(store.Run("DELETE FROM t", {}));
        ASSERT_TRUE(store.Run("INSERT INTO t VALUES (?, ?)", {Param::Blob(bytes), Param::Null()}));
        ASSERT_TRUE(store.Run("INSERT INTO t VALUES (?, ?)", {"\x8A" + std::to_string(round), Param::Integer(number)}));
        TextRows rows;
        ASSERT_TRUE(store.Query("SELECT v, typeof(v), w, typeof(w) FROM t ORDER BY rowid", {}, &rows));
        EXPECT_EQ(rows, (TextRows{{bytes, "blob", "", "null"},
                                  {"\x8A" + std::to_string(round), "text", std::to_string(number), "integer"}}));
        EXPECT_EQ(store.FindId("SELECT COUNT(*) FROM t WHERE v = ? AND w IS ?", {Param::Blob(bytes), Param::Null()}), 1);
        EXPECT_EQ(store.FindId("SELECT w FROM t WHERE w = ?", {Param::Integer(number)}), number);
    }

    EXPECT_FALSE(store.Run("INSERT INTO t VALUES (?, 1)", {Param::Null()}));
    EXPECT_NE(store.LastError().find("NOT NULL"), std::string::npos) << store.LastError();
    // Prepared well, failing only when run.
    const std::string overflow = "SELECT abs(-9223372036854775807 - 1)";
    TextRows rows;
    EXPECT_FALSE(store.Query(overflow, {}, &rows));
    EXPECT_NE(store.LastError().find("overflow"), std::string::npos) << store.LastError();
    EXPECT_FALSE(store.Run("INSERT INTO t VALUES (?, 1)", {Param::Null()}));  // another error before it
    EXPECT_TRUE(store.Rows(overflow).empty());
    EXPECT_NE(store.LastError().find("overflow"), std::string::npos) << store.LastError();
    EXPECT_EQ(store.FindId(overflow, {}), -1);
}

TEST_F(HotelDbTest, AnOlderDatabaseWithACallStoredTwiceIsBroughtUpToDate)
{
    // The schema as the host wrote it before repeats were recognised.
    Sql("CREATE TABLE commands (id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT NOT NULL, extension TEXT NOT NULL,"
        " other_extension TEXT NOT NULL DEFAULT '', wake_at TEXT NOT NULL DEFAULT '',"
        " dnd_on INTEGER NOT NULL DEFAULT 0, name_part1 BLOB NOT NULL DEFAULT '',"
        " name_part2 BLOB NOT NULL DEFAULT '', language BLOB NOT NULL DEFAULT '',"
        " queued_at TEXT NOT NULL, error_code TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE command_log (id INTEGER PRIMARY KEY, code TEXT, extension TEXT, other_extension TEXT,"
        " wake_at TEXT, dnd_on INTEGER, queued_at TEXT, done_at TEXT, error_code TEXT);"
        "CREATE TABLE call_records (id INTEGER PRIMARY KEY AUTOINCREMENT, extension TEXT NOT NULL,"
        " dialled TEXT NOT NULL, started_at TEXT NOT NULL, billed_seconds INTEGER NOT NULL, price REAL NOT NULL,"
        " received_at TEXT NOT NULL);"
        "INSERT INTO call_records VALUES (1, '101', '981', '2026-12-23 10:00:00', 65, 1.5, 'first');"
        "INSERT INTO call_records VALUES (2, '101', '981', '2026-12-23 10:00:00', 65, 1.5, 'second');"
        "INSERT INTO call_records VALUES (3, '101', '981', '2026-12-23 10:00:00', 66, 1.5, 'other');"
        "INSERT INTO call_records VALUES (4, '101', '981', '2026-12-23 10:00:00', 65, 1.5, 'third');"
        "INSERT INTO command_log VALUES (7, '53', '101', '', '', 1, 'q', 'd', '0002');");
    Open();
    EXPECT_EQ(db.store.Rows("SELECT id, billed_seconds FROM call_records ORDER BY id"), (Table{{"1", "65"}, {"3", "66"}}));
    EXPECT_EQ(db.store.Rows("SELECT kind, event_id, at FROM repeats ORDER BY id"),
              (Table{{"call", "1", "second"}, {"call", "1", "third"}}));
    EXPECT_EQ(db.events.AddCallRecord("101", "981", "2026-12-23 10:00:00", 65, 1.5), Stored::kRepeat);
    // A command of the old log can be sent again.
    int64_t queued = 0;
    std::string error;
    EXPECT_TRUE(db.desk.Retry(7, &queued, &error)) << error;
    EXPECT_EQ(db.store.Rows("SELECT code, extension, dnd_on FROM commands"), (Table{{"53", "101", "1"}}));

    // Opened again: nothing more to do, nothing changes.
    HotelDb again;
    ASSERT_TRUE(again.Open(path, &error)) << error;
    EXPECT_EQ(again.store.Rows("SELECT COUNT(*) FROM repeats"), (Table{{"3"}}));
    // Four steps: the last indexes the times the views of a period read.
    EXPECT_EQ(again.store.Rows("PRAGMA user_version"), (Table{{"4"}}));
}

TEST_F(HotelDbTest, ARepeatIsRecognisedAndCountedNotStored)
{
    Open();
    const struct {
        const char *what;
        std::function<Stored()> add;
        Stored expected;
    } kCases[] = {
        {"a call", [&] { return db.events.AddCallRecord("101", "981", "2026-12-23 10:00:00", 65, 1.5); }, Stored::kNew},
        {"the same call", [&] { return db.events.AddCallRecord("101", "981", "2026-12-23 10:00:00", 65, 1.5); },
         Stored::kRepeat},
        {"another price", [&] { return db.events.AddCallRecord("101", "981", "2026-12-23 10:00:00", 65, 1.25); }, Stored::kNew},
        {"another start", [&] { return db.events.AddCallRecord("101", "981", "2026-12-23 10:00:01", 65, 1.5); }, Stored::kNew},
        {"another extension", [&] { return db.events.AddCallRecord("102", "981", "2026-12-23 10:00:00", 65, 1.5); },
         Stored::kNew},
        {"no start, twice (1)", [&] { return db.events.AddCallRecord("101", "981", "", 65, 1.5); }, Stored::kNew},
        {"no start, twice (2)", [&] { return db.events.AddCallRecord("101", "981", "", 65, 1.5); }, Stored::kRepeat},
        {"room status 5", [&] { return db.events.AddRoomEvent("21", "101", "0001", "5"); }, Stored::kNew},
        {"room status 5 again", [&] { return db.events.AddRoomEvent("21", "101", "0001", "5"); }, Stored::kRepeat},
        {"room status 5 of another room", [&] { return db.events.AddRoomEvent("21", "102", "0001", "5"); }, Stored::kNew},
        {"room status 6", [&] { return db.events.AddRoomEvent("21", "101", "0001", "6"); }, Stored::kNew},
        {"room status 5 after 6", [&] { return db.events.AddRoomEvent("21", "101", "0001", "5"); }, Stored::kNew},
        {"wake-up set", [&] { return db.events.AddWakeUpEvent("14", "101", "2031-01-02 06:30:00", ""); }, Stored::kNew},
        {"wake-up set again", [&] { return db.events.AddWakeUpEvent("14", "101", "2031-01-02 06:30:00", ""); },
         Stored::kRepeat},
        {"wake-up set for another time", [&] { return db.events.AddWakeUpEvent("14", "101", "2031-01-02 07:00:00", ""); },
         Stored::kNew},
        // A time that could not be read, as the exchange wrote it, tells
        // two sets apart.
        {"wake-up set for a time that cannot be",
         [&] { return db.events.AddWakeUpEvent("14", "101", "", "", "2031-02-30 06:30:00"); }, Stored::kNew},
        {"wake-up set for another time that cannot be",
         [&] { return db.events.AddWakeUpEvent("14", "101", "", "", "2031-02-31 06:30:00"); }, Stored::kNew},
        {"that set again", [&] { return db.events.AddWakeUpEvent("14", "101", "", "", "2031-02-31 06:30:00"); },
         Stored::kRepeat},
        {"wake-up status", [&] { return db.events.AddWakeUpEvent("22", "101", "2026-12-23 10:00:00", "1"); }, Stored::kNew},
        {"wake-up status again, later", [&] { return db.events.AddWakeUpEvent("22", "101", "2026-12-23 10:00:05", "1"); },
         Stored::kRepeat},
        {"another wake-up status", [&] { return db.events.AddWakeUpEvent("22", "101", "2026-12-23 10:00:09", "2"); },
         Stored::kNew},
    };
    for (const auto &c : kCases) EXPECT_EQ(c.add(), c.expected) << c.what;
    EXPECT_EQ(db.store.Rows("SELECT COUNT(*) FROM call_records"), (Table{{"5"}}));
    EXPECT_EQ(db.store.Rows("SELECT kind, COUNT(*) FROM repeats GROUP BY kind ORDER BY kind"),
              (Table{{"call", "2"}, {"room", "1"}, {"wakeup", "3"}}));
}

// A call handed to the store, what the store makes of it, and what it keeps.
struct KeptCall {
    const char *what;
    CallRecord call;
    Stored stored;
    // price as stored, price_text, start_text, flags; the unbillable reason ("" none)
    std::vector<std::string> kept;
    const char *reason;
};

std::vector<KeptCall> KeptCalls(const std::string &message)
{
    return {
        {"a good call", {"101", "981", "2026-12-23 10:00:00", "", 65, 1.5, "1.50", message, "65", ""}, Stored::kNew,
         {"1.5", "", "", ""}, ""},
        {"an unreadable start", {"101", "982", "", "2026-13-45 10:00:00", 65, 1.5, "1.50", message, "65", ""}, Stored::kNew,
         {"1.5", "", "2026-13-45 10:00:00", "start unreadable"}, ""},
        {"another unreadable start: another call",
         {"101", "982", "", "2026-13-45 11:00:00", 65, 1.5, "1.50", message, "65", ""}, Stored::kNew,
         {"1.5", "", "2026-13-45 11:00:00", "start unreadable"}, ""},
        {"the same unreadable start: a repeat", {"101", "982", "", "2026-13-45 11:00:00", 65, 1.5, "1.50", message, "65", ""},
         Stored::kRepeat, {}, ""},
        {"inf from the driver", {"101", "983", "2026-12-23 10:00:00", "", 65, HUGE_VAL, "1e400", message, "65", ""},
         Stored::kNew, {"", "1e400", "", "price not an amount"}, "the price \"1e400\" is not an amount"},
        {"no number that the driver read as 0", {"101", "984", "2026-12-23 10:00:00", "", 65, 0.0, "nan", message, "65", ""},
         Stored::kNew, {"", "nan", "", "price not an amount"}, "the price \"nan\" is not an amount"},
        {"the same again: a repeat", {"101", "984", "2026-12-23 10:00:00", "", 65, 0.0, "nan", message, "65", ""},
         Stored::kRepeat, {}, ""},
        {"a price of 0 written so", {"101", "985", "2026-12-23 10:00:00", "", 65, 0.0, "0.00", message, "65", ""},
         Stored::kNew, {"0.0", "", "", ""}, ""},
        {"a million", {"101", "986", "2026-12-23 10:00:00", "", 65, 1e6, "1000000", message, "65", ""}, Stored::kNew,
         {"", "1000000", "", "price not an amount"}, "the price \"1000000\" is not an amount"},
        {"a correction", {"101", "987", "2026-12-23 10:00:00", "", -30, -2.0, "-2.00", message, "-30", ""}, Stored::kNew,
         {"-2.0", "", "", "negative price, negative duration"}, ""},
        {"a room the hotel does not know", {"999", "988", "2026-12-23 10:00:00", "", 65, 1.5, "1.50", message, "65", ""},
         Stored::kNew, {"1.5", "", "", ""}, "no room 999 in the hotel (no guest, never set up)"},
        {"no message known: the driver's values count", {"101", "989", "2026-12-23 10:00:00", "", 65, 0.0, "", "", "", ""},
         Stored::kNew, {"0.0", "", "", ""}, ""},
        // Billed seconds that are not the number the driver handed over are
        // kept as written, and tell two calls apart.
        {"seconds beyond 32 bits", {"101", "990", "2026-12-23 10:00:00", "", 2147483647, 1.5, "1.50", message,
                                    "1000000000000", ""},
         Stored::kNew, {"1.5", "", "", "billsec not as sent"}, ""},
        {"another call that differs only in its seconds as sent",
         {"101", "990", "2026-12-23 10:00:00", "", 2147483647, 1.5, "1.50", message, "4294967301", ""}, Stored::kNew,
         {"1.5", "", "", "billsec not as sent"}, ""},
        {"that one again: a repeat",
         {"101", "990", "2026-12-23 10:00:00", "", 2147483647, 1.5, "1.50", message, "4294967301", ""},
         Stored::kRepeat, {}, ""},
        {"a fraction of a second", {"101", "991", "2026-12-23 10:00:00", "", 65, 1.5, "1.50", message, "65.5", ""},
         Stored::kNew, {"1.5", "", "", "billsec not as sent"}, ""},
        {"the number with blanks, a sign and a zero", {"101", "992", "2026-12-23 10:00:00", "", 65, 1.5, "1.50", message,
                                                       " +065 ", ""},
         Stored::kNew, {"1.5", "", "", ""}, ""},
        {"a message the driver cut inside a comment",
         {"101", "993", "2026-12-23 10:00:00", "", 65, 0.0, "", message, "", "a comment"}, Stored::kNew,
         {"", "", "", "price not an amount, message ended early inside a comment"},
         "no price was sent; the message ends at an end tag inside a comment, which ended it early: what the exchange"
         " sent after that tag is not in it"},
    };
}

TEST_F(HotelDbTest, EveryCallIsKeptWithWhatItsMessageSaidAndWhatCannotBeChargedIsListed)
{
    Open();
    std::string error;
    ASSERT_TRUE(db.desk.CheckIn({"101", "Ana", "Horvat", ""}, &error)) << error;
    const std::string message = "<Msg Command=\"callInfo\" Sequence=\"1\">...</Msg>";
    const std::vector<KeptCall> kCases = KeptCalls(message);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(db.events.AddCallRecord(c.call), c.stored);
        if (c.stored != Stored::kNew) continue;
        const std::string where = " WHERE dialled = '" + c.call.dialled + "' AND start_text = '" +
                                  c.call.startReceived.substr(0, c.call.startedAt.empty() ? std::string::npos : 0) +
                                  "' AND billsec_text IN ('', '" + c.call.billsecReceived + "')";
        EXPECT_EQ(db.store.Rows("SELECT IFNULL(price, ''), price_text, start_text, flags FROM call_records" + where),
                  (Table{c.kept}));
        EXPECT_EQ(db.store.Rows("SELECT reason, message FROM unbillable WHERE call_id IN (SELECT id FROM call_records" +
                                where + ")"),
                  *c.reason ? (Table{{c.reason, message}}) : Table{});
    }
}

// Rows of a table of the file at the path, read by another connection: -1
// when there is none to read.
long long RowsAt(const std::string &file, const char *table)
{
    sqlite3 *handle = nullptr;
    long long count = -1;
    if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(handle, (std::string("SELECT COUNT(*) FROM ") + table).c_str(), -1, &statement,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(handle);
    return count;
}

#ifndef _WIN32
// The database opened and checked as `run` opens it, its files watched;
// the lines the host would show go into *told.
void OpenAsRunDoes(HotelDb *hotel, const std::string &file, std::vector<std::string> *told)
{
    std::string error;
    ASSERT_TRUE(hotel->Open(file, &error)) << error;
    ASSERT_TRUE(hotel->writes.CheckAtStart(&error)) << error;
    hotel->writes.KeepTrying([] { return true; }, nullptr, [told](const std::string &line) { told->push_back(line); });
}

// Whatever another program does to the database's files between writes
// (deleting or moving the database, with its log and index or alone,
// deleting the log alone, putting a moved one back), every event whose
// write returned (the host then lets its acknowledgement go) is in the
// database at the path, and each such write took the host back to it; a
// database replaced by another file is not touched, and what the host had
// stored is saved beside it. Random operations at random moments, each
// seed a run of its own.
TEST_F(HotelDbTest, WhatIsAcknowledgedIsInTheDatabaseAtItsPathWhateverIsDoneToItsFiles)
{
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string folder = dir + "/run" + std::to_string(seed), file = folder + "/hotel.db";
        std::filesystem::create_directories(folder);
        HotelDb hotel;
        std::vector<std::string> told;
        ASSERT_NO_FATAL_FAILURE(OpenAsRunDoes(&hotel, file, &told));
        std::mt19937 rng(seed);
        long long acknowledged = 0, written = 0;
        std::string moved, log;
        bool replaced = false;
        for (int step = 0; step < 40 && !replaced; ++step) {
            const bool withLog = rng() % 2 == 0;
            switch (rng() % 8) {
            case 0:
            case 1: break;  // nothing happens to the files
            case 2:
                log += "deleted" + std::string(withLog ? " with its log; " : "; ");
                unlink(file.c_str());
                if (withLog) {
                    unlink((file + "-wal").c_str());
                    unlink((file + "-shm").c_str());
                }
                break;
            case 3:
                moved = file + ".moved" + std::to_string(step);
                log += "moved" + std::string(withLog ? " with its log; " : "; ");
                std::rename(file.c_str(), moved.c_str());
                if (withLog) {
                    std::rename((file + "-wal").c_str(), (moved + "-wal").c_str());
                    std::rename((file + "-shm").c_str(), (moved + "-shm").c_str());
                }
                break;
            case 4:
                log += "log deleted; ";
                unlink((file + "-wal").c_str());
                break;
            case 5:
                if (!moved.empty() && link(moved.c_str(), file.c_str()) == 0) log += "put back; ";
                break;
            case 6:
                if (rng() % 4 != 0) break;
                log += "replaced; ";
                replaced = true;
                ASSERT_TRUE(std::filesystem::copy_file(file, folder + "/other.db"));
                std::rename((folder + "/other.db").c_str(), file.c_str());
                break;
            case 7: {
                // Another connection (an archive, the front desk) moves the
                // log into the database, begins it again, shorter, and
                // writes: nothing is wrong.
                sqlite3 *other = nullptr;
                if (sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                    sqlite3_exec(other, "PRAGMA wal_checkpoint(TRUNCATE);"
                                        "INSERT INTO operator_log (at, line) VALUES ('', 'another connection')",
                                 nullptr, nullptr, nullptr) == SQLITE_OK)
                    log += "log moved in and begun again by another connection; ";
                sqlite3_close(other);
                // As the host looks on each pass of the driver's loop, before
                // its next commit.
                EXPECT_TRUE(hotel.writes.AtItsPath()) << log;
                break;
            }
            }
            const auto bytes = [](const std::string &name) {
                std::string text;
                ReadWholeFile(name, &text);
                return text;
            };
            const std::string before = replaced ? bytes(file) : std::string();
            for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) {
                ++written;
                const bool done = hotel.writes.Write("a call", [&] {
                    return hotel.store.Run("INSERT INTO call_records (extension, dialled, started_at, billed_seconds,"
                                           " price, received_at) VALUES ('101', ?, '', 0, 0, '')",
                                           {std::to_string(written)});
                }, true);
                if (done) ++acknowledged;
                EXPECT_EQ(done, !replaced) << log;
            }
            if (replaced) {
                EXPECT_EQ(bytes(file), before) << "the other file was written into";
                std::vector<std::string> saved;
                for (const auto &entry : std::filesystem::directory_iterator(folder)) {
                    const std::string name = entry.path().string();
                    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".saved") == 0) saved.push_back(name);
                }
                ASSERT_EQ(saved.size(), 1u) << log;
                EXPECT_GE(RowsAt(saved[0], "call_records"), acknowledged) << log;
            } else {
                EXPECT_TRUE(hotel.writes.AtItsPath()) << log;
                EXPECT_EQ(RowsAt(file, "call_records"), acknowledged) << log;
            }
        }
        if (HasFailure()) return;
    }
}

// A log cut short under the host (not moved into the database by another
// connection) is seen before the next acknowledgement goes: the database
// at the path no longer holds what was committed.
TEST_F(HotelDbTest, ALogCutShortUnderTheHostIsSeenAndNothingMoreIsAcknowledged)
{
    const std::string file = dir + "/cut.db";
    HotelDb hotel;
    std::vector<std::string> told;
    ASSERT_NO_FATAL_FAILURE(OpenAsRunDoes(&hotel, file, &told));
    const auto write = [&](int n) {
        return hotel.writes.Write("a call", [&] {
            return hotel.store.Run("INSERT INTO call_records (extension, dialled, started_at, billed_seconds, price,"
                                   " received_at) VALUES ('101', ?, '', 0, 0, '')",
                                   {std::to_string(n)});
        }, true);
    };
    for (int n = 1; n <= 20; ++n) ASSERT_TRUE(write(n));
    ASSERT_TRUE(hotel.writes.AtItsPath());
    ASSERT_EQ(truncate((file + "-wal").c_str(), 32 + 4096 + 24), 0);
    EXPECT_FALSE(hotel.writes.AtItsPath());
    EXPECT_FALSE(write(21)) << "acknowledged into a database that lost what came before";
    bool said = false;
    for (const auto &line : told) said = said || line.find("-wal is cut short") != std::string::npos;
    EXPECT_TRUE(said);
}

// The same with a group open: the passes of the driver's loop inside the
// group do not look at the files, its commit does, before it writes into
// the log. A log cut while the group is open, at any of its events, leaves
// the group unacknowledged; one left alone lets it go.
TEST_F(HotelDbTest, ALogCutShortWhileAGroupIsOpenIsSeenBeforeItsCommit)
{
    for (int cutAt = 0; cutAt <= 4; ++cutAt) {
        SCOPED_TRACE("cut after event " + std::to_string(cutAt) + " of the group (0: not cut)");
        const std::string file = dir + "/group" + std::to_string(cutAt) + ".db";
        HotelDb hotel;
        std::string error;
        ASSERT_TRUE(hotel.Open(file, &error)) << error;
        ASSERT_TRUE(hotel.writes.CheckAtStart(&error)) << error;
        std::vector<std::string> told;
        hotel.writes.KeepTrying([] { return true; }, nullptr, [&](const std::string &line) { told.push_back(line); });
        std::vector<bool> ended;
        hotel.writes.GroupEvents([&](bool committed) { ended.push_back(committed); });
        int n = 0;
        const auto event = [&] {
            return hotel.writes.Write("a call", [&] {
                return hotel.store.Run("INSERT INTO call_records (extension, dialled, started_at, billed_seconds,"
                                       " price, received_at) VALUES ('101', ?, '', 0, 0, '')",
                                       {std::to_string(++n)});
            }, true);
        };
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(event());
        hotel.writes.CommitGroup();
        ASSERT_EQ(ended, std::vector<bool>{true});
        for (int i = 1; i <= 4; ++i) {
            ASSERT_TRUE(event());
            hotel.writes.LookWhileIdle();  // a pass of the loop
            if (i == cutAt) {
                ASSERT_EQ(truncate((file + "-wal").c_str(), 32 + 4096 + 24), 0);
            }
        }
        hotel.writes.CommitGroup();
        ASSERT_EQ(ended.size(), 2u);
        EXPECT_EQ(ended[1], cutAt == 0) << "a group committed into a log cut short was let go";
        bool said = false;
        for (const auto &line : told) said = said || line.find("-wal is cut short") != std::string::npos;
        EXPECT_EQ(said, cutAt != 0);
    }
}
#endif
// Two byte strings from the exchange are never one key: random texts of
// the bytes a dialled number and an extension may hold (those Windows-1250
// leaves undefined among them, and UTF-8 read as Windows-1250), each kept
// as the host keeps it. Every text that differs in its bytes is a call of
// its own, every one sent again is a repeat, and what is shown of it tells
// the undefined bytes by their numbers.
TEST_F(HotelDbTest, CallsThatDifferInAnyByteAreTwoAndARepeatIsOne)
{
    Open();
    const uint32_t seed = static_cast<uint32_t>(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Bytes near each other in the code page, so that texts often differ in
    // one byte only; the undefined ones among them.
    const std::string bytes = std::string("0129\x80\x81\x82\x83\x88\x8A\x90\x98\x9A\xC3\xC4\xFF", 17);
    std::map<std::string, std::string> kept;  // as the host keeps it -> the bytes
    std::set<std::string> sent;
    for (int i = 0; i < 600; ++i) {
        std::string dialled;
        const size_t length = 1 + random() % 4;
        while (dialled.size() < length) dialled += bytes[random() % bytes.size()];
        const std::string stored = Cp1250ToUtf8Kept(dialled);
        const auto same = kept.emplace(stored, dialled);
        ASSERT_EQ(same.first->second, dialled) << "two byte strings, one text";
        const bool first = sent.insert(dialled).second;
        EXPECT_EQ(db.events.AddCallRecord("101", stored, "2026-12-23 10:00:00", 65, 1.5),
                  first ? Stored::kNew : Stored::kRepeat);
        // What a person sees names every undefined byte.
        const std::string shown = ShownUtf8(stored);
        for (const char b : dialled) {
            const unsigned char c = static_cast<unsigned char>(b);
            if (c == 0x81 || c == 0x83 || c == 0x88 || c == 0x90 || c == 0x98) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02X", c);
                EXPECT_NE(shown.find(escape), std::string::npos) << shown;
            }
        }
        EXPECT_EQ(shown.find("\xEF\xBF\xBD"), std::string::npos) << "a byte shown as U+FFFD: " << shown;
    }
    EXPECT_EQ(db.store.Rows("SELECT COUNT(*) FROM call_records"), (Table{{std::to_string(sent.size())}}));
    EXPECT_EQ(db.store.Rows("SELECT COUNT(*) FROM repeats"), (Table{{std::to_string(600 - sent.size())}}));
}

// Where a message the driver cut at its first end tag ended: the end tag
// closed it, or stood inside something it could not end.
TEST(ReceivedMessages, AMessageCutInsideACommentACdataSectionOrAValueIsToldSo)
{
    const struct {
        const char *message;
        const char *inside;
    } kCases[] = {
        {"<Msg Command=\"callInfo\"><Data Field=\"exten\" Value=\"101\"/></Msg>", ""},
        {"<Msg Command=\"callInfo\"><!-- a note --><Data Field=\"exten\" Value=\"101\"/></Msg>", ""},
        {"<Msg Command=\"callInfo\"><Data Field=\"note\" Value=\"a > b\"/></Msg>", ""},
        {"<Msg Command=\"callInfo\"><!-- a note </Msg>", "a comment"},
        {"<Msg Command=\"callInfo\"><![CDATA[ <Data/> </Msg>", "a CDATA section"},
        {"<Msg Command=\"callInfo\"><![CDATA[ ]]><!-- --><? x </Msg>", "a processing instruction"},
        {"<Msg Command=\"callInfo\"><Data Field=\"note\" Value=\"a </Msg>", "the value of an attribute"},
        {"<Msg Command=\"callInfo\"><Data Field='note' Value='a \" </Msg>", "the value of an attribute"},
        {"<Msg Command=\"a </Msg>", "the value of an attribute"},
    };
    for (const auto &c : kCases) EXPECT_EQ(CutInside(c.message), c.inside) << c.message;
}

TEST(ReceivedMessages, TheMessageHandledIsTheOldestOfItsCommandShownAsReceived)
{
    ReceivedMessages received;
    NotTaken notTaken;
    const std::string call1 = "<Msg Command=\"callInfo\" Sequence=\"5\"><Data Field=\"price\" Value=\"inf\"/></Msg>";
    const std::string ack = "<Msg Command=\"*Acknowledgement*\" Sequence=\"2\"></Msg>";
    const std::string call2 = "<MSG COMMAND=\"callInfo\" SEQUENCE=\"6\"><DATA FIELD=\"CALLDATE\" VALUE=\"x&amp;y\"/></MSG>";
    for (const std::string &m : {call1, ack, call2}) EXPECT_FALSE(received.Follow("Primljen je paket: " + m, &notTaken));
    EXPECT_EQ(received.Current(), "");
    // The answer went to a wait; the calls come in their order.
    EXPECT_FALSE(received.Follow("Primljena je poruka s 'callInfo'", &notTaken));
    EXPECT_EQ(received.Current(), call1);
    EXPECT_EQ(ReceivedField(received.Current(), "price"), "inf");
    EXPECT_FALSE(received.Follow("Razgovor 101: 981", &notTaken));
    EXPECT_FALSE(received.Follow("Primljena je poruka s 'callInfo'", &notTaken));
    EXPECT_EQ(received.Current(), call2);
    EXPECT_EQ(ReceivedField(received.Current(), "callDate"), "x&y");
    EXPECT_EQ(ReceivedCommand(call2), "callInfo");
    // Nothing of that command waits: nothing is current.
    EXPECT_FALSE(received.Follow("Primljena je poruka s 'roomStatus'", &notTaken));
    EXPECT_EQ(received.Current(), "");

    EXPECT_TRUE(received.Follow("Poruka nije preuzeta, prazno polje exten: " + call1, &notTaken));
    EXPECT_EQ(notTaken.reason, "Poruka nije preuzeta, prazno polje exten");
    EXPECT_EQ(notTaken.message, call1);
    EXPECT_FALSE(notTaken.refused);
    // The driver's own bytes (Windows-1250), as the host follows them.
    EXPECT_TRUE(received.Follow("Poruka je odbijena, sadr\x9Ei NUL: <Msg<00>", &notTaken));
    EXPECT_TRUE(notTaken.refused);
    EXPECT_EQ(notTaken.message, "<Msg<00>");
}

TEST_F(HotelDbTest, OperatorLinesGoWithTheEventThatFollowsThem)
{
    Open();
    std::string error;
    ASSERT_TRUE(db.desk.CheckIn({"101", "Ana", "Horvat", ""}, &error)) << error;  // a call of a room of the hotel
    db.writes.AddOperatorLine("2026-12-23 10:00:00", "Razgovor 101: 981");
    // Not yet written: the event comes next.
    EXPECT_EQ(db.store.Rows("SELECT COUNT(*) FROM operator_log"), (Table{{"0"}}));
    EXPECT_EQ(db.events.AddCallRecord("101", "981", "2026-12-23 10:00:00", 65, 1.5), Stored::kNew);
    EXPECT_EQ(db.store.Rows("SELECT line FROM operator_log"), (Table{{"Razgovor 101: 981"}}));
    db.writes.AddOperatorLine("2026-12-23 10:00:01", "Primljena je Keep Alive poruka");
    EXPECT_TRUE(db.writes.FlushLines());
    EXPECT_EQ(db.store.Rows("SELECT COUNT(*) FROM operator_log"), (Table{{"2"}}));
}

// Storage trouble counts every failed attempt, the first that began it too.
TEST_F(HotelDbTest, StorageTroubleCountsEveryFailedAttempt)
{
    for (int failures : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(failures) + " failed attempt(s)");
        HotelDb hotel;
        std::string error;
        ASSERT_TRUE(hotel.Open(dir + "/trouble" + std::to_string(failures) + ".db", &error)) << error;
        hotel.writes.KeepTrying([] { return false; }, nullptr);
        int attempts = 0;
        ASSERT_TRUE(hotel.writes.Write("a call", [&] { return ++attempts > failures; }, true));
        EXPECT_EQ(hotel.store.Rows("SELECT attempts FROM storage_trouble"),
                  (TextRows{{std::to_string(failures)}}));
    }
}

TEST_F(HotelDbTest, AWriteThatCannotBeDoneBeforeAStopIsReportedNotStored)
{
    Open();
    std::vector<std::string> said;
    int asked = 0;
    // The stop comes at the second look: one pause, then it gives up.
    db.writes.KeepTrying([&] { return ++asked > 1; }, [&](const std::string &line) { said.push_back(line); });
    Sql("DROP TABLE call_records");  // every attempt fails
    EXPECT_EQ(db.events.AddCallRecord("101", "981", "2026-12-23 10:00:00", 65, 1.5), Stored::kNot);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].find("trying again in 50 ms"), std::string::npos) << said[0];
    EXPECT_NE(said[1].find("stopping without it"), std::string::npos) << said[1];
}

TEST_F(HotelDbTest, OnlyACommandThatFailedIsQueuedAgainAndOnlyOnce)
{
    Open();
    std::string error;
    ASSERT_TRUE(db.desk.CheckIn(Guest{"101", "\x8Aime", "Horvat", "hrvatski"}, &error)) << error;
    ASSERT_TRUE(db.desk.DoNotDisturb("101", true, &error)) << error;
    QueuedCommand first;
    ASSERT_TRUE(db.desk.PeekCommand(&first));
    db.desk.CommandDone(first.id);
    db.desk.CommandError(first.id, "0002");  // after CommandDone, as the driver reports it
    QueuedCommand second;
    ASSERT_TRUE(db.desk.PeekCommand(&second));
    db.desk.CommandDone(second.id);

    int64_t queued = 0;
    EXPECT_FALSE(db.desk.Retry(second.id, &queued, &error));
    EXPECT_EQ(error, "command " + std::to_string(second.id) + " did not fail");
    EXPECT_FALSE(db.desk.Retry(99, &queued, &error));
    EXPECT_EQ(error, "no command 99 has been sent");
    ASSERT_TRUE(db.desk.Retry(first.id, &queued, &error)) << error;
    EXPECT_FALSE(db.desk.Retry(first.id, &queued, &error));
    EXPECT_EQ(error, "command " + std::to_string(first.id) + " is queued again already as " + std::to_string(queued));

    // The same check-in, with the guest as it was queued.
    QueuedCommand again;
    ASSERT_TRUE(db.desk.PeekCommand(&again));
    EXPECT_EQ(again.id, queued);
    EXPECT_EQ(again.code, "76");
    EXPECT_EQ(again.extension, "101");
    EXPECT_EQ(again.namePart1, "\x8Aime");
    EXPECT_EQ(again.language, "hrvatski");
}

// The wildcards that the Windows tools expand themselves (Windows' shells
// leave that to the program), as a POSIX shell reads them.
TEST(Wildcards, MatchAsAShellMatches)
{
    struct Case {
        const char *pattern, *name;
        bool foldCase, matches;
    };
    const Case cases[] = {
        {"2026122[2-3]-PBX-1.trace", "20261222-PBX-1.trace", false, true},
        {"2026122[2-3]-PBX-1.trace", "20261224-PBX-1.trace", false, false},
        {"2026122[!2]-PBX-1.trace", "20261222-PBX-1.trace", false, false},
        {"2026122[!2]-PBX-1.trace", "20261223-PBX-1.trace", false, true},
        {"*.trace", "20261222-\xC4\x8C" "akovec-1.trace", false, true},
        {"*-?akovec-1.trace", "20261222-\xC4\x8C" "akovec-1.trace", false, true},  // ? is one letter, not one byte
        {"*-??akovec-1.trace", "20261222-\xC4\x8C" "akovec-1.trace", false, false},
        {"*.TRACE", "a.trace", true, true},
        {"*.TRACE", "a.trace", false, false},
        {"a*b*c", "aXbYc", false, true},
        {"a*b*c", "aXbY", false, false},
        {"[abc", "[abc", false, true},  // no closing bracket: no class
        {"*", "", false, true},
        {"?", "", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(MatchesWildcard(c.pattern, c.name, c.foldCase), c.matches) << c.pattern << " " << c.name;
    }
    EXPECT_TRUE(HasWildcard("2026*.trace"));
    EXPECT_FALSE(HasWildcard("20261222-PBX-1.trace"));
}

TEST_F(HotelDbTest, OperatorLinesBeforeADayGoToTheArchiveAndNothingElseMoves)
{
    Open();
    std::string error;  // calls of rooms of the hotel: no line of an unbilled call
    ASSERT_TRUE(db.desk.CheckIn({"101", "Ana", "Horvat", ""}, &error)) << error;
    ASSERT_TRUE(db.desk.CheckIn({"102", "Ivo", "Horvat", ""}, &error)) << error;
    db.writes.AddOperatorLine("2026-11-30 23:59:59", "Razgovor 101: 981");
    ASSERT_EQ(db.events.AddCallRecord("101", "981", "2026-11-30 23:50:00", 65, 1.5), Stored::kNew);
    db.writes.AddOperatorLine("2026-12-01 00:00:00", "Razgovor 102: 982");
    ASSERT_EQ(db.events.AddCallRecord("102", "982", "2026-12-01 00:00:00", 65, 1.5), Stored::kNew);
    db.writes.AddOperatorLine("2026-11-29 08:00:00", "Prekinuta je veza");
    ASSERT_TRUE(db.writes.FlushLines());
    const std::string archive = dir + "/console-2026-11.txt";
    error.clear();
    int64_t moved = 0;

    // An archive that cannot be written moves nothing.
    EXPECT_FALSE(ArchiveConsole(&db.desk, "2026-12-01", dir + "/no-such-folder/archive.txt", &moved, &error));
    EXPECT_NE(error.find("cannot write the archive"), std::string::npos) << error;
    EXPECT_EQ(db.store.Rows("SELECT COUNT(*) FROM operator_log"), (Table{{"3"}}));

    ASSERT_TRUE(ArchiveConsole(&db.desk, "2026-12-01", archive, &moved, &error)) << error;
    EXPECT_EQ(moved, 2);
    std::ifstream file(archive, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "2026-11-30 23:59:59  Razgovor 101: 981\n2026-11-29 08:00:00  Prekinuta je veza\n");
    EXPECT_EQ(db.store.Rows("SELECT at, line FROM operator_log"), (Table{{"2026-12-01 00:00:00", "Razgovor 102: 982"}}));
    EXPECT_EQ(db.store.Rows("SELECT COUNT(*) FROM call_records"), (Table{{"2"}}));

    // Again: nothing left before the day, the archive stays as it is.
    ASSERT_TRUE(ArchiveConsole(&db.desk, "2026-12-01", archive, &moved, &error)) << error;
    EXPECT_EQ(moved, 0);
}

// Shape and calendar are both checked: "2026-1-01" lacks a zero, "2026-04-31" has the right shape
// but no such day. 2000 has a 29 February, 2100 has not, since a century year must be divisible by
// 400.
TEST(FrontDesk, ADateMustBeOneOfTheCalendar)
{
    const struct {
        const char *date;
        bool good;
    } kCases[] = {{"2026-12-01", true}, {"2028-02-29", true},  {"2027-02-29", false}, {"2026-13-01", false},
                  {"2026-04-31", false}, {"2026-1-01", false}, {"26-12-01", false},   {"2026-12-01x", false},
                  {"", false},           {"2000-02-29", true},  {"2100-02-29", false}};
    for (const auto &c : kCases) {
        std::string error;
        EXPECT_EQ(CheckDate(c.date, &error), c.good) << c.date;
        if (!c.good) {
            EXPECT_EQ(error, std::string("bad date \"") + c.date + "\": use YYYY-MM-DD");
        }
    }
}

// The call records another connection sees: what is committed.
long long CommittedCalls(const std::string &path) { return RowsAt(path, "call_records"); }

TEST_F(HotelDbTest, AGroupIsSeenWhenCommittedAndAFailingEventIsTakenOutOfIt)
{
    Open();
    std::string error;  // calls of a room of the hotel: no line of an unbilled call
    ASSERT_TRUE(db.desk.CheckIn({"101", "Ana", "Horvat", ""}, &error)) << error;
    Sql("CREATE TRIGGER refuse BEFORE INSERT ON call_records WHEN NEW.dialled = '666'"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::vector<bool> ended;
    db.writes.GroupEvents([&](bool committed) { ended.push_back(committed); });
    int asked = 0;
    db.writes.KeepTrying([&] { return ++asked > 1; }, [](const std::string &) {});

    db.writes.AddOperatorLine("2026-12-23 10:00:00", "Razgovor 101: 981");
    EXPECT_EQ(db.events.AddCallRecord("101", "981", "2026-12-23 10:00:00", 65, 1.5), Stored::kNew);
    EXPECT_EQ(db.events.AddCallRecord("101", "982", "2026-12-23 10:00:00", 65, 1.5), Stored::kNew);
    // A repeat inside the group is one too.
    EXPECT_EQ(db.events.AddCallRecord("101", "982", "2026-12-23 10:00:00", 65, 1.5), Stored::kRepeat);
    EXPECT_TRUE(db.writes.GroupOpen());
    EXPECT_EQ(db.writes.GroupSize(), 3u);
    EXPECT_EQ(CommittedCalls(path), 0) << "the group is seen before its commit";
    EXPECT_TRUE(ended.empty());

    // The refused call: the group is committed without it, then it is
    // tried alone (and given up here at the stop).
    db.writes.AddOperatorLine("2026-12-23 10:00:01", "Razgovor 101: 666");
    EXPECT_EQ(db.events.AddCallRecord("101", "666", "2026-12-23 10:00:01", 5, 0.5), Stored::kNot);
    EXPECT_EQ(ended, std::vector<bool>{true});
    EXPECT_FALSE(db.writes.GroupOpen());
    EXPECT_EQ(CommittedCalls(path), 2);
    EXPECT_EQ(db.store.Rows("SELECT line FROM operator_log"), (Table{{"Razgovor 101: 981"}}));

    // The next event begins a new group; a write that is not an event
    // joins it.
    EXPECT_EQ(db.events.AddCallRecord("101", "983", "2026-12-23 10:00:02", 65, 1.5), Stored::kNew);
    db.events.AddLinkEvent("link lost: closed by the other end");
    EXPECT_EQ(db.writes.GroupSize(), 1u);
    db.writes.CommitGroup();
    EXPECT_EQ(ended, (std::vector<bool>{true, true}));
    EXPECT_EQ(CommittedCalls(path), 3);
    EXPECT_EQ(db.store.Rows("SELECT COUNT(*) FROM link_events"), (Table{{"1"}}));
    db.writes.CommitGroup();  // none open: nothing to tell
    EXPECT_EQ(ended.size(), 2u);
}

// The trace retention removes exactly the files of the driver's name and
// number from before the days kept: over generated folders of files of
// random days, names and numbers, and files that only look like traces.
TEST_F(HotelDbTest, TraceRetentionRemovesTheOldFilesOfItsDriverOnly)
{
    EXPECT_EQ(FirstTraceDayKept("20270101", 1), "20270101");
    EXPECT_EQ(FirstTraceDayKept("20270101", 3), "20261230");
    EXPECT_EQ(FirstTraceDayKept("20240301", 2), "20240229");
    std::srand(31);
    const std::string folder = dir + "/";
    const char *names[] = {"PBX", "PBX2", "Hotel A", "PBX-1"};
    for (int round = 0; round < 20; ++round) {
        std::filesystem::remove_all(dir + "/t");
        std::filesystem::create_directories(dir + "/t");
        const std::string here = dir + "/t/";
        const int days = 1 + std::rand() % 40;
        std::vector<std::pair<std::string, bool>> files;  // name, to be removed
        for (int f = 0; f < 30; ++f) {
            int64_t year;
            int month, day;
            CivilFromDays(DaysFromCivil(2026, 12, 31) - std::rand() % 60, &year, &month, &day);
            char date[16];
            std::snprintf(date, sizeof date, "%04d%02d%02d", static_cast<int>(year), month, day);
            const std::string name = names[std::rand() % 4];
            const int number = 1 + std::rand() % 2;
            std::string file = std::string(date) + "-" + name + "-" + std::to_string(number) + ".trace";
            if (f % 10 == 9) file += ".old";  // not a trace file
            if (f % 10 == 8) file = "x" + file;
            const bool old = std::string(date) < FirstTraceDayKept("20261231", days);
            const bool removed = old && name == "PBX" && number == 1 && f % 10 < 8;
            if (std::find_if(files.begin(), files.end(), [&](const auto &e) { return e.first == file; }) != files.end())
                continue;
            files.emplace_back(file, removed);
            std::ofstream(here + file) << "09:00:00 Pokretanje komunikacije\r\n";
        }
        std::vector<std::string> failed;
        const auto removed = RemoveOldTraces(here, "PBX", 1, days, "20261231", &failed);
        EXPECT_TRUE(failed.empty());
        size_t expected = 0;
        for (const auto &f : files) {
            EXPECT_EQ(!std::filesystem::exists(here + f.first), f.second) << f.first << ", " << days << " days kept";
            expected += f.second ? 1 : 0;
        }
        EXPECT_EQ(removed.size(), expected);
    }
    // Off: nothing goes.
    std::ofstream(folder + "20000101-PBX-1.trace") << "x";
    EXPECT_TRUE(RemoveOldTraces(folder, "PBX", 1, 0, "20261231", nullptr).empty());
    EXPECT_TRUE(std::filesystem::exists(folder + "20000101-PBX-1.trace"));
}

}  // namespace
