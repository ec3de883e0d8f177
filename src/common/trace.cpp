#include "common/trace.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "common/host.h"
#include "common/text.h"
#include "platform/platform.h"

namespace {

const char kTraceFailed[] = "Nije uspjelo zapisivanje u TRACE datoteku";

// "%02X " of every byte value, and a fourth byte: a pair is stored as one
// word of four bytes, whose last one the next pair overwrites.
using HexPair = std::array<char, 4>;
const std::array<HexPair, 256> kHexPairs = [] {
    static const char digits[] = "0123456789ABCDEF";
    std::array<HexPair, 256> pairs{};
    for (size_t c = 0; c < pairs.size(); ++c) pairs[c] = HexPair{digits[c >> 4], digits[c & 15], ' ', ' '};
    return pairs;
}();

void AppendHexDump(std::string *line, const std::string &text)
{
    const size_t at = line->size();
    const size_t size = 3 * text.size();
    line->resize(at + size + 1);  // room for the last word's fourth byte
    // Bounds in locals: the stores through `out` may alias any byte.
    const unsigned char *in = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *const end = in + text.size();
    char *out = &(*line)[at];
    for (; end - in >= 4; in += 4, out += 12) {
        std::memcpy(out, kHexPairs[in[0]].data(), 4);
        std::memcpy(out + 3, kHexPairs[in[1]].data(), 4);
        std::memcpy(out + 6, kHexPairs[in[2]].data(), 4);
        std::memcpy(out + 9, kHexPairs[in[3]].data(), 4);
    }
    for (; in != end; ++in, out += 3) std::memcpy(out, kHexPairs[*in].data(), 4);
    line->resize(at + size);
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

// "YYYYMMDD-<driverName>-<driverNumber>.trace", appended to *out.
void AppendTraceFileLeaf(std::string *out, const DriverContext *context, const CalendarFields &date)
{
    const char *name = context->driverName ? context->driverName : "";
    AppendDatePart(out, date);
    *out += '-';
    *out += name;
    *out += '-';
    AppendDecimal(out, context->driverNumber);
    *out += ".trace";
}

}  // namespace

std::string TraceFileName(const DriverContext *context, const CalendarFields &date)
{
    std::string fileName = DirectoryOf(PlatformExecutablePath());
    fileName += kPlatformPathSeparator;
    AppendTraceFileLeaf(&fileName, context, date);
    return fileName;
}

void Trace(const DriverContext *context, int direction, const std::string &text)
{
    CalendarFields fields{};
    const DateTimeValue now = CurrentDateTimeFields(&fields);

    // The file's name and the line are built in storage kept from line to
    // line (the line's is given up after a long frame made it large). The
    // name is built again only when the day, the driver's name or its
    // number is not the one it was built from.
    static std::string leaf;
    static std::string leafName;
    static CalendarFields leafDay{};
    static int32_t leafNumber = 0;
    static bool leafKnown = false;
    const char *name = context->driverName ? context->driverName : "";
    if (!leafKnown || fields.year != leafDay.year || fields.month != leafDay.month || fields.day != leafDay.day ||
        context->driverNumber != leafNumber || std::strcmp(leafName.c_str(), name) != 0) {
        leaf.clear();
        AppendTraceFileLeaf(&leaf, context, fields);
        leafName.assign(name);
        leafDay = fields;
        leafNumber = context->driverNumber;
        leafKnown = true;
    }
    PlatformFile file = kNoPlatformFile;
    if (!PlatformOpenBesideExecutable(leaf.data(), leaf.size(), &file)) {
        ShowMessageAt(context, now, kTraceFailed);
        return;
    }

    std::string &line = LineText();
    line.reserve(18 + text.size() * 4);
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
    line += "\r\n";

    // One write for the whole line: with the file opened for appending, a
    // line from another process can never land inside it.
    if (!PlatformFileWrite(file, line.data(), line.size())) ShowMessageAt(context, now, kTraceFailed);
    PlatformFileClose(file);
}
