// The front desk's views over a generated history: bounded reports that
// read through the indexes, the sums of a month's days equal to the
// month's, the console's --since and --last, the CSV export read back, and
// the archives of operator lines and call records that lose nothing and
// keep nothing twice, with the host writing beside them.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "front_desk.h"
#include "hotel_db.h"

namespace {

using Table = std::vector<std::vector<std::string>>;

std::string ReadAll(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// What a view printed, through a file.
template <typename View>
std::string Printed(const std::string &path, View view)
{
    FILE *out = std::fopen(path.c_str(), "wb");
    EXPECT_TRUE(out != nullptr);
    EXPECT_TRUE(view(out));
    std::fclose(out);
    return ReadAll(path);
}

struct Call {
    std::string extension, dialled, start, startText;
    int64_t seconds;
    double price;
    bool unbillable;
    std::string At() const { return start.empty() ? received : start; }
    std::string received;
};

class ViewsTest : public ::testing::Test {
protected:
    std::string dir, path;
    HotelDb db;
    std::vector<Call> calls;
    std::vector<std::pair<std::string, std::string>> lines;  // in id order

    void SetUp() override
    {
        static int made = 0;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        const std::filesystem::path folder = std::filesystem::temp_directory_path() /
            ("pbx_views_" + std::to_string(now) + "_" + std::to_string(++made));
        ASSERT_TRUE(std::filesystem::create_directories(folder));
        dir = folder.string();
        path = (folder / "hotel.db").string();
        std::string error;
        ASSERT_TRUE(db.Open(path, &error)) << error;
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // A history of `count` calls over 70 days of 2026 from rooms 101-105
    // (105 unknown to the hotel: unbillable), some with a start that could
    // not be read, dialled numbers with commas and quotes; a few operator
    // lines a call, times going back now and then (a clock set back).
    void Generate(int count, unsigned seed)
    {
        std::srand(seed);
        std::string error;
        for (const char *room : {"101", "102", "103", "104"})
            ASSERT_TRUE(db.desk.CheckIn({room, "Ana", "Horvat", ""}, &error)) << error;
        for (int i = 0; i < count; ++i) {
            Call c;
            c.extension = "10" + std::to_string(1 + std::rand() % 5);
            c.dialled = std::to_string(900 + i) + (std::rand() % 7 == 0 ? ",\"x\"" : "");
            char at[32];
            const int day = std::rand() % 70, second = std::rand() % 86400;
            std::snprintf(at, sizeof at, "2026-%02d-%02d %02d:%02d:%02d", 1 + (day / 28), 1 + day % 28, second / 3600,
                          second / 60 % 60, second % 60);
            c.start = at;
            c.seconds = std::rand() % 600;
            c.price = (std::rand() % 1000) / 100.0;
            CallRecord r;
            r.extension = c.extension;
            r.dialled = c.dialled;
            r.startedAt = c.start;
            r.billedSeconds = c.seconds;
            r.price = c.price;
            if (std::rand() % 10 == 0) {
                r.startedAt.clear();
                r.startReceived = "31.02.2026 " + std::to_string(i);
                c.start.clear();
                c.startText = r.startReceived;
            }
            c.unbillable = c.extension == "105";
            const std::string line = "Razgovor " + c.extension + ": " + c.dialled;
            db.writes.AddOperatorLine(at, line);
            lines.emplace_back(at, line);
            ASSERT_EQ(db.events.AddCallRecord(r), Stored::kNew);
            if (c.unbillable) lines.emplace_back("", db.events.UnbilledLine(r));
            c.received = db.store.Rows("SELECT received_at FROM call_records ORDER BY id DESC LIMIT 1")[0][0];
            calls.push_back(c);
        }
        // The times the host wrote for the unbilled lines.
        const Table stored = db.store.Rows("SELECT at, line FROM operator_log ORDER BY id");
        ASSERT_EQ(stored.size(), lines.size());
        for (size_t i = 0; i < lines.size(); ++i) lines[i].first = stored[i][0];
    }

    // `work` while another connection stores, as a running host does
    // (`store` with a count), until the work is done.
    void WithHostBeside(const std::function<void(HotelDb *, int)> &store, const std::function<void()> &work)
    {
        std::atomic<bool> done{false};
        std::thread host([&] {
            HotelDb other;
            std::string e;
            ASSERT_TRUE(other.Open(path, &e)) << e;
            other.writes.KeepTrying([] { return false; }, nullptr);
            // A host storing about a thousand events a second.
            for (int i = 0; !done && i < 5000; ++i) {
                store(&other, i);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        work();
        done = true;
        host.join();
    }

    // The plan of a query: its detail lines.
    std::vector<std::string> Plan(const std::string &sql, const std::vector<std::string> &params)
    {
        sqlite3 *raw = nullptr;
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt *s = nullptr;
        std::vector<std::string> plan;
        EXPECT_EQ(sqlite3_prepare_v2(raw, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &s, nullptr), SQLITE_OK)
            << sqlite3_errmsg(raw) << ": " << sql;
        for (size_t i = 0; i < params.size(); ++i)
            sqlite3_bind_text(s, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(s) == SQLITE_ROW) plan.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(s, 3)));
        sqlite3_finalize(s);
        sqlite3_close(raw);
        return plan;
    }
};

// A bounded report reads its period (or room) through an index: no plan of
// its queries scans the call records or the operator log.
TEST_F(ViewsTest, ABoundedReportSearchesAndNeverScansTheLargeTables)
{
    Generate(300, 1);
    const Bounds kBounds[] = {{"2026-02-03", "2026-02-03", ""}, {"2026-02-01", "2026-02-28", ""},
                              {"2026-02-01", "", ""},           {"", "2026-01-15", ""},
                              {"", "", "102"},                  {"2026-02-03", "2026-02-03", "102"}};
    for (const Bounds &b : kBounds) {
        for (const auto &q : ReportQueries(b)) {
            for (const std::string &step : Plan(q.first, q.second)) {
                const std::string table = step.rfind("SCAN ", 0) == 0 ? step.substr(5, step.find(' ', 5) - 5) : "";
                EXPECT_TRUE(table != "call_records" && table != "c" && table != "operator_log")
                    << b.from << ".." << b.to << " room " << b.room << ": " << step << "\n  in " << q.first;
            }
        }
    }
}

// The charges of a month's days add up to the month's, a room's to the
// room's share, and each day's listing holds exactly the calls of that day.
TEST_F(ViewsTest, TheDaysOfAMonthAddUpToTheMonth)
{
    Generate(400, 2);
    auto totalLine = [&](const Bounds &b) {
        std::string error;
        const std::string text =
            Printed(dir + "/r.txt", [&](FILE *out) { return Report(&db.desk, b, out, &error); });
        const size_t at = text.find("\n  total ");
        EXPECT_NE(at, std::string::npos) << text;
        long long count = 0, seconds = 0;
        double charge = 0;
        char money[32] = "";
        std::sscanf(text.c_str() + at, "\n  total %lld %lld %31s", &count, &seconds, money);
        std::string m = money;
        std::replace(m.begin(), m.end(), ',', '.');
        charge = std::atof(m.c_str());
        const size_t listing = text.find("\nCall records\n"), next = text.find("\n\nUnbillable");
        const std::string records = text.substr(listing, next - listing);
        return std::make_tuple(count, seconds, charge, std::count(records.begin(), records.end(), '\n') - 1, text);
    };
    long long sumCount = 0, sumSeconds = 0;
    double sumCharge = 0;
    for (int day = 1; day <= 28; ++day) {
        char date[16];
        std::snprintf(date, sizeof date, "2026-02-%02d", day);
        const auto [count, seconds, charge, listed, text] = totalLine({date, date, ""});
        sumCount += count;
        sumSeconds += seconds;
        sumCharge += charge;
        // Independently: the calls counted at that day, and those charged.
        long long expectListed = 0, expectCount = 0;
        for (const Call &c : calls) {
            if (c.At().compare(0, 10, date) != 0) continue;
            ++expectListed;
            expectCount += c.unbillable ? 0 : 1;
        }
        EXPECT_EQ(listed, expectListed) << date << "\n" << text;
        EXPECT_EQ(count, expectCount) << date;
    }
    const auto [count, seconds, charge, listed, text] = totalLine({"2026-02-01", "2026-02-28", ""});
    EXPECT_EQ(count, sumCount);
    EXPECT_EQ(seconds, sumSeconds);
    EXPECT_NEAR(charge, sumCharge, 0.01 * 28);
    (void)listed;
    // One room's report lists that room's calls only.
    const std::string room = std::get<4>(totalLine({"", "", "103"}));
    for (const Call &c : calls) {
        const bool listedHere = room.find(" " + c.dialled + " ") != std::string::npos;
        EXPECT_EQ(listedHere, c.extension == "103") << c.dialled;
    }
}

// --since and --last print exactly the lines the log holds from that time
// on (in the order stored) and the last N, as a filter of the whole log.
TEST_F(ViewsTest, TheConsoleSinceATimeAndTheLastLines)
{
    Generate(200, 3);
    std::string error;
    const std::string all = Printed(dir + "/c.txt", [&](FILE *out) { return Console(&db.desk, {}, out, &error) >= 0; });
    std::string expectAll;
    for (const auto &l : lines) expectAll += l.first + "  " + l.second + "\n";
    EXPECT_EQ(all, expectAll);
    for (const char *since : {"2026-01-01", "2026-02-10", "2026-02-10 12:00:00", "2026-03-15", "2030-01-01"}) {
        ConsoleRange range;
        range.since = since;
        std::string expect;
        for (const auto &l : lines)
            if (l.first >= since) expect += l.first + "  " + l.second + "\n";
        EXPECT_EQ(Printed(dir + "/c.txt", [&](FILE *out) { return Console(&db.desk, range, out, &error) >= 0; }), expect)
            << since;
    }
    for (int last : {1, 7, 200, 10000}) {
        ConsoleRange range;
        range.last = last;
        std::string expect;
        for (size_t i = lines.size() > static_cast<size_t>(last) ? lines.size() - last : 0; i < lines.size(); ++i)
            expect += lines[i].first + "  " + lines[i].second + "\n";
        EXPECT_EQ(Printed(dir + "/c.txt", [&](FILE *out) { return Console(&db.desk, range, out, &error) >= 0; }), expect)
            << last;
    }
}

// RFC 4180, as the accountant's program reads it.
std::vector<std::vector<std::string>> ParseCsv(const std::string &text)
{
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                rows.back().back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                rows.back().back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().emplace_back();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            rows.emplace_back(1);
        } else {
            rows.back().back() += c;
        }
    }
    if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
    return rows;
}

// The export read back holds every call of the period once, with its
// fields as stored, whatever they hold; the archive of old call records
// writes the same rows, and those that stay plus those archived are all.
TEST_F(ViewsTest, TheCallsAsCsvReadBackAndTheirArchive)
{
    Generate(300, 4);
    std::string error;
    const auto rows = ParseCsv(
        Printed(dir + "/x.csv", [&](FILE *out) { return ExportCalls(&db.desk, {"2026-02-01", "2026-02-28", ""}, out, &error); }));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0][0], "id");
    std::map<std::string, const Call *> expected;
    for (const Call &c : calls)
        if (c.At() >= "2026-02-01" && c.At() < "2026-03-01") expected[c.dialled] = &c;
    ASSERT_EQ(rows.size(), expected.size() + 1);
    for (size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), rows[0].size()) << i;
        const auto found = expected.find(rows[i][4]);
        ASSERT_NE(found, expected.end()) << rows[i][4];
        const Call &c = *found->second;
        EXPECT_EQ(rows[i][1], c.start);
        EXPECT_EQ(rows[i][2], c.startText);
        EXPECT_EQ(rows[i][3], c.extension);
        EXPECT_EQ(rows[i][5], std::to_string(c.seconds));
        EXPECT_EQ(rows[i][6], "");
        EXPECT_NEAR(std::atof(rows[i][7].c_str()), c.price, 0.005);
        EXPECT_EQ(rows[i][11].empty(), !c.unbillable) << rows[i][11];
    }

    // The archive of the calls from before February, with the host storing
    // calls beside it on a connection of its own.
    const std::string archive = dir + "/calls-2025.csv";
    int64_t moved = 0;
    WithHostBeside(
        [](HotelDb *other, int i) {
            ASSERT_EQ(other->events.AddCallRecord("101", "77" + std::to_string(i), "2026-01-02 10:00:00", 5, 1), Stored::kNew);
        },
        [&] { ASSERT_TRUE(ArchiveCalls(&db.desk, "2026-02-01", archive, &moved, &error)) << error; });
    const auto archived = ParseCsv(ReadAll(archive));
    ASSERT_FALSE(archived.empty());
    EXPECT_EQ(archived[0], rows[0]) << "the export's header";
    EXPECT_EQ(static_cast<int64_t>(archived.size()) - 1, moved);
    std::map<std::string, int> seen;
    for (size_t i = 1; i < archived.size(); ++i) {
        ++seen[archived[i][4]];
        EXPECT_LT(archived[i][1].empty() ? archived[i][10] : archived[i][1], "2026-02-01") << archived[i][4];
    }
    for (const auto &r : db.store.Rows("SELECT dialled FROM call_records")) ++seen[r[0]];
    for (const Call &c : calls) EXPECT_EQ(seen[c.dialled], 1) << c.dialled;
    for (const auto &s : seen) EXPECT_EQ(s.second, 1) << s.first;
    // Nothing of theirs stays behind.
    EXPECT_EQ(db.store.Rows("SELECT COUNT(*) FROM unbillable WHERE call_id NOT IN (SELECT id FROM call_records)"),
              (Table{{"0"}}));
}

// The archive of operator lines in many small transactions beside a host
// that writes: the lines before the day are in the file once each, in
// their order, and the rest in the database; the space comes back.
TEST_F(ViewsTest, TheConsoleArchiveInSmallStepsBesideAWritingHost)
{
    Generate(3000, 5);
    const long long pagesBefore = std::atoll(db.store.Rows("PRAGMA page_count")[0][0].c_str());
    std::string error;
    int64_t moved = 0;
    const std::string archive = dir + "/console.txt";
    WithHostBeside(
        [](HotelDb *other, int i) {
            other->writes.AddOperatorLine("2026-12-31 10:00:00", "Veza je uspostavljena " + std::to_string(i));
            ASSERT_TRUE(other->writes.FlushLines());
        },
        [&] { ASSERT_TRUE(ArchiveConsole(&db.desk, "2026-02-15", archive, &moved, &error)) << error; });
    std::string expect;
    int64_t count = 0;
    for (const auto &l : lines) {
        if (l.first >= "2026-02-15") continue;
        expect += l.first + "  " + l.second + "\n";
        ++count;
    }
    EXPECT_EQ(ReadAll(archive), expect);
    EXPECT_EQ(moved, count);
    EXPECT_EQ(db.store.Rows("SELECT COUNT(*) FROM operator_log WHERE at < '2026-02-15'"), (Table{{"0"}}));
    EXPECT_EQ(std::atoll(db.store.Rows("PRAGMA freelist_count")[0][0].c_str()), 0) << "the freed pages given back";
    EXPECT_LT(std::atoll(db.store.Rows("PRAGMA page_count")[0][0].c_str()), pagesBefore + 200);
}

// compact after an archive: the files at the path take less room than
// before it, the log is empty (all of it in the database), and nothing
// that stayed is lost.
TEST_F(ViewsTest, CompactGivesTheArchivesSpaceBackToTheDisk)
{
    Generate(3000, 5);
    db.store.Checkpoint();
    const auto onDisk = [&] {
        std::error_code none;
        const auto wal = std::filesystem::file_size(path + "-wal", none);
        return static_cast<long long>(std::filesystem::file_size(path)) + (none ? 0 : static_cast<long long>(wal));
    };
    const long long before = onDisk();
    const Table kept = db.store.Rows("SELECT id, at, line FROM operator_log WHERE at >= '2026-02-15' ORDER BY id");
    std::string error;
    int64_t moved = 0;
    ASSERT_TRUE(ArchiveConsole(&db.desk, "2026-02-15", dir + "/console.txt", &moved, &error)) << error;
    ASSERT_GT(moved, 0);
    ASSERT_TRUE(Compact(&db.desk, &error)) << error;
    std::error_code none;
    EXPECT_EQ(std::filesystem::file_size(path + "-wal", none), 0u) << "the log is left holding the copy";
    EXPECT_LT(onDisk(), before);
    EXPECT_EQ(db.store.Rows("SELECT id, at, line FROM operator_log ORDER BY id"), kept);
}

// --follow: the lines another connection stores after the tail appear
// once each, in their order, as they come.
TEST_F(ViewsTest, TheConsoleFollowsTheLinesAsTheyCome)
{
    Generate(20, 6);
    std::string error;
    const std::string out = dir + "/follow.txt";
    FILE *file = std::fopen(out.c_str(), "wb");
    ConsoleRange range;
    range.last = 3;
    const int64_t last = Console(&db.desk, range, file, &error);
    ASSERT_GT(last, 0) << error;
    std::thread host([&] {
        HotelDb other;
        std::string e;
        ASSERT_TRUE(other.Open(path, &e)) << e;
        for (int i = 0; i < 30; ++i) {
            other.writes.AddOperatorLine("2027-01-01 10:00:00", "Veza " + std::to_string(i));
            ASSERT_TRUE(other.writes.FlushLines());
            if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    EXPECT_TRUE(FollowConsole(&db.desk, last, file, [&] {
        const std::string text = ReadAll(out);
        return text.find("Veza 29\n") != std::string::npos || std::chrono::steady_clock::now() > deadline;
    }, &error)) << error;
    std::fclose(file);
    host.join();
    std::string expect;
    for (size_t i = lines.size() - 3; i < lines.size(); ++i) expect += lines[i].first + "  " + lines[i].second + "\n";
    for (int i = 0; i < 30; ++i) expect += "2027-01-01 10:00:00  Veza " + std::to_string(i) + "\n";
    EXPECT_EQ(ReadAll(out), expect);
}

}  // namespace
