#include "front_desk.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "cp1250.h"
#include "front_desk_store.h"
#include "os.h"

bool CheckExtension(const std::string &extension, std::string *error)
{
    if (extension.empty() || extension.size() > 8 || extension.find_first_not_of("0123456789") != std::string::npos) {
        *error = "bad extension \"" + extension + "\": use 1 to 8 digits";
        return false;
    }
    return true;
}

bool ToDriverText(const std::string &what, const std::string &utf8, std::string *cp1250, std::string *error)
{
    std::string bad;
    if (Utf8ToCp1250(utf8, cp1250, &bad)) {
        for (char c : *cp1250) {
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

bool TwoDigits(const std::string &text, size_t at, int *value)
{
    if (at + 2 > text.size() || !std::isdigit(static_cast<unsigned char>(text[at])) ||
        !std::isdigit(static_cast<unsigned char>(text[at + 1])))
        return false;
    *value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return true;
}

int DaysInMonth(int year, int month)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool WakeUpTime(const std::string &clock, const std::string &date, time_t now, std::string *when, std::string *error)
{
    int hour, minute;
    if (clock.size() != 5 || clock[2] != ':' || !TwoDigits(clock, 0, &hour) || !TwoDigits(clock, 3, &minute) ||
        hour > 23 || minute > 59) {
        *error = "impossible wake-up time \"" + clock + "\": use HH:MM, 00:00 to 23:59";
        return false;
    }
    struct tm local;
    localtime_r(&now, &local);
    int year = local.tm_year + 1900, month = local.tm_mon + 1, day = local.tm_mday;
    if (!date.empty()) {
        int century, years;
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
    wanted.tm_isdst = -1;
    time_t at = mktime(&wanted);
    if (at <= now) {
        if (!date.empty()) {
            *error = "the wake-up time " + date + " " + clock + " has passed";
            return false;
        }
        wanted.tm_mday += 1;  // the same time tomorrow
        wanted.tm_isdst = -1;
        at = mktime(&wanted);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:00", wanted.tm_year + 1900, wanted.tm_mon + 1,
                  wanted.tm_mday, hour, minute);
    *when = text;
    return true;
}

// ---------------------------------------------------------------- Reports

namespace {

std::string Format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));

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

std::string Report(FrontDeskStore *db)
{
    std::string out = RunLine(db) + "\n";
    // What can be charged: a call with an amount, of a room the hotel
    // knows; the rest is listed as unbillable below.
    out += "Calls and charges per room\n";
    out += Format("  %-6s %6s %8s %10s\n", "room", "calls", "seconds", "charge");
    int calls = 0;
    long long seconds = 0;
    double charge = 0;
    for (const auto &r : db->Rows("SELECT extension, COUNT(*), SUM(billed_seconds), SUM(price) FROM call_records"
                                  " WHERE price IS NOT NULL AND id NOT IN (SELECT call_id FROM unbillable)"
                                  " GROUP BY extension ORDER BY extension")) {
        out += Format("  %-6s %6s %8s %10s\n", r[0].c_str(), r[1].c_str(), r[2].c_str(),
                      Money(std::atof(r[3].c_str())).c_str());
        calls += std::atoi(r[1].c_str());
        seconds += std::atoll(r[2].c_str());
        charge += std::atof(r[3].c_str());
    }
    out += Format("  %-6s %6d %8lld %10s\n", "total", calls, seconds, Money(charge).c_str());

    out += "\nCall records\n";
    int flagged = 0;
    for (const auto &r : db->Rows("SELECT started_at, start_text, extension, dialled, billed_seconds, price, price_text,"
                                  " flags, billsec_text FROM call_records ORDER BY id")) {
        const std::string start = !r[0].empty() ? r[0] : "(start \"" + r[1] + "\")";
        const std::string price = r[6].empty() ? Money(std::atof(r[5].c_str())) : "(\"" + r[6] + "\")";
        // Seconds the driver's number could not hold: as sent beside it.
        const std::string billed = r[8].empty() ? r[4] : r[4] + " (\"" + r[8] + "\")";
        out += Format("  %-19s  %-6s %-14s %5s s %10s%s\n", start.c_str(), r[2].c_str(), r[3].c_str(), billed.c_str(),
                      price.c_str(), r[7].empty() ? "" : ("  CHECK: " + r[7]).c_str());
        flagged += r[7].empty() ? 0 : 1;
    }
    if (flagged > 0) out += Format("  %d call record(s) to check before they are charged (stored as sent)\n", flagged);

    out += "\nUnbillable: acknowledged to the exchange, not charged\n";
    const auto unbillable = db->Rows("SELECT at, kind, extension, reason, times, message FROM unbillable ORDER BY id");
    for (const auto &r : unbillable) {
        out += Format("  %s  %-10s %-6s %s%s\n", r[0].c_str(), r[1].c_str(), r[2].empty() ? "-" : r[2].c_str(),
                      r[3].c_str(), r[4] == "1" ? "" : (" (" + r[4] + " times)").c_str());
        out += "      as received: " + (r[5].empty() ? std::string("(not known)") : r[5]) + "\n";
    }
    if (unbillable.empty()) out += "  none\n";

    out += "\nWake-up calls reported by the exchange\n";
    for (const auto &r :
         db->Rows("SELECT at, extension, code, wake_time, status, wake_text FROM wakeup_events ORDER BY id")) {
        // A time that could not be read: as the exchange wrote it.
        const std::string wake = !r[3].empty() ? r[3] : r[5].empty() ? std::string("(no time)") : "(\"" + r[5] + "\")";
        out += Format("  %s  %-6s %-10s %s%s\n", r[0].c_str(), r[1].c_str(), WakeUpEventName(r[2]),
                      r[2] == "14" ? ("for " + wake).c_str() : "",
                      r[2] == "22" ? ("status " + r[4]).c_str() : "");
    }

    out += "\nRooms\n";
    out += Format("  %-6s %-4s %-19s %-14s %s\n", "room", "dnd", "wake-up", "room status", "guest");
    for (const auto &r : db->Rows("SELECT r.extension, r.dnd_on, r.wake_at, r.status_code, r.status_at,"
                                  " g.name_part1, g.name_part2, g.language"
                                  " FROM rooms r LEFT JOIN guests g ON g.extension = r.extension"
                                  " ORDER BY r.extension")) {
        const std::string status = r[3].empty() ? "-" : r[3] + " at " + r[4].substr(11, 5);
        const std::string guest = r[5].empty() && r[6].empty()
                                      ? "(free)"
                                      : Cp1250ToUtf8(r[5]) + " " + Cp1250ToUtf8(r[6]) +
                                            (r[7].empty() ? "" : ", " + Cp1250ToUtf8(r[7]));
        out += Format("  %-6s %-4s %-19s %-14s %s\n", r[0].c_str(), r[1] == "1" ? "on" : "off",
                      r[2].empty() ? "-" : r[2].substr(0, 16).c_str(), status.c_str(), guest.c_str());
    }

    out += "\nRepeats: events the exchange sent again, stored once\n";
    int repeats = 0;
    for (const auto &r : db->Rows("SELECT kind, COUNT(*) FROM repeats GROUP BY kind ORDER BY kind")) {
        const std::string kind = r[0] == "call" ? "call records" : r[0] == "room" ? "room events" : "wake-up events";
        out += Format("  %-16s %6s not stored again\n", kind.c_str(), r[1].c_str());
        repeats += std::atoi(r[1].c_str());
    }
    if (repeats == 0) out += "  none\n";

    out += "\nCommands sent to the exchange\n";
    int failed = 0;
    for (const auto &r : db->Rows("SELECT id, code, extension, other_extension, done_at, error_code, retried_as,"
                                  " retry_of FROM command_log ORDER BY id")) {
        const std::string what =
            CommandName(r[1]) + " " + (r[3].empty() ? r[2] : r[3] + " -> " + r[2]);
        std::string result;
        if (IsUnconfirmed(r[5])) {
            result = ", FAILED " + r[5] + " (not confirmed by the exchange)" +
                     (r[6] != "0" ? ", queued again as " + r[6] : ", pbx_host retry " + r[0] + " sends it again");
            if (r[6] == "0") ++failed;
        } else if (!r[5].empty()) {
            result = ", result " + r[5];
        }
        if (r[7] != "0") result += ", again for " + r[7];
        out += Format("  %3s  %-28s done %s%s\n", r[0].c_str(), what.c_str(), r[4].c_str(), result.c_str());
    }
    const int pending = db->PendingCommands();
    out += Format("  %d command(s) waiting, %d failed and not queued again\n", pending, failed);

    out += "\nStorage trouble\n";
    const auto troubles = db->Rows("SELECT began, ended, attempts, reason FROM storage_trouble ORDER BY id");
    for (const auto &r : troubles)
        out += "  " + r[0] + " to " + r[1].substr(11) + ", " + r[2] + " failed attempt(s): " + r[3] + "\n";
    if (troubles.empty()) out += "  none\n";
    return out;
}

namespace {

std::string ConsoleLine(const std::string &at, const std::string &line) { return at + "  " + line + "\n"; }

}  // namespace

std::string Console(FrontDeskStore *db)
{
    std::string out;
    for (const auto &r : db->Rows("SELECT at, line FROM operator_log ORDER BY id")) out += ConsoleLine(r[0], r[1]);
    // Storage trouble that lasts is not in the log yet.
    const std::string state = db->RunState();
    const size_t trouble = state.find("; storage trouble since ");
    if (trouble != std::string::npos)
        out += "(now)                host: STORAGE TROUBLE " + state.substr(trouble + 18) + "\n";
    return out;
}

bool CheckDate(const std::string &date, std::string *error)
{
    int y = 0, m = 0, d = 0;
    char tail = 0;
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool shaped = date.size() == 10 && date[4] == '-' && date[7] == '-' &&
                        std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) == 3 &&
                        date.find_first_not_of("0123456789-") == std::string::npos;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (shaped && y >= 1970 && m >= 1 && m <= 12 && d >= 1 && d <= kDays[m - 1] && (m != 2 || d < 29 || leap))
        return true;
    *error = "bad date \"" + date + "\": use YYYY-MM-DD";
    return false;
}

bool ArchiveConsole(FrontDeskStore *db, const std::string &date, const std::string &path, int64_t *moved,
                    std::string *error)
{
    std::string failure;
    const bool ok = db->ArchiveOperatorLines(
        date + " 00:00:00",
        [&](const FrontDeskStore::LineBatch &lines) {
            std::string text;
            for (const auto &line : lines) text += ConsoleLine(line.first, line.second);
            return AppendDurably(path, text, &failure);
        },
        moved, error);
    if (!ok && !failure.empty()) *error = "cannot write the archive " + failure;
    return ok;
}
