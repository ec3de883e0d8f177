#include "common/datetime.h"

#include <cmath>
#include <cstring>

#include "common/text.h"
#include "platform/platform.h"

namespace {

constexpr long kDaysFrom1970To1899 = -25569;  // 1899-12-30 as days since 1970-01-01
constexpr double kSecondsPerDay = 86400.0;

// Storage kept from one call to the next: the last value asked for of each
// conversion, with its answer. The clock is read many times a second and the
// dates of one run are mostly the same day.
struct KeptStorage {
    struct {
        int year, month, day;
        long serial;
    } daySerial = {1899, 12, 30, 0};
    struct {
        long serial;
        int year, month, day;
    } dateOfSerial = {0, 1899, 12, 30};
    // The clock's last second (at first the fields all 0, which name no
    // date) and its date-time.
    struct {
        LocalTimeFields second;
        DateTimeValue value;
    } clock = {{0, 0, 0, 0, 0, 0}, {0.0, PBX_DATETIME_INVALID}};
} kept;

bool IsLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long DaysFromCivil(long year, int month, int day)
{
    year -= month <= 2;
    const long era = (year >= 0 ? year : year - 399) / 400;
    const long yearOfEra = year - era * 400;
    const long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(long days, int *year, int *month, int *day)
{
    days += 719468;
    const long era = (days >= 0 ? days : days - 146096) / 146097;
    const long dayOfEra = days - era * 146097;
    const long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long mp = (5 * dayOfYear + 2) / 153;
    *day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(yearOfEra + era * 400 + (*month <= 2));
}

const long kFirstSerialDay = DaysFromCivil(kFirstValidYear, 1, 1) - kDaysFrom1970To1899;
const long kLastSerialDay = DaysFromCivil(kLastValidYear, 12, 31) - kDaysFrom1970To1899;

// The day count since 1899-12-30 of a date, or false for a date that names
// no day of the valid years. The last valid date is kept with its count.
bool DaySerial(int year, int month, int day, long *serial)
{
    auto &last = kept.daySerial;
    if (year != last.year || month != last.month || day != last.day) {
        if (year < kFirstValidYear || year > kLastValidYear || month < 1 || month > 12 || day < 1 ||
            day > DaysInMonth(year, month)) {
            return false;
        }
        last = {year, month, day, DaysFromCivil(year, month, day) - kDaysFrom1970To1899};
    }
    *serial = last.serial;
    return true;
}

// The calendar date of a day count since 1899-12-30, with the last count
// asked for kept in the same way.
void DateOfSerial(long serial, CalendarFields *fields)
{
    auto &last = kept.dateOfSerial;
    if (serial != last.serial) {
        last.serial = serial;
        CivilFromDays(serial + kDaysFrom1970To1899, &last.year, &last.month, &last.day);
    }
    fields->year = last.year;
    fields->month = last.month;
    fields->day = last.day;
}

const char kDayFirstPattern[] = "%d.%m.%Y %H:%M:%S";
const char kYearFirstPattern[] = "%Y-%m-%d %H:%M:%S";

// A number of 0 or more in decimal, with leading zeros to `width` digits
// ("%0*ld"); returns the end of what it wrote.
char *PutNumber(char *out, long number, int width)
{
    char digits[24];
    char *const end = digits + sizeof digits;
    char *p = PutDecimalBefore(end, number);
    while (end - p < width) *--p = '0';
    const size_t size = static_cast<size_t>(end - p);
    std::memcpy(out, p, size);
    return out + size;
}

DateTimeValue ClockDateTime(const LocalTimeFields &now);

}  // namespace

DateTimeValue MakeDateTime(int year, int month, int day, int hour, int minute, int second)
{
    DateTimeValue result{0.0, PBX_DATETIME_VALID};
    long serial = 0;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
        !DaySerial(year, month, day, &serial)) {
        result.status = PBX_DATETIME_INVALID;
        return result;
    }
    const double fraction = (hour * 3600.0 + minute * 60.0 + second) / kSecondsPerDay;
    result.value = serial >= 0 ? serial + fraction : serial - fraction;
    return result;
}

bool DateTimeToFields(const DateTimeValue &value, CalendarFields *fields)
{
    if (value.status != PBX_DATETIME_VALID || !std::isfinite(value.value)) return false;
    const double whole = std::trunc(value.value);
    if (whole < kFirstSerialDay - 1.0 || whole > kLastSerialDay + 1.0) return false;
    long serial = static_cast<long>(whole);
    long seconds = std::lround(std::fabs(value.value - whole) * kSecondsPerDay);
    if (seconds >= 86400) {
        seconds -= 86400;
        serial += 1;
    }
    if (serial < kFirstSerialDay || serial > kLastSerialDay) return false;
    DateOfSerial(serial, fields);
    fields->hour = static_cast<int>(seconds / 3600);
    fields->minute = static_cast<int>(seconds / 60 % 60);
    fields->second = static_cast<int>(seconds % 60);
    return true;
}

bool AppendDateTime(std::string *out, const DateTimeValue &value, const char *pattern)
{
    CalendarFields f;
    if (pattern == nullptr || !DateTimeToFields(value, &f)) return false;
    // The two full patterns the driver writes, "%d.%m.%Y %H:%M:%S" and
    // "%Y-%m-%d %H:%M:%S", are written without reading them.
    const bool dayFirst = std::strcmp(pattern, kDayFirstPattern) == 0;
    if (dayFirst || std::strcmp(pattern, kYearFirstPattern) == 0) {
        char text[19];
        char *t = text;
        if (dayFirst) {
            t = PutTwoDigits(t, f.day);
            *t++ = '.';
            t = PutTwoDigits(t, f.month);
            *t++ = '.';
            t = PutTwoDigits(PutTwoDigits(t, f.year / 100), f.year % 100);
        } else {
            t = PutTwoDigits(PutTwoDigits(t, f.year / 100), f.year % 100);
            *t++ = '-';
            t = PutTwoDigits(t, f.month);
            *t++ = '-';
            t = PutTwoDigits(t, f.day);
        }
        *t++ = ' ';
        t = PutTwoDigits(t, f.hour);
        *t++ = ':';
        t = PutTwoDigits(t, f.minute);
        *t++ = ':';
        t = PutTwoDigits(t, f.second);
        out->append(text, sizeof text);
        return true;
    }
    // Written into a buffer and handed over a buffer at a time; every field
    // of a date-time taken apart is 0 or more, and none is wider than four
    // digits.
    char text[64];
    char *const full = text + sizeof text - 8;
    char *t = text;
    for (const char *p = pattern; *p; ++p) {
        if (t >= full) {
            out->append(text, static_cast<size_t>(t - text));
            t = text;
        }
        if (*p != '%' || p[1] == 0) {
            *t++ = *p;
            continue;
        }
        ++p;
        switch (*p) {
        case 'Y': t = PutNumber(t, f.year, 4); break;
        case 'y': t = PutTwoDigits(t, f.year % 100); break;
        case 'm': t = PutTwoDigits(t, f.month); break;
        case 'd': t = PutTwoDigits(t, f.day); break;
        case 'H': t = PutTwoDigits(t, f.hour); break;
        case 'M': t = PutTwoDigits(t, f.minute); break;
        case 'S': t = PutTwoDigits(t, f.second); break;
        case 'j':
            t = PutNumber(t, DaysFromCivil(f.year, f.month, f.day) - DaysFromCivil(f.year, 1, 1) + 1, 3);
            break;
        case '%': *t++ = '%'; break;
        default:
            *t++ = '%';
            *t++ = *p;
            break;
        }
    }
    out->append(text, static_cast<size_t>(t - text));
    return true;
}

DateTimeValue CurrentDateTime()
{
    LocalTimeFields now = PlatformLocalTime();
    if (now.second > 59) now.second = 59;  // a leap second
    return ClockDateTime(now);
}

DateTimeValue CurrentDateTimeFields(CalendarFields *fields)
{
    LocalTimeFields now = PlatformLocalTime();
    if (now.second > 59) now.second = 59;  // a leap second
    const DateTimeValue value = ClockDateTime(now);
    if (value.status == PBX_DATETIME_VALID) {
        *fields = CalendarFields{now.year, now.month, now.day, now.hour, now.minute, now.second};
    } else {
        *fields = CalendarFields{0, 0, 0, 0, 0, 0};
    }
    return value;
}

namespace {

// The date-time of the clock's fields, kept for the second last asked for.
DateTimeValue ClockDateTime(const LocalTimeFields &now)
{
    const LocalTimeFields &last = kept.clock.second;
    if (now.second != last.second || now.minute != last.minute || now.hour != last.hour ||
        now.day != last.day || now.month != last.month || now.year != last.year) {
        kept.clock.second = now;
        kept.clock.value = MakeDateTime(now.year, now.month, now.day, now.hour, now.minute, now.second);
    }
    return kept.clock.value;
}

}  // namespace

TimeSpanValue MakeTimeSpan(long days, long hours, long minutes, long seconds)
{
    const double total = static_cast<double>(days) * kSecondsPerDay + hours * 3600.0 +
                         minutes * 60.0 + static_cast<double>(seconds);
    return TimeSpanValue{total / kSecondsPerDay, 0};
}
