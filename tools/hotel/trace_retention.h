// The driver's trace files kept for a number of days: the driver writes a
// file a day (YYYYMMDD-<name>-<number>.trace beside the host) and never
// removes one; with a retention set, the reference host removes those of
// its driver's name and number from before the days kept.
#ifndef PBX_HOST_TRACE_RETENTION_H
#define PBX_HOST_TRACE_RETENTION_H

#include <string>
#include <vector>

// The trace files in `folder` (ending in its separator) of the driver's
// name and number whose day is before the `days` days that end with `today`
// ("YYYYMMDD"; days 1: today's alone) are removed. Returns their paths;
// *failed gets those that could not be removed.
std::vector<std::string> RemoveOldTraces(const std::string &folder, const std::string &driverName, int driverNumber,
                                         int days, const std::string &today, std::vector<std::string> *failed);

// The first of the days kept: `days` days ending with `today`, "YYYYMMDD".
std::string FirstTraceDayKept(const std::string &today, int days);

#endif
