// Running the driver: loads its module, fills a DriverContext with this
// host's callbacks (the hotel database and the link behind them) and calls
// Run on a thread of its own until a stop request (SIGINT or SIGTERM; on
// Windows Ctrl+C or the console's closing).
#ifndef PBX_HOST_DRIVER_HOST_H
#define PBX_HOST_DRIVER_HOST_H

#include <string>

#include "ack_hold.h"
#include "link.h"
#include "pbxdriver.h"

class HotelDb;

struct HostSettings {
    std::string driverPath;  // empty: the driver's module beside this program
    LinkSettings link;
    std::string driverName = "PBX";
    int driverNumber = 1;
    bool quiet = false;  // operator lines to the database only
    // Group commit: events held in one open transaction at most, and how
    // long (see ack_hold.h).
    int groupLimit = 128;
    int groupBoundMs = 20;
    // The driver's trace files kept for this many days (today's included),
    // older ones of its name and number removed as the run starts and as
    // each day begins; 0: all are kept (the driver itself removes none).
    int traceDays = 0;
};

// Returns 0 once Run has returned after a stop signal, 1 when the module
// cannot be loaded (with *error set).
int RunDriverHost(HotelDb *db, const HostSettings &settings, std::string *error);

// Days since 30 December 1899 with the time of day as the fraction, from
// "YYYY-MM-DD HH:MM:SS"; the status is invalid for any other text.
DateTimeValue DateTimeFromText(const std::string &text);
// "YYYY-MM-DD HH:MM:SS" of a date-time; empty for the invalid status.
std::string TextFromDateTime(const DateTimeValue &value);

#endif
