/*
 * Turns calendar dates into day counts and back by stepping through whole years and months, and
 * writes a driver date-time as text. OleDateText moves its day count to the 1970 base with
 * TestDaysFromCivil, then has TestCivilFromSeconds split the result into fields. No state is kept.
 */
#include "calendar.h"

#include <cmath>
#include <cstdio>

namespace {

bool Leap(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int MonthDays(int64_t year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return days[month - 1] + (month == 2 && Leap(year));
}

}  // namespace

int64_t TestDaysFromCivil(int64_t year, int month, int day)
{
    int64_t days = 0;
    // At most one of the two year loops runs. For 1899-12-30 the second takes off 25932 days, and
    // the months and days add 363, giving -25569.
    for (int64_t y = 1970; y < year; ++y) days += Leap(y) ? 366 : 365;
    for (int64_t y = year; y < 1970; ++y) days -= Leap(y) ? 366 : 365;
    for (int m = 1; m < month; ++m) days += MonthDays(year, m);
    return days + day - 1;
}

TestCivil TestCivilFromSeconds(int64_t seconds)
{
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division rounds towards zero, so -1 s gives day 0 and rest -1; this makes it day -1,
    // 23:59:59.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    int64_t year = 1970;
    while (days < 0) days += Leap(--year) ? 366 : 365;
    while (days >= (Leap(year) ? 366 : 365)) days -= Leap(year++) ? 366 : 365;
    int month = 1;
    while (days >= MonthDays(year, month)) days -= MonthDays(year, month++);
    return TestCivil{static_cast<int>(year), month, static_cast<int>(days + 1),
                     static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                     static_cast<int>(rest % 60)};
}

std::string OleDateText(const DateTimeValue &value)
{
    if (value.status != 0) return "invalid";
    // Whole days before or after 1899-12-30; the fraction counts forwards
    // from midnight on either side.
    const double whole = std::trunc(value.value);
    // For -1.25 the whole part is -1 and the fraction 0.25, or 21600 s, giving 1899-12-29
    // 06:00:00.
    const int64_t seconds = static_cast<int64_t>(std::llround(std::fabs(value.value - whole) * 86400.0));
    const int64_t day = static_cast<int64_t>(whole) + TestDaysFromCivil(1899, 12, 30);
    const TestCivil c = TestCivilFromSeconds(day * 86400 + seconds);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day,
                  c.hour, c.minute, c.second);
    return text;
}
