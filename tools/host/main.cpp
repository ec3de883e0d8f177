// pbx_host: the reference host of the exchange driver. It runs the driver
// against the exchange over TCP or a serial line, on the hotel's SQLite
// database, and is the front desk's command line for that database.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cp1250.h"
#include "driver_host.h"
#include "files.h"
#include "front_desk.h"
#include "hotel_db.h"
#include "os.h"

namespace {

// Turns a command line into one action on the hotel's database, and its result into an exit
// status: 0 for success, 2 for a refusal or a failure. main takes the database path and the
// command word off the arguments; run goes to Run, and the rest, help aside, to FrontDesk, which
// passes create on to Create. Run and FrontDesk check their arguments before they open the
// database, so a mistyped command does not touch it. The checks leave their reason in an error
// text, which ends up in Fail. The usage text repeats defaults set elsewhere, such as hotel.db in
// main, and must change with them.
const char kUsage[] =
    "usage: pbx_host [--db FILE] COMMAND [ARGUMENTS]\n"
    "  run (--tcp HOST:PORT | --serial DEVICE [--baud N]) [--driver PATH] [--name NAME]\n"
    "      [--number N] [--group K] [--trace-days D] [--quiet]\n"
    "                                run the driver until SIGINT or SIGTERM (Ctrl+C);\n"
    "                                K: events stored in one commit at most (default 128);\n"
    "                                D: the driver's trace files kept for D days, older ones\n"
    "                                removed (default: all kept)\n"
    "  create                        make the hotel's database, where there is none (run makes it too)\n"
    "  check-in EXTENSION FIRST-NAME LAST-NAME [LANGUAGE]   LANGUAGE e.g. hrvatski, talijanski\n"
    "  check-out EXTENSION\n"
    "  room-change FROM TO\n"
    "  wake-up EXTENSION HH:MM [YYYY-MM-DD]\n"
    "  wake-up-cancel EXTENSION\n"
    "  dnd EXTENSION on|off\n"
    "  retry ID                      queue again a command the exchange did not confirm\n"
    "  report [PERIOD] [--room N]    calls and charges, wake-up calls, rooms, commands; PERIOD:\n"
    "                                --day YYYY-MM-DD, --month YYYY-MM, --from YYYY-MM-DD, --to YYYY-MM-DD\n"
    "  export-calls [PERIOD] [--room N]   the call records as CSV, for the accountant\n"
    "  console [--since YYYY-MM-DD[\" HH:MM[:SS]\"]] [--last N] [--follow]\n"
    "                                the operator lines the driver showed; --follow: then the new\n"
    "                                ones as they come, until Ctrl+C\n"
    "  archive-console YYYY-MM-DD FILE   move the operator lines from before that day into FILE\n"
    "                                (appended, as console prints them); call records stay\n"
    "  archive-calls (YYYY-MM-DD | DAYS) FILE   move the call records from before that day (or\n"
    "                                older than DAYS days) into FILE (appended, CSV as export-calls)\n"
    "  compact                       give the space that archives freed back to the disk (the\n"
    "                                host stopped; once for a database an older host made)\n"
    "The database is hotel.db unless --db or PBX_HOST_DB names another. The front desk's commands\n"
    "open it only where it is (report, export-calls and console for reading alone); they never\n"
    "make one.\n";

// Gives back the exit status as well as printing the reason, so a caller can end with "return
// Fail(...)" and the 2 travels up through main unchanged.
int Fail(const std::string &why)
{
    std::fprintf(stderr, "pbx_host: %s\n", why.c_str());
    return 2;
}

// The default mode may make a missing database, which suits Run and Create. FrontDesk must pass a
// mode of its own, or a mistyped path would leave a new, empty database behind.
bool OpenDb(HotelDb *db, const std::string &path, std::string *error,
            SqliteStore::Mode mode = SqliteStore::Mode::kCreate)
{
    return db->Open(path, error, mode);
}

// A number of the command line, whole and in range.
bool Number(const std::string &text, int low, int high, int *value)
{
    // At most nine digits: the largest, 999999999, fits a 32-bit int, so atoi cannot overflow.
    // Signs, spaces and an empty text are refused here; leading zeros pass, so "007" is 7.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = std::atoi(text.c_str());
    // The value is stored before the range is judged, so after a false return *value may hold a
    // number out of range and must not be used.
    return *value >= low && *value <= high;
}

// A view's period and room: --day, --month, --from, --to, --room.
bool ViewBounds(const std::string &command, const std::vector<std::string> &a, Bounds *b, std::string *error)
{
    // Each option here takes a value, so the arguments are read in pairs. A later option
    // overwrites an earlier one: "--day 2026-12-01 --to 2026-12-05" first sets both ends to the
    // 1st, then moves the end to the 5th.
    for (size_t i = 0; i < a.size(); i += 2) {
        const std::string &o = a[i];
        if (i + 1 >= a.size()) {
            *error = o + " needs a value";
            return false;
        }
        const std::string &v = a[i + 1];
        if (o == "--room") {
            if (!CheckExtension(v, error)) return false;
            b->room = v;
        } else if (o == "--from" || o == "--to" || o == "--day") {
            if (!CheckDate(v, error)) return false;
            // --day fails neither of these two tests and so sets both ends, a period of one day;
            // --from and --to set one end each and leave the other as it was.
            if (o != "--to") b->from = v;
            if (o != "--from") b->to = v;
        } else if (o == "--month") {
            // The month is checked by way of its first day. The length test comes first so that
            // only a text of seven characters gets "-01" added, and the message replaces the one
            // from CheckDate, which would speak of a day the user never typed.
            if (v.size() != 7 || !CheckDate(v + "-01", error)) {
                *error = "bad month \"" + v + "\": use YYYY-MM";
                return false;
            }
            b->from = v + "-01";
            // Every month has a 28th, so the search for the last day starts there and steps on
            // while the next day is still in the month. For 2026-12 it goes 28, 29, 30, 31 and
            // stops because the next day is 2027-01-01; for 2026-02 it stays at the 28th.
            b->to = v + "-28";
            while (AddDays(b->to, 1).substr(0, 7) == v) b->to = AddDays(b->to, 1);
        } else {
            *error = "unknown option \"" + o + "\" for " + command;
            return false;
        }
    }
    // Dates written YYYY-MM-DD sort as texts in the order of time, so a plain string comparison is
    // enough. It waits until all options are read, since --to may come before --from, and is
    // skipped when either end was not given.
    if (!b->from.empty() && !b->to.empty() && b->to < b->from) {
        *error = "the period ends (" + b->to + ") before it begins (" + b->from + ")";
        return false;
    }
    return true;
}

bool ConsoleOptions(const std::vector<std::string> &a, ConsoleRange *range, bool *follow, std::string *error)
{
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string &o = a[i];
        if (o == "--follow") {
            *follow = true;
            // --follow stands alone, so it must be handled before the test for a value; otherwise
            // "console --follow" would be refused as incomplete.
            continue;
        }
        if (i + 1 >= a.size()) {
            *error = o + " needs a value";
            return false;
        }
        // The index moves on to the value here, and the loop's own ++i then passes it. The
        // reference o still names the option.
        const std::string &v = a[++i];
        if (o == "--since") {
            // A day, or a day and a time.
            const std::string day = v.substr(0, 10);
            // substr throws when its start lies beyond the end, so the time is cut out only when
            // something follows the eleventh character. A text with a bare trailing space gets an
            // empty time and is refused by the length test below.
            const std::string time = v.size() > 11 ? v.substr(11) : "";
            int h = 0, m = 0, sec = 0;
            char tail = 0;
            // The count tells the forms apart: "08:30" fills two fields and "08:30:15" three. The
            // extra character is there to push the count to four when digits are left over, as in
            // "08:3:045", which has the right length but is refused.
            const int fields = std::sscanf(time.c_str(), "%2d:%2d:%2d%c", &h, &m, &sec, &tail);
            // The order of the tests matters: time[2] is read only after the length is known to be
            // 5 or 8. A text of ten characters is a day alone and needs only CheckDate.
            if (!CheckDate(day, error) ||
                (v.size() > 10 && (v[10] != ' ' || (time.size() != 5 && time.size() != 8) || fields < 2 ||
                                   fields > 3 || time[2] != ':' || h > 23 || m > 59 || sec > 59))) {
                *error = "bad time \"" + v + "\": use YYYY-MM-DD or \"YYYY-MM-DD HH:MM[:SS]\"";
                return false;
            }
            // The start is brought to full length, so "2026-12-22 08:30" becomes "2026-12-22
            // 08:30:00". A day alone is kept as it is.
            range->since = v.size() == 10 ? v : day + " " + time + (time.size() == 5 ? ":00" : "");
        } else if (o == "--last") {
            int n = 0;
            if (!Number(v, 1, 100000000, &n)) {
                *error = "bad count \"" + v + "\" for --last: 1 to 100000000";
                return false;
            }
            range->last = n;
        } else {
            *error = "unknown option \"" + o + "\" for console";
            return false;
        }
    }
    return true;
}

// The retention of call records: a day, or a number of days kept (the
// records from before that many days ago go).
bool RetentionDay(const std::string &text, time_t now, std::string *day, std::string *error)
{
    // A plain number is tried first, as a date with its dashes can never pass Number. A number
    // outside 1 to 100000, such as 0, falls through to the date check.
    int days = 0;
    if (Number(text, 1, 100000, &days)) {
        // The day is counted back from the local date, not from UTC. With 30 on 2026-12-22 the
        // result is 2026-11-22, and records from before that day are the ones to go.
        struct tm local;
        localtime_r(&now, &local);
        char today[64];
        std::snprintf(today, sizeof today, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
        *day = AddDays(today, -days);
        return true;
    }
    if (!CheckDate(text, error)) {
        *error = "bad retention \"" + text + "\": a day (YYYY-MM-DD) or the number of days kept";
        return false;
    }
    *day = text;
    return true;
}

int Run(const std::string &dbPath, const std::vector<std::string> &a)
{
    HostSettings settings;
    bool haveLink = false;
    // The settings are filled as the options are read, and the first bad one ends the run. Where
    // an option is repeated the last one counts, also between --tcp and --serial, since each sets
    // the serial flag its own way.
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string &o = a[i];
        if (o == "--quiet") {
            settings.quiet = true;
            continue;
        }
        if (i + 1 >= a.size()) return Fail(o + " needs a value");
        const std::string &v = a[++i];
        if (o == "--tcp") {
            // The address is split at its last colon, so a host part with colons of its own stays
            // whole. A colon in first place means that the host is missing.
            const size_t colon = v.rfind(':');
            if (colon == std::string::npos || colon == 0 || !Number(v.substr(colon + 1), 1, 65535, &settings.link.port))
                return Fail("bad address \"" + v + "\": use HOST:PORT");
            settings.link.host = v.substr(0, colon);
            settings.link.serial = false;
            haveLink = true;
        } else if (o == "--serial") {
            settings.link.device = v;
            settings.link.serial = true;
            haveLink = true;
        } else if (o == "--baud") {
            static const int kRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
            bool known = false;
            // The rates are compared as texts, so only the exact spelling passes: "09600" is
            // refused. After a match atoi has nothing left to go wrong on.
            for (int r : kRates) known = known || std::to_string(r) == v;
            if (!known) return Fail("unsupported baud rate \"" + v + "\": 1200 to 115200");
            settings.link.baud = std::atoi(v.c_str());
        } else if (o == "--driver") {
            settings.driverPath = v;
        } else if (o == "--name") {
            // The trace file's name carries the driver's name, as in 20261222-DEMO-1.trace, so a
            // slash or backslash in it would point to another folder.
            if (v.empty() || v.find_first_of("/\\") != std::string::npos) return Fail("bad driver name \"" + v + "\"");
            settings.driverName = v;
        } else if (o == "--group") {
            if (!Number(v, 1, 100000, &settings.groupLimit)) return Fail("bad group size \"" + v + "\": 1 to 100000");
        } else if (o == "--trace-days") {
            if (!Number(v, 0, 100000, &settings.traceDays)) return Fail("bad trace retention \"" + v + "\": days, 0 to 100000");
        } else if (o == "--number") {
            if (!Number(v, 0, 999999, &settings.driverNumber)) return Fail("bad driver number \"" + v + "\"");
        } else {
            return Fail("unknown option \"" + o + "\" for run");
        }
    }
    if (!haveLink) return Fail("run needs --tcp HOST:PORT or --serial DEVICE");
    HotelDb db;
    std::string error;
    if (!OpenDb(&db, dbPath, &error)) return Fail(error);
    // One run a database: two would take the link from each other.
    const std::string link = settings.link.serial ? "--serial " + settings.link.device
                                                  : "--tcp " + settings.link.host + ":" + std::to_string(settings.link.port);
    std::string holder;
    // The text handed over describes this run, so that a second one can say who holds the
    // database. The lock is taken before CheckAtStart and before the driver is started, so a
    // refused run gets no further than opening the database.
    if (!db.writes.TakeRunLock(
            "pbx_host run, process " + std::to_string(ProcessId()) + ", " + link + ", since " + NowText(), &holder,
            &error)) {
        // Two failures share the false return. An empty holder means the lock could not be tried
        // at all, and error has the reason; otherwise another run has it and is named.
        if (holder.empty()) return Fail(error);
        return Fail("the database " + dbPath + " is in use by " + holder + "; one run a database");
    }
    if (!db.writes.CheckAtStart(&error)) return Fail(error);
    const int status = RunDriverHost(&db, settings, &error);
    if (status != 0) return Fail("cannot load the driver: " + error);
    return 0;
}

// A new database, only where nothing of one is: a log without its database
// is one moved away, which a new database must not take for its own.
int Create(const std::string &dbPath)
{
    FileId id;
    // The empty suffix stands for the database file itself and "-wal" for SQLite's write-ahead log
    // beside it. *suffix is the null character for the first, which is how the message below is
    // chosen.
    for (const char *suffix : {"", "-wal"}) {
        if (PathFileId(dbPath + suffix, &id))
            return Fail(std::string(*suffix ? "a write-ahead log " + dbPath + suffix +
                                                  " lies there without its database: put the database back, or move"
                                                  " the log aside"
                                            : "there is a database " + dbPath + " already") +
                        "; create makes one only where there is none");
    }
    // The record of what an earlier database held is that database's: a
    // new one would be taken for it with everything lost.
    std::string error, aside;
    // This must come before OpenDb, so that the new database does not meet the old record. The
    // time in seconds makes the new name distinct, and the record is kept, not deleted.
    if (PathFileId(dbPath + "-committed", &id)) {
        aside = dbPath + "-committed-" + std::to_string(time(nullptr)) + ".aside";
        if (!MoveNoReplace(dbPath + "-committed", aside, &error)) return Fail(error);
    }
    HotelDb db;
    if (!OpenDb(&db, dbPath, &error)) return Fail(error);
    std::printf("the hotel's database %s is made\n", dbPath.c_str());
    if (!aside.empty())
        std::printf("the record of an earlier database's last commit is kept aside as %s\n", aside.c_str());
    return 0;
}

int FrontDesk(const std::string &dbPath, const std::string &command, const std::vector<std::string> &a)
{
    std::string error;
    // Both helpers write their reason into error, so a condition can chain them with || and end in
    // one Fail(error).
    auto arity = [&](size_t low, size_t high) {
        if (a.size() >= low && a.size() <= high) return true;
        error = command + " takes " + (low == high ? std::to_string(low) : std::to_string(low) + " to " +
                                                                                std::to_string(high)) +
                " argument(s), not " + std::to_string(a.size()) + " (run pbx_host --help)";
        return false;
    };
    // Reads the first count arguments without looking at how many there are, so arity must have
    // passed first; the order in each condition below sees to that.
    auto extensions = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (!CheckExtension(a[i], &error)) return false;
        }
        return true;
    };
    // Everything is checked before the database is opened: bad input writes
    // nothing, not even an empty database.
    Guest guest;
    std::string when;
    bool on = false;
    Bounds bounds;
    ConsoleRange range;
    bool follow = false;
    if (command == "check-in") {
        if (!arity(3, 4) || !extensions(1) || !ToDriverText("first name", a[1], &guest.namePart1, &error) ||
            !ToDriverText("last name", a[2], &guest.namePart2, &error) ||
            (a.size() == 4 && !ToDriverText("language", a[3], &guest.language, &error)))
            return Fail(error);
        // Either part may be empty, for a guest with one name, but not both.
        if (guest.namePart1.empty() && guest.namePart2.empty()) return Fail("the guest needs a name");
        guest.extension = a[0];
    } else if (command == "check-out" || command == "wake-up-cancel") {
        if (!arity(1, 1) || !extensions(1)) return Fail(error);
    } else if (command == "room-change") {
        if (!arity(2, 2) || !extensions(2)) return Fail(error);
    } else if (command == "wake-up") {
        // The day is optional: with two arguments an empty text is passed in its place, and the
        // current time goes along for WakeUpTime to work with.
        if (!arity(2, 3) || !extensions(1) || !WakeUpTime(a[1], a.size() == 3 ? a[2] : "", time(nullptr), &when, &error))
            return Fail(error);
    } else if (command == "dnd") {
        if (!arity(2, 2) || !extensions(1)) return Fail(error);
        if (a[1] != "on" && a[1] != "off") return Fail("dnd takes on or off, not \"" + a[1] + "\"");
        on = a[1] == "on";
    } else if (command == "retry") {
        if (!arity(1, 1)) return Fail(error);
        // Eighteen digits always fit an int64_t, whose largest value has nineteen, so the
        // std::stoll further down cannot throw. A longer limit here would need a check there.
        if (a[0].empty() || a[0].size() > 18 || a[0].find_first_not_of("0123456789") != std::string::npos)
            return Fail("bad command number \"" + a[0] + "\": see the report for the numbers");
    } else if (command == "report" || command == "export-calls") {
        if (!ViewBounds(command, a, &bounds, &error)) return Fail(error);
    } else if (command == "console") {
        if (!ConsoleOptions(a, &range, &follow, &error)) return Fail(error);
    } else if (command == "compact" || command == "create") {
        if (!arity(0, 0)) return Fail(error);
    } else if (command == "archive-calls") {
        if (!arity(2, 2) || !RetentionDay(a[0], time(nullptr), &when, &error)) return Fail(error);
        if (a[1].empty()) return Fail("archive-calls needs a file name");
    } else if (command == "archive-console") {
        if (!arity(2, 2) || !CheckDate(a[0], &error)) return Fail(error);
        if (a[1].empty()) return Fail("archive-console needs a file name");
    } else {
        return Fail("unknown command \"" + command + "\" (run pbx_host --help)");
    }

    // create leaves before the common opening below, which takes only a database that exists.
    if (command == "create") return Create(dbPath);
    // The front desk opens the hotel's database that exists, for reading
    // only where it only reads.
    const bool reads = command == "report" || command == "export-calls" || command == "console";
    HotelDb db;
    if (!OpenDb(&db, dbPath, &error, reads ? SqliteStore::Mode::kRead : SqliteStore::Mode::kExisting))
        return Fail(error);
    bool ok = true;
    // A view is printed as it is read; one the database could not give
    // whole is never left looking whole (below).
    const long long outputAt = reads ? FileOutputAt(stdout) : -1;
    if (command == "check-in") {
        ok = db.desk.CheckIn(guest, &error);
    } else if (command == "check-out") {
        ok = db.desk.CheckOut(a[0], &error);
    } else if (command == "room-change") {
        ok = db.desk.RoomChange(a[0], a[1], &error);
    } else if (command == "wake-up") {
        ok = db.desk.WakeUp(a[0], when, &error);
    } else if (command == "wake-up-cancel") {
        ok = db.desk.WakeUpCancel(a[0], &error);
    } else if (command == "dnd") {
        ok = db.desk.DoNotDisturb(a[0], on, &error);
    } else if (command == "retry") {
        int64_t queued = 0;
        ok = db.desk.Retry(std::stoll(a[0]), &queued, &error);
        if (ok) std::printf("command %s queued again as %lld\n", a[0].c_str(), static_cast<long long>(queued));
    } else if (command == "report") {
        ok = Report(&db.desk, bounds, stdout, &error);
    } else if (command == "export-calls") {
        ok = ExportCalls(&db.desk, bounds, stdout, &error);
    } else if (command == "console") {
        // Console returns a position from which FollowConsole goes on, so no line is lost or shown
        // twice between the two; a negative value means failure.
        const int64_t last = Console(&db.desk, range, stdout, &error);
        ok = last >= 0;
        if (ok && follow) {
            // Stop requests are caught only for --follow, where the loop asks StopRequested and
            // can end in the normal way with status 0.
            CatchStopRequests();
            ok = FollowConsole(&db.desk, last, stdout, [] { return StopRequested(); }, &error);
        }
    } else if (command == "compact") {
        ok = Compact(&db.desk, &error);
        if (ok) std::printf("%s compacted\n", dbPath.c_str());
    } else if (command == "archive-calls") {
        int64_t moved = 0;
        ok = ArchiveCalls(&db.desk, when, a[1], &moved, &error);
        if (ok)
            std::printf("%lld call record(s) from before %s moved to %s\n", static_cast<long long>(moved),
                        when.c_str(), a[1].c_str());
    } else if (command == "archive-console") {
        int64_t moved = 0;
        ok = ArchiveConsole(&db.desk, a[0], a[1], &moved, &error);
        if (ok)
            std::printf("%lld operator line(s) from before %s moved to %s\n", static_cast<long long>(moved),
                        a[0].c_str(), a[1].c_str());
    }
    // Only a view that failed because the database could not be read comes in here. Other
    // failures, and those of commands that write, go to the plain message below.
    if (!ok && reads && db.store.ReadFailed()) {
        // Into a file: what was written of it is taken back. Onto a
        // terminal or into a pipe: a last line says it is short.
        const bool taken = outputAt >= 0 && CutFileOutputBack(stdout, outputAt);
        if (!taken) std::printf("\n*** SHORT: the database could not be read from here on; what is above is not the whole %s ***\n", command.c_str());
        // stdout is buffered and stderr is not, so without the flush the message from Fail could
        // appear ahead of the view it speaks of.
        std::fflush(stdout);
        return Fail("cannot read the database " + dbPath + " (" + db.store.LastError() + "); " +
                    (taken ? "nothing of the " + command + " is printed, as it would be short"
                           : "the " + command + " printed is short") +
                    ": restore the database from a backup");
    }
    if (!ok) return Fail(error);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    PrepareProcess();
    // The database, its journals and the trace file hold guests' names.
    CreateFilesPrivate();
    // The options are looked at by position: --db counts only as the first argument, before the
    // command.
    std::vector<std::string> args = ProgramArguments(argc, argv);
    const char *fromEnvironment = std::getenv("PBX_HOST_DB");
    // A variable that is set but empty counts as not set. --db, read next, wins over both the
    // variable and the default.
    std::string dbPath = fromEnvironment && *fromEnvironment ? fromEnvironment : "hotel.db";
    // A lone "--db" without a path is left in place; it is then taken as the command and refused
    // as unknown.
    if (args.size() >= 2 && args[0] == "--db") {
        dbPath = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (args[0] == "--help" || args[0] == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // A copy, not a reference: the erase that follows moves the arguments down, and args[0] would
    // then be the command's first argument, or nothing.
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "run") return Run(dbPath, args);
    return FrontDesk(dbPath, command, args);
}
