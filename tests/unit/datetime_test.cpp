// Date-time values against known OLE Automation dates.
#include <cmath>

#include <gtest/gtest.h>

#include "calendar.h"
#include "driven_clock.h"
#include "common/datetime.h"
#include "platform/platform.h"

#ifndef _WIN32
#include <cstdlib>
#include <ctime>
#endif

namespace {

struct KnownDate {
    int year, month, day, hour, minute, second;
    double value;
};

const KnownDate kKnownDates[] = {
    {1899, 12, 30, 0, 0, 0, 0.0},
    {1899, 12, 31, 0, 0, 0, 1.0},
    {1900, 1, 1, 0, 0, 0, 2.0},
    {1900, 3, 1, 0, 0, 0, 61.0},           // 1900 is no leap year
    {1899, 12, 29, 6, 0, 0, -1.25},         // before the epoch the fraction still counts forwards
    {2000, 2, 29, 12, 0, 0, 36585.5},      // 2000 is a leap year
    {2024, 2, 29, 0, 0, 0, 45351.0},
    {2025, 3, 7, 6, 30, 15, 45723.271006944444},
    {9999, 12, 31, 23, 59, 59, 2958465.999988426},
    {100, 1, 1, 0, 0, 0, -657434.0},
};

TEST(DateTime, BuildsKnownOleDates)
{
    for (const KnownDate &k : kKnownDates) {
        SCOPED_TRACE(std::to_string(k.year) + "-" + std::to_string(k.month) + "-" + std::to_string(k.day));
        const DateTimeValue v = MakeDateTime(k.year, k.month, k.day, k.hour, k.minute, k.second);
        EXPECT_EQ(v.status, PBX_DATETIME_VALID);
        EXPECT_NEAR(v.value, k.value, 1e-9);
    }
}

TEST(DateTime, TakesKnownOleDatesApart)
{
    for (const KnownDate &k : kKnownDates) {
        CalendarFields f{};
        ASSERT_TRUE(DateTimeToFields(DateTimeValue{k.value, 0}, &f)) << k.value;
        EXPECT_EQ((std::vector<int>{f.year, f.month, f.day, f.hour, f.minute, f.second}),
                  (std::vector<int>{k.year, k.month, k.day, k.hour, k.minute, k.second}))
            << k.value;
    }
}

TEST(DateTime, ImpossibleFieldsGiveZeroAndInvalid)
{
    const int impossible[][6] = {
        {2025, 13, 1, 0, 0, 0}, {2025, 0, 1, 0, 0, 0},   {2025, 4, 31, 0, 0, 0},
        {2023, 2, 29, 0, 0, 0}, {1900, 2, 29, 0, 0, 0},  {2025, 1, 0, 0, 0, 0},
        {2025, 1, 1, 24, 0, 0}, {2025, 1, 1, 0, 60, 0},  {2025, 1, 1, 0, 0, 60},
        {2025, 1, 1, -1, 0, 0}, {99, 12, 31, 0, 0, 0},   {10000, 1, 1, 0, 0, 0},
        {0, 0, 0, 0, 0, 0},
    };
    for (const auto &f : impossible) {
        const DateTimeValue v = MakeDateTime(f[0], f[1], f[2], f[3], f[4], f[5]);
        EXPECT_EQ(v.status, PBX_DATETIME_INVALID) << f[0] << "-" << f[1] << "-" << f[2] << " " << f[3];
        EXPECT_EQ(v.value, 0.0);
    }
}

// Every day from 1899 to 2100 at a few times of day survives the round trip,
// and agrees with the tests' own calendar.
TEST(DateTime, RoundTripsEveryDayAgainstASecondCalendar)
{
    const int64_t epoch = TestDaysFromCivil(1899, 12, 30);
    for (int64_t day = TestDaysFromCivil(1890, 1, 1); day < TestDaysFromCivil(2101, 1, 1); ++day) {
        const TestCivil c = TestCivilFromSeconds(day * 86400 + 23 * 3600 + 59 * 60 + 59);
        const DateTimeValue v = MakeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second);
        ASSERT_EQ(v.status, 0);
        ASSERT_EQ(static_cast<int64_t>(std::trunc(v.value)), day - epoch) << c.year << "-" << c.month << "-" << c.day;
        CalendarFields f{};
        ASSERT_TRUE(DateTimeToFields(v, &f));
        ASSERT_EQ(f.day, c.day);
        ASSERT_EQ(f.month, c.month);
        ASSERT_EQ(f.year, c.year);
        ASSERT_EQ(f.second, 59);
    }
}

TEST(DateTime, RoundsToTheNearestSecond)
{
    CalendarFields f{};
    // 23:59:59.7 on 2024-02-29 is 00:00:00 of 1 March.
    ASSERT_TRUE(DateTimeToFields(DateTimeValue{45351.0 + (86399.7 / 86400.0), 0}, &f));
    EXPECT_EQ((std::vector<int>{f.year, f.month, f.day, f.hour, f.minute, f.second}),
              (std::vector<int>{2024, 3, 1, 0, 0, 0}));
}

TEST(DateTime, RefusesInvalidStatusAndOutOfRange)
{
    CalendarFields f{1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(DateTimeToFields(DateTimeValue{45351.0, 1}, &f));
    EXPECT_FALSE(DateTimeToFields(DateTimeValue{2958466.0, 0}, &f));  // year 10000
    EXPECT_FALSE(DateTimeToFields(DateTimeValue{-657435.0, 0}, &f));  // year 99
    EXPECT_FALSE(DateTimeToFields(DateTimeValue{NAN, 0}, &f));
    EXPECT_EQ(f.year, 1);  // untouched
}

TEST(DateTime, FormatsPatterns)
{
    const DateTimeValue v = MakeDateTime(2025, 3, 7, 6, 30, 15);
    const struct {
        const char *pattern;
        const char *text;
    } cases[] = {
        {"%Y-%m-%d %H:%M:%S", "2025-03-07 06:30:15"},
        {"%d.%m.%Y %H:%M:%S", "07.03.2025 06:30:15"},
        {"%H:%M", "06:30"},
        {"%Y%m%d", "20250307"},
        {"%y %j %%", "25 066 %"},
        {"plain", "plain"},
        {"%q%", "%q%"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(FormatDateTime(v, c.pattern), c.text) << c.pattern;
    EXPECT_EQ(FormatDateTime(MakeDateTime(100, 1, 1, 0, 0, 0), "%Y"), "0100");
}

TEST(DateTime, InvalidFormatsAsEmpty)
{
    EXPECT_EQ(FormatDateTime(MakeDateTime(2025, 4, 31, 0, 0, 0), "%Y-%m-%d"), "");
}

TEST(DateTime, SpansCountDays)
{
    EXPECT_DOUBLE_EQ(MakeTimeSpan(0, 0, 1, 5).days, 65.0 / 86400.0);
    EXPECT_DOUBLE_EQ(MakeTimeSpan(1, 2, 0, 0).days, 26.0 / 24.0);
    EXPECT_EQ(MakeTimeSpan(0, 0, 0, 0).days, 0.0);
    EXPECT_EQ(MakeTimeSpan(0, 0, 0, 0).status, 0);
}

#ifndef _WIN32
// The local time follows a change of the zone at once, also within the same
// second of the clock.
TEST(LocalTime, FollowsAChangeOfZoneWithinOneSecond)
{
    DrivenClockSetMs(5000);
    DrivenClockSetLocal(2009, 3, 5, 9, 5, 7);
    const struct {
        const char *zone;
        int hour;
    } cases[] = {
        {"UTC0", 9}, {"UTC0", 9}, {"XYZ-2", 11}, {"ABC+5", 4}, {"ABC+5", 4}, {"UTC0", 9},
    };
    for (const auto &c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        const LocalTimeFields now = PlatformLocalTime();
        EXPECT_EQ(now.hour, c.hour) << c.zone;
        EXPECT_EQ(now.second, 7) << c.zone;
    }
    setenv("TZ", "UTC0", 1);
    tzset();
    DrivenClockUseRealTime();
}
#endif

}  // namespace
