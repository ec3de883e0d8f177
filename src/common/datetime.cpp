#include "common/datetime.h"

#include <cmath>
#include <cstdio>

#include "platform/platform.h"

namespace {

constexpr long kDaysFrom1970To1899 = -25569;  // 1899-12-30 as days since 1970-01-01
constexpr double kSecondsPerDay = 86400.0;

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

// The number in decimal, with leading zeros to `width` digits ("%0*ld").
void AppendNumber(std::string *out, long number, int width)
{
    char digits[24];
    if (number < 0) {
        std::snprintf(digits, sizeof digits, "%0*ld", width, number);
        *out += digits;
        return;
    }
    char *end = digits + sizeof digits;
    char *p = end;
    do {
        *--p = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    while (end - p < width && p > digits) *--p = '0';
    out->append(p, static_cast<size_t>(end - p));
}

}  // namespace

DateTimeValue MakeDateTime(int year, int month, int day, int hour, int minute, int second)
{
    DateTimeValue result{0.0, PBX_DATETIME_VALID};
    if (year < kFirstValidYear || year > kLastValidYear || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59) {
        result.status = PBX_DATETIME_INVALID;
        return result;
    }
    const long serial = DaysFromCivil(year, month, day) - kDaysFrom1970To1899;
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
    CivilFromDays(serial + kDaysFrom1970To1899, &fields->year, &fields->month, &fields->day);
    fields->hour = static_cast<int>(seconds / 3600);
    fields->minute = static_cast<int>(seconds / 60 % 60);
    fields->second = static_cast<int>(seconds % 60);
    return true;
}

std::string FormatDateTime(const DateTimeValue &value, const char *pattern)
{
    CalendarFields f;
    if (pattern == nullptr || !DateTimeToFields(value, &f)) return std::string();
    std::string out;
    for (const char *p = pattern; *p; ++p) {
        if (*p != '%' || p[1] == 0) {
            out += *p;
            continue;
        }
        ++p;
        switch (*p) {
        case 'Y': AppendNumber(&out, f.year, 4); break;
        case 'y': AppendNumber(&out, f.year % 100, 2); break;
        case 'm': AppendNumber(&out, f.month, 2); break;
        case 'd': AppendNumber(&out, f.day, 2); break;
        case 'H': AppendNumber(&out, f.hour, 2); break;
        case 'M': AppendNumber(&out, f.minute, 2); break;
        case 'S': AppendNumber(&out, f.second, 2); break;
        case 'j':
            AppendNumber(&out, DaysFromCivil(f.year, f.month, f.day) - DaysFromCivil(f.year, 1, 1) + 1, 3);
            break;
        case '%': out += '%'; break;
        default:
            out += '%';
            out += *p;
            break;
        }
    }
    return out;
}

DateTimeValue CurrentDateTime()
{
    LocalTimeFields now = PlatformLocalTime();
    if (now.second > 59) now.second = 59;  // a leap second
    return MakeDateTime(now.year, now.month, now.day, now.hour, now.minute, now.second);
}

TimeSpanValue MakeTimeSpan(long days, long hours, long minutes, long seconds)
{
    const double total = static_cast<double>(days) * kSecondsPerDay + hours * 3600.0 +
                         minutes * 60.0 + static_cast<double>(seconds);
    return TimeSpanValue{total / kSecondsPerDay, 0};
}
