/*
 * Checks what is typed at the desk (extensions, texts, wake-up times, dates) and turns what the
 * store holds into the report, the operator log view, the CSV export and the archives. Readers
 * build a query with its parameters in a list beside it, hand both to FrontDeskStore::Each, and
 * write the rows through Out as they arrive, so a long listing is not collected in memory first.
 * Report and export share Within and kCallAt, which makes them choose the same calls for the same
 * bounds. Archiving goes through MoveOut instead, whose callback appends one batch to a file.
 * Failures come back as false or -1 with the reason in *error, and output already written stays
 * written.
 */
#include "front_desk.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "civil_date.h"
#include "cp1250.h"
#include "front_desk_store.h"
#include "os.h"

// The extension stays text and is not turned into a number, so leading zeros count: "012" and "12"
// both pass and are different extensions. *error is set only on a refusal.
bool CheckExtension(const std::string &extension, std::string *error)
{
    if (extension.empty() || extension.size() > 8 || extension.find_first_not_of("0123456789") != std::string::npos) {
        *error = "bad extension \"" + extension + "\": use 1 to 8 digits";
        return false;
    }
    return true;
}

// Converts first and then looks for control characters, so *cp1250 may already hold the converted
// text when this returns false: use it only after true.
bool ToDriverText(const std::string &what, const std::string &utf8, std::string *cp1250, std::string *error)
{
    std::string bad;
    if (Utf8ToCp1250(utf8, cp1250, &bad)) {
        for (char c : *cp1250) {
            // Without the cast, letters from 0x80 up would be negative where char is signed, and
            // would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                *error = "the " + what + " holds a control character";
                return false;
            }
        }
        return true;
    }
    *error = bad.empty() ? "the " + what + " is not valid UTF-8"
                         : "the " + what + " \"" + utf8 + "\" cannot be written in Windows-1250 (\"" + bad + "\")";
    return false;
}

namespace {

// Takes exactly two digits. The signs and blanks that atoi or sscanf would accept are refused, and
// *value is left alone on failure.
bool TwoDigits(const std::string &text, size_t at, int *value)
{
    if (at + 2 > text.size() || !std::isdigit(static_cast<unsigned char>(text[at])) ||
        !std::isdigit(static_cast<unsigned char>(text[at + 1])))
        return false;
    *value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return true;
}

// The month must be 1 to 12, as it indexes the table unchecked; WakeUpTime tests it earlier in the
// same condition. 2000 and 2024 get 29 days in February, 1900 and 2023 get 28.
int DaysInMonth(int year, int month)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// Without a date the result is the next time the clock shows `clock`: at 22:15 local time, "23:00"
// means today and "06:30" tomorrow. With a date the moment must still lie ahead. The result has
// the form "YYYY-MM-DD HH:MM:00", in local time.
bool WakeUpTime(const std::string &clock, const std::string &date, time_t now, std::string *when, std::string *error)
{
    int hour, minute;
    // The order matters: the size is tested before characters are indexed, and hour and minute are
    // compared only after both TwoDigits calls have set them.
    if (clock.size() != 5 || clock[2] != ':' || !TwoDigits(clock, 0, &hour) || !TwoDigits(clock, 3, &minute) ||
        hour > 23 || minute > 59) {
        *error = "impossible wake-up time \"" + clock + "\": use HH:MM, 00:00 to 23:59";
        return false;
    }
    struct tm local;
    localtime_r(&now, &local);
    // Today's date is the default; a given date overwrites month and day through TwoDigits and the
    // year further down.
    int year = local.tm_year + 1900, month = local.tm_mon + 1, day = local.tm_mday;
    if (!date.empty()) {
        int century, years;
        // The month is tested before DaysInMonth uses it. "2024-02-29" gives century 20 and years
        // 24, a leap year, and passes; "2023-02-29" is refused.
        if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !TwoDigits(date, 0, &century) ||
            !TwoDigits(date, 2, &years) || !TwoDigits(date, 5, &month) || !TwoDigits(date, 8, &day) || month < 1 ||
            month > 12 || day < 1 || day > DaysInMonth(century * 100 + years, month)) {
            *error = "impossible wake-up date \"" + date + "\": use YYYY-MM-DD, a day that exists";
            return false;
        }
        year = century * 100 + years;
    }
    struct tm wanted{};
    wanted.tm_year = year - 1900;
    wanted.tm_mon = month - 1;
    wanted.tm_mday = day;
    wanted.tm_hour = hour;
    wanted.tm_min = minute;
    // -1 lets mktime find out whether daylight saving time holds on that date. A fixed 0 would put
    // the moment an hour off in summer.
    wanted.tm_isdst = -1;
    time_t at = mktime(&wanted);
    // A time equal to `now` counts as passed, so the current minute typed on its full second means
    // tomorrow.
    if (at <= now) {
        if (!date.empty()) {
            *error = "the wake-up time " + date + " " + clock + " has passed";
            return false;
        }
        // This may run past the end of the month: mktime turns 32 January into 1 February, and 32
        // December into 1 January of the next year. The text below reads the date from `wanted`
        // after that correction.
        wanted.tm_mday += 1;  // the same time tomorrow
        // The first mktime call replaced the -1 with today's answer, which would be wrong when the
        // clocks change overnight.
        wanted.tm_isdst = -1;
        at = mktime(&wanted);
    }
    char text[64];
    // Hour and minute are the typed ones, not those in `wanted`, which mktime shifts for a time
    // inside the hour skipped in spring.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:00", wanted.tm_year + 1900, wanted.tm_mon + 1,
                  wanted.tm_mday, hour, minute);
    *when = text;
    return true;
}

// ---------------------------------------------------------------- Reports

namespace {

std::string Format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));

// For short pieces only: a result longer than 511 characters is cut. Text of unknown length goes
// through Out, which makes room for it.
std::string Format(const char *pattern, ...)
{
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

// Croatian money: a decimal comma.
std::string Money(double amount)
{
    std::string text = Format("%.2f", amount);
    // The point is searched for, not assumed, since a locale may already print a comma: 1234.5
    // becomes "1234,50" either way.
    const size_t point = text.find('.');
    if (point != std::string::npos) text[point] = ',';
    return text;
}

const char *WakeUpEventName(const std::string &code)
{
    if (code == "14") return "set";
    if (code == "15") return "cancelled";
    if (code == "22") return "status";
    return "?";
}

// Several codes may share one name, and a code not in the table is shown as it is, so an
// unfamiliar command still appears in the report.
std::string CommandName(const std::string &code)
{
    static const std::map<std::string, std::string> kNames = {
        {"76", "check-in"}, {"66", "check-in"},       {"77", "check-out"},      {"67", "check-out"},
        {"51", "room change"}, {"64", "wake-up set"}, {"65", "wake-up cancelled"}, {"53", "do-not-disturb"}};
    const auto found = kNames.find(code);
    return found == kNames.end() ? code : found->second;
}

// The running host, and storage trouble while it lasts (from the run's
// lock: nothing of it may be in the database yet).
std::string RunLine(FrontDeskStore *db)
{
    const std::string state = db->RunState();
    return state.empty() ? "Host: no pbx_host run on this database\n" : "Host: " + state + "\n";
}

}  // namespace

// ---------------------------------------------------------------- Periods

std::string AddDays(const std::string &date, int days)
{
    int64_t year;
    int month, day;
    // Going through a day number takes care of month and year ends: "2024-02-28" plus 1 is
    // "2024-02-29", and "2024-12-31" plus 1 is "2025-01-01". atoi stops at the dash, so the parts
    // need no cutting out, but the text must have the full YYYY-MM-DD shape because offsets 5 and
    // 8 are not checked.
    CivilFromDays(DaysFromCivil(std::atoi(date.c_str()), std::atoi(date.c_str() + 5), std::atoi(date.c_str() + 8)) + days,
                  &year, &month, &day);
    return Format("%04d-%02d-%02d", static_cast<int>(year), month, day);
}

namespace {

// A condition on a date-time column for the period (and the room on an
// extension column), its parameters appended; "1" when open.
std::string Within(const Bounds &b, const std::string &at, const std::string &extension,
                   std::vector<std::string> *params)
{
    // Starting from "1" lets each condition be added with " AND ". Parameters are appended in the
    // order of their question marks, so a caller that adds conditions of its own must put their
    // parameters after these.
    std::string where = "1";
    // Fixed-width dates compare correctly as text, and "2024-03-01 00:00:00" sorts after its own
    // prefix "2024-03-01", so midnight of the first day is included.
    if (!b.from.empty()) {
        where += " AND " + at + " >= ?";
        params->push_back(b.from);
    }
    // The last day counts in full: a `to` of "2024-03-31" becomes "< 2024-04-01", which still
    // takes "2024-03-31 23:59:59".
    if (!b.to.empty()) {
        where += " AND " + at + " < ?";
        params->push_back(AddDays(b.to, 1));
    }
    // An empty column name means the table cannot be filtered by room here; the room is then
    // ignored and adds no parameter.
    if (!b.room.empty() && !extension.empty()) {
        where += " AND " + extension + " = ?";
        params->push_back(b.room);
    }
    return where;
}

// The time a call is counted at: its start, or when it came for one whose
// start could not be read (the expression of the index call_records_at).
const char kCallAt[] = "(CASE WHEN started_at <> '' THEN started_at ELSE received_at END)";

// Buffered output, each row written as it is read; C1 controls shown as
// \xNN, as the terminal would not (ShownUtf8).
class Out {
public:
    explicit Out(FILE *file) : file_(file) {}
    void operator()(const std::string &text) { Write(text.data(), text.size()); }
    // For ready text held as a const char *: passed to operator() it would be taken as a pattern,
    // and a '%' in a stored line would be read as a conversion. A std::string is written as it is
    // by the overload above.
    void Put(const char *text) { Write(text, std::strlen(text)); }
    void Stop() { stopped_ = true; }
    void operator()(const char *pattern, ...) __attribute__((format(printf, 2, 3)))
    {
        char text[1024];
        va_list args;
        va_start(args, pattern);
        const int n = std::vsnprintf(text, sizeof text, pattern, args);
        va_end(args);
        if (n < 0) return;
        // vsnprintf returns the length it needed without the closing zero: 1023 fits in the
        // buffer, while 1024 means the text was cut and is formatted again below.
        if (static_cast<size_t>(n) < sizeof text) {
            Write(text, static_cast<size_t>(n));
            return;
        }
        std::string longer(static_cast<size_t>(n) + 1, '\0');
        // The first pass used up the arguments, so they must be started again. The extra byte of
        // `longer` takes the closing zero and is dropped before writing.
        va_start(args, pattern);
        std::vsnprintf(&longer[0], longer.size(), pattern, args);
        va_end(args);
        longer.pop_back();
        Write(longer.data(), longer.size());
    }

private:
    FILE *file_;
    bool stopped_ = false;

    void Write(const char *text, size_t size)
    {
        if (stopped_) return;
        // In UTF-8 the C1 controls U+0080 to U+009F begin with the byte C2, so text without that
        // byte can be written directly, without a copy.
        if (std::memchr(text, '\xC2', size) == nullptr) {
            std::fwrite(text, 1, size, file_);
        } else {
            const std::string shown = ShownUtf8(std::string(text, size));
            std::fwrite(shown.data(), 1, shown.size(), file_);
        }
    }
};

}  // namespace

// The position of a query is its section in ReportSections, which also reads the columns by
// number. A query or column that is added or moved here must be changed there as well.
std::vector<std::pair<std::string, std::vector<std::string>>> ReportQueries(const Bounds &b)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> q(8);
    // What can be charged: a call with an amount, of a room the hotel
    // knows; the rest is listed as unbillable below.
    // A period is read through the index of the calls' times (the planner
    // would walk the key for its grouping, the whole table for a period open
    // at one end).
    const bool timed = !b.from.empty() || !b.to.empty();
    // INDEXED BY makes SQLite refuse the query when the index cannot serve it, so the condition
    // must keep using kCallAt exactly as the index has it.
    q[0].first = std::string("SELECT extension, COUNT(*), SUM(billed_seconds), SUM(price) FROM call_records c") +
                 (timed ? " INDEXED BY call_records_at" : "") + " WHERE " + Within(b, kCallAt, "extension", &q[0].second) +
                 " AND price IS NOT NULL AND NOT EXISTS (SELECT 1 FROM unbillable u WHERE u.call_id = c.id)"
                 " GROUP BY extension ORDER BY extension";
    q[1].first = "SELECT started_at, start_text, extension, dialled, billed_seconds, price, price_text, flags,"
                 " billsec_text FROM call_records WHERE " + Within(b, kCallAt, "extension", &q[1].second) +
                 (b.from.empty() && b.to.empty() ? " ORDER BY id" : std::string(" ORDER BY ") + kCallAt + ", id");
    q[2].first = "SELECT at, kind, extension, reason, times, message FROM unbillable WHERE " +
                 Within(b, "at", "extension", &q[2].second) + " ORDER BY id";
    q[3].first = "SELECT at, extension, code, wake_time, status, wake_text FROM wakeup_events WHERE " +
                 Within(b, "at", "extension", &q[3].second) + " ORDER BY id";
    // Rooms show their present state, which has no period, so only the room is carried over. With
    // no dates set, Within does not use the empty time column it is given.
    Bounds roomOnly;
    roomOnly.room = b.room;
    q[4].first = "SELECT r.extension, r.dnd_on, r.wake_at, r.status_code, r.status_at,"
                 " g.name_part1, g.name_part2, g.language"
                 " FROM rooms r LEFT JOIN guests g ON g.extension = r.extension WHERE " +
                 Within(roomOnly, "", "r.extension", &q[4].second) + " ORDER BY r.extension";
    q[5].first = "SELECT kind, COUNT(*) FROM repeats WHERE " + Within(b, "at", "", &q[5].second) +
                 " GROUP BY kind ORDER BY kind";
    // A room change names two extensions, and the command belongs to the report of both rooms.
    // Within can test only one column, so the room condition is added by hand here.
    q[6].first = "SELECT id, code, extension, other_extension, done_at, error_code, retried_as, retry_of"
                 " FROM command_log WHERE " + Within(b, "done_at", "", &q[6].second) +
                 (b.room.empty() ? "" : " AND (extension = ? OR other_extension = ?)") + " ORDER BY id";
    // Appended after Within has added the period's parameters, since these two question marks come
    // last in the text.
    if (!b.room.empty()) q[6].second.insert(q[6].second.end(), {b.room, b.room});
    // A period of trouble is chosen by its beginning: one that began before `from` is not listed,
    // even when it ended later.
    q[7].first = "SELECT began, ended, attempts, reason FROM storage_trouble WHERE " +
                 Within(b, "began", "", &q[7].second) + " ORDER BY id";
    return q;
}

namespace {

bool ReportSections(FrontDeskStore *db, const Bounds &b, FILE *file, std::string *error)
{
    Out out(file);
    out(RunLine(db));
    if (b.Bounded()) {
        // The temporary strings behind c_str() live until the end of the whole statement, so they
        // may be passed straight to the pattern.
        out("Period: %s to %s%s\n", b.from.empty() ? "the first record" : b.from.c_str(),
            b.to.empty() ? "now" : b.to.c_str(), b.room.empty() ? "" : (", room " + b.room).c_str());
    }
    out("\n");
    const auto q = ReportQueries(b);
    bool ok = true;
    auto each = [&](size_t i, const std::function<void(const DbRow &)> &row) {
        // After a failure the short circuit skips the later queries, which also keeps the first
        // *error. Stopping the output keeps a false "none" or a partial total from being printed
        // after the failed part.
        ok = ok && db->Each(q[i].first, Params(q[i].second.begin(), q[i].second.end()), [&](const DbRow &r) {
            row(r);
            return true;
        }, error);
        // Nothing after a part that could not be read: the report ends where
        // the reading did.
        if (!ok) out.Stop();
    };

    out("Calls and charges per room\n");
    out("  %-6s %6s %8s %10s\n", "room", "calls", "seconds", "charge");
    long long calls = 0, seconds = 0;
    double charge = 0;
    each(0, [&](const DbRow &r) {
        out("  %-6s %6lld %8lld %10s\n", r.Text(0), static_cast<long long>(r.Int(1)), static_cast<long long>(r.Int(2)),
            Money(r.Real(3)).c_str());
        calls += r.Int(1);
        seconds += r.Int(2);
        // The total adds the unrounded sums, so it can differ from the printed column: three rooms
        // at 1.004 show 1,00 each and 3,01 in total.
        charge += r.Real(3);
    });
    out("  %-6s %6lld %8lld %10s\n", "total", calls, seconds, Money(charge).c_str());

    out("\nCall records\n");
    long long flagged = 0;
    each(1, [&](const DbRow &r) {
        const char *flags = r.Text(7);
        // A price text is present only when the price was not taken as an amount; it then stands
        // in the column in quotes, in place of the money.
        const std::string price = r.Size(6) == 0 ? Money(r.Real(5)) : "(\"" + r.String(6) + "\")";
        // Seconds the driver's number could not hold: as sent beside it.
        const std::string billed = r.Size(8) == 0 ? r.String(4) : r.String(4) + " (\"" + r.String(8) + "\")";
        // An empty started_at marks a start that could not be read; the exchange's own text is
        // shown in its place.
        if (*r.Text(0) != 0)
            out("  %-19s  %-6s %-14s %5s s %10s", r.Text(0), r.Text(2), r.Text(3), billed.c_str(), price.c_str());
        else
            out("  %-19s  %-6s %-14s %5s s %10s", ("(start \"" + r.String(1) + "\")").c_str(), r.Text(2), r.Text(3),
                billed.c_str(), price.c_str());
        if (*flags != 0) {
            out("  CHECK: %s", flags);
            ++flagged;
        }
        out("\n");
    });
    if (flagged > 0) out("  %lld call record(s) to check before they are charged (stored as sent)\n", flagged);

    out("\nUnbillable: acknowledged to the exchange, not charged\n");
    bool any = false;
    each(2, [&](const DbRow &r) {
        out("  %s  %-10s %-6s %s%s\n", r.Text(0), r.Text(1), *r.Text(2) == 0 ? "-" : r.Text(2), r.Text(3),
            r.Int(4) == 1 ? "" : (" (" + r.String(4) + " times)").c_str());
        // Joined into one std::string so that it is written as it is: a message from the exchange
        // may hold '%' and be of any length.
        out("      as received: " + (r.Size(5) == 0 ? std::string("(not known)") : r.String(5)) + "\n");
        any = true;
    });
    if (!any) out("  none\n");

    out("\nWake-up calls reported by the exchange\n");
    each(3, [&](const DbRow &r) {
        const std::string code = r.String(2);
        // A time that could not be read: as the exchange wrote it.
        const std::string wake = r.Size(3) != 0 ? r.String(3)
                                 : r.Size(5) == 0 ? std::string("(no time)")
                                                  : "(\"" + r.String(5) + "\")";
        out("  %s  %-6s %-10s %s%s\n", r.Text(0), r.Text(1), WakeUpEventName(code),
            code == "14" ? ("for " + wake).c_str() : "",
            code == "22" ? ("status " + r.String(4)).c_str() : "");
    });

    out("\nRooms\n");
    out("  %-6s %-4s %-19s %-14s %s\n", "room", "dnd", "wake-up", "room status", "guest");
    each(4, [&](const DbRow &r) {
        // Picks the time from "YYYY-MM-DD HH:MM:SS": "2024-03-01 14:05:09" gives "14:05". substr
        // throws on a text shorter than 11 characters; EventStore::AddRoomEvent sets the status
        // and its time in one update.
        const std::string status = r.Size(3) == 0 ? "-" : r.String(3) + " at " + r.String(4).substr(11, 5);
        // The guest's texts are converted from Windows-1250 for display. A room without a guest
        // row comes out of the LEFT JOIN with empty names and is shown as free.
        const std::string guest = r.Size(5) == 0 && r.Size(6) == 0
                                      ? "(free)"
                                      : Cp1250ToUtf8(r.String(5)) + " " + Cp1250ToUtf8(r.String(6)) +
                                            (r.Size(7) == 0 ? "" : ", " + Cp1250ToUtf8(r.String(7)));
        out("  %-6s %-4s %-19s %-14s %s\n", r.Text(0), r.Int(1) == 1 ? "on" : "off",
            r.Size(2) == 0 ? "-" : r.String(2).substr(0, 16).c_str(), status.c_str(), guest.c_str());
    });

    out(b.room.empty() ? "\nRepeats: events the exchange sent again, stored once\n"
                       : "\nRepeats: events the exchange sent again, stored once (every room)\n");
    long long repeats = 0;
    each(5, [&](const DbRow &r) {
        const std::string kind = r.String(0);
        // The kinds are those EventStore::RecordRepeat is given: "call", "room" and "wakeup".
        // Another kind added there would be shown here as wake-up events until it gets a name.
        const char *name = kind == "call" ? "call records" : kind == "room" ? "room events" : "wake-up events";
        out("  %-16s %6lld not stored again\n", name, static_cast<long long>(r.Int(1)));
        repeats += r.Int(1);
    });
    if (repeats == 0) out("  none\n");

    out("\nCommands sent to the exchange\n");
    int failed = 0;
    each(6, [&](const DbRow &r) {
        // A command with a second extension shows that one first, then the arrow, then its own
        // extension.
        const std::string what = CommandName(r.String(1)) + " " +
                                 (r.Size(3) == 0 ? r.String(2) : r.String(3) + " -> " + r.String(2));
        const std::string resultCode = r.String(5), retriedAs = r.String(6), retryOf = r.String(7);
        std::string result;
        if (IsUnconfirmed(resultCode)) {
            result = ", FAILED " + resultCode + " (not confirmed by the exchange)" +
                     (retriedAs != "0" ? ", queued again as " + retriedAs
                                       : ", pbx_host retry " + r.String(0) + " sends it again");
            // "0" means that no later command was queued for this one. Only those count as failed,
            // so a command already queued again is not reported as still needing a person.
            if (retriedAs == "0") ++failed;
        } else if (!resultCode.empty()) {
            result = ", result " + resultCode;
        }
        if (retryOf != "0") result += ", again for " + retryOf;
        out("  %3s  %-28s done %s%s\n", r.Text(0), what.c_str(), r.Text(4), result.c_str());
    });
    out("  %d command(s) waiting, %d failed and not queued again\n", db->PendingCommands(), failed);

    out("\nStorage trouble\n");
    any = false;
    each(7, [&](const DbRow &r) {
        out("  " + r.String(0) + " to " + r.String(1).substr(11) + ", " + r.String(2) +
            " failed attempt(s): " + r.String(3) + "\n");
        any = true;
    });
    if (!any) out("  none\n");
    return ok;
}

}  // namespace

bool Report(FrontDeskStore *db, const Bounds &b, FILE *out, std::string *error)
{
    // One reading: the totals and the listings of the same moment, while
    // the host stores beside it.
    return db->Reading([&] { return ReportSections(db, b, out, error); }, error);
}

namespace {

void ConsoleLine(Out &out, const DbRow &r)
{
    out.Put(r.Text(0));
    out.Put("  ");
    out.Put(r.Text(1));
    out.Put("\n");
}

// Storage trouble that lasts is not in the log yet.
void TroubleNow(FrontDeskStore *db, Out &out)
{
    const std::string state = db->RunState();
    // The wording must match the text of the run's lock. The 18 characters skipped are "; storage
    // trouble ", so what is printed goes on with "since ...".
    const size_t trouble = state.find("; storage trouble since ");
    if (trouble != std::string::npos)
        out("(now)                host: STORAGE TROUBLE " + state.substr(trouble + 18) + "\n");
}

// The same layout as on the screen, used for the archive. It does not pass through Out, so control
// characters are kept there as stored.
std::string ConsoleLine(const std::string &at, const std::string &line) { return at + "  " + line + "\n"; }

// The id of the first line to show; -1 on a failure.
int64_t ConsoleStart(FrontDeskStore *db, const ConsoleRange &range, std::string *error)
{
    // 0 means from the first line. It stays 0 when the log holds fewer lines than were asked for,
    // and the whole log is then shown.
    int64_t first = 0;
    const auto take = [&first](const DbRow &r) {
        first = r.Int(0);
        return false;
    };
    bool ok = true;
    // For the last 20 lines, OFFSET 19 skips the 19 newest ids and yields the twentieth.
    if (range.last > 0) {
        // The id of the last N-th line: the lines from it on are the last N.
        ok = db->Each("SELECT id FROM operator_log ORDER BY id DESC LIMIT 1 OFFSET ?",
                      {std::to_string(range.last - 1)}, take, error);
    }
    if (ok && !range.since.empty()) {
        // The first line of that time or later, through the index of the
        // times (the planner would walk the ids from the first for the
        // smallest); the lines after it are filtered by time too (a clock
        // set back writes earlier times after later ones).
        int64_t since = INT64_MAX;  // none so late
        ok = db->Each("SELECT MIN(id) FROM operator_log INDEXED BY operator_log_at WHERE at >= ?", {range.since},
                      [&since](const DbRow &r) {
                          // MIN gives a row even when no line matches, holding NULL; `since` then
                          // keeps its huge value, and no id reaches it.
                          if (!r.Null(0)) since = r.Int(0);
                          return false;
                      },
                      error);
        // Both limits hold together: the later of the two starts wins, so "the last 20 since noon"
        // may be fewer than 20.
        first = std::max(first, since);
    }
    return ok ? first : -1;
}

}  // namespace

int64_t Console(FrontDeskStore *db, const ConsoleRange &range, FILE *file, std::string *error)
{
    Out out(file);
    int64_t first = ConsoleStart(db, range, error);
    if (first < 0) return -1;
    int64_t last = first > 0 ? first - 1 : 0;
    const bool ok = db->Each(range.since.empty() ? "SELECT at, line, id FROM operator_log WHERE id >= ? ORDER BY id"
                                                 : "SELECT at, line, id FROM operator_log WHERE id >= ? AND at >= ?"
                                                   " ORDER BY id",
                             {std::to_string(first), range.since}, [&](const DbRow &r) {
                                 ConsoleLine(out, r);
                                 last = r.Int(2);
                                 return true;
                             },
                             error);
    if (!ok) return -1;
    TroubleNow(db, out);
    return last;
}

// Polls the log: each pass takes the lines with ids above `after` and moves `after` along with
// every line shown, so none is shown twice. It ends with true once `stop` says so, which is asked
// once a pass, and with false when a read fails.
bool FollowConsole(FrontDeskStore *db, int64_t after, FILE *file, const std::function<bool()> &stop, std::string *error)
{
    Out out(file);
    while (!stop()) {
        const bool ok = db->Each("SELECT at, line, id FROM operator_log WHERE id > ? ORDER BY id",
                                 {std::to_string(after)}, [&](const DbRow &r) {
                                     ConsoleLine(out, r);
                                     after = r.Int(2);
                                     return true;
                                 },
                                 error);
        if (!ok) return false;
        // Output to a pipe or file is buffered, so without this new lines would stay unseen until
        // the buffer filled.
        std::fflush(file);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return true;
}

namespace {

// A field of the CSV export: quoted when it holds a comma, a quote or a
// line break (RFC 4180), quotes doubled.
void CsvField(std::string *row, const char *text, size_t size)
{
    // The text must end in a zero as well as have its size, since strpbrk searches up to the zero.
    if (std::strpbrk(text, ",\"\r\n") == nullptr) {
        row->append(text, size);
        return;
    }
    *row += '"';
    for (size_t i = 0; i < size; ++i) {
        // The quote is written once here and once by the next line: a"b becomes "a""b".
        if (text[i] == '"') *row += '"';
        *row += text[i];
    }
    *row += '"';
}

// Twelve names in the order of the columns of kCallsCsvSelect; CallsCsvRow counts to the same
// twelve. A new column has to be added in all three.
const char kCallsCsvHeader[] =
    "id,started_at,start_as_received,extension,dialled,billed_seconds,billed_seconds_as_received,price,"
    "price_as_received,flags,received_at,unbillable\r\n";

// Ends before WHERE so that the export and the archive can each add their own condition on `c`.
// Several unbillable reasons share one cell, parted by "; ". Prices have a decimal point here,
// unlike the comma of the report.
const char kCallsCsvSelect[] =
    "SELECT c.id, c.started_at, c.start_text, c.extension, c.dialled, c.billed_seconds, c.billsec_text,"
    " printf('%.2f', c.price),"
    " c.price_text, c.flags, c.received_at,"
    " (SELECT group_concat(reason, '; ') FROM unbillable u WHERE u.call_id = c.id) FROM call_records c";

void CallsCsvRow(const DbRow &r, std::string *row)
{
    row->clear();
    for (int c = 0; c < 12; ++c) {
        if (c > 0) *row += ',';
        // No amount: the price stays empty (its text says what came).
        if (c == 7 && r.Null(7)) continue;
        CsvField(row, r.Text(c), r.Size(c));
    }
    *row += "\r\n";
}

}  // namespace

std::string CallsCsvQuery(const Bounds &b, std::vector<std::string> *params)
{
    // The condition and order match the report's list of call records, so both show the same calls
    // in the same sequence for the same bounds.
    return std::string(kCallsCsvSelect) + " WHERE " + Within(b, kCallAt, "c.extension", params) +
           (b.from.empty() && b.to.empty() ? " ORDER BY c.id" : std::string(" ORDER BY ") + kCallAt + ", c.id");
}

bool ExportCalls(FrontDeskStore *db, const Bounds &b, FILE *file, std::string *error)
{
    Out out(file);
    // Written before reading, so a period without calls still gives a file with its column names.
    out.Put(kCallsCsvHeader);
    std::vector<std::string> params;
    std::string row;
    const std::string query = CallsCsvQuery(b, &params);
    return db->Each(query, Params(params.begin(), params.end()), [&](const DbRow &r) {
        CallsCsvRow(r, &row);
        out(row);
        return true;
    }, error);
}

bool CheckDate(const std::string &date, std::string *error)
{
    int y = 0, m = 0, d = 0;
    char tail = 0;
    // February has 29 here; the leap year is tested separately below, so "2023-02-29" passes the
    // table and fails there.
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // sscanf alone is too lenient. The tail character catches "2024-01-5-", where the day ends
    // early, and the digit test catches blanks and plus signs. "2024--1-05" gets through with
    // month -1 and falls to the range check below.
    const bool shaped = date.size() == 10 && date[4] == '-' && date[7] == '-' &&
                        std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) == 3 &&
                        date.find_first_not_of("0123456789-") == std::string::npos;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month's range is tested before it indexes kDays.
    if (shaped && y >= 1970 && m >= 1 && m <= 12 && d >= 1 && d <= kDays[m - 1] && (m != 2 || d < 29 || leap))
        return true;
    *error = "bad date \"" + date + "\": use YYYY-MM-DD";
    return false;
}

namespace {

// Lines and records moved out of the database a batch at a time: each
// batch is a short write (see FrontDeskStore::MoveOut).
constexpr int kArchiveBatch = 2000;

}  // namespace

bool ArchiveConsole(FrontDeskStore *db, const std::string &date, const std::string &path, int64_t *moved,
                    std::string *error)
{
    // The given day itself stays: for "2024-03-01" the last line to go may be from 2024-02-29
    // 23:59:59. ArchiveCalls compares with the bare date, which draws the same border.
    const std::string before = date + " 00:00:00";
    std::string failure, text;
    const bool ok = db->MoveOut(
        "operator_log", "at", before, kArchiveBatch, {},
        [&](int64_t from, int64_t to, int64_t *count) {
            // The buffer is shared by the batches; left uncleared, the previous batch would be
            // appended to the archive again.
            text.clear();
            *count = 0;
            // The time is tested as well as the ids, because a clock set back can leave later
            // times among lower ids; those lines are neither archived nor counted. The callback
            // returns true only when the batch was read and its text, if there is any, was
            // appended.
            return db->Each("SELECT at, line FROM operator_log WHERE id > ? AND id <= ? AND at < ? ORDER BY id",
                            {std::to_string(from), std::to_string(to), before},
                            [&](const DbRow &r) {
                                text += ConsoleLine(r.String(0), r.String(1));
                                ++*count;
                                return true;
                            },
                            error) &&
                   (text.empty() || AppendDurably(path, text, &failure));
        },
        moved, error);
    // `failure` is filled only by the append. When it is empty, the reason already in *error from
    // the database stands.
    if (!ok && !failure.empty()) *error = "cannot write the archive " + failure;
    return ok;
}

bool ArchiveCalls(FrontDeskStore *db, const std::string &date, const std::string &path, int64_t *moved,
                  std::string *error)
{
    std::string failure, text;
    std::FILE *existing = OpenFile(path, "rb");
    // The column names are needed when the file is absent or empty; appending to an earlier
    // archive must not repeat them in the middle.
    bool header = existing == nullptr || std::fgetc(existing) == EOF;
    if (existing != nullptr) std::fclose(existing);
    // A batch by its ids, in their order.
    const std::string query =
        std::string(kCallsCsvSelect) + " WHERE c.id > ? AND c.id <= ? AND " + kCallAt + " < ? ORDER BY c.id";
    // What belongs to a call goes with it: its unbillable entry (in the
    // export) and the count of its repeats.
    const std::string moving = std::string("SELECT id FROM call_records WHERE id > ?1 AND id <= ?2 AND ") + kCallAt +
                               " < ?3";
    // The two deletes find their rows through call_records, so they match nothing once the calls
    // are gone, and the export reads the unbillable rows that the first one removes. The kind is
    // tested because event ids of calls, rooms and wake-ups come from separate tables and may be
    // equal.
    const bool ok = db->MoveOut(
        "call_records", kCallAt, date, kArchiveBatch,
        {"DELETE FROM unbillable WHERE call_id IN (" + moving + ")",
         "DELETE FROM repeats WHERE kind = 'call' AND event_id IN (" + moving + ")"},
        [&](int64_t from, int64_t to, int64_t *count) {
            text = header ? kCallsCsvHeader : "";
            *count = 0;
            std::string row;
            const bool read = db->Each(query, {std::to_string(from), std::to_string(to), date}, [&](const DbRow &r) {
                CallsCsvRow(r, &row);
                text += row;
                ++*count;
                return true;
            }, error);
            // The count decides, not the text, which may hold the header alone: a batch without
            // calls writes nothing.
            if (!read || (*count > 0 && !AppendDurably(path, text, &failure))) return false;
            // Cleared only after a successful append, so the names go into the file together with
            // the first calls.
            if (*count > 0) header = false;
            return true;
        },
        moved, error);
    if (!ok && !failure.empty()) *error = "cannot write the archive " + failure;
    return ok;
}

bool Compact(FrontDeskStore *db, std::string *error)
{
    const std::string state = db->RunState();
    // A host running on the database is named in the refusal, its text cut at ", since"; when that
    // is not found, substr keeps the whole text.
    if (!state.empty()) {
        *error = "compact needs the database to itself: stop " + state.substr(0, state.find(", since")) + " first";
        return false;
    }
    return db->Compact(error);
}
