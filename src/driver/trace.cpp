/*
 * Appends one line to a trace file beside the executable. Each call of Trace reads the clock once,
 * builds the day's file name from it, opens the file, writes at its end and closes it again, so no
 * handle is kept between calls. A failure goes to the operator and is not returned.
 */
#include "driver/trace.h"

#include <cstdio>

#include "driver/host.h"
#include "platform/platform.h"

namespace {

const char kTraceFailed[] = "Nije uspjelo zapisivanje u TRACE datoteku";

void AppendHexDump(std::string *line, const std::string &text)
{
    // Bytes are taken unsigned, so 0x9E indexes digits 9 and 14 and gives "9E "; a negative char
    // would index outside the table.
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        *line += digits[c >> 4];
        *line += digits[c & 15];
        *line += ' ';
    }
}

}  // namespace

std::string DirectoryOf(const std::string &path)
{
    // Searches backwards and stops before index 0, so a separator that is the first character
    // yields an empty directory.
    for (size_t i = path.size(); i-- > 1;) {
        if (path[i] == kPlatformPathSeparator) return path.substr(0, i);
    }
    return std::string();
}

std::string TraceFileName(const DriverContext *context, const CalendarFields &date)
{
    const char *name = context->driverName ? context->driverName : "";
    char datePart[16];
    std::snprintf(datePart, sizeof datePart, "%04d%02d%02d", date.year, date.month, date.day);
    std::string fileName = DirectoryOf(PlatformExecutablePath());
    fileName += kPlatformPathSeparator;
    fileName += datePart;
    fileName += '-';
    fileName += name;
    fileName += '-';
    fileName += std::to_string(context->driverNumber);
    fileName += ".trace";
    return fileName;
}

void Trace(const DriverContext *context, int direction, const std::string &text)
{
    const DateTimeValue now = CurrentDateTime();
    CalendarFields fields{};
    DateTimeToFields(now, &fields);

    PlatformFile file = kNoPlatformFile;
    if (!PlatformFileOpenShared(TraceFileName(context, fields), &file)) {
        ShowMessageAt(context, now, kTraceFailed);
        return;
    }

    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", fields.hour, fields.minute, fields.second);
    std::string line;
    // Exact for a message: 8 for the clock, 5 for the direction, 3 for the brackets, and four per
    // byte, itself plus its dump.
    line.reserve(16 + text.size() * 4);
    line += clock;
    if (direction == kTraceReceived || direction == kTraceSent) {
        line += direction == kTraceReceived ? " RX: " : " TX: ";
        line += text;
        line += " (";
        AppendHexDump(&line, text);
        line += ')';
    } else {
        line += ' ';
        line += text;
    }

    if (!PlatformFileSeekEnd(file) || !PlatformFileWrite(file, line.data(), line.size()) ||
        !PlatformFileWrite(file, "\r\n", 2)) {
        ShowMessageAt(context, now, kTraceFailed);
    }
    PlatformFileClose(file);
}
