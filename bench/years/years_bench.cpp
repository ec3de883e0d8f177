// years_bench: the reference host after years of a hotel's data. It builds
// a large database with the host's own schema (by default 300 rooms,
// 1 000 000 call records and 5 000 000 operator lines over five years,
// bulk-inserted), then times on it, for each host given:
//
//   - the front desk's views (console, report, and where the host has them
//     the bounded ones: a day, a month, a room, the last lines, the CSV
//     export), each against the sqlite3 shell running the same queries on
//     the same file and against the same view on an empty database, with
//     the peak RSS of each (getrusage of the child);
//   - the archive of the operator lines older than a year: its time, the
//     file's size before and after (and after `compact` where there is
//     one);
//   - a catch-up of a pipelining exchange (N call records held while no
//     host was connected) on the large database, against the empty one,
//     and beside a running archive, with the storage trouble it saw.
//
//   build/linux/bin/years_bench [--host LABEL=PATH]... [--rooms 300] [--calls 1000000]
//       [--lines 5000000] [--catchup 20000] [--rounds 3] [--folder DIR] [--sqlite3 PATH]
//
// Small sizes make it a smoke test of seconds; it exits with 1 when a view
// or a catch-up failed. The large database is kept in the folder (given
// with --folder) and used again when its sizes match.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "front_desk.h"
#include "hotel_db.h"
#include "processes.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Options {
    std::vector<std::pair<std::string, std::string>> hosts;
    std::string simulator = PBX_SIMULATOR_PATH;
    std::string sqlite3 = "/usr/bin/sqlite3";
    int rooms = 300;
    long long calls = 1000000, lines = 5000000;
    int catchup = 20000;
    int rounds = 3;
    std::string folder;
};

bool failed = false;  // something the bench ran did not work: exit status 1

void Failed(const std::string &what)
{
    std::fprintf(stderr, "years_bench: %s\n", what.c_str());
    failed = true;
}

long long FileSize(const std::string &path)
{
    struct stat s;
    return stat(path.c_str(), &s) == 0 ? static_cast<long long>(s.st_size) : 0;
}

void RemoveDatabase(const std::string &path)
{
    for (const std::string &file : DatabaseFiles(path)) std::remove(file.c_str());
}

bool CopyFile(const std::string &from, const std::string &to)
{
    RemoveDatabase(to);
    return std::system(("cp '" + from + "' '" + to + "'").c_str()) == 0;
}

// ---------------------------------------------------------------- Timed runs

struct Run {
    double seconds = 0;
    long peakKiB = 0;  // the child's peak resident set
    int status = -1;
};

// Runs the program with standard output into `out` (or /dev/null) and
// standard input from `in` (or /dev/null); its time and peak RSS.
Run Timed(const std::vector<std::string> &args, const std::string &out = "/dev/null",
          const std::string &in = "/dev/null")
{
    Run r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const Clock::time_point start = Clock::now();
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid < 0) return r;
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    r.seconds = SecondsSince(start);
    r.peakKiB = usage.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The median run of several (by time), with the largest peak of them.
Run Median(std::vector<Run> runs)
{
    if (runs.empty()) return Run();
    long peak = 0;
    int status = 0;
    for (const Run &r : runs) {
        peak = std::max(peak, r.peakKiB);
        if (r.status != 0) status = r.status;
    }
    std::sort(runs.begin(), runs.end(), [](const Run &a, const Run &b) { return a.seconds < b.seconds; });
    Run m = runs[runs.size() / 2];
    m.peakKiB = peak;
    m.status = status;
    return m;
}

// ---------------------------------------------------------------- The database

// A date-time `seconds` after the epoch, as the host writes them (UTC here:
// the bench's own calendar).
std::string DateTime(time_t seconds)
{
    struct tm t;
    gmtime_r(&seconds, &t);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

// The history: five years ending at the start of `kEnd`'s day.
constexpr time_t kEnd = 1798675200;  // 2027-01-01 00:00:00 UTC
constexpr time_t kYears = 5 * 365 * 86400LL;

std::string Day(time_t at) { return DateTime(at).substr(0, 10); }

struct Sizes {
    int rooms;
    long long calls, lines;
    std::string Text() const
    {
        return std::to_string(rooms) + " rooms, " + std::to_string(calls) + " call records, " +
               std::to_string(lines) + " operator lines";
    }
};

bool Exec(sqlite3 *db, const std::string &sql)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    Failed("building the database: " + std::string(message ? message : "?") + " (" + sql.substr(0, 60) + ")");
    sqlite3_free(message);
    return false;
}

struct Statement {
    sqlite3_stmt *s = nullptr;
    Statement(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    ~Statement() { sqlite3_finalize(s); }
    Statement &Text(int i, const std::string &v)
    {
        sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement &Int(int i, long long v)
    {
        sqlite3_bind_int64(s, i, v);
        return *this;
    }
    Statement &Real(int i, double v)
    {
        sqlite3_bind_double(s, i, v);
        return *this;
    }
    bool Step()
    {
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE;
    }
};

// The years of a hotel: the schema made by the host's own code, then the
// rows inserted in large transactions, in the order they come (ids and times
// growing together): each call its three operator lines (the first the
// whole message as received), the rest of the lines the link's and the
// keep-alives'; now and then a wake-up call, a room event, a command, an
// unbillable call and a repeat.
bool BuildHotel(const std::string &path, const Sizes &sizes)
{
    RemoveDatabase(path);
    {
        HotelDb hotel;
        std::string error;
        if (!hotel.Open(path, &error)) {
            Failed("cannot make the database: " + error);
            return false;
        }
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    bool ok = Exec(db, "PRAGMA synchronous=OFF; PRAGMA cache_size=-200000; BEGIN");
    {
        Statement room(db, "INSERT INTO rooms (extension) VALUES (?)");
        Statement guest(db, "INSERT INTO guests (extension, name_part1, name_part2, language, checked_in_at)"
                            " VALUES (?, CAST('Ana' AS BLOB), CAST('Horvat' AS BLOB), CAST('hrvatski' AS BLOB), ?)");
        for (int r = 0; r < sizes.rooms && ok; ++r) {
            const std::string extension = std::to_string(101 + r);
            ok = room.Text(1, extension).Step() && (r % 3 == 2 || guest.Text(1, extension).Text(2, DateTime(kEnd - 86400)).Step());
        }
        Statement call(db, "INSERT INTO call_records (extension, dialled, started_at, billed_seconds, price,"
                           " received_at) VALUES (?, ?, ?, ?, ?, ?)");
        Statement line(db, "INSERT INTO operator_log (at, line) VALUES (?, ?)");
        Statement wakeup(db, "INSERT INTO wakeup_events (code, extension, wake_time, status, at) VALUES (?, ?, ?, ?, ?)");
        Statement roomEvent(db, "INSERT INTO room_events (code, extension, fixed, status_code, at) VALUES ('62', ?, '', '1', ?)");
        Statement command(db, "INSERT INTO command_log (code, extension, other_extension, wake_at, dnd_on, queued_at,"
                              " done_at, error_code) VALUES ('76', ?, '', '', 0, ?, ?, '')");
        Statement unbillable(db, "INSERT INTO unbillable (kind, extension, reason, message, call_id, at)"
                                 " VALUES ('call', ?, 'no guest and never set up', ?, ?, ?)");
        Statement repeat(db, "INSERT INTO repeats (kind, event_id, at) VALUES ('call', ?, ?)");
        const long long calls = std::max(1LL, sizes.calls);
        const long long otherLines = std::max(0LL, sizes.lines - 3 * sizes.calls);
        unsigned seed = 12345;
        auto random = [&seed](unsigned below) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % below;
        };
        long long linesDone = 0;
        for (long long i = 0; i < sizes.calls && ok; ++i) {
            const time_t at = kEnd - kYears + static_cast<time_t>(kYears * i / calls);
            const std::string when = DateTime(at), received = DateTime(at + 60);
            const std::string extension = std::to_string(101 + random(static_cast<unsigned>(sizes.rooms)));
            const std::string dialled = "09" + std::to_string(1000000 + i);
            const long long seconds = 5 + random(900);
            const double price = seconds * 0.0123;
            char money[32];
            std::snprintf(money, sizeof money, "%.2f", price);
            std::string message = "<Msg Command=\"callInfo\" Sequence=\"" + std::to_string(i % 16000 + 1) +
                                  "\"><Data Field=\"exten\" Value=\"" + extension +
                                  "\" Type=\"String\"/><Data Field=\"dst\" Value=\"" + dialled +
                                  "\" Type=\"String\"/><Data Field=\"callDate\" Value=\"" + when +
                                  "\" Type=\"String\"/><Data Field=\"billsec\" Value=\"" + std::to_string(seconds) +
                                  "\" Type=\"Numerical\"/><Data Field=\"price\" Value=\"" + money +
                                  "\" Type=\"Numerical\"/></Msg>";
            ok = call.Text(1, extension).Text(2, dialled).Text(3, when).Int(4, seconds).Real(5, price).Text(6, received).Step() &&
                 line.Text(1, received).Text(2, "Primljen je paket: " + message).Step() &&
                 line.Text(1, received).Text(2, "Primljena je poruka s 'callInfo'").Step() &&
                 line.Text(1, received).Text(2, "Razgovor " + extension + ": " + dialled + " " + when + " " + money).Step();
            linesDone += 3;
            // The link's and keep-alives' lines, spread over the calls.
            const long long due = otherLines * (i + 1) / calls;
            for (long long k = linesDone - 3 * (i + 1); k < due && ok; ++k, ++linesDone)
                ok = line.Text(1, received).Text(2, k % 2 ? "Veza je uspostavljena" : "Primljen je paket: <Msg Command=\"keepAlive\" Sequence=\"0\"></Msg>").Step();
            if (i % 200 == 7 && ok)
                ok = wakeup.Text(1, "14").Text(2, extension).Text(3, DateTime(at + 36000)).Text(4, "").Text(5, received).Step() &&
                     roomEvent.Text(1, extension).Text(2, received).Step() &&
                     command.Text(1, extension).Text(2, when).Text(3, received).Step();
            if (i % 1000 == 13 && ok)
                ok = unbillable.Text(1, extension).Text(2, message).Int(3, i + 1).Text(4, received).Step() &&
                     repeat.Int(1, i + 1).Text(2, received).Step();
            if (i % 200000 == 199999 && ok) ok = Exec(db, "COMMIT; BEGIN");
        }
        for (long long k = linesDone; k < sizes.lines && ok; ++k)
            ok = line.Text(1, DateTime(kEnd - 1)).Text(2, "Veza je uspostavljena").Step();
    }
    ok = ok && Exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
    if (!ok) Failed("cannot fill the database");
    return ok;
}

bool EmptyHotel(const std::string &path)
{
    RemoveDatabase(path);
    HotelDb hotel;
    std::string error;
    if (!hotel.Open(path, &error)) return false;
    hotel.store.Rows("INSERT INTO rooms (extension) VALUES ('101')");
    return true;
}

// The database was built with these sizes (a file beside it says so).
bool Built(const std::string &path, const Sizes &sizes)
{
    return Exists(path) && ReadFile(path + ".sizes") == sizes.Text();
}

// ---------------------------------------------------------------- Views

// A front-desk view: the host's arguments and the queries the host runs
// for it, given to the sqlite3 shell. `needs` is a word of the host's help
// that says it has the view.
struct View {
    std::string name;
    std::vector<std::string> args;
    std::string queries;
    std::string needs;
};

// A query with its parameters written in, for the shell.
std::string Literal(const std::string &sql, const std::vector<std::string> &params)
{
    std::string out;
    size_t next = 0;
    for (char c : sql) {
        if (c == '?' && next < params.size()) {
            out += "'" + params[next++] + "'";
        } else {
            out += c;
        }
    }
    return out + ";\n";
}

// The report's queries as this build of the host runs them.
std::string ReportText(const Bounds &b)
{
    std::string text;
    for (const auto &q : ReportQueries(b)) text += Literal(q.first, q.second);
    return text + "SELECT COUNT(*) FROM commands;\n";
}

std::string ExportText(const Bounds &b)
{
    std::vector<std::string> params;
    const std::string sql = CallsCsvQuery(b, &params);
    return Literal(sql, params);
}

// The console's queries, as Console runs them: the first line's id (from
// the last N, or from a time), then the lines from it on.
std::string ConsoleText(const std::string &since, int last)
{
    std::string text;
    if (last > 0) text += "SELECT id FROM operator_log ORDER BY id DESC LIMIT 1 OFFSET " + std::to_string(last - 1) + ";\n";
    if (!since.empty()) text += "SELECT MIN(id) FROM operator_log INDEXED BY operator_log_at WHERE at >= '" + since + "';\n";
    // The first id as the query above found it, written in by the shell.
    const std::string first = last > 0 ? "(SELECT id FROM operator_log ORDER BY id DESC LIMIT 1 OFFSET " +
                                             std::to_string(last - 1) + ")"
                              : !since.empty() ? "(SELECT MIN(id) FROM operator_log INDEXED BY operator_log_at WHERE at >= '" + since + "')"
                                               : "0";
    return text + "SELECT at, line, id FROM operator_log WHERE id >= " + first +
           (since.empty() ? "" : " AND at >= '" + since + "'") + " ORDER BY id;\n";
}

std::vector<View> Views(const std::string &lastDay, const std::string &month)
{
    std::vector<View> views;
    views.push_back({"console, the whole log", {"console"}, ConsoleText("", 0), ""});
    views.push_back({"console --last 1000", {"console", "--last", "1000"}, ConsoleText("", 1000), "--last"});
    views.push_back({"console --since " + lastDay, {"console", "--since", lastDay}, ConsoleText(lastDay, 0), "--since"});
    views.push_back({"report, the whole history", {"report"}, ReportText(Bounds()), ""});
    views.push_back({"report --day " + lastDay, {"report", "--day", lastDay}, ReportText({lastDay, lastDay, ""}), "--day"});
    Bounds wholeMonth{month + "-01", AddDays(AddDays(month + "-01", 31).substr(0, 7) + "-01", -1), ""};
    views.push_back({"report --month " + month, {"report", "--month", month}, ReportText(wholeMonth), "--month"});
    views.push_back({"report --room 101", {"report", "--room", "101"}, ReportText({"", "", "101"}), "--room"});
    views.push_back({"export-calls, the whole history", {"export-calls"}, ExportText(Bounds()), "export-calls"});
    views.push_back({"export-calls --month " + month, {"export-calls", "--month", month}, ExportText(wholeMonth),
                     "export-calls"});
    return views;
}

struct ViewFigures {
    Run host, shell, empty;
};

ViewFigures MeasureView(const Options &o, const std::string &host, const View &view, const std::string &big,
                        const std::string &empty, const std::string &folder)
{
    ViewFigures f;
    std::vector<std::string> args = {host, "--db", big};
    args.insert(args.end(), view.args.begin(), view.args.end());
    std::vector<std::string> emptyArgs = args;
    emptyArgs[2] = empty;
    const std::string queries = folder + "/queries.sql";
    std::ofstream(queries) << view.queries;
    std::vector<Run> hostRuns, shellRuns, emptyRuns;
    for (int r = 0; r < o.rounds; ++r) {
        hostRuns.push_back(Timed(args));
        shellRuns.push_back(Timed({o.sqlite3, big}, "/dev/null", queries));
        emptyRuns.push_back(Timed(emptyArgs));
    }
    f.host = Median(hostRuns);
    f.shell = Median(shellRuns);
    f.empty = Median(emptyRuns);
    if (f.host.status != 0 || f.empty.status != 0) Failed(host + " " + view.args[0] + " failed");
    if (f.shell.status != 0) Failed("the sqlite3 shell failed on the queries of " + view.name);
    return f;
}

// ---------------------------------------------------------------- Catch-up

// Records stored a second by the host catching up N records of a
// pipelining exchange on the database, from the host's start to the
// exchange's end (every record acknowledged); `trouble` counts the storage
// trouble lines it showed. 0 when not all were stored in time.
double Catchup(const Options &o, const std::string &host, const std::string &folder, const std::string &path,
               int records, int *trouble = nullptr)
{
    std::ofstream(folder + "/burst.scn") << "repeat " << records
                                         << " callInfo exten=101 dst=07{i} date=now billsec={i} price=1,{i}\n"
                                            "wait-connect 600\nwait-acks 600\nquit\n";
    const std::string portFile = folder + "/port";
    std::remove(portFile.c_str());
    Process sim, hostProcess;
    sim.Start({o.simulator, "--port", "0", "--port-file", portFile, "--quiet", "--buffer",
               std::to_string(std::max(records, 10000)), "--scenario", folder + "/burst.scn"},
              folder + "/sim.out", folder + "/sim.err");
    if (!WaitUntil([&] { return Exists(portFile) || sim.Ended(); }, 10) || !Exists(portFile)) return 0;
    sqlite3 *watch = nullptr;
    sqlite3_open_v2(path.c_str(), &watch, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(watch, 100);
    auto stored = [&] {
        sqlite3_stmt *s = nullptr;
        long long n = -1;
        if (sqlite3_prepare_v2(watch, "SELECT max(id) FROM call_records", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return n;
    };
    const long long before = stored();
    // Timed from the host's start: a host held back by another writer
    // (an archive) before its first record counts that time too.
    const Clock::time_point start = Clock::now();
    hostProcess.Start({host, "--db", path, "run", "--tcp", "127.0.0.1:" + std::to_string(std::atoi(ReadFile(portFile).c_str())), "--quiet", "--name",
                       "YEARS"},
                      folder + "/host.out", folder + "/host.err");
    double rate = 0;
    const double limit = 60 + records / 100.0;
    const bool ended = WaitUntil([&] { return sim.Ended(); }, limit);
    const double seconds = SecondsSince(start);
    if (ended && stored() >= before + records) rate = records / seconds;
    sqlite3_close(watch);
    sim.Stop(10);
    hostProcess.Stop(30);
    if (trouble != nullptr) {
        *trouble = 0;
        const std::string output = hostProcess.Out() + hostProcess.Err();
        for (size_t at = output.find("STORAGE TROUBLE"); at != std::string::npos;
             at = output.find("STORAGE TROUBLE", at + 1))
            ++*trouble;
    }
    if (rate == 0) Failed(host + ": the catch-up of " + std::to_string(records) + " records did not end in time");
    return rate;
}

// ---------------------------------------------------------------- Output

std::string Seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, s < 10 ? "%.3f" : "%.1f", s);
    return text;
}

std::string MiB(double kib)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", kib / 1024);
    return text;
}

std::string Ratio(double a, double b)
{
    if (b <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", a / b);
    return text;
}

bool HasWord(const std::string &host, const std::string &word, const std::string &folder)
{
    Process help;
    help.Start({host, "--help"}, folder + "/help.out", folder + "/help.err");
    help.Wait(10);
    return word.empty() || help.Out().find(word) != std::string::npos;
}

bool ParseOptions(int argc, char **argv, Options *o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--host" && v.find('=') != std::string::npos) {
            o->hosts.emplace_back(v.substr(0, v.find('=')), v.substr(v.find('=') + 1));
        } else if (k == "--simulator") {
            o->simulator = v;
        } else if (k == "--sqlite3") {
            o->sqlite3 = v;
        } else if (k == "--rooms") {
            o->rooms = std::max(1, std::atoi(v.c_str()));
        } else if (k == "--calls") {
            o->calls = std::max(1LL, std::atoll(v.c_str()));
        } else if (k == "--lines") {
            o->lines = std::max(0LL, std::atoll(v.c_str()));
        } else if (k == "--catchup") {
            o->catchup = std::max(2, std::atoi(v.c_str()));
        } else if (k == "--rounds") {
            o->rounds = std::max(1, std::atoi(v.c_str()));
        } else if (k == "--folder") {
            o->folder = v;
        } else {
            return false;
        }
    }
    if (argc % 2 == 0) return false;
    if (o->hosts.empty()) o->hosts.emplace_back("this build", PBX_HOST_PATH);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        std::fprintf(stderr, "usage: years_bench [--host LABEL=PATH]... [--rooms N] [--calls N] [--lines N]"
                             " [--catchup N] [--rounds N] [--folder DIR] [--sqlite3 PATH] [--simulator PATH]\n");
        return 2;
    }
    std::string folder = o.folder;
    if (folder.empty()) {
        char pattern[] = "/tmp/pbx_years_XXXXXX";
        folder = mkdtemp(pattern);
    }
    const Sizes sizes{o.rooms, o.calls, o.lines};
    const std::string master = folder + "/years.db", work = folder + "/work.db", empty = folder + "/empty.db";
    std::printf("years of a hotel: %s; %d round(s) a figure (the median), folder %s\n", sizes.Text().c_str(),
                o.rounds, folder.c_str());
    std::fflush(stdout);
    if (!Built(master, sizes)) {
        std::remove((master + ".sizes").c_str());
        const Clock::time_point start = Clock::now();
        // Built in a child of its own: a child's peak RSS starts from its
        // parent's (Linux keeps it across exec), so this process stays small.
        std::fflush(stdout);
        const pid_t builder = fork();
        if (builder == 0) _exit(BuildHotel(master, sizes) ? 0 : 1);
        int status = -1;
        waitpid(builder, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            Failed("cannot build the database");
            return 1;
        }
        std::ofstream(master + ".sizes") << sizes.Text();
        std::printf("built in %.1f s: ", SecondsSince(start));
    } else {
        std::printf("built before: ");
    }
    std::printf("%.1f MB\n", FileSize(master) / 1e6);
    if (!EmptyHotel(empty)) {
        Failed("cannot make the empty database");
        return 1;
    }
    // The views read the database as it is; the first open of an older
    // schema by a newer host brings it up to date (not timed).
    for (const auto &host : o.hosts)
        if (HasWord(host.second, "--room", folder)) Timed({host.second, "--db", master, "report", "--room", "101"});

    const std::string lastDay = Day(kEnd - 86400), month = Day(kEnd - 31 * 86400).substr(0, 7);
    std::printf("\nfront-desk views: seconds and peak RSS (MiB), medians; ratios to the sqlite3 shell running the"
                " same queries on the same file, and to the same view on an empty database\n\n");
    std::printf("| host | view | seconds | peak RSS | sqlite3 shell s | shell RSS | host / shell | empty db s |"
                " large / empty |\n|---|---|---|---|---|---|---|---|---|\n");
    for (const auto &host : o.hosts) {
        for (const View &view : Views(lastDay, month)) {
            if (!HasWord(host.second, view.needs, folder)) continue;
            const ViewFigures f = MeasureView(o, host.second, view, master, empty, folder);
            std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", host.first.c_str(), view.name.c_str(),
                        Seconds(f.host.seconds).c_str(), MiB(f.host.peakKiB).c_str(), Seconds(f.shell.seconds).c_str(),
                        MiB(f.shell.peakKiB).c_str(), Ratio(f.host.seconds, f.shell.seconds).c_str(),
                        Seconds(f.empty.seconds).c_str(), Ratio(f.host.seconds, f.empty.seconds).c_str());
            std::fflush(stdout);
        }
    }

    const std::string cut = Day(kEnd - 365 * 86400);
    std::printf("\narchive of the operator lines from before %s, and catch-ups of %d records (pipelining exchange)\n\n",
                cut.c_str(), o.catchup);
    for (const auto &host : o.hosts) {
        std::vector<double> alone, beside, onEmpty, archiveSeconds;
        std::vector<int> troubles;
        long long sizeBefore = 0, sizeAfter = 0, sizeCompact = -1;
        for (int r = 0; r < o.rounds; ++r) {
            EmptyHotel(empty);
            onEmpty.push_back(Catchup(o, host.second, folder, empty, o.catchup));
            CopyFile(master, work);
            alone.push_back(Catchup(o, host.second, folder, work, o.catchup));
            sizeBefore = FileSize(work);
            const std::string file = folder + "/archive.txt";
            std::remove(file.c_str());
            const Run archive = Timed({host.second, "--db", work, "archive-console", cut, file});
            if (archive.status != 0) Failed(host.first + ": archive-console failed");
            archiveSeconds.push_back(archive.seconds);
            sizeAfter = FileSize(work) + FileSize(work + "-wal");
            if (HasWord(host.second, " compact", folder)) {
                if (Timed({host.second, "--db", work, "compact"}).status != 0) Failed(host.first + ": compact failed");
                sizeCompact = FileSize(work) + FileSize(work + "-wal");
            }
            // The archive again on a fresh copy, a catch-up beside it.
            CopyFile(master, work);
            std::remove(file.c_str());
            Process archiving;
            archiving.Start({host.second, "--db", work, "archive-console", cut, file}, folder + "/archive.out",
                            folder + "/archive.err");
            int trouble = 0;
            beside.push_back(Catchup(o, host.second, folder, work, o.catchup, &trouble));
            const bool archiveRunning = !archiving.Ended();
            if (archiving.Wait(600) != 0) Failed(host.first + ": archive-console beside a catch-up failed");
            if (!archiveRunning) std::printf("(round %d: the archive ended before the catch-up did)\n", r + 1);
            troubles.push_back(trouble);
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? 0 : v[v.size() / 2];
        };
        std::printf("%s: archive %s s; the file %.1f MB before, %.1f MB after", host.first.c_str(),
                    Seconds(median(archiveSeconds)).c_str(), sizeBefore / 1e6, sizeAfter / 1e6);
        if (sizeCompact >= 0) std::printf(", %.1f MB after compact", sizeCompact / 1e6);
        std::printf("\n%s: catch-up, records a second: empty database %.0f, large %.0f (large / empty %s), beside the"
                    " archive %.0f (beside / alone %s); storage trouble lines beside it: %d (the most in a round)\n",
                    host.first.c_str(), median(onEmpty), median(alone), Ratio(median(alone), median(onEmpty)).c_str(),
                    median(beside), Ratio(median(beside), median(alone)).c_str(),
                    *std::max_element(troubles.begin(), troubles.end()));
        std::fflush(stdout);
    }
    RemoveDatabase(work);
    if (o.folder.empty()) std::system(("rm -rf '" + folder + "'").c_str());
    return failed ? 1 : 0;
}
