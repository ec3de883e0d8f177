#include "common/trace.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "common/host.h"
#include "platform/platform.h"

namespace {

const char kTraceFailed[] = "Nije uspjelo zapisivanje u TRACE datoteku";

// "%02X " of every byte value.
using HexPair = std::array<char, 3>;
const std::array<HexPair, 256> kHexPairs = [] {
    static const char digits[] = "0123456789ABCDEF";
    std::array<HexPair, 256> pairs{};
    for (size_t c = 0; c < pairs.size(); ++c) pairs[c] = HexPair{digits[c >> 4], digits[c & 15], ' '};
    return pairs;
}();

void AppendHexDump(std::string *line, const std::string &text)
{
    const size_t at = line->size();
    line->resize(at + 3 * text.size());
    // Bounds in locals: the stores through `out` may alias any byte.
    const unsigned char *in = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *const end = in + text.size();
    char *out = &(*line)[at];
    for (; in != end; ++in, out += 3) std::memcpy(out, kHexPairs[*in].data(), 3);
}

// Two decimal digits of 0 to 99.
char *PutTwoDigits(char *out, int value)
{
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
    return out + 2;
}

bool IsTwoDigits(int value)
{
    return value >= 0 && value <= 99;
}

// "YYYYMMDD" of the date, as "%04d%02d%02d" writes it.
void AppendDatePart(std::string *out, const CalendarFields &date)
{
    char part[16];
    if (date.year >= 0 && date.year <= 9999 && IsTwoDigits(date.month) && IsTwoDigits(date.day)) {
        char *p = PutTwoDigits(PutTwoDigits(part, date.year / 100), date.year % 100);
        p = PutTwoDigits(PutTwoDigits(p, date.month), date.day);
        out->append(part, static_cast<size_t>(p - part));
        return;
    }
    std::snprintf(part, sizeof part, "%04d%02d%02d", date.year, date.month, date.day);
    *out += part;
}

// "HH:MM:SS" of the time, as "%02d:%02d:%02d" writes it.
void AppendClock(std::string *out, const CalendarFields &time)
{
    char clock[16];
    if (IsTwoDigits(time.hour) && IsTwoDigits(time.minute) && IsTwoDigits(time.second)) {
        char *p = PutTwoDigits(clock, time.hour);
        *p++ = ':';
        p = PutTwoDigits(p, time.minute);
        *p++ = ':';
        p = PutTwoDigits(p, time.second);
        out->append(clock, static_cast<size_t>(p - clock));
        return;
    }
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", time.hour, time.minute, time.second);
    *out += clock;
}

// The line being written. Its storage is kept from line to line unless a
// long frame made it large.
std::string &LineText()
{
    static std::string line;
    constexpr size_t kKeptCapacity = 16 * 1024;
    if (line.capacity() > kKeptCapacity) std::string().swap(line);
    line.clear();
    return line;
}

}  // namespace

std::string DirectoryOf(const std::string &path)
{
    for (size_t i = path.size(); i-- > 1;) {
        if (path[i] == kPlatformPathSeparator) return path.substr(0, i);
    }
    return std::string();
}

std::string TraceFileName(const DriverContext *context, const CalendarFields &date)
{
    const char *name = context->driverName ? context->driverName : "";
    // The executable's folder is taken apart once; the query is made again
    // only while it finds no path.
    static std::string folder;
    static bool folderKnown = false;
    if (!folderKnown) {
        const std::string executable = PlatformExecutablePath();
        folder = DirectoryOf(executable);
        folderKnown = !executable.empty();
    }
    std::string fileName;
    fileName.reserve(folder.size() + 48 + std::strlen(name));
    fileName += folder;
    fileName += kPlatformPathSeparator;
    AppendDatePart(&fileName, date);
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

    std::string &line = LineText();
    line.reserve(16 + text.size() * 4);
    AppendClock(&line, fields);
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
