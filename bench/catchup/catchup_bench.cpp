// catchup_bench: how soon after an outage the hotel has its charges. The
// exchange (pbx_simulator) holds N call records while no host is connected;
// then pbx_host connects and stores them. Printed, in one run and on one
// folder, rounds rotated so that the machine's moods fall on every column:
//
//   - the host's records stored a second, from the first stored record to
//     the last (the exchange's end, once all are acknowledged), for each N, with a pipelining exchange (as many events
//     unacknowledged as the simulator's window allows) and with a waiting
//     one (a window of 1: each event waits for the acknowledgement of the
//     one before);
//   - the storage's limit for one transaction a record (BEGIN IMMEDIATE;
//     INSERT; COMMIT on the same SQLite, WAL, synchronous=FULL, same
//     folder), and the ratio of the pipelining host to it;
//   - the group-commit bound: the inserts of an event (its operator lines
//     and call record), 128 events to a transaction as the host's group
//     holds them, prepared once, in one process; the ratio of the
//     pipelining host to it is its goal; beside it the host's own store
//     (its database code) in such groups;
//   - the host's own store of one event committed alone (its operator
//     lines and the call record, through its database code), which is what
//     a waiting exchange leaves it: one commit an event;
//   - the round trip of the waiting exchange with nothing stored (the
//     simulator against an acknowledger that answers every event at once),
//     the store-plus-round-trip bound 1 / (1 / store + 1 / round trip) and
//     the ratio of the waiting host to it (and, beside it, to the bound
//     with the bare one-commit limit as the store);
//   - that bound measured whole: the waiting exchange against a bare host
//     (this program storing each event as the host does, then answering).
//     The sum of the two terms measured apart understates it: apart, the
//     exchange's wait for an answer is short; with a store in every round
//     trip each side sleeps while the other works, and a wake-up from a
//     longer sleep costs more. The whole bound leaves out only the driver
//     and the host's glue, which is what the ratio to it judges: the goal
//     is judged against it, the other two are printed beside it;
//   - the host's CPU during an outage (the exchange gone, its port closed),
//     and the time from the exchange listening again to the first stored
//     record;
//   - the database's size a call record, and the operator log's share.
//
//   build/linux/bin/catchup_bench [--host LABEL=PATH]... [--simulator PATH]
//       [--sizes 2000,20000] [--rounds 5] [--outage 10] [--returns 3] [--folder DIR]
//
// A host path names pbx_host with its driver module beside it, so that an
// older build is measured with the same simulator, folder and rounds.
#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel.h"
#include "hotel_db.h"
#include "processes.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Options {
    std::vector<std::pair<std::string, std::string>> hosts;
    std::string simulator = PBX_SIMULATOR_PATH;
    std::vector<int> sizes = {2000, 20000};
    int rounds = 5;
    double outageSeconds = 10;
    int returns = 3;
    std::string folder;
};

// ---------------------------------------------------------------- Files

void RemoveDatabase(const std::string &path)
{
    for (const std::string &file : DatabaseFiles(path)) std::remove(file.c_str());
}

long long FileSize(const std::string &path)
{
    struct stat s;
    return stat(path.c_str(), &s) == 0 ? static_cast<long long>(s.st_size) : 0;
}

// One number from a query on a read-only connection; -1 when it cannot be
// read (no table yet).
long long Number(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *statement = nullptr;
    long long value = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
        value = sqlite3_column_type(statement, 0) == SQLITE_NULL ? 0 : sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
}

// Watches the host's database from outside, as the front office would.
class Watch {
public:
    explicit Watch(const std::string &path) : path_(path) {}
    ~Watch() { sqlite3_close(db_); }
    // The call records stored (committed) so far; -1 before the table exists.
    long long Stored()
    {
        if (db_ == nullptr && sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
            return -1;
        }
        sqlite3_busy_timeout(db_, 100);
        // The ids grow by one a stored record: the largest is the count,
        // found without reading the table.
        return Number(db_, "SELECT max(id) FROM call_records");
    }

private:
    std::string path_;
    sqlite3 *db_ = nullptr;
};

// ---------------------------------------------------------------- Figures

struct Series {
    std::vector<double> values;
    void Add(double v) { values.push_back(v); }
    double Min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double Max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
    double Median() const
    {
        if (values.empty()) return 0;
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    std::string Text(const char *format = "%.0f") const
    {
        if (values.empty()) return "-";
        char text[96];
        const std::string f = std::string(format) + " / " + format + " / " + format;
        std::snprintf(text, sizeof text, f.c_str(), Min(), Median(), Max());
        return text;
    }
};

// Ratios of two series measured in the same rounds, round by round.
Series Ratio(const Series &a, const Series &b)
{
    Series r;
    for (size_t i = 0; i < a.values.size() && i < b.values.size(); ++i)
        if (b.values[i] > 0) r.Add(a.values[i] / b.values[i]);
    return r;
}

// ---------------------------------------------------------------- The limit

// BEGIN IMMEDIATE; INSERT; COMMIT for every record, on a fresh database of
// the folder with the host's settings; records a second.
double OneCommitLimit(const std::string &folder, int records)
{
    const std::string path = folder + "/limit.db";
    RemoveDatabase(path);
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE call_records (id INTEGER PRIMARY KEY AUTOINCREMENT, extension TEXT NOT NULL,"
                 " dialled TEXT NOT NULL, started_at TEXT NOT NULL, billed_seconds INTEGER NOT NULL,"
                 " price REAL NOT NULL, received_at TEXT NOT NULL)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *begin = nullptr, *insert = nullptr, *commit = nullptr;
    sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO call_records (extension, dialled, started_at, billed_seconds, price, received_at)"
                       " VALUES ('101', ?, '2026-12-24 10:00:00', ?, 1.5, '2026-12-24 10:00:00')",
                       -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
    const Clock::time_point start = Clock::now();
    for (int i = 1; i <= records; ++i) {
        const std::string dialled = "9" + std::to_string(i);
        sqlite3_bind_text(insert, 1, dialled.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 2, i);
        sqlite3_step(begin);
        sqlite3_reset(begin);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        sqlite3_step(commit);
        sqlite3_reset(commit);
    }
    const double seconds = SecondsSince(start);
    sqlite3_finalize(begin);
    sqlite3_finalize(insert);
    sqlite3_finalize(commit);
    sqlite3_close(db);
    RemoveDatabase(path);
    return records / seconds;
}

// A hotel's database made anew, with room 101 set up: the calls of the
// bench come from a room of the hotel, so that each is billed (a call from
// a room the hotel does not know is stored as unbillable too, with the
// whole message: twice the pages a record, which no hotel's night costs).
bool NewHotel(const std::string &path, HotelDb *db)
{
    RemoveDatabase(path);
    std::string error;
    if (!db->Open(path, &error)) return false;
    // Storing as the host stores while it runs: its write-ahead log kept
    // within the reserve, checkpointed as often.
    db->writes.KeepTrying([] { return false; }, nullptr, nullptr);
    db->store.Rows("INSERT OR IGNORE INTO rooms (extension) VALUES ('101')");
    return db->store.Rows("SELECT 1 FROM rooms WHERE extension = '101'").size() == 1;
}

bool NewHotel(const std::string &path)
{
    HotelDb db;
    return NewHotel(path, &db);
}

// The host's own store of one event: the three operator lines the driver
// shows for a call (the first holds the whole message) and the call record,
// through the host's database code, committed alone.
void StoreOneEvent(HotelDb *db, int i)
{
    const std::string n = std::to_string(i);
    db->writes.AddOperatorLine("2026-12-24 10:00:00",
                               "Primljen je paket: <Msg Command=\"callInfo\" Sequence=\"" + n +
                                   "\"><Data Field=\"exten\" Value=\"101\" Type=\"String\"/><Data Field=\"dst\" "
                                   "Value=\"09" + n + "\" Type=\"String\"/><Data Field=\"callDate\" Value=\"2026-12-24 "
                                   "10:00:00\" Type=\"String\"/><Data Field=\"billsec\" Value=\"" + n +
                                   "\" Type=\"Numerical\"/><Data Field=\"price\" Value=\"1," + n +
                                   "\" Type=\"Numerical\"/></Msg>");
    db->writes.AddOperatorLine("2026-12-24 10:00:00", "Primljena je poruka s 'callInfo'");
    db->writes.AddOperatorLine("2026-12-24 10:00:00", "Razgovor 101: 9" + n + " 2026-12-24 10:00:00       1,50");
    db->events.AddCallRecord("101", "9" + n, "2026-12-24 10:00:00", i, 1.5);
}

// The group-commit bound: the inserts of an event (its three operator
// lines and the call record, as the host writes them, on the host's schema
// and settings), prepared once, 128 events to a transaction, in one process
// with nothing else to do; records a second. What a pipelining exchange
// could leave a host that stores in groups: the goal is judged against it.
double GroupCommitBound(const std::string &folder, int records)
{
    const std::string path = folder + "/group.db";
    if (!NewHotel(path)) return 0;
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=FULL; PRAGMA journal_size_limit=4194304; PRAGMA wal_autocheckpoint=768",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *begin = nullptr, *commit = nullptr, *line = nullptr, *call = nullptr;
    sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO operator_log (at, line) VALUES (?, ?)", -1, &line, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT OR IGNORE INTO call_records (extension, dialled, started_at, start_text, billed_seconds,"
                       " price, price_text, received_at, flags) VALUES ('101', ?, '2026-12-24 10:00:00', '', ?, 1.5,"
                       " '', '2026-12-24 10:00:00', '')",
                       -1, &call, nullptr);
    auto step = [](sqlite3_stmt *statement) {
        sqlite3_step(statement);
        sqlite3_reset(statement);
    };
    auto addLine = [&](const std::string &text) {
        sqlite3_bind_text(line, 1, "2026-12-24 10:00:00", -1, SQLITE_STATIC);
        sqlite3_bind_text(line, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        step(line);
    };
    const Clock::time_point start = Clock::now();
    for (int i = 1; i <= records; ++i) {
        if (i % 128 == 1) step(begin);
        const std::string n = std::to_string(i);
        addLine("Primljen je paket: <Msg Command=\"callInfo\" Sequence=\"" + n +
                "\"><Data Field=\"exten\" Value=\"101\" Type=\"String\"/><Data Field=\"dst\" Value=\"09" + n +
                "\" Type=\"String\"/><Data Field=\"callDate\" Value=\"2026-12-24 10:00:00\" Type=\"String\"/><Data "
                "Field=\"billsec\" Value=\"" + n + "\" Type=\"Numerical\"/><Data Field=\"price\" Value=\"1," + n +
                "\" Type=\"Numerical\"/></Msg>");
        addLine("Primljena je poruka s 'callInfo'");
        addLine("Razgovor 101: 9" + n + " 2026-12-24 10:00:00       1,50");
        const std::string dialled = "9" + n;
        sqlite3_bind_text(call, 1, dialled.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(call, 2, i);
        step(call);
        if (i % 128 == 0 || i == records) step(commit);
    }
    const double rate = records / SecondsSince(start);
    for (sqlite3_stmt *statement : {begin, commit, line, call}) sqlite3_finalize(statement);
    sqlite3_close(db);
    RemoveDatabase(path);
    return rate;
}

// The host's own store of an event (through its database code) in its
// groups of 128: the bound above with the host's database glue.
double HostGroupStoreRate(const std::string &folder, int records)
{
    const std::string path = folder + "/group.db";
    RemoveDatabase(path);
    double rate = 0;
    {
        HotelDb db;
        if (!NewHotel(path, &db)) return 0;
        db.writes.GroupEvents([](bool) {});
        const Clock::time_point start = Clock::now();
        for (int i = 1; i <= records; ++i) {
            StoreOneEvent(&db, i);
            if (i % 128 == 0) db.writes.CommitGroup();
        }
        db.writes.CommitGroup();
        rate = records / SecondsSince(start);
    }
    RemoveDatabase(path);
    return rate;
}

// That store in a loop, as a waiting exchange leaves it to the host: one
// commit an event; records a second.
double HostStoreRate(const std::string &folder, int records)
{
    const std::string path = folder + "/store.db";
    RemoveDatabase(path);
    double rate = 0;
    {
        HotelDb db;
        if (!NewHotel(path, &db)) return 0;
        const Clock::time_point start = Clock::now();
        for (int i = 1; i <= records; ++i) StoreOneEvent(&db, i);
        rate = records / SecondsSince(start);
    }
    RemoveDatabase(path);
    return rate;
}

// ---------------------------------------------------------------- The exchange

// The simulator started in the folder with N call records in its buffer,
// originated before any host connects. Window 0: the simulator's default.
bool StartExchange(const Options &o, const std::string &folder, int records, int window, int port, Process *sim)
{
    std::ofstream(folder + "/burst.scn") << "repeat " << records
                                         << " callInfo exten=101 dst=09{i} date=now billsec={i} price=1,{i}\n"
                                            "wait-connect 600\nwait-acks 600\nquit\n";
    const std::string portFile = folder + "/port";
    std::remove(portFile.c_str());
    std::vector<std::string> args = {o.simulator, "--port", std::to_string(port), "--port-file", portFile,
                                     "--quiet", "--buffer", std::to_string(std::max(records, 10000)), "--scenario",
                                     folder + "/burst.scn"};
    if (window > 0) {
        args.push_back("--window");
        args.push_back(std::to_string(window));
    }
    sim->Start(args, folder + "/sim.out", folder + "/sim.err");
    return WaitUntil([&] { return Exists(portFile) || sim->Ended(); }, 10) && Exists(portFile);
}

int PortOf(const std::string &folder) { return std::atoi(ReadFile(folder + "/port").c_str()); }

bool SimulatorHasWindow(const std::string &simulator, const std::string &folder)
{
    Process help;
    help.Start({simulator, "--help"}, folder + "/help.out", folder + "/help.err");
    help.Wait(10);
    return help.Out().find("--window") != std::string::npos;
}

void StartHost(const std::string &host, const std::string &folder, int port, Process *process)
{
    process->Start({host, "--db", folder + "/hotel.db", "run", "--tcp", "127.0.0.1:" + std::to_string(port),
                    "--quiet", "--name", "CATCHUP"},
                   folder + "/host.out", folder + "/host.err", true);
}

struct Catchup {
    double rate = 0;           // records a second, first stored to last
    bool complete = false;     // all N stored within the time limit
    long long bytes = 0;       // the database's size after the run
    double operatorShare = -1; // the operator log's share of it (dbstat), -1 unknown
};

// The operator log's pages (with its index) as a share of the database's.
double OperatorShare(const std::string &path)
{
    sqlite3 *db = nullptr;
    double share = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        const long long all = Number(db, "SELECT SUM(pgsize) FROM dbstat");
        const long long log = Number(db, "SELECT SUM(pgsize) FROM dbstat WHERE name LIKE 'operator_log%'");
        if (all > 0 && log >= 0) share = static_cast<double>(log) / all;
    }
    sqlite3_close(db);
    return share;
}

// One catch-up: the exchange holding N records, then the host connecting.
Catchup HostCatchup(const Options &o, const std::string &host, const std::string &folder, int records, int window)
{
    Catchup c;
    NewHotel(folder + "/hotel.db");
    std::remove((folder + "/host.out").c_str());
    std::remove((folder + "/host.err").c_str());
    Process sim, hostProcess;
    if (!StartExchange(o, folder, records, window, 0, &sim)) return c;
    StartHost(host, folder, PortOf(folder), &hostProcess);
    {
        Watch watch(folder + "/hotel.db");
        const double limit = 60 + records / 200.0;
        if (!WaitUntil([&] { return watch.Stored() >= 1; }, limit)) return c;
        const Clock::time_point first = Clock::now();
        // The last record is timed by the exchange's end, not by watching
        // the database: a query every 2 ms from another process costs the
        // host 5-8 % of its pace (its WAL read locks beside every commit),
        // and the bounds beside it are measured unwatched. The exchange
        // ends once every event is acknowledged, and the host acknowledges
        // an event only once it is committed; the count is checked after.
        const bool ended = WaitUntil([&] { return sim.Ended(); }, limit);
        const double seconds = SecondsSince(first);
        c.complete = ended && watch.Stored() >= records;
        if (c.complete) c.rate = (records - 1) / seconds;
    }
    sim.Stop(10);  // ended already unless something went wrong
    // The host, the last connection, folds the log into the database as it closes.
    hostProcess.Stop(10);
    c.bytes = FileSize(folder + "/hotel.db") + FileSize(folder + "/hotel.db-wal");
    c.operatorShare = OperatorShare(folder + "/hotel.db");
    return c;
}

// The waiting exchange's round trip: this program plays the host,
// answering every event at once (`db` null: nothing stored), or once it has
// stored it as the host does (StoreOneEvent, committed alone); records a
// second. The second is the store-plus-round-trip bound measured whole: one
// store and one round trip in turn, each side sleeping while the other
// works, as they do with the host, but without the driver and the host's
// glue.
double AcknowledgerRate(const Options &o, const std::string &folder, int records, HotelDb *db = nullptr)
{
    Process sim;
    if (!StartExchange(o, folder, records, 1, 0, &sim)) return 0;
    Channel link;
    std::string error;
    if (!link.ConnectTcp("127.0.0.1", PortOf(folder), 2000, &error)) return 0;
    // The simulator sends its buffer once the driver is heard.
    const std::string hello = "<Msg Command=\"keepAlive\" Sequence=\"0\"></Msg>\n";
    link.Write(hello.data(), hello.size(), &error);
    std::string pending;
    int seen = 0;
    Clock::time_point first;
    char buffer[8192];
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60 + records / 100);
    while (seen < records && Clock::now() < deadline) {
        if (!link.WaitReadable(1000)) continue;
        const int n = link.Read(buffer, sizeof buffer, &error);
        if (n < 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        for (const std::string &text : CutWireMessages(&pending)) {
            WireMessage m;
            if (!ParseWireMessage(text, &m) || !EqualNoCase(m.command, "callInfo")) continue;
            if (seen++ == 0) first = Clock::now();
            if (db != nullptr) StoreOneEvent(db, seen);
            const std::string ack = BuildAcknowledgement(m.sequence, true, 0, "") + "\n";
            link.Write(ack.data(), ack.size(), &error);
        }
    }
    const double seconds = SecondsSince(first);
    link.Close();
    sim.Stop(10);
    return seen == records ? (records - 1) / seconds : 0;
}

// The bare host: the acknowledger storing every event before its answer.
double BareHostRate(const Options &o, const std::string &folder, int records)
{
    const std::string path = folder + "/bare.db";
    RemoveDatabase(path);
    double rate = 0;
    {
        HotelDb db;
        if (NewHotel(path, &db)) rate = AcknowledgerRate(o, folder, records, &db);
    }
    RemoveDatabase(path);
    return rate;
}

// ---------------------------------------------------------------- Outage

// The CPU time of a process so far, every thread, in seconds (the
// scheduler's nanoseconds, finer than the clock ticks of /proc/PID/stat).
double CpuSeconds(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double seconds = 0;
    DIR *folder = opendir(tasks.c_str());
    if (folder == nullptr) return 0;
    for (dirent *entry = readdir(folder); entry != nullptr; entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long ns = 0;
        if (stat >> ns) seconds += ns / 1e9;
    }
    closedir(folder);
    return seconds;
}

struct Outage {
    Series cpuShare;     // of one core, during the outage
    Series firstRecord;  // seconds from the exchange listening again to the first stored record
};

// The host connected to an exchange, which goes away for the outage and
// comes back holding call records; `returns` times.
Outage MeasureOutages(const Options &o, const std::string &host, const std::string &folder)
{
    Outage out;
    NewHotel(folder + "/hotel.db");
    Process sim, hostProcess;
    if (!StartExchange(o, folder, 1, 0, 0, &sim)) return out;
    const int port = PortOf(folder);
    StartHost(host, folder, port, &hostProcess);
    Watch watch(folder + "/hotel.db");
    long long stored = 0;
    for (int r = 0; r < o.returns; ++r) {
        if (!WaitUntil([&] { return watch.Stored() > stored; }, 30) || !WaitUntil([&] { return sim.Ended(); }, 30))
            break;
        stored = watch.Stored();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the host idle on a live link
        sim.Kill();  // the exchange gone: connection and port closed
        const Clock::time_point down = Clock::now();
        const double cpuBefore = CpuSeconds(hostProcess.Pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(o.outageSeconds * 1000)));
        out.cpuShare.Add((CpuSeconds(hostProcess.Pid()) - cpuBefore) / SecondsSince(down));
        if (!StartExchange(o, folder, 20, 0, port, &sim)) break;
        const Clock::time_point back = Clock::now();
        if (!WaitUntil([&] { return watch.Stored() > stored; }, 30)) break;
        out.firstRecord.Add(SecondsSince(back));
    }
    sim.Stop(10);
    hostProcess.Stop(10);
    return out;
}

// ---------------------------------------------------------------- Table

struct HostFigures {
    std::map<int, Series> pipelining, waiting, pipeliningRatio, pipeliningGroupRatio, waitingRatio, waitingHostRatio,
        waitingBareRatio;
    std::map<int, long long> bytesPerRecord;
    std::map<int, double> operatorShare;
    Outage outage;
};

std::vector<int> Sizes(const std::string &text)
{
    std::vector<int> sizes;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');)
        if (std::atoi(item.c_str()) > 1) sizes.push_back(std::atoi(item.c_str()));
    return sizes;
}

bool ParseOptions(int argc, char **argv, Options *o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--host" && v.find('=') != std::string::npos) {
            o->hosts.emplace_back(v.substr(0, v.find('=')), v.substr(v.find('=') + 1));
        } else if (k == "--simulator") {
            o->simulator = v;
        } else if (k == "--sizes") {
            o->sizes = Sizes(v);
        } else if (k == "--rounds") {
            o->rounds = std::max(1, std::atoi(v.c_str()));
        } else if (k == "--outage") {
            o->outageSeconds = std::atof(v.c_str());
        } else if (k == "--returns") {
            o->returns = std::max(0, std::atoi(v.c_str()));
        } else if (k == "--folder") {
            o->folder = v;
        } else {
            return false;
        }
    }
    if (argc % 2 == 0) return false;
    if (o->hosts.empty()) o->hosts.emplace_back("this build", PBX_HOST_PATH);
    return !o->sizes.empty();
}

const char *Verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        std::fprintf(stderr, "usage: catchup_bench [--host LABEL=PATH]... [--simulator PATH] [--sizes 2000,20000]"
                             " [--rounds N] [--outage SECONDS] [--returns N] [--folder DIR]\n");
        return 2;
    }
    std::string folder = o.folder;
    if (folder.empty()) {
        char pattern[] = "/tmp/pbx_catchup_XXXXXX";
        folder = mkdtemp(pattern);
    }
    const bool window = SimulatorHasWindow(o.simulator, folder);
    std::printf("catch-up after an outage: %d round(s), folder %s (its file system), simulator %s\n", o.rounds,
                folder.c_str(), o.simulator.c_str());
    if (!window) std::printf("(this simulator has no --window: no waiting exchange, no round trip)\n");
    std::fflush(stdout);

    std::map<int, Series> limit, roundTrip, bound, hostStore, hostBound, bareHost, groupBound, hostGroupStore;
    std::vector<HostFigures> figures(o.hosts.size());
    for (int round = 0; round < o.rounds; ++round) {
        for (int n : o.sizes) {
            // Each round in another order of the columns.
            std::vector<int> steps;
            for (int s = 0; s < static_cast<int>(2 * o.hosts.size() + 5); ++s) steps.push_back(s);
            std::rotate(steps.begin(), steps.begin() + round % steps.size(), steps.end());
            for (int step : steps) {
                // Each column starts with nothing of the one before waiting to
                // be written: a pipelining run leaves its trace (2 KB a record)
                // and database pages to the kernel's writeback, which would
                // otherwise fall on whatever column follows it.
                sync();
                if (step == 0) {
                    limit[n].Add(OneCommitLimit(folder, n));
                } else if (step == 1) {
                    if (window) roundTrip[n].Add(AcknowledgerRate(o, folder, n));
                } else if (step == 2) {
                    hostStore[n].Add(HostStoreRate(folder, n));
                } else if (step == 3) {
                    if (window) bareHost[n].Add(BareHostRate(o, folder, n));
                } else if (step == 4) {
                    groupBound[n].Add(GroupCommitBound(folder, n));
                    hostGroupStore[n].Add(HostGroupStoreRate(folder, n));
                } else {
                    const size_t h = static_cast<size_t>(step - 5) / 2;
                    const bool waiting = (step - 5) % 2 == 1;
                    if (waiting && !window) continue;
                    const Catchup c = HostCatchup(o, o.hosts[h].second, folder, n, waiting ? 1 : 0);
                    if (!c.complete) std::fprintf(stderr, "%s, N = %d: not all stored in time\n",
                                                  o.hosts[h].first.c_str(), n);
                    (waiting ? figures[h].waiting : figures[h].pipelining)[n].Add(c.rate);
                    if (!waiting && c.complete) {
                        figures[h].bytesPerRecord[n] = c.bytes / n;
                        figures[h].operatorShare[n] = c.operatorShare;
                    }
                }
            }
        }
        std::fprintf(stderr, "round %d of %d done\n", round + 1, o.rounds);
    }
    for (int n : o.sizes) {
        for (size_t i = 0; i < limit[n].values.size() && i < roundTrip[n].values.size(); ++i) {
            const double l = limit[n].values[i], t = roundTrip[n].values[i];
            if (l > 0 && t > 0) bound[n].Add(1 / (1 / l + 1 / t));
            const double h = i < hostStore[n].values.size() ? hostStore[n].values[i] : 0;
            if (h > 0 && t > 0) hostBound[n].Add(1 / (1 / h + 1 / t));
        }
        for (HostFigures &f : figures) {
            f.pipeliningRatio[n] = Ratio(f.pipelining[n], limit[n]);
            f.pipeliningGroupRatio[n] = Ratio(f.pipelining[n], groupBound[n]);
            f.waitingRatio[n] = Ratio(f.waiting[n], bound[n]);
            f.waitingHostRatio[n] = Ratio(f.waiting[n], hostBound[n]);
            f.waitingBareRatio[n] = Ratio(f.waiting[n], bareHost[n]);
        }
    }

    std::printf("\nrecords stored a second, min / median / max over the rounds\n\n| | ");
    for (int n : o.sizes) std::printf("N = %d | ", n);
    std::printf("\n|---|");
    for (size_t i = 0; i < o.sizes.size(); ++i) std::printf("---|");
    std::printf("\n");
    auto row = [&](const std::string &label, std::map<int, Series> &series, const char *format) {
        std::printf("| %s | ", label.c_str());
        for (int n : o.sizes) std::printf("%s | ", series[n].Text(format).c_str());
        std::printf("\n");
    };
    row("one-commit limit (BEGIN IMMEDIATE; INSERT; COMMIT)", limit, "%.0f");
    row("group-commit bound: an event's inserts, 128 events a transaction, one process", groupBound, "%.0f");
    row("the host's store of an event in its groups of 128 (its database code)", hostGroupStore, "%.0f");
    row("the host's store of one event, committed alone", hostStore, "%.0f");
    if (window) {
        row("round trip of the waiting exchange, nothing stored", roundTrip, "%.0f");
        row("bound: one-commit limit plus round trip", bound, "%.0f");
        row("bound: the host's one-event store plus round trip (the two measured apart)", hostBound, "%.0f");
        row("bound measured whole: the waiting exchange against a bare host (stores, then answers)", bareHost,
            "%.0f");
    }
    for (size_t h = 0; h < o.hosts.size(); ++h) {
        HostFigures &f = figures[h];
        row(o.hosts[h].first + ", pipelining exchange", f.pipelining, "%.0f");
        row(o.hosts[h].first + ", pipelining / limit", f.pipeliningRatio, "%.2f");
        row(o.hosts[h].first + ", pipelining / group-commit bound", f.pipeliningGroupRatio, "%.2f");
        if (window) {
            row(o.hosts[h].first + ", waiting exchange", f.waiting, "%.0f");
            row(o.hosts[h].first + ", waiting / limit-plus-round-trip bound", f.waitingRatio, "%.2f");
            row(o.hosts[h].first + ", waiting / store-plus-round-trip bound (measured apart)", f.waitingHostRatio,
                "%.2f");
            row(o.hosts[h].first + ", waiting / store-plus-round-trip bound (measured whole)", f.waitingBareRatio,
                "%.2f");
        }
    }
    std::fflush(stdout);

    std::printf("\n");
    for (size_t h = 0; h < o.hosts.size(); ++h) {
        HostFigures &f = figures[h];
        f.outage = MeasureOutages(o, o.hosts[h].second, folder);
        Series percent;
        for (double v : f.outage.cpuShare.values) percent.Add(100 * v);
        std::printf("%s: CPU during a %.0f s outage, %% of a core: %s; first record after the exchange's return,"
                    " s: %s (min / median / max of %zu)\n",
                    o.hosts[h].first.c_str(), o.outageSeconds, percent.Text("%.3f").c_str(),
                    f.outage.firstRecord.Text("%.3f").c_str(), f.outage.firstRecord.values.size());
        for (auto &entry : f.bytesPerRecord)
            std::printf("%s: the database after N = %d: %lld bytes a call record, the operator log %.0f %% of it\n",
                        o.hosts[h].first.c_str(), entry.first, entry.second, 100 * f.operatorShare[entry.first]);
    }
    std::fflush(stdout);

    std::printf("\ngoals\n");
    for (size_t h = 0; h < o.hosts.size(); ++h) {
        HostFigures &f = figures[h];
        const std::string &label = o.hosts[h].first;
        for (int n : o.sizes) {
            std::printf("%s, N = %d: pipelining at least 2.5 times the one-commit limit: %.2f, %s\n", label.c_str(),
                        n, f.pipeliningRatio[n].Median(), Verdict(f.pipeliningRatio[n].Median() >= 2.5));
            std::printf("%s, N = %d: pipelining at least 0.5 of the group-commit bound: %.2f, %s\n", label.c_str(), n,
                        f.pipeliningGroupRatio[n].Median(), Verdict(f.pipeliningGroupRatio[n].Median() >= 0.5));
            if (window)
                std::printf("%s, N = %d: waiting at least 0.9 of the store-plus-round-trip bound (measured whole):"
                            " %.2f, %s; beside it, of the bound from the two measured apart %.2f, of the"
                            " limit-plus-round-trip bound %.2f\n",
                            label.c_str(), n, f.waitingBareRatio[n].Median(),
                            Verdict(f.waitingBareRatio[n].Median() >= 0.9), f.waitingHostRatio[n].Median(),
                            f.waitingRatio[n].Median());
        }
        const double cpu = 100 * f.outage.cpuShare.Median();
        std::printf("%s: CPU during an outage below 0.5 %% of a core: %.3f %%, %s\n", label.c_str(), cpu,
                    Verdict(!f.outage.cpuShare.values.empty() && cpu < 0.5));
        const double back = f.outage.firstRecord.Max();
        std::printf("%s: first record within 0.3 s of the exchange's return: %.3f s (the longest), %s\n",
                    label.c_str(), back, Verdict(!f.outage.firstRecord.values.empty() && back <= 0.3));
    }
    if (o.folder.empty()) std::system(("rm -rf '" + folder + "'").c_str());
    return 0;
}
