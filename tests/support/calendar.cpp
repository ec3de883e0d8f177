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
    for (int64_t y = 1970; y < year; ++y) days += Leap(y) ? 366 : 365;
    for (int64_t y = year; y < 1970; ++y) days -= Leap(y) ? 366 : 365;
    for (int m = 1; m < month; ++m) days += MonthDays(year, m);
    return days + day - 1;
}

TestCivil TestCivilFromSeconds(int64_t seconds)
{
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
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
    const int64_t seconds = static_cast<int64_t>(std::llround(std::fabs(value.value - whole) * 86400.0));
    const int64_t day = static_cast<int64_t>(whole) + TestDaysFromCivil(1899, 12, 30);
    const TestCivil c = TestCivilFromSeconds(day * 86400 + seconds);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day,
                  c.hour, c.minute, c.second);
    return text;
}

std::string Cp1250ToUtf8(const std::string &text)
{
    // Code points of the bytes 0x80 to 0xFF of Windows-1250 (0 where unassigned).
    static const uint16_t high[128] = {
        0x20AC, 0,      0x201A, 0,      0x201E, 0x2026, 0x2020, 0x2021, 0,      0x2030, 0x0160,
        0x2039, 0x015A, 0x0164, 0x017D, 0x0179, 0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0,      0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0,
        0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB,
        0x00AC, 0x00AD, 0x00AE, 0x017B, 0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6,
        0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C, 0x0154, 0x00C1,
        0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A,
        0x00CD, 0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,
        0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1, 0x00E2,
        0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, 0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED,
        0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7, 0x0159,
        0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9};
    std::string out;
    for (unsigned char c : text) {
        unsigned code = c < 0x80 ? c : high[c - 0x80];
        if (code == 0) code = 0xFFFD;
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | code >> 6);
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | code >> 12);
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}
