// What the hotel keeps of what an exchange sends slightly wrong, and of the
// machine's own faults. A small raw exchange inside the test (no
// simulator: it sends bytes exactly as written) talks to pbx_host with the
// driver; every hostile message must end in exactly one of:
//   - stored once, with its fields;
//   - acknowledged, on the operator console with its text, and listed as
//     unbillable;
//   - refused with the negative acknowledgement, and on the console;
// never acknowledged and gone. Besides: a full disk, a database held by
// another writer, a second run, and the files' permissions.
//
// Like the other system tests this runs the Windows host under Wine when
// PBX_SYSTEM_HOST says so (see system_test.cpp); what only a Linux host
// can show (file permissions, a frozen process, a small file system) is
// skipped there with its reason.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "folder_test.h"
#include "hostile_runs.h"
#include "hotel_db.h"
#include "processes.h"

namespace {

using Table = std::vector<std::vector<std::string>>;

bool HostIsWindows() { return std::getenv("PBX_SYSTEM_HOST") != nullptr; }

std::vector<std::string> HostCommand() { return CommandFromEnvironment("PBX_SYSTEM_HOST", PBX_HOST_PATH); }

// ---------------------------------------------------------------- Fixture

class HostileTest : public FolderTest {
protected:
    Process host;

    void SetUp() override
    {
        FolderTest::SetUp();
        Watch("host", &host);
    }
    void BeforeRemoval() override { umount2((dir + "/small").c_str(), MNT_DETACH); }

    std::string Db() const { return dir + "/hotel.db"; }

    std::vector<std::string> Host(const std::vector<std::string> &args, const std::string &db = "") const
    {
        std::vector<std::string> all = HostCommand();
        all.insert(all.end(), {"--db", db.empty() ? Db() : db});
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    void StartHost(int port, const std::string &db = "", const std::string &name = "HOSTILE")
    {
        host.Start(Host({"run", "--name", name, "--tcp", "127.0.0.1:" + std::to_string(port)}, db),
                   dir + "/host.out", dir + "/host.err");
    }

    struct Done {
        int status;
        std::string out, err;
        double seconds;
    };

    Done Desk(const std::vector<std::string> &args, const std::string &db = "", double limit = 15)
    {
        Process p;
        const auto from = std::chrono::steady_clock::now();
        p.Start(Host(args, db), dir + "/desk.out", dir + "/desk.err");
        const int status = p.Wait(limit);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        return {status, p.Out(), p.Err(), seconds};
    }

    Table Rows(const std::string &sql, const std::string &db = "")
    {
        HotelDb hotel;
        std::string error;
        if (!hotel.Open(db.empty() ? Db() : db, &error)) {
            ADD_FAILURE() << error;
            return {};
        }
        return hotel.store.Rows(sql);
    }

    std::string Console(const std::string &db = "")
    {
        std::string text;
        for (const auto &r : Rows("SELECT line FROM operator_log ORDER BY id", db)) text += r[0] + "\n";
        return text;
    }
};

TEST_F(HostileTest, EveryHostileMessageIsStoredListedOrRefusedNeverAcknowledgedAndGone)
{
    std::string log;
    const std::vector<HostileResult> results = RunHostileRows(HostCommand(), dir, &log);
    EXPECT_EQ(log, "");
    const std::vector<Hostile> rows = HostileRows();
    ASSERT_EQ(results.size(), rows.size()) << log;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Hostile &row = rows[i];
        const HostileResult &r = results[i];
        SCOPED_TRACE(std::string(row.name) + ", expected " + OutcomeName(row.outcome) + ", kept: " + r.Kept());
        // The record with the billed seconds as sent: empty unless a number
        // could not hold them.
        std::vector<std::string> stored = row.stored;
        if (!stored.empty()) stored.push_back(row.billsecAsSent);
        switch (row.outcome) {
        case Outcome::kStored:
            EXPECT_EQ(r.answer, "TRUE");
            EXPECT_EQ(r.kept, (Table{stored}));
            break;
        case Outcome::kUnbillable:
            EXPECT_EQ(r.answer, "TRUE");
            EXPECT_TRUE(r.onConsole);
            EXPECT_EQ(r.unbillable, 1);
            EXPECT_TRUE(r.unbillableWhole) << "the unbillable record lacks the whole message";
            // A call kept although it cannot be billed, as it came.
            if (!stored.empty()) {
                EXPECT_EQ(r.kept, (Table{stored}));
            }
            EXPECT_NE(r.reasons.find(row.reason), std::string::npos) << r.reasons;
            break;
        case Outcome::kRefused:
            EXPECT_EQ(r.answer, "FALSE");
            EXPECT_TRUE(r.onConsole);
            EXPECT_EQ(r.calls, Table{});
            break;
        }
    }
}

// ---------------------------------------------------------------- The machine's faults

TEST_F(HostileTest, ASecondRunOnTheDatabaseIsRefusedAtOnceNamingTheFirst)
{
    RawExchange exchange;
    const int port = exchange.Listen();
    StartHost(port);
    ASSERT_TRUE(exchange.Accept(10));
    exchange.Serve(0.5);
    const Done second = Desk({"run", "--tcp", "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(second.status, 2);
    EXPECT_LT(second.seconds, 5);
    EXPECT_TRUE(std::regex_search(second.err, std::regex("pbx_host: the database .*hotel.db is in use by pbx_host run, "
                                                         "process \\d+, --tcp 127.0.0.1:" + std::to_string(port) +
                                                         ", since [0-9: -]+; one run a database\n")))
        << second.err;
    // The report names it too.
    const Done report = Desk({"report"});
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.out.find("Host: pbx_host run, process "), 0u) << report.out;
    EXPECT_EQ(host.Stop(10), 0);
    EXPECT_EQ(Desk({"report"}).out.find("Host: no pbx_host run on this database"), 0u);
}

TEST_F(HostileTest, TheFrontDeskReadsWhileAWriteIsHeldAndQueuesWithinABoundOrSaysWhy)
{
    ASSERT_EQ(Desk({"check-in", "101", "Ana", "Horvat"}).status, 0);
    RawExchange exchange;
    const int port = exchange.Listen();
    StartHost(port);
    ASSERT_TRUE(exchange.Accept(10));
    exchange.Serve(0.5);

    // Another connection holds a write: the host waits with the call.
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(Db().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    exchange.Send(WithSequence(CallText("101", "0920001", kHostileDate, "65", "1.50"), "7"));
    EXPECT_EQ(exchange.AwaitAnswer("7", 1), "") << "acknowledged before it was stored";
    // Past its busy wait the host tells the operator, and goes on trying.
    EXPECT_TRUE(WaitUntil([&] { return host.Out().find("host: STORAGE TROUBLE: ") != std::string::npos; }, 10));
    if (!HostIsWindows()) host.Signal(SIGSTOP);  // and the host frozen meanwhile

    for (const char *command : {"report", "console"}) {
        const Done read = Desk({command});
        EXPECT_EQ(read.status, 0) << command << ": " << read.err;
        EXPECT_LT(read.seconds, 3) << command;
    }
    const Done report = Desk({"report"});
    EXPECT_NE(report.out.find("Calls and charges per room"), std::string::npos) << report.out;
    const Done queued = Desk({"check-out", "101"});
    EXPECT_EQ(queued.status, 2);
    EXPECT_LT(queued.seconds, 10);
    EXPECT_NE(queued.err.find("pbx_host: the database is busy: another connection has held a write for longer "
                              "than 5 s (running on it: pbx_host run, process "),
              std::string::npos)
        << queued.err;

    if (!HostIsWindows()) host.Signal(SIGCONT);
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(exchange.AwaitAnswer("7", 15), "TRUE");
    EXPECT_EQ(host.Stop(10), 0);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM call_records WHERE dialled = '920001'"), (Table{{"1"}}));
    // The lock that lasted was told once when it began and once when it
    // ended.
    const std::string console = Console();
    EXPECT_NE(console.find("host: STORAGE TROUBLE: cannot store the call record of 101 to 920001 (database is "
                           "locked)"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("host: storage works again (trouble since "), std::string::npos) << console;
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM storage_trouble"), (Table{{"1"}}));
}

TEST_F(HostileTest, TheDatabaseItsJournalsAndTheTraceAreForTheirOwnerOnly)
{
    if (HostIsWindows()) GTEST_SKIP() << "Windows files take their folder's access rules, not permission bits";
    const std::string name = "MODES" + std::to_string(getpid());
    RawExchange exchange;
    const int port = exchange.Listen();
    StartHost(port, "", name);
    ASSERT_TRUE(exchange.Accept(10));
    exchange.Send(WithSequence(CallText("101", "0930001", kHostileDate, "65", "1.50"), "3"));
    EXPECT_EQ(exchange.AwaitAnswer("3", 5), "TRUE");
    std::vector<std::string> files;
    for (const char *suffix : {"", "-wal", "-shm", "-run", "-reserve"}) files.push_back(Db() + suffix);
    char date[16];
    const time_t now = time(nullptr);
    strftime(date, sizeof date, "%Y%m%d", localtime(&now));
    const std::string hostPath = PBX_HOST_PATH;
    const std::string trace = hostPath.substr(0, hostPath.rfind('/') + 1) + date + "-" + name + "-1.trace";
    files.push_back(trace);
    for (const std::string &file : files) {
        struct stat s;
        ASSERT_EQ(stat(file.c_str(), &s), 0) << file;
        EXPECT_EQ(s.st_mode & 0777, 0600u) << file;
    }
    EXPECT_EQ(host.Stop(10), 0);
    unlink(trace.c_str());
}

// Fills the file system until a write fails; returns the bytes written.
long long Fill(const std::string &path)
{
    FILE *file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) return 0;
    static const char kBlock[4096] = {};
    long long written = 0;
    while (std::fwrite(kBlock, 1, sizeof kBlock, file) == sizeof kBlock && std::fflush(file) == 0)
        written += sizeof kBlock;
    std::fclose(file);
    return written;
}

TEST_F(HostileTest, AFullDiskIsToldOnTheConsoleAndStoringRecoversWhenSpaceReturns)
{
    if (HostIsWindows()) GTEST_SKIP() << "the small file system is made for a Linux host";
    const std::string small = dir + "/small";
    mkdir(small.c_str(), 0700);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=12m") != 0)
        GTEST_SKIP() << "cannot mount a small file system here (needs root): " << std::strerror(errno);
    const std::string db = small + "/hotel.db";
    ASSERT_EQ(Desk({"check-in", "101", "Ana", "Horvat"}, db).status, 0);
    // The exchange: the simulator, which sends again what is not
    // acknowledged, as an exchange does; a call every 50 ms.
    std::string scenario = "wait-connect\nwait-for keepAlive\n"
                           "callInfo exten=101 dst=0940000 date=now billsec=1 price=1.00\nwait-acks 10\nsleep 1\n";
    const int calls = 60;
    for (int i = 1; i <= calls; ++i)
        scenario += "callInfo exten=101 dst=094" + std::to_string(1000 + i) + " date=now billsec=" + std::to_string(i) +
                    " price=1.00\nsleep 0.05\n";
    scenario += "wait-acks 60\nquit\n";
    std::ofstream(dir + "/scenario") << scenario;
    Process simulator;
    Watch("simulator", &simulator);
    std::vector<std::string> args = CommandFromEnvironment("PBX_SYSTEM_SIMULATOR", PBX_SIMULATOR_PATH);
    args.insert(args.end(), {"--port", "0", "--port-file", dir + "/port", "--scenario", dir + "/scenario"});
    simulator.Start(args, dir + "/sim.out", dir + "/sim.err");
    ASSERT_TRUE(WaitUntil([&] { return Exists(dir + "/port"); }, 10));
    StartHost(std::atoi(ReadFile(dir + "/port").c_str()), db);
    ASSERT_TRUE(WaitUntil([&] { return Rows("SELECT COUNT(*) FROM call_records", db) == Table{{"1"}}; }, 15));

    // The disk fills; the host goes on from its reserve, then stops
    // storing, and what it does not store it does not acknowledge.
    const auto stopped = [&] {
        const std::string out = host.Out();
        return out.find("host: STORAGE TROUBLE, storing stopped: ") != std::string::npos ||
               out.find("host: STORAGE TROUBLE: cannot ") != std::string::npos;
    };
    ASSERT_TRUE(WaitUntil([&] { return Fill(small + "/filler") >= 0 && stopped(); }, 20)) << host.Out();
    EXPECT_NE(host.Out().find("host: STORAGE TROUBLE: "), std::string::npos) << host.Out();
    // While it lasts, the front desk sees it.
    const Done console = Desk({"console"}, db);
    EXPECT_TRUE(std::regex_search(console.out,
                                  std::regex("\\(now\\) +host: STORAGE TROUBLE since [0-9: -]+: cannot (store|commit)")))
        << console.out;

    unlink((small + "/filler").c_str());
    EXPECT_EQ(simulator.Wait(90), 0) << "storing did not recover: the exchange holds calls unacknowledged";
    EXPECT_TRUE(WaitUntil([&] { return host.Out().find("host: storage works again") != std::string::npos; }, 15))
        << host.Out();
    EXPECT_EQ(host.Stop(10), 0);

    // Every call the exchange sent is there once; the trouble is on record.
    EXPECT_EQ(Rows("SELECT COUNT(*), COUNT(DISTINCT dialled) FROM call_records", db),
              (Table{{std::to_string(calls + 1), std::to_string(calls + 1)}}));
    const std::string log = Console(db);
    EXPECT_NE(log.find("host: STORAGE TROUBLE: "), std::string::npos) << log;
    EXPECT_NE(log.find("host: storage works again"), std::string::npos) << log;
    EXPECT_EQ(Rows("SELECT COUNT(*) > 0 FROM storage_trouble", db), (Table{{"1"}}));
    EXPECT_NE(Desk({"report"}, db).out.find("Storage trouble\n  20"), std::string::npos);
}

}  // namespace
