// DateTimeValue and TimeSpanValue: building, taking apart and formatting.
//
// A DateTimeValue counts days since 30 December 1899 00:00 with the time of
// day as the fraction. Before that day the whole part is negative and the
// fraction still counts forwards from midnight (-1.25 is 29 December 1899,
// 06:00). Valid years run from 100 to 9999.
#ifndef PBX_COMMON_DATETIME_H
#define PBX_COMMON_DATETIME_H

#include <string>

#include "pbxdriver.h"
#include "pbxdriver_texts.h"

struct CalendarFields {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

constexpr int kFirstValidYear = 100;
constexpr int kLastValidYear = 9999;

// A date-time from its six fields. A combination that names no real date
// and time (month 1-12, a day of that month with Gregorian leap years, hour
// 0-23, minute and second 0-59, year 100-9999) gives day count 0 with the
// invalid status.
DateTimeValue MakeDateTime(int year, int month, int day, int hour, int minute, int second);

// The calendar fields of a valid date-time, rounded to the nearest second.
// Returns false, leaving *fields alone, for the invalid status or a day
// count outside the valid years.
bool DateTimeToFields(const DateTimeValue &value, CalendarFields *fields);

// Appends the date-time formatted with a strftime-style pattern. Known
// conversions: %Y (four-digit year), %y, %m, %d, %H, %M, %S, %j (day of the
// year) and %%; any other character, and any other conversion, is copied as
// written. False, with nothing appended, for a date-time that cannot be
// taken apart.
bool AppendDateTime(std::string *out, const DateTimeValue &value, const char *pattern);

// The text shown in an operator line in place of a date-time that is invalid.
constexpr const char *kInvalidDateText = pbxtext::kInvalidDate;

// The current local date and time.
DateTimeValue CurrentDateTime();

// The same, with its calendar fields taken from the clock as it reports
// them (no date-time taken apart again); all fields 0 when the value is
// invalid, as DateTimeToFields leaves them.
DateTimeValue CurrentDateTimeFields(CalendarFields *fields);

// A span of the given parts, in days; status valid.
TimeSpanValue MakeTimeSpan(long days, long hours, long minutes, long seconds);

#endif
