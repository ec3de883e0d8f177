// Calendar arithmetic for the tests, written independently of the driver's
// own, so that tests check the driver's date-times against a second opinion.
#ifndef PBX_TESTS_CALENDAR_H
#define PBX_TESTS_CALENDAR_H

#include <cstdint>
#include <string>

#include "pbxdriver.h"

struct TestCivil {
    int year, month, day, hour, minute, second;
};

int64_t TestDaysFromCivil(int64_t year, int month, int day);  // days since 1970-01-01
TestCivil TestCivilFromSeconds(int64_t secondsSince1970);

// "YYYY-MM-DD HH:MM:SS" of a date-time, or "invalid" for the invalid status.
std::string OleDateText(const DateTimeValue &value);

#endif
