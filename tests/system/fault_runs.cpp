#include "fault_runs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "processes.h"

namespace {

using Clock = std::chrono::steady_clock;

// A number the query gives, -1 when it cannot be read (no table yet, a
// lock). The database is opened for reading only: the harness must not
// change the schema of the host it measures.
long long Count(const std::string &db, const std::string &sql)
{
    sqlite3 *handle = nullptr;
    long long value = -1;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // A short wait is enough here, since the polling callers ask again. The -1 of a locked
        // database is below every fault moment and is not 0 either, so it passes neither for
        // progress nor for an empty queue.
        sqlite3_busy_timeout(handle, 200);
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    // SQLite usually hands out a handle even when opening fails, so it is closed on both paths;
    // closing a null handle does nothing.
    sqlite3_close(handle);
    return value;
}

// Rows per dialled number, from one grouped query. A number without rows is missing from the map,
// which the caller reads as 0; a database that cannot be read gives an empty map, so every call
// then counts as lost.
std::map<std::string, int> DialledCounts(const std::string &db)
{
    std::map<std::string, int> counts;
    sqlite3 *handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // Longer than in Count: this is read once at the end of a run, with no second try.
        sqlite3_busy_timeout(handle, 2000);
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(handle, "SELECT dialled, COUNT(*) FROM call_records GROUP BY dialled", -1, &statement,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW)
                counts[reinterpret_cast<const char *>(sqlite3_column_text(statement, 0))] =
                    sqlite3_column_int(statement, 1);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(handle);
    return counts;
}

// Holds the database with BEGIN EXCLUSIVE for a while, as another program
// would.
bool LockDatabase(const std::string &db, double seconds)
{
    sqlite3 *handle = nullptr;
    // Opened without SQLITE_OPEN_CREATE, so a database that is not there yet makes this fail
    // instead of leaving an empty file for the host to find.
    bool ok = sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    sqlite3_busy_timeout(handle, 10000);
    // The lock is granted only between the transactions of other connections, hence the 10 s of
    // patience set above. The result is true only if the lock was both taken and given back.
    ok = ok && sqlite3_exec(handle, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    ok = ok && sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(handle);
    return ok;
}

// A TCP proxy between the host and the exchange that can cut the link:
// both sides are reset (SO_LINGER 0), as a broken line or a restarted
// router leaves them. A new connection from the host is relayed anew.
class CutProxy {
public:
    ~CutProxy()
    {
        // The thread must be joined before the sockets are closed: Loop uses the descriptors
        // without a lock, and they belong to it while it runs.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        Reset();
        if (listen_ >= 0) close(listen_);
    }

    // Listens on a loopback port that the system picks (the port is left 0 in the address) and
    // returns that port, or -1 on failure. The thread starts last, when listen_ and target_ are
    // set. The exchange need not be up yet: it is connected to when the host connects.
    int Start(int target)
    {
        target_ = target;
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listen_, 4) != 0)
            return -1;
        socklen_t length = sizeof address;
        getsockname(listen_, reinterpret_cast<sockaddr *>(&address), &length);
        thread_ = std::thread([this] { Loop(); });
        return ntohs(address.sin_port);
    }

    // Returns once both sides are reset (false: no link to cut).
    bool Cut()
    {
        // Only a request: Loop does the reset in its own thread and then clears cut_. It writes
        // cutDone_ before that, so whoever sees cut_ false through the atomic also sees the
        // matching cutDone_, although that is a plain bool.
        cut_ = true;
        WaitUntil([this] { return !cut_.load(); }, 2);
        return cutDone_;
    }

private:
    // host_ and exchange_ are both open or both -1 between two steps of Loop. target_ is the
    // exchange's port.
    int listen_ = -1, host_ = -1, exchange_ = -1, target_ = 0;
    std::atomic<bool> stop_{false}, cut_{false};
    bool cutDone_ = false;
    std::thread thread_;

    static void Rst(int fd)
    {
        if (fd < 0) return;
        // With lingering on and a time of 0, close throws away unsent data and sends a reset
        // instead of the orderly end of a connection.
        const linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd);
    }

    void Reset()
    {
        Rst(host_);
        Rst(exchange_);
        host_ = exchange_ = -1;
    }

    // Passes on one read's worth of bytes, and all of it, since send may take only a part. False
    // means that either side has closed or failed.
    static bool Relay(int from, int to)
    {
        char buffer[8192];
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n <= 0) return false;
        for (ssize_t done = 0; done < n;) {
            // Without MSG_NOSIGNAL, writing to a side that has gone would raise SIGPIPE and end
            // the whole harness.
            const ssize_t w = send(to, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
            if (w <= 0) return false;
            done += w;
        }
        return true;
    }

    void Loop()
    {
        while (!stop_) {
            if (cut_) {
                cutDone_ = host_ >= 0;
                Reset();
                cut_ = false;
            }
            // poll skips negative descriptors, so the same array serves with and without a link.
            pollfd fds[3] = {{listen_, POLLIN, 0}, {host_, POLLIN, 0}, {exchange_, POLLIN, 0}};
            // The 5 ms limit lets the loop notice stop_ and cut_ even when no bytes flow.
            if (poll(fds, 3, 5) <= 0) continue;
            if (fds[0].revents) {
                const int fd = accept(listen_, nullptr, nullptr);
                if (fd >= 0) {
                    // There is one link at a time: a new connection from the host replaces the old
                    // pair, which is reset first.
                    Reset();
                    const int out = socket(AF_INET, SOCK_STREAM, 0);
                    sockaddr_in address{};
                    address.sin_family = AF_INET;
                    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    address.sin_port = htons(static_cast<uint16_t>(target_));
                    if (connect(out, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
                        host_ = fd;
                        exchange_ = out;
                    } else {
                        close(out);
                        Rst(fd);
                    }
                }
                // The descriptors may have just changed, so the other entries of fds are stale;
                // poll again before relaying.
                continue;
            }
            // poll reports hang-ups and errors unasked. The read in Relay then returns 0 or an
            // error, and so a closed side shows up here as broken.
            const bool broken = (fds[1].revents && !Relay(host_, exchange_)) ||
                                (fds[2].revents && !Relay(exchange_, host_));
            if (broken) {
                // One side closed: close the other as well.
                close(host_);
                close(exchange_);
                host_ = exchange_ = -1;
            }
        }
    }
};

// PBX_FAULT_VERBOSE=1: the programs print everything (in the run's folder).
bool Verbose()
{
    const char *value = std::getenv("PBX_FAULT_VERBOSE");
    return value && *value == '1';
}

// The pieces of one run: the programs, their files, the moments.
class Run {
public:
    // Keeps a reference to the setup, which must outlive the run. The clock starts here, so time
    // spent on preparation counts towards the limit as well.
    explicit Run(const FaultSetup &s) : s_(s), rng_(s.seed), started_(Clock::now()) {}

    double Left() const
    {
        return s_.timeLimit - std::chrono::duration<double>(Clock::now() - started_).count();
    }
    std::string Path(const std::string &name) const { return s_.dir + "/" + name; }
    std::string Db() const { return Path("hotel.db"); }

    // The moments of the faults, as counts of what is stored, in order.
    std::vector<int> Moments(int low, int high)
    {
        // The distribution needs low <= high; a burst of one event would otherwise ask for 1 to 0.
        std::uniform_int_distribution<int> pick(low, std::max(low, high));
        std::vector<int> moments;
        for (int i = 0; i < s_.faults; ++i) moments.push_back(pick(rng_));
        // The stored count is waited for in rising order, so the moments must be sorted. Equal
        // moments are allowed: those faults follow one another at once.
        std::sort(moments.begin(), moments.end());
        return moments;
    }
    // A few milliseconds more, so that the fault falls anywhere between
    // one store and the next.
    void Jitter(int maxMicroseconds = 3000)
    {
        std::uniform_int_distribution<int> pick(0, maxMicroseconds);
        std::this_thread::sleep_for(std::chrono::microseconds(pick(rng_)));
    }
    double Uniform(double low, double high)
    {
        std::uniform_real_distribution<double> pick(low, high);
        return pick(rng_);
    }

    bool StartSimulator(const std::string &scenario)
    {
        std::ofstream(Path("scenario")) << scenario;
        // A port file left by an earlier start would be taken for the sign that the new process is
        // up, so it goes first. Journal and state keep their paths, which lets a restarted
        // simulator find what the killed one left.
        std::remove(Path("port").c_str());
        for (int attempt = 0; attempt < 20; ++attempt) {
            std::vector<std::string> args = {s_.simulator, "--port", std::to_string(port_), "--port-file",
                                             Path("port"), "--journal", Path("journal"), "--state",
                                             Path("state.json"), "--scenario", Path("scenario")};
            if (!Verbose()) args.push_back("--quiet");
            simulator.Start(args,
                            Path("sim.out"), Path("sim.err"), true);
            // A port that the killed one held may take a moment to be free.
            if (WaitUntil([&] { return Exists(Path("port")) || simulator.Ended(); }, 5) && Exists(Path("port")))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // `crash`: the host's crash point (PBX_HOST_CRASH), none when empty.
    void StartHost(int port, const std::string &crash = std::string())
    {
        std::vector<std::string> args = {s_.host, "--db", Db(), "run", "--tcp", "127.0.0.1:" + std::to_string(port),
                                         "--name", "FAULTS"};
        if (!Verbose()) args.push_back("--quiet");
        std::vector<std::string> environment;
        if (!crash.empty()) environment.push_back("PBX_HOST_CRASH=" + crash);
        host.Start(args, Path("host.out"), Path("host.err"), true, environment);
    }

    // A crash point of the host for the fault, chosen by the seed.
    std::string CrashPoint(Fault fault)
    {
        // The cast cuts off the fraction, so this gives 1, 2 or 3. The group case below gives 1 to
        // 149 for 300 events; its max keeps the range valid for very small bursts.
        if (fault == Fault::kHostEndsAfterCommit) return "commit:" + std::to_string(static_cast<int>(Uniform(1, 4)));
        if (fault == Fault::kHostEndsInGroup)
            return "group:" + std::to_string(static_cast<int>(Uniform(1, std::max(2, s_.events / 2))));
        return std::string();
    }

    // Chosen once per run: a restarted simulator must come back on the port that the host or the
    // proxy connects to.
    void ChoosePort() { port_ = FreePort(); }
    int Port() const { return port_; }

    std::string Logs() const
    {
        return "--- simulator\n" + simulator.Out() + simulator.Err() + "--- host\n" + host.Out() + host.Err();
    }

    Process simulator, host;

private:
    const FaultSetup &s_;
    std::mt19937 rng_;
    Clock::time_point started_;
    int port_ = 0;
};

long long FileSize(const std::string &path)
{
    struct stat s;
    return stat(path.c_str(), &s) == 0 ? static_cast<long long>(s.st_size) : -1;
}

bool ZeroBytes(const std::string &path, long long offset, size_t length)
{
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    const std::string zeros(length, '\0');
    const bool ok = pwrite(fd, zeros.data(), length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
    close(fd);
    return ok;
}

// What another program does to the hotel's folder: the storage faults, each
// at a moment of the burst, as the seed chooses. The host is started again
// where a fault needs it; a start it refuses is looked at as the operator
// would: a symbolic link at the run lock is removed and the host started
// again; a database it found damaged or lacking ends the run, the loss shown.
class StorageFaults {
public:
    StorageFaults(Run *run, FaultCount *count, int linkPort) : run_(run), count_(count), linkPort_(linkPort)
    {
        outside_ = run_->Path("outside");
        mkdir(outside_.c_str(), 0700);
        for (const char *name : {"run-target", "reserve-target"})
            std::ofstream(outside_ + "/" + name) << "a file that is not the hotel's\n";
    }

    enum class Op { kDelete, kRename, kLogDamage, kDatabaseDamage, kLinks, kKill, kLogDeleted, kPutBack };

    static Op ForFault(Fault fault)
    {
        switch (fault) {
        case Fault::kDatabaseDeleted: return Op::kDelete;
        case Fault::kDatabaseRenamed: return Op::kRename;
        case Fault::kLogDamagedAfterKill: return Op::kLogDamage;
        case Fault::kDatabaseDamaged: return Op::kDatabaseDamage;
        case Fault::kLinksPlanted: return Op::kLinks;
        default: return Op::kKill;
        }
    }

    Op Random() { return static_cast<Op>(static_cast<int>(run_->Uniform(0, 7.999))); }

    // False once the host refused to start on what it found: the run ends.
    bool Apply(Op op)
    {
        const std::string db = run_->Db();
        const bool both = run_->Uniform(0, 1) < 0.5;  // the log and index too
        switch (op) {
        case Op::kDelete:
            Note("hotel.db deleted" + std::string(both ? " with its log and index" : ""));
            unlink(db.c_str());
            if (both) {
                unlink((db + "-wal").c_str());
                unlink((db + "-shm").c_str());
            }
            return true;
        case Op::kRename: {
            const std::string to = db + ".moved-" + std::to_string(++moves_);
            Note("hotel.db moved to " + to + (both ? " with its log and index" : ""));
            std::rename(db.c_str(), to.c_str());
            if (both) {
                std::rename((db + "-wal").c_str(), (to + "-wal").c_str());
                std::rename((db + "-shm").c_str(), (to + "-shm").c_str());
            }
            moved_ = to;
            return true;
        }
        case Op::kLogDeleted:
            Note("hotel.db-wal deleted");
            unlink((db + "-wal").c_str());
            return true;
        case Op::kPutBack:
            // Only where nothing is in its place (a move never replaces).
            if (!moved_.empty() && link(moved_.c_str(), db.c_str()) == 0) {
                Note(moved_ + " put back as hotel.db");
                unlink(moved_.c_str());
            }
            moved_.clear();
            return true;
        case Op::kKill:
            Note("host killed");
            run_->host.Kill();
            return Restart();
        case Op::kLogDamage: {
            run_->host.Kill();
            const std::string wal = db + "-wal";
            const long long size = FileSize(wal);
            if (size > 32 && both) {
                const long long at = static_cast<long long>(run_->Uniform(32, static_cast<double>(size)));
                Note("host killed, 4 KiB of zeros in hotel.db-wal at " + std::to_string(at));
                ZeroBytes(wal, at, static_cast<size_t>(std::min<long long>(4096, size - at)));
            } else if (size > 0) {
                const long long to = static_cast<long long>(run_->Uniform(0, static_cast<double>(size)));
                Note("host killed, hotel.db-wal cut to " + std::to_string(to) + " of " + std::to_string(size) + " bytes");
                if (truncate(wal.c_str(), static_cast<off_t>(to)) != 0) count_->log += "cannot cut the log\n";
            }
            return Restart();
        }
        case Op::kDatabaseDamage: {
            run_->host.Kill();
            // Someone's look with another program moves the log into the
            // file first, so that the page hit is one the database reads.
            sqlite3 *handle = nullptr;
            if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
                sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
            sqlite3_close(handle);
            const long long pages = FileSize(db) / 4096;
            if (pages >= 4) {
                const long long page =
                    pages / 2 + static_cast<long long>(run_->Uniform(-static_cast<double>(pages) / 4, pages / 4.0));
                Note("host killed, 4 KiB of zeros in hotel.db at page " + std::to_string(page) + " of " +
                     std::to_string(pages));
                ZeroBytes(db, page * 4096, 4096);
            }
            return Restart();
        }
        case Op::kLinks:
            run_->host.Kill();
            Note("host killed, symbolic links planted at hotel.db-run and hotel.db-reserve");
            for (const char *name : {"run", "reserve"}) {
                const std::string at = db + "-" + name;
                unlink(at.c_str());
                if (symlink((outside_ + "/" + name + "-target").c_str(), at.c_str()) != 0)
                    count_->log += "cannot plant a link\n";
            }
            return Restart();
        }
        return true;
    }

    // The running host found the database back without what it had
    // committed, and said so (it then stays detached): the run ends, the
    // loss shown.
    bool Said()
    {
        if (count_->refusedShown) return true;
        const std::string err = run_->host.Err();
        const size_t at = err.find("lacks what this host committed last");
        if (at == std::string::npos) return false;
        count_->refusedShown = true;
        const size_t begin = err.rfind('\n', at);
        count_->refusal = err.substr(begin == std::string::npos ? 0 : begin + 1, err.find('\n', at) - begin);
        return true;
    }

    // A file outside the hotel's folder has changed.
    bool OutsideTouched() const
    {
        for (const char *name : {"run-target", "reserve-target"}) {
            if (ReadFile(outside_ + "/" + name) != "a file that is not the hotel's\n") return true;
        }
        return false;
    }

private:
    Run *run_;
    FaultCount *count_;
    int linkPort_;
    std::string outside_, moved_;
    int moves_ = 0;
    size_t errSeen_ = 0;

    void Note(const std::string &what) { count_->log += "storage fault: " + what + "\n"; }

    // The host again, and what it said if it did not start.
    bool Restart()
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            run_->StartHost(linkPort_);
            if (!WaitUntil([&] { return run_->host.Ended(); }, 1.5)) return true;
            const std::string err = run_->host.Err();
            const std::string said = err.substr(std::min(errSeen_, err.size()));
            errSeen_ = err.size();
            if (said.find("symbolic link") != std::string::npos) {
                ++count_->linksRefused;
                for (const char *name : {"-run", "-reserve"}) {
                    const std::string at = run_->Db() + name;
                    struct stat st;
                    if (lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(at.c_str());
                }
                continue;
            }
            if (said.find("is damaged") != std::string::npos ||
                said.find("lacks what this host committed") != std::string::npos) {
                count_->refusedShown = true;
                count_->refusal = said;
                return false;
            }
            count_->log += "the host ended at its start: " + said;
            return true;
        }
        return true;
    }
};

// The unacknowledged events listed in the simulator's state.
int Unacknowledged(const std::string &state)
{
    // A plain text search, not a JSON parser: it counts the "sequence" keys between
    // "unacknowledged" and "failures" and so relies on that order in the file. -1 means that one
    // of the two keys is missing, for instance because there is no state file.
    const size_t from = state.find("\"unacknowledged\"");
    const size_t to = state.find("\"failures\"");
    if (from == std::string::npos || to == std::string::npos) return -1;
    int count = 0;
    for (size_t at = state.find("\"sequence\"", from); at != std::string::npos && at < to;
         at = state.find("\"sequence\"", at + 1))
        ++count;
    return count;
}

// The dialled numbers (as the host stores them) of the events the
// simulator's state lists as unacknowledged.
std::set<std::string> UnacknowledgedCalls(const std::string &state)
{
    std::set<std::string> calls;
    const size_t from = state.find("\"unacknowledged\"");
    const size_t to = state.find("\"failures\"");
    if (from == std::string::npos || to == std::string::npos) return calls;
    for (size_t at = state.find("\"dst\": \"0", from); at != std::string::npos && at < to;
         at = state.find("\"dst\": \"0", at + 1)) {
        const size_t begin = at + 9;
        calls.insert(state.substr(begin, state.find('"', begin) - begin));
    }
    return calls;
}

// The dialled numbers of the call records in the journal, as the host
// stores them (without their leading 0).
std::vector<std::string> OriginatedCalls(const std::string &journal)
{
    std::vector<std::string> calls;
    std::istringstream lines(journal);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 2, "E ") != 0 || line.find(" callInfo ") == std::string::npos) continue;
        const size_t at = line.find(" dst=0");
        if (at == std::string::npos) continue;
        // Skips the six characters of " dst=0", the leading 0 included: " dst=09000123 " gives
        // "9000123". When no space follows, substr runs to the end of the line.
        const size_t from = at + 6;
        calls.push_back(line.substr(from, line.find(' ', from) - from));
    }
    return calls;
}

}  // namespace

const char *FaultName(Fault fault)
{
    switch (fault) {
    case Fault::kHostKilled: return "host killed (SIGKILL), restarted on the same database";
    case Fault::kExchangeKilled: return "exchange killed, restarted with its buffer";
    case Fault::kLinkCut: return "link cut (both TCP sides reset)";
    case Fault::kExchangeDrop: return "simulator drop";
    case Fault::kDatabaseLocked: return "database locked by another program";
    case Fault::kHostEndsAfterCommit: return "host killed between a group commit and its acknowledgements";
    case Fault::kHostEndsInGroup: return "host killed with a group half written";
    case Fault::kDatabaseDeleted: return "hotel.db deleted while run works";
    case Fault::kDatabaseRenamed: return "hotel.db renamed (moved aside) while run works";
    case Fault::kLogDamagedAfterKill: return "host killed, then 4 KiB of zeros in hotel.db-wal or the log cut short";
    case Fault::kDatabaseDamaged: return "host killed, then 4 KiB of zeros in the middle of hotel.db";
    case Fault::kLinksPlanted: return "symbolic links planted at hotel.db-run and hotel.db-reserve";
    case Fault::kStorageRandom: return "random storage operations at random moments";
    }
    return "?";
}

FaultCount RunCallBurst(const FaultSetup &s)
{
    FaultCount count;
    Run run(s);
    run.ChoosePort();
    CutProxy proxy;
    int linkPort = run.Port();
    if (s.fault == Fault::kLinkCut) linkPort = proxy.Start(run.Port());

    // The burst begins once the driver's keep-alive is answered.
    // The burst in steps of ten events a few milliseconds apart: the host
    // stores them faster than the faults could be placed among them all at
    // once. Each dialled number is unique: the step's number in five
    // digits, then the event's within it (so no more than 99 999 steps).
    std::string scenario = "wait-connect 30\nwait-for keepAlive 1 30\n";
    const int steps = (s.events + 9) / 10;
    std::vector<int> drops;  // steps after which the exchange drops the link
    if (s.fault == Fault::kExchangeDrop) {
        for (int i = 0; i < s.faults; ++i) drops.push_back(static_cast<int>(run.Uniform(0, steps - 1)));
    }
    // An exchange killed holds only what it originated: there the burst is
    // originated at once.
    const int stepSize = s.fault == Fault::kExchangeKilled ? s.events : 10;
    for (int step = 0; step * stepSize < s.events; ++step) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "repeat %d callInfo exten=101 dst=09%05d{i} date=now billsec={i} price=1,{i}\nsleep 0.01\n",
                      std::min(stepSize, s.events - stepSize * step), step);
        scenario += line;
        for (int d : drops) {
            if (d == step) scenario += "drop\nwait-connect 30\n";
        }
    }
    scenario += "wait-acks " + std::to_string(static_cast<int>(s.timeLimit)) + "\nquit\n";
    if (!run.StartSimulator(scenario)) {
        count.log = "the simulator did not start\n" + run.Logs();
        return count;
    }
    const bool crashPoint = s.fault == Fault::kHostEndsAfterCommit || s.fault == Fault::kHostEndsInGroup;
    run.StartHost(linkPort, run.CrashPoint(s.fault));

    const std::string stored = "SELECT COUNT(*) FROM call_records";
    StorageFaults storage(&run, &count, linkPort);
    const bool storageFault = s.fault >= Fault::kDatabaseDeleted;
    if (crashPoint) {
        // The host ends itself at its crash point; started again, with the
        // next one until the last fault.
        for (int i = 0; i < s.faults; ++i) {
            if (!WaitUntil([&] { return run.host.Ended() || run.simulator.Ended(); }, run.Left()) || !run.host.Ended())
                break;
            if (run.host.Wait(0) == 128 + 9) ++count.faultsDone;
            run.StartHost(linkPort, i + 1 < s.faults ? run.CrashPoint(s.fault) : std::string());
        }
    } else if (s.fault != Fault::kExchangeDrop) {
        for (int moment : run.Moments(1, s.events - 1)) {
            if (!WaitUntil([&] { return Count(run.Db(), stored) >= moment || run.simulator.Ended() || storage.Said(); },
                           run.Left()) ||
                storage.Said())
                break;
            if (run.simulator.Ended()) break;
            run.Jitter();
            switch (s.fault) {
            case Fault::kHostKilled:
                run.host.Kill();
                run.StartHost(linkPort);
                break;
            case Fault::kExchangeKilled:
                run.simulator.Kill();
                if (!run.StartSimulator("wait-connect 30\nwait-acks " + std::to_string(static_cast<int>(s.timeLimit)) +
                                        "\nquit\n")) {
                    count.log += "the simulator did not start again\n";
                }
                break;
            case Fault::kLinkCut:
                if (!proxy.Cut()) continue;
                break;
            case Fault::kDatabaseLocked:
                if (!LockDatabase(run.Db(), s.lockSeconds)) count.log += "the database could not be locked\n";
                break;
            case Fault::kExchangeDrop:
            case Fault::kHostEndsAfterCommit:
            case Fault::kHostEndsInGroup: break;
            default:
                if (!storage.Apply(s.fault == Fault::kStorageRandom ? storage.Random()
                                                                    : StorageFaults::ForFault(s.fault))) {
                    ++count.faultsDone;
                    run.simulator.Stop(5);
                }
                break;
            }
            if (count.refusedShown) break;
            ++count.faultsDone;
        }
    } else {
        count.faultsDone = s.faults;
    }
    if (storageFault && !count.refusedShown &&
        WaitUntil([&] { return run.simulator.Ended() || storage.Said(); }, run.Left()) && storage.Said())
        run.simulator.Stop(5);
    const int status = count.refusedShown ? 0 : run.simulator.Wait(std::max(1.0, run.Left()));
    count.finished = status >= 0;
    run.host.Stop(10);
    if (storageFault) count.outsideTouched = storage.OutsideTouched();

    const std::map<std::string, int> inDb = DialledCounts(run.Db());
    const std::set<std::string> held = UnacknowledgedCalls(ReadFile(run.Path("state.json")));
    for (const std::string &call : OriginatedCalls(ReadFile(run.Path("journal")))) {
        ++count.sent;
        const auto found = inDb.find(call);
        const int times = found == inDb.end() ? 0 : found->second;
        if (times == 0) ++count.lost;
        if (times == 0 && held.count(call) == 0) ++count.acknowledgedGone;
        if (times == 1) ++count.once;
        if (times > 1) ++count.twice;
    }
    count.repeats = std::max(0LL, Count(run.Db(), "SELECT COUNT(*) FROM repeats WHERE kind = 'call'"));
    count.unacknowledged = Unacknowledged(ReadFile(run.Path("state.json")));
    const std::string hostErr = ReadFile(run.Path("host.err"));
    for (size_t at = hostErr.find("trying again"); at != std::string::npos; at = hostErr.find("trying again", at + 1))
        ++count.writesRetried;
    if (!count.finished || status != 0 || count.lost || count.twice || count.unacknowledged || count.outsideTouched)
        count.log += "simulator status " + std::to_string(status) + "\n" + run.Logs();
    return count;
}

FaultCount RunCommandQueue(const FaultSetup &s)
{
    FaultCount count;
    Run run(s);
    run.ChoosePort();
    for (int i = 0; i <= s.events; ++i) {
        Process desk;
        if (i == 0) {
            desk.Start({s.host, "--db", run.Db(), "create"}, run.Path("desk.out"), run.Path("desk.err"));
            desk.Wait(10);  // an older host has no such command: its check-in makes the database
            continue;
        }
        desk.Start({s.host, "--db", run.Db(), "check-in", std::to_string(100 + i), "Gost", "Broj" + std::to_string(i)},
                   run.Path("desk.out"), run.Path("desk.err"));
        if (desk.Wait(10) != 0) {
            count.log = "the front desk failed: " + desk.Err();
            return count;
        }
    }
    count.sent = s.events;
    if (!run.StartSimulator("wait-connect 30\nsleep " + std::to_string(static_cast<int>(s.timeLimit)) + "\n")) {
        count.log = "the simulator did not start\n" + run.Logs();
        return count;
    }
    run.StartHost(run.Port());
    const std::string done = "SELECT COUNT(*) FROM command_log";
    for (int moment : run.Moments(1, s.events - 1)) {
        if (!WaitUntil([&] { return Count(run.Db(), done) >= moment; }, run.Left())) break;
        // Anywhere in the time the driver takes for one command: its loop
        // runs at the pace of ReadByte, which waits up to 200 ms.
        run.Jitter(200000);
        run.host.Kill();
        run.StartHost(run.Port());
        ++count.faultsDone;
    }
    count.finished = WaitUntil([&] { return Count(run.Db(), "SELECT COUNT(*) FROM commands") == 0; }, run.Left());
    run.host.Stop(10);
    run.simulator.Stop(10);
    count.unacknowledged = static_cast<int>(Count(run.Db(), "SELECT COUNT(*) FROM commands"));

    const std::string state = ReadFile(run.Path("state.json"));
    int received = 0;
    const size_t at = state.find("\"checkIn\": ");
    if (at != std::string::npos) received = std::atoi(state.c_str() + at + 11);
    int reached = 0;
    for (int i = 1; i <= s.events; ++i) {
        if (state.find("\"" + std::to_string(100 + i) + "\": {\"guest\": \"Gost Broj" + std::to_string(i) + "\"") !=
            std::string::npos)
            ++reached;
    }
    count.lost = s.events - reached;
    count.twice = std::max(0, received - reached);
    count.once = reached - count.twice;
    if (!count.finished || count.lost || count.unacknowledged) count.log += run.Logs();
    return count;
}
