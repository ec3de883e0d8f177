// Date-time values against known OLE Automation dates.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "calendar.h"
#include "driven_clock.h"
#include "formatting.h"
#include "common/datetime.h"
#include "platform/platform.h"

#ifndef _WIN32
#include <cstdlib>
#include <ctime>
#endif

namespace {

// Checks the driver's date-time values, a day count with a status, in both directions:
// MakeDateTime builds them from fields, DateTimeToFields takes them apart, and FormatDateTime and
// AppendDateTime turn them into text. Expected results come from fixed tables, from arithmetic in
// the tests or from the test helpers' own calendar, so a mistake shared by building and taking
// apart still shows. The clock tests set the driven clock, which outlives a single test, and
// return it to real time at their end; the zone test also leaves TZ at UTC0.
struct KnownDate {
    int year, month, day, hour, minute, second;
    // Days since 1899-12-30, with the time of day as a fraction of 86400 seconds: 06:30:15 is
    // 23415 seconds, so 2025-03-07 at that time is 45723 + 0.271006944.
    double value;
};

// Two tests run through this table, one building the value and one taking it apart, so a row must
// hold both ways. It includes both ends of the valid range, 100-01-01 and the last second of 9999.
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
        // 1e-9 of a day is less than a tenth of a millisecond: digits rounded off in the table
        // pass, a value one second out (about 1.2e-5) does not.
        EXPECT_NEAR(v.value, k.value, 1e-9);
    }
}

TEST(DateTime, TakesKnownOleDatesApart)
{
    for (const KnownDate &k : kKnownDates) {
        CalendarFields f{};
        // An assertion rather than an expectation, since the fields mean nothing when the call
        // refuses the value.
        ASSERT_TRUE(DateTimeToFields(DateTimeValue{k.value, 0}, &f)) << k.value;
        EXPECT_EQ((std::vector<int>{f.year, f.month, f.day, f.hour, f.minute, f.second}),
                  (std::vector<int>{k.year, k.month, k.day, k.hour, k.minute, k.second}))
            << k.value;
    }
}

// An invalid date has the value 0.0, which is also midnight of 1899-12-30, so only the status
// tells the two apart. That is why both are checked.
TEST(DateTime, ImpossibleFieldsGiveZeroAndInvalid)
{
    // Nearly every row breaks a single field, so a missing check on that field shows up alone.
    // 1900-02-29 needs the century rule, and the years 99 and 10000 lie just outside the valid
    // range.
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
    // Starting in 1890 takes in several thousand days before the epoch, where the day numbers are
    // negative.
    for (int64_t day = TestDaysFromCivil(1890, 1, 1); day < TestDaysFromCivil(2101, 1, 1); ++day) {
        // The last second of the day is the hardest one: the slightest rounding upwards would move
        // the value into the next day.
        const TestCivil c = TestCivilFromSeconds(day * 86400 + 23 * 3600 + 59 * 60 + 59);
        const DateTimeValue v = MakeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second);
        ASSERT_EQ(v.status, 0);
        // Truncation towards zero gives the day on both sides of the epoch, because the time is
        // subtracted from a negative day. 1899-12-29 23:59:59 is about -1.99999 and truncates to
        // -1; rounding down would give -2.
        ASSERT_EQ(static_cast<int64_t>(std::trunc(v.value)), day - epoch) << c.year << "-" << c.month << "-" << c.day;
        CalendarFields f{};
        ASSERT_TRUE(DateTimeToFields(v, &f));
        ASSERT_EQ(f.day, c.day);
        ASSERT_EQ(f.month, c.month);
        ASSERT_EQ(f.year, c.year);
        ASSERT_EQ(f.second, 59);
    }
}

// Dates are built and taken apart whatever came before them: each date of
// the table after each other (a different day, the same day at another
// time, an impossible date, the same day with an impossible time) gives the
// same value as when it is asked for twice, the day the tests' calendar
// counts, and its own fields back.
TEST(DateTime, TheSameWhateverDateCameBefore)
{
    // All 16 dates are paired with all 16, themselves included, so any result carried over from
    // the previous call meets both a date it fits and dates it does not.
    const int dates[][6] = {
        {2025, 3, 7, 6, 30, 15},  {2025, 3, 7, 23, 59, 59}, {2025, 3, 8, 0, 0, 0},   {1899, 12, 30, 0, 0, 0},
        {1899, 12, 30, 12, 0, 0}, {1899, 12, 29, 6, 0, 0},  {100, 1, 1, 0, 0, 0},    {9999, 12, 31, 23, 59, 59},
        {2024, 2, 29, 1, 2, 3},   {2023, 2, 29, 1, 2, 3},   {2025, 3, 7, 24, 0, 0},  {2025, 3, 7, 6, 60, 0},
        {2025, 3, 7, 6, 30, -1},  {0, 0, 0, 0, 0, 0},       {2025, 3, 32, 6, 30, 15}, {99, 12, 31, 0, 0, 0},
    };
    const int64_t epoch = TestDaysFromCivil(1899, 12, 30);
    for (const auto &before : dates) {
        for (const auto &d : dates) {
            const std::string name = std::to_string(d[0]) + "-" + std::to_string(d[1]) + "-" + std::to_string(d[2]) +
                                     " " + std::to_string(d[3]) + ":" + std::to_string(d[4]) + ":" +
                                     std::to_string(d[5]) + " after " + std::to_string(before[0]) + "-" +
                                     std::to_string(before[1]) + "-" + std::to_string(before[2]);
            SCOPED_TRACE(name);
            // The order of these three calls is the test: v is built straight after the other
            // date, and again straight after v itself, where a remembered day could be reused.
            const DateTimeValue first = MakeDateTime(before[0], before[1], before[2], before[3], before[4], before[5]);
            const DateTimeValue v = MakeDateTime(d[0], d[1], d[2], d[3], d[4], d[5]);
            const DateTimeValue again = MakeDateTime(d[0], d[1], d[2], d[3], d[4], d[5]);
            EXPECT_EQ(v.status, again.status);
            // Compared bit by bit, so not even a difference in the last digit or in the sign of
            // zero is let through.
            EXPECT_EQ(std::memcmp(&v.value, &again.value, sizeof v.value), 0);
            // The limits are checked first, so the calendar is asked only about years and months
            // that exist. A day past the end of its month comes back in another month: 2023-02-29
            // turns into 1 March, and 3 is not 2.
            const bool real = d[0] >= 100 && d[0] <= 9999 && d[3] >= 0 && d[3] <= 23 && d[4] >= 0 && d[4] <= 59 &&
                              d[5] >= 0 && d[5] <= 59 && d[1] >= 1 && d[1] <= 12 && d[2] >= 1 &&
                              TestCivilFromSeconds(TestDaysFromCivil(d[0], d[1], d[2]) * 86400).month == d[1];
            if (!real) {
                EXPECT_EQ(v.status, PBX_DATETIME_INVALID);
                EXPECT_EQ(v.value, 0.0);
                continue;
            }
            ASSERT_EQ(v.status, PBX_DATETIME_VALID);
            const double day = static_cast<double>(TestDaysFromCivil(d[0], d[1], d[2]) - epoch);
            const double fraction = (d[3] * 3600 + d[4] * 60 + d[5]) / 86400.0;
            // Before the epoch the time moves the value away from zero: 1899-12-29 06:00 is day -1
            // and fraction 0.25, giving -1.25 and not -0.75.
            EXPECT_NEAR(v.value, day >= 0 ? day + fraction : day - fraction, 1e-9);
            CalendarFields f{};
            // The result is ignored because first may be one of the impossible dates; the fields
            // that count come from the next call.
            DateTimeToFields(first, &f);  // the day taken apart last is another one
            ASSERT_TRUE(DateTimeToFields(v, &f));
            EXPECT_EQ((std::vector<int>{f.year, f.month, f.day, f.hour, f.minute, f.second}),
                      (std::vector<int>(d, d + 6)));
        }
    }
}

// Rounding has to happen before the value is split into fields, since the extra second here
// carries through minute, hour, day and month. Cutting off the fraction would give 23:59:59 of 29
// February.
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
    // Filled with recognisable numbers, so that a refused call that writes to the fields gives
    // itself away.
    CalendarFields f{1, 2, 3, 4, 5, 6};
    // The day itself is valid, so the refusal can only come from the status.
    EXPECT_FALSE(DateTimeToFields(DateTimeValue{45351.0, 1}, &f));
    // One day past 9999-12-31, which is 2958465; the next check is one day before 100-01-01, which
    // is -657434.
    EXPECT_FALSE(DateTimeToFields(DateTimeValue{2958466.0, 0}, &f));  // year 10000
    EXPECT_FALSE(DateTimeToFields(DateTimeValue{-657435.0, 0}, &f));  // year 99
    // NaN compares false with everything, so a range check that only looks for too small or too
    // large would let it through.
    EXPECT_FALSE(DateTimeToFields(DateTimeValue{NAN, 0}, &f));
    EXPECT_EQ(f.year, 1);  // untouched
}

TEST(DateTime, FormatsPatterns)
{
    const DateTimeValue v = MakeDateTime(2025, 3, 7, 6, 30, 15);
    // %j is the day of the year in three digits: 31 + 28 + 7 = 66 for 7 March 2025. An unknown
    // letter such as %q, and a single % at the end, are copied as they stand.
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
    // The year is padded to four digits.
    EXPECT_EQ(FormatDateTime(MakeDateTime(100, 1, 1, 0, 0, 0), "%Y"), "0100");
}

// A long pattern gives what its parts give one by one, appended to what the
// text held already, for dates at the ends of the valid years too.
TEST(DateTime, LongPatternsAsTheirParts)
{
    // No part ends in an unfinished %, so joining two parts cannot form a new code and the joined
    // text must equal the texts of the parts.
    const char *const parts[] = {"%Y-%m-%d %H:%M:%S", " %j", " %y", "%%", " %d.%m.%Y", "%q", "text of its own ",
                                 "%H%M%S", "%j%j%j", ""};
    const DateTimeValue values[] = {MakeDateTime(2025, 3, 7, 6, 30, 15), MakeDateTime(100, 1, 1, 0, 0, 0),
                                    MakeDateTime(9999, 12, 31, 23, 59, 59), MakeDateTime(2024, 12, 31, 9, 5, 7),
                                    MakeDateTime(2000, 2, 29, 12, 0, 0)};
    for (const DateTimeValue &v : values) {
        std::string pattern;
        std::string expected = "kept ";
        // Twelve rounds of ten parts check 120 patterns for each date, each one part longer than
        // the last, so the output passes through many lengths.
        for (int round = 0; round < 12; ++round) {
            for (const char *part : parts) {
                pattern += part;
                expected += FormatDateTime(v, part);
                std::string text = "kept ";
                ASSERT_TRUE(AppendDateTime(&text, v, pattern.c_str()));
                ASSERT_EQ(text, expected) << pattern;
            }
        }
        std::string text = "kept";
        // A refused date returns false and leaves the text as it was, with no half-written piece
        // added.
        EXPECT_FALSE(AppendDateTime(&text, MakeDateTime(2025, 2, 29, 0, 0, 0), pattern.c_str()));
        EXPECT_EQ(text, "kept");
    }
    EXPECT_EQ(FormatDateTime(MakeDateTime(100, 1, 1, 0, 0, 0), "%y %j"), "00 001");
    EXPECT_EQ(FormatDateTime(MakeDateTime(2024, 12, 31, 0, 0, 0), "%j"), "366");
    EXPECT_EQ(FormatDateTime(MakeDateTime(2025, 12, 31, 0, 0, 0), "%j"), "365");
    EXPECT_EQ(FormatDateTime(MakeDateTime(2025, 2, 1, 0, 0, 0), "%j%"), "032%");
}

// FormatDateTime returns only text, so an empty string is how its caller learns of an invalid
// date; AppendDateTime reports it by returning false.
TEST(DateTime, InvalidFormatsAsEmpty)
{
    EXPECT_EQ(FormatDateTime(MakeDateTime(2025, 4, 31, 0, 0, 0), "%Y-%m-%d"), "");
}

// The clock's date-time is kept for its second: read again and again, and
// after a change of any one of its fields alone, it is the value of the
// fields the clock reports.
TEST(DateTime, TheClockAsItsFieldsSecondBySecond)
{
    // After the repeated first row, second, minute, hour, day, month and year change one at a
    // time. A kept value that ignored one of these fields would be returned stale in that row. The
    // last row goes back to the first moment.
    const int moments[][6] = {
        {2009, 3, 5, 9, 5, 7},   {2009, 3, 5, 9, 5, 7},   {2009, 3, 5, 9, 5, 8},   {2009, 3, 5, 9, 6, 8},
        {2009, 3, 5, 10, 6, 8},  {2009, 3, 6, 10, 6, 8},  {2009, 4, 6, 10, 6, 8},  {2010, 4, 6, 10, 6, 8},
        {2010, 4, 6, 10, 6, 8},  {1970, 1, 2, 0, 0, 0},   {2012, 2, 29, 23, 59, 59}, {2009, 3, 5, 9, 5, 7},
    };
    for (const auto &m : moments) {
        DrivenClockSetLocal(m[0], m[1], m[2], m[3], m[4], m[5]);
        const DateTimeValue expected = MakeDateTime(m[0], m[1], m[2], m[3], m[4], m[5]);
        // The first read follows a change of the clock, the later ones find it unchanged; both
        // ways of reading must agree each time.
        for (int read = 0; read < 3; ++read) {
            const DateTimeValue now = CurrentDateTime();
            CalendarFields f{};
            const DateTimeValue withFields = CurrentDateTimeFields(&f);
            ASSERT_EQ(now.status, PBX_DATETIME_VALID) << m[0] << "-" << m[1] << "-" << m[2];
            EXPECT_EQ(std::memcmp(&now.value, &expected.value, sizeof now.value), 0)
                << m[0] << "-" << m[1] << "-" << m[2] << " " << m[3] << ":" << m[4] << ":" << m[5];
            EXPECT_EQ(std::memcmp(&withFields.value, &expected.value, sizeof now.value), 0);
            EXPECT_EQ((std::vector<int>{f.year, f.month, f.day, f.hour, f.minute, f.second}),
                      (std::vector<int>(m, m + 6)));
        }
    }
    DrivenClockUseRealTime();
}

// The arguments run from days down to seconds: one minute and five seconds are 65 / 86400 of a
// day, one day and two hours are 26 / 24.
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
    // In TZ strings the sign is the offset to add to reach UTC, so XYZ-2 is two hours ahead (9
    // becomes 11) and ABC+5 five hours behind (9 becomes 4). The clock is not moved between rows,
    // so only the zone can change the hour.
    const struct {
        const char *zone;
        int hour;
    } cases[] = {
        {"UTC0", 9}, {"UTC0", 9}, {"XYZ-2", 11}, {"ABC+5", 4}, {"ABC+5", 4}, {"UTC0", 9},
    };
    for (const auto &c : cases) {
        setenv("TZ", c.zone, 1);
        // Makes the C library read the changed TZ.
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
