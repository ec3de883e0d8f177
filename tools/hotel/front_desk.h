// The front desk's side of the host: checking what a clerk or a script
// types, queueing it for the exchange, and the reports.
#ifndef PBX_HOST_FRONT_DESK_H
#define PBX_HOST_FRONT_DESK_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class FrontDeskStore;

// Each returns false with *error set to a one-line reason.
bool CheckExtension(const std::string &extension, std::string *error);
// A name or language typed in UTF-8, as Windows-1250.
bool ToDriverText(const std::string &what, const std::string &utf8, std::string *cp1250, std::string *error);
// "HH:MM" with an optional "YYYY-MM-DD" (empty: the next such time from
// `now` on) as "YYYY-MM-DD HH:MM:00". A time that has passed is refused.
bool WakeUpTime(const std::string &clock, const std::string &date, time_t now, std::string *when,
                std::string *error);

// "YYYY-MM-DD", a date of the calendar.
bool CheckDate(const std::string &date, std::string *error);
// Moves the operator lines from before the date into the file (appended,
// as `console` prints them) and out of the database; the call records and
// everything else stay. *moved counts the lines.
//
// The archive works in small transactions, a pause after each, so that a
// running host's writes never wait long; each batch is written to the disk
// before its lines are deleted (a crash between leaves them in both). The
// pages freed are given back to the disk as it goes (a database made before
// the host did so needs one `compact`).
bool ArchiveConsole(FrontDeskStore *db, const std::string &date, const std::string &path, int64_t *moved,
                    std::string *error);
// The same for the call records from before the day: appended to the file
// as CSV (the export's header when the file is new), then deleted with
// their unbillable entries and repeats.
bool ArchiveCalls(FrontDeskStore *db, const std::string &date, const std::string &path, int64_t *moved,
                  std::string *error);
// Gives the free pages back to the disk (VACUUM), setting the database to
// do so by itself from then on; refused while a run holds the database.
bool Compact(FrontDeskStore *db, std::string *error);

// The day `days` after "YYYY-MM-DD" (before it when negative).
std::string AddDays(const std::string &date, int days);

// A period of the hotel's history and a room: `from` and `to` are days
// ("YYYY-MM-DD"), both included; empty: open on that side. A call counts
// at its start (when it came, for one whose start could not be read),
// everything else at the time it was stored.
struct Bounds {
    std::string from, to, room;
    bool Bounded() const { return !from.empty() || !to.empty() || !room.empty(); }
};

// The views print their rows as they read them (UTF-8 text), so that their
// memory stays the same whatever the history; a day's report reads that
// day's rows through the indexes. False with *error set when the database
// failed on the way (what was printed stays printed).
//
// Calls and charges per room, the call records, unbillable calls, wake-up
// calls, room states, repeats, the commands and storage trouble.
bool Report(FrontDeskStore *db, const Bounds &bounds, FILE *out, std::string *error);
// The report's queries with their parameters, in its order (the tests
// read their plans).
std::vector<std::pair<std::string, std::vector<std::string>>> ReportQueries(const Bounds &bounds);

// The operator console: the lines the driver showed, with their times;
// every one, those from `since` ("YYYY-MM-DD" or with a time) on, or the
// last `last` of them (both: the later start). Returns the id of the last
// line printed (0: none), -1 on a failure.
struct ConsoleRange {
    std::string since;
    int64_t last = 0;
};
int64_t Console(FrontDeskStore *db, const ConsoleRange &range, FILE *out, std::string *error);
// A live tail: the lines after `after` as they come, every quarter of a
// second, until `stop` says so.
bool FollowConsole(FrontDeskStore *db, int64_t after, FILE *out, const std::function<bool()> &stop, std::string *error);

// The call records of the period (and room) as CSV for the accountant
// (RFC 4180: commas, CRLF, a header line; UTF-8; amounts with a decimal
// point, empty when there is none), oldest first.
bool ExportCalls(FrontDeskStore *db, const Bounds &bounds, FILE *out, std::string *error);
// Its query with its parameters (the benchmark gives it to the shell).
std::string CallsCsvQuery(const Bounds &bounds, std::vector<std::string> *params);

#endif
