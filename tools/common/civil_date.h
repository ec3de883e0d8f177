// Dates of the proleptic Gregorian calendar as day counts, for the tools
// (the host's date-times, the trace reader's file names). Days are counted
// from 1970-01-01; any year, the years before 1 as 0, -1 and so on.
#ifndef PBX_TOOLS_CIVIL_DATE_H
#define PBX_TOOLS_CIVIL_DATE_H

#include <cstdint>

// The day of year-month-day (month 1..12, day 1..31, as far as the month
// has days; other values count on past the month's end or back before it).
int64_t DaysFromCivil(int64_t year, int month, int day);

// The year, month and day of a day count: the inverse of DaysFromCivil.
void CivilFromDays(int64_t days, int64_t *year, int *month, int *day);

#endif
