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

#include "hotel_db.h"
#include "processes.h"

namespace {

using Table = std::vector<std::vector<std::string>>;

bool HostIsWindows() { return std::getenv("PBX_SYSTEM_HOST") != nullptr; }

std::vector<std::string> HostCommand() { return CommandFromEnvironment("PBX_SYSTEM_HOST", PBX_HOST_PATH); }

// ---------------------------------------------------------------- Raw exchange

// An exchange that sends frames exactly as given and reads the driver's
// bare messages; it answers the driver's own messages (its keep-alive)
// positively as they come.
class RawExchange {
public:
    ~RawExchange()
    {
        if (connection_ >= 0) close(connection_);
        if (listener_ >= 0) close(listener_);
    }

    int Listen()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return 0;
        return ntohs(address.sin_port);
    }

    bool Accept(double seconds)
    {
        const bool ready = WaitUntil([&] { return Readable(listener_, 0); }, seconds);
        if (ready) connection_ = accept(listener_, nullptr, nullptr);
        return connection_ >= 0;
    }

    void Send(const std::string &text)
    {
        const std::string frame = std::string("\x02" "00") + text + "\x03";
        for (size_t sent = 0; sent < frame.size();) {
            const ssize_t n = send(connection_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    // The driver's answer to the exchange's message of that sequence
    // number: "TRUE", "FALSE", or "" when none came in time.
    std::string AwaitAnswer(const std::string &sequence, double seconds)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (std::chrono::steady_clock::now() < until) {
            size_t end;
            while ((end = pending_.find('\n')) != std::string::npos) {
                const std::string message = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                std::smatch m;
                const std::regex kAnswer(R"re(Command="\*Acknowledgement\*" Sequence="(\d+)">.*Field="Success" Value="(\w+)")re");
                const std::regex kOwn(R"re(Command="(\w+)" Sequence="(\d+)")re");
                if (std::regex_search(message, m, kAnswer)) {
                    if (m[1] == sequence) return m[2];
                } else if (std::regex_search(message, m, kOwn)) {
                    Answer(m[2]);
                }
            }
            if (!Readable(connection_, 50)) continue;
            char buffer[4096];
            const ssize_t n = recv(connection_, buffer, sizeof buffer, 0);
            if (n <= 0) return "";
            pending_.append(buffer, static_cast<size_t>(n));
        }
        return "";
    }

    // Answers whatever the driver sends meanwhile (its keep-alive).
    void Serve(double seconds) { AwaitAnswer("none", seconds); }

private:
    int listener_ = -1, connection_ = -1;
    std::string pending_;

    static bool Readable(int fd, int ms)
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval wait{0, ms * 1000};
        return select(fd + 1, &set, nullptr, nullptr, &wait) == 1;
    }

    void Answer(const std::string &sequence)
    {
        const std::string answer = "<Msg Command=\"*Acknowledgement*\" Sequence=\"" + sequence +
                                   "\"><Data Field=\"Success\" Value=\"TRUE\" Type=\"Boolean\"/><Data "
                                   "Field=\"ErrorCode\" Value=\"0\" Type=\"Numerical\"/><Data Field=\"ErrorMsg\" "
                                   "Value=\"OK\" Type=\"String\"/></Msg>";
        Send(answer);
    }
};

// ---------------------------------------------------------------- Fixture

class HostileTest : public ::testing::Test {
protected:
    std::string dir;
    Process host;

    void SetUp() override
    {
        char pattern[] = "/tmp/pbx_hostile_XXXXXX";
        dir = mkdtemp(pattern);
    }

    void TearDown() override
    {
        if (HasFailure()) std::printf("--- host output\n%s%s", host.Out().c_str(), host.Err().c_str());
        host.Kill();
        umount2((dir + "/small").c_str(), MNT_DETACH);
        std::system(("rm -rf '" + dir + "'").c_str());
    }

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
        return hotel.Rows(sql);
    }

    std::string Console(const std::string &db = "")
    {
        std::string text;
        for (const auto &r : Rows("SELECT line FROM operator_log ORDER BY id", db)) text += r[0] + "\n";
        return text;
    }
};

// A call record as an exchange writes it; '@' stands for a NUL byte.
std::string Call(const std::string &exten, const std::string &dst, const std::string &date, const std::string &billsec,
                 const std::string &price)
{
    std::string text = "<Msg Command=\"callInfo\" Sequence=\"{seq}\">";
    const std::pair<const char *, std::string> fields[] = {
        {"exten", exten}, {"dst", dst}, {"callDate", date}, {"billsec", billsec}, {"price", price}};
    for (const auto &f : fields) {
        if (f.second != "(none)")
            text += std::string("<Data Field=\"") + f.first + "\" Value=\"" + f.second + "\" Type=\"String\"/>";
    }
    return text + "</Msg>";
}

std::string WithSequence(std::string text, const std::string &sequence)
{
    const size_t at = text.find("{seq}");
    if (at != std::string::npos) text.replace(at, 5, sequence);
    for (char &c : text) {
        if (c == '@') c = '\0';
    }
    return text;
}

// The message as the operator sees it: every NUL as <00>.
std::string Shown(const std::string &text)
{
    std::string out;
    for (char c : text) out += c == '\0' ? std::string("<00>") : std::string(1, c);
    return out;
}

enum class Outcome { kStored, kUnbillable, kRefused };

struct Hostile {
    const char *name;
    std::string text;
    Outcome outcome;
    // kStored: the call record found by `where`, as extension, dialled,
    // started_at, start_text, billed_seconds, price, price_text;
    // kUnbillable: the pattern (LIKE) of the unbillable record's message;
    // kRefused: the call record that a part of the message would make.
    std::string where;
    std::vector<std::string> stored = {};
    std::string sequence = "";  // the message's own sequence number when it is not the row's
};

const char kDate[] = "2026-12-23 13:58:12";

std::vector<Hostile> HostileRows()
{
    const std::string longDst(70000, '7');
    return {
        {"NulInTheExtension", Call("1@01", "0910001", kDate, "65", "1.50"), Outcome::kRefused, "dialled = '910001'"},
        {"NulInTheDialledNumber", Call("101", "09100@02", kDate, "65", "1.50"), Outcome::kRefused, "dialled = '9100'"},
        {"NulInThePrice", Call("101", "0910003", kDate, "65", "1.@50"), Outcome::kRefused, "dialled = '910003'"},
        {"NulBetweenTwoData",
         "<Msg Command=\"callInfo\" Sequence=\"{seq}\"><Data Field=\"exten\" Value=\"101\"/>@<Data Field=\"dst\" "
         "Value=\"0910004\"/><Data Field=\"price\" Value=\"1.50\"/></Msg>",
         Outcome::kRefused, "dialled = '910004'"},
        {"NamesInCapitals",
         "<MSG COMMAND=\"callInfo\" SEQUENCE=\"{seq}\"><DATA FIELD=\"exten\" VALUE=\"101\" TYPE=\"String\"/>"
         "<DATA FIELD=\"dst\" VALUE=\"0910005\"/><DATA FIELD=\"callDate\" VALUE=\"2026-12-23 13:58:12\"/>"
         "<DATA FIELD=\"billsec\" VALUE=\"65\"/><DATA FIELD=\"price\" VALUE=\"1.50\"/></MSG>",
         Outcome::kStored, "dialled = '910005'", {"101", "910005", kDate, "", "65", "1.5", ""}},
        {"NamesInSmallLetters",
         "<msg command=\"callInfo\" sequence=\"{seq}\"><data field=\"exten\" value=\"101\"/><data field=\"dst\" "
         "value=\"0910006\"/><data field=\"callDate\" value=\"2026-12-23 13:58:12\"/><data field=\"billsec\" "
         "value=\"5\"/><data field=\"price\" value=\"0.50\"/></msg>",
         Outcome::kStored, "dialled = '910006'", {"101", "910006", kDate, "", "5", "0.5", ""}},
        {"EmptyExtension", Call("", "0910007", kDate, "65", "1.50"), Outcome::kUnbillable, "%0910007%"},
        {"NoExtension", Call("(none)", "0910008", kDate, "65", "1.50"), Outcome::kUnbillable, "%0910008%"},
        {"UnreadableDate", Call("101", "0910009", "2026-13-45 10:00:00", "65", "1.50"), Outcome::kStored,
         "start_text = '2026-13-45 10:00:00'", {"101", "910009", "", "2026-13-45 10:00:00", "65", "1.5", ""}},
        {"AnotherCallWithAnUnreadableDate", Call("101", "0910009", "2026-13-45 11:30:00", "65", "1.50"),
         Outcome::kStored, "start_text = '2026-13-45 11:30:00'",
         {"101", "910009", "", "2026-13-45 11:30:00", "65", "1.5", ""}},
        {"NoDateAtAll", Call("101", "0910010", "yesterday", "65", "1.50"), Outcome::kStored, "dialled = '910010'",
         {"101", "910010", "", "yesterday", "65", "1.5", ""}},
        {"PriceInf", Call("101", "0910011", kDate, "65", "inf"), Outcome::kUnbillable, "%0910011%"},
        {"PriceNan", Call("101", "0910012", kDate, "65", "nan"), Outcome::kUnbillable, "%0910012%"},
        {"PriceBeyondADouble", Call("101", "0910013", kDate, "65", "1e400"), Outcome::kUnbillable, "%0910013%"},
        {"PriceOfAnExponent", Call("101", "0910014", kDate, "65", "1.5e1"), Outcome::kStored, "dialled = '910014'",
         {"101", "910014", kDate, "", "65", "15.0", ""}},
        {"PriceOfANegativeExponent", Call("101", "0910015", kDate, "65", "25E-1"), Outcome::kStored,
         "dialled = '910015'", {"101", "910015", kDate, "", "65", "2.5", ""}},
        {"NegativePrice", Call("101", "0910016", kDate, "65", "-2.00"), Outcome::kStored, "dialled = '910016'",
         {"101", "910016", kDate, "", "65", "-2.0", ""}},
        {"NegativeDuration", Call("101", "0910017", kDate, "-30", "1.00"), Outcome::kStored, "dialled = '910017'",
         {"101", "910017", kDate, "", "-30", "1.0", ""}},
        {"NoPrice", Call("101", "0910018", kDate, "65", "(none)"), Outcome::kUnbillable, "%0910018%"},
        {"RoomNotOfTheHotel", Call("999", "0910019", kDate, "65", "1.50"), Outcome::kUnbillable, "%0910019%"},
        {"RoomStatusWithoutItsCode",
         "<Msg Command=\"roomStatus\" Sequence=\"{seq}\"><Data Field=\"exten\" Value=\"101\"/><Data "
         "Field=\"statusCode\" Value=\"\"/><Data Field=\"note\" Value=\"910020\"/></Msg>",
         Outcome::kUnbillable, "%910020%"},
        {"WakeUpWithoutItsTime",
         "<Msg Command=\"alarmSet\" Sequence=\"{seq}\"><Data Field=\"exten\" Value=\"101\"/><Data "
         "Field=\"note\" Value=\"910021\"/></Msg>",
         Outcome::kUnbillable, "%910021%"},
        {"A70000ByteMessage", Call("101", "0" + longDst, kDate, "65", "1.50"), Outcome::kStored,
         "length(dialled) = 70000", {"101", longDst, kDate, "", "65", "1.5", ""}},
        {"SequenceBeyond32Bits",
         "<Msg Command=\"callInfo\" Sequence=\"4294967396\"><Data Field=\"exten\" Value=\"101\"/><Data "
         "Field=\"dst\" Value=\"0910022\"/><Data Field=\"callDate\" Value=\"2026-12-23 13:58:12\"/><Data "
         "Field=\"billsec\" Value=\"65\"/><Data Field=\"price\" Value=\"1.50\"/></Msg>",
         Outcome::kRefused, "dialled = '910022'", {}, "4294967396"},
    };
}

const char *OutcomeName(Outcome o)
{
    return o == Outcome::kStored ? "stored" : o == Outcome::kUnbillable ? "unbillable" : "refused";
}

TEST_F(HostileTest, EveryHostileMessageIsStoredListedOrRefusedNeverAcknowledgedAndGone)
{
    ASSERT_EQ(Desk({"check-in", "101", "Ana", "Horvat"}).status, 0);
    RawExchange exchange;
    const int port = exchange.Listen();
    ASSERT_NE(port, 0);
    StartHost(port);
    ASSERT_TRUE(exchange.Accept(10)) << "the host did not connect";
    exchange.Serve(1);  // the driver's keep-alive after the link came up

    const std::vector<Hostile> rows = HostileRows();
    std::vector<std::string> answers;
    int sequence = 100;
    for (const Hostile &row : rows) {
        const std::string own = row.sequence.empty() ? std::to_string(sequence) : row.sequence;
        exchange.Send(WithSequence(row.text, own));
        answers.push_back(exchange.AwaitAnswer(own, 5));
        // A good message after each: the link goes on.
        const std::string next = std::to_string(sequence + 1);
        exchange.Send("<Msg Command=\"keepAlive\" Sequence=\"" + next + "\"></Msg>");
        EXPECT_EQ(exchange.AwaitAnswer(next, 5), "TRUE") << "after " << row.name;
        sequence += 2;
    }
    exchange.Serve(0.5);
    ASSERT_EQ(host.Stop(10), 0);

    const std::string console = Console();
    for (size_t i = 0; i < rows.size(); ++i) {
        const Hostile &row = rows[i];
        SCOPED_TRACE(std::string(row.name) + ", expected " + OutcomeName(row.outcome));
        const std::string own = row.sequence.empty() ? std::to_string(100 + 2 * i) : row.sequence;
        const std::string text = WithSequence(row.text, own);
        switch (row.outcome) {
        case Outcome::kStored:
            EXPECT_EQ(answers[i], "TRUE");
            EXPECT_EQ(Rows("SELECT extension, dialled, started_at, start_text, billed_seconds, IFNULL(price, ''),"
                           " price_text FROM call_records WHERE " + row.where),
                      (Table{row.stored}));
            break;
        case Outcome::kUnbillable:
            EXPECT_EQ(answers[i], "TRUE");
            EXPECT_NE(console.find(text), std::string::npos) << "the console lacks " << text;
            EXPECT_EQ(Rows("SELECT COUNT(*), MIN(message) = '" + text + "' FROM unbillable WHERE message LIKE '" +
                           row.where + "'"),
                      (Table{{"1", "1"}}));
            break;
        case Outcome::kRefused:
            EXPECT_EQ(answers[i], "FALSE");
            EXPECT_NE(console.find(Shown(text).substr(0, 2000)), std::string::npos)
                << "the console lacks " << Shown(text).substr(0, 200);
            EXPECT_EQ(Rows("SELECT COUNT(*) FROM call_records WHERE " + row.where), (Table{{"0"}}));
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
    exchange.Send(WithSequence(Call("101", "0920001", kDate, "65", "1.50"), "7"));
    EXPECT_EQ(exchange.AwaitAnswer("7", 1), "") << "acknowledged before it was stored";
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
}

TEST_F(HostileTest, TheDatabaseItsJournalsAndTheTraceAreForTheirOwnerOnly)
{
    if (HostIsWindows()) GTEST_SKIP() << "Windows files take their folder's access rules, not permission bits";
    const std::string name = "MODES" + std::to_string(getpid());
    RawExchange exchange;
    const int port = exchange.Listen();
    StartHost(port, "", name);
    ASSERT_TRUE(exchange.Accept(10));
    exchange.Send(WithSequence(Call("101", "0930001", kDate, "65", "1.50"), "3"));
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
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=3m") != 0)
        GTEST_SKIP() << "cannot mount a small file system here (needs root): " << std::strerror(errno);
    const std::string db = small + "/hotel.db";
    ASSERT_EQ(Desk({"check-in", "101", "Ana", "Horvat"}, db).status, 0);
    RawExchange exchange;
    const int port = exchange.Listen();
    StartHost(port, db);
    ASSERT_TRUE(exchange.Accept(10));
    exchange.Serve(0.5);

    int sequence = 10;
    auto call = [&](int i) {
        const std::string own = std::to_string(sequence++);
        exchange.Send(WithSequence(Call("101", "094" + std::to_string(10000 + i), kDate, std::to_string(i), "1.00"), own));
        return exchange.AwaitAnswer(own, 3);
    };
    EXPECT_EQ(call(0), "TRUE");
    ASSERT_GT(Fill(small + "/filler"), 0);
    // The host goes on from its reserve, then stops storing: what it did
    // not store it does not acknowledge.
    std::vector<std::string> answers;
    for (int i = 1; i <= 40 && (answers.empty() || answers.back() == "TRUE"); ++i) {
        Fill(small + "/filler");
        answers.push_back(call(i));
    }
    ASSERT_EQ(answers.back(), "") << "every call was stored on a full disk";
    EXPECT_NE(host.Out().find("host: STORAGE TROUBLE: "), std::string::npos) << host.Out();
    // While it lasts, the front desk sees it.
    const Done console = Desk({"console"}, db);
    EXPECT_TRUE(std::regex_search(console.out, std::regex("\\(now\\) +host: STORAGE TROUBLE since [0-9: -]+: cannot "
                                                         "store the call record of 101 to 94100")))
        << console.out;

    unlink((small + "/filler").c_str());
    const std::string unanswered = std::to_string(sequence - 1);
    EXPECT_EQ(exchange.AwaitAnswer(unanswered, 20), "TRUE") << "storing did not recover";
    EXPECT_TRUE(WaitUntil([&] { return host.Out().find("host: storage works again") != std::string::npos; }, 15))
        << host.Out();
    EXPECT_EQ(call(99), "TRUE");
    EXPECT_EQ(host.Stop(10), 0);

    // Every call the exchange sent is there once; the trouble is on record.
    const int sent = static_cast<int>(answers.size()) + 2;
    EXPECT_EQ(Rows("SELECT COUNT(*), COUNT(DISTINCT dialled) FROM call_records", db),
              (Table{{std::to_string(sent), std::to_string(sent)}}));
    const std::string log = Console(db);
    EXPECT_NE(log.find("host: STORAGE TROUBLE: "), std::string::npos) << log;
    EXPECT_NE(log.find("host: storage works again"), std::string::npos) << log;
    EXPECT_EQ(Rows("SELECT COUNT(*) > 0 FROM storage_trouble", db), (Table{{"1"}}));
    EXPECT_NE(Desk({"report"}, db).out.find("Storage trouble\n  20"), std::string::npos);
}

}  // namespace
