// The front desk's side of the host: checking what a clerk or a script
// types, queueing it for the exchange, and the reports.
#ifndef PBX_HOST_FRONT_DESK_H
#define PBX_HOST_FRONT_DESK_H

#include <cstdint>
#include <ctime>
#include <string>

class FrontDeskStore;

// Each returns false with *error set to a one-line reason.
bool CheckExtension(const std::string &extension, std::string *error);
// A name or language typed in UTF-8, as Windows-1250.
bool ToDriverText(const std::string &what, const std::string &utf8, std::string *cp1250, std::string *error);
// "HH:MM" with an optional "YYYY-MM-DD" (empty: the next such time from
// `now` on) as "YYYY-MM-DD HH:MM:00". A time that has passed is refused.
bool WakeUpTime(const std::string &clock, const std::string &date, time_t now, std::string *when,
                std::string *error);

// "YYYY-MM-DD", a date of the calendar.
bool CheckDate(const std::string &date, std::string *error);
// Moves the operator lines from before the date into the file (appended,
// as `console` prints them) and out of the database; the call records and
// everything else stay. *moved counts the lines.
bool ArchiveConsole(FrontDeskStore *db, const std::string &date, const std::string &path, int64_t *moved,
                    std::string *error);

// Calls and charges per room, the call records, wake-up calls, room states
// and the commands, as UTF-8 text.
std::string Report(FrontDeskStore *db);
// The operator console: every line the driver showed, with its time.
std::string Console(FrontDeskStore *db);

#endif
