// The daily trace file beside the host's executable: one line for each
// message sent, each frame received and each link event.
//
// File: <directory of the executable><separator>YYYYMMDD-<driverName>-<driverNumber>.trace
// Lines, each ended by CR LF:
//   event     "HH:MM:SS <text>"
//   received  "HH:MM:SS RX: <text> (<hex dump>)"
//   sent      "HH:MM:SS TX: <text> (<hex dump>)"
// The hex dump writes every byte of the text as two upper-case digits and
// a blank. The file is opened and closed for every line and shared without
// restriction, so it can be read, moved or deleted while the driver runs;
// it is opened for appending and each line, CR LF included, is one write.
#ifndef PBX_COMMON_TRACE_H
#define PBX_COMMON_TRACE_H

#include <string>

#include "common/datetime.h"
#include "pbxdriver.h"

enum TraceDirection {
    kTraceEvent = 0,     // also any value other than 1 and 2
    kTraceReceived = 1,
    kTraceSent = 2,
};

// Appends one line. Never fails towards the caller. When the file cannot be
// opened or written, the operator sees "Nije uspjelo zapisivanje u TRACE
// datoteku <path>: <the system's reason>" once; the lines lost after it
// are counted, and the count is shown once an hour while the failures go
// on, those since the last such line ("... jo\x9A <n> redaka (<reason>)"),
// and all of them when a line is written again ("TRACE datoteka <path>
// ponovo se zapisuje; nije zapisano <n> redaka"). Each line is stamped with the moment Trace was
// entered.
void Trace(const DriverContext *context, int direction, const std::string &text);

// No failure of the trace file known, as at load. Used by tests that link
// the driver statically.
void ResetTraceFailures();

// Appends one event line as Trace does, but with none of the storage that
// Trace and the platform layer keep from line to line: for a line written
// while another Run of the process may be inside Trace on another thread
// (a Run refused). The file is opened through its narrow name.
void TraceAside(const DriverContext *context, const std::string &text);

// The path of the file for lines written on `date`, in the narrow form of
// the executable's path (the ANSI code page on Windows, where the driver
// itself opens the file through the wide API).
std::string TraceFileName(const DriverContext *context, const CalendarFields &date);

#endif
