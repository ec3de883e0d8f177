/*
 * Removes one driver's day files once they fall before the days to keep. The first day kept is
 * worked out as eight digits, then a wildcard listing supplies candidate paths. Each path must
 * match folder, day and driver exactly before its day is compared and the file deleted.
 */
#include "trace_retention.h"

#include <cstdio>
#include <cstdlib>

#include "civil_date.h"
#include "os.h"

std::string FirstTraceDayKept(const std::string &today, int days)
{
    const int64_t day = DaysFromCivil(std::atoi(today.substr(0, 4).c_str()), std::atoi(today.substr(4, 2).c_str()),
                                      std::atoi(today.substr(6, 2).c_str()));
    int64_t year;
    int month, dayOfMonth;
    // Today is itself one of the days, hence days - 1: "20240301" with 3 days goes back 2, over
    // the leap day, to "20240228".
    CivilFromDays(day - (days - 1), &year, &month, &dayOfMonth);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d", static_cast<int>(year), month, dayOfMonth);
    return text;
}

std::vector<std::string> RemoveOldTraces(const std::string &folder, const std::string &driverName, int driverNumber,
                                         int days, const std::string &today, std::vector<std::string> *failed)
{
    std::vector<std::string> removed;
    if (days < 1) return removed;
    const std::string first = FirstTraceDayKept(today, days);
    // Any day's file; the name and number are compared whole below (a name
    // may hold what a pattern would take for wildcards).
    const std::string tail = "-" + driverName + "-" + std::to_string(driverNumber) + ".trace";
    for (const std::string &path : ExpandWildcards(folder + "[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]-*.trace")) {
        const std::string name = path.substr(path.size() < folder.size() ? 0 : folder.size());
        // The length check stops a longer name from matching: driver number 1 must not take the
        // files of number 11.
        if (path.compare(0, folder.size(), folder) != 0 || name.size() != 8 + tail.size() ||
            name.compare(8, std::string::npos, tail) != 0 || name.find_first_not_of("0123456789") < 8)
            continue;
        // Fixed-width YYYYMMDD sorts as text in date order.
        if (name.substr(0, 8) >= first) continue;
        if (RemoveFile(path)) {
            removed.push_back(path);
        } else if (failed != nullptr) {
            failed->push_back(path);
        }
    }
    return removed;
}
