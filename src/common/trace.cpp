#include "common/trace.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/host.h"
#include "common/text.h"
#include "platform/platform.h"

namespace {

// "%02X " of every byte value, and a fourth byte: a pair is stored as one
// word of four bytes, whose last one the next pair overwrites.
using HexPair = std::array<char, 4>;
const std::array<HexPair, 256> kHexPairs = [] {
    static const char digits[] = "0123456789ABCDEF";
    std::array<HexPair, 256> pairs{};
    for (size_t c = 0; c < pairs.size(); ++c) pairs[c] = HexPair{digits[c >> 4], digits[c & 15], ' ', ' '};
    return pairs;
}();

// The "%02X " dump of the n bytes at `in`, 3n bytes, written at `out`, which
// has room for one byte more (the last word's fourth byte).
char *PutHexDump(char *out, const unsigned char *in, size_t n)
{
    const unsigned char *const end = in + n;
    for (; end - in >= 8; in += 8, out += 24) {
        std::memcpy(out, kHexPairs[in[0]].data(), 4);
        std::memcpy(out + 3, kHexPairs[in[1]].data(), 4);
        std::memcpy(out + 6, kHexPairs[in[2]].data(), 4);
        std::memcpy(out + 9, kHexPairs[in[3]].data(), 4);
        std::memcpy(out + 12, kHexPairs[in[4]].data(), 4);
        std::memcpy(out + 15, kHexPairs[in[5]].data(), 4);
        std::memcpy(out + 18, kHexPairs[in[6]].data(), 4);
        std::memcpy(out + 21, kHexPairs[in[7]].data(), 4);
    }
    for (; in != end; ++in, out += 3) std::memcpy(out, kHexPairs[*in].data(), 4);
    return out;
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

// "HH:MM:SS" of the time, as "%02d:%02d:%02d" writes it, at `clock`; its
// length.
size_t PutClock(char (&clock)[16], const CalendarFields &time)
{
    if (IsTwoDigits(time.hour) && IsTwoDigits(time.minute) && IsTwoDigits(time.second)) {
        char *p = PutTwoDigits(clock, time.hour);
        *p++ = ':';
        p = PutTwoDigits(p, time.minute);
        *p++ = ':';
        p = PutTwoDigits(p, time.second);
        return static_cast<size_t>(p - clock);
    }
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", time.hour, time.minute, time.second);
    return std::strlen(clock);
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

// Storage kept from one line to the next.
struct KeptStorage {
    // The line; see LineStorage.
    std::vector<char> line;
    // The trace file's leaf name, and the day, driver name and number it was
    // built from (leafKnown false: not built yet).
    std::string leaf;
    std::string leafName;
    CalendarFields leafDay{};
    int32_t leafNumber = 0;
    bool leafKnown = false;
} kept;

// Room for a line of `size` bytes in the kept line: it grows with the
// longest line, and what a long frame made larger than kKeptSize is given
// back at the next line that fits in that.
char *LineStorage(size_t size)
{
    constexpr size_t kKeptSize = 16 * 1024;
    std::vector<char> &storage = kept.line;
    if (storage.size() > kKeptSize && size <= kKeptSize) std::vector<char>().swap(storage);
    if (storage.size() < size) storage.resize(size);
    return storage.data();
}

// The kept leaf name of the trace file for today's `fields`, built again
// only when the day, the driver's name or its number is not the one it was
// built from.
const std::string &TraceFileLeaf(const DriverContext *context, const CalendarFields &fields)
{
    const char *name = context->driverName ? context->driverName : "";
    if (!kept.leafKnown || fields.year != kept.leafDay.year || fields.month != kept.leafDay.month ||
        fields.day != kept.leafDay.day || context->driverNumber != kept.leafNumber ||
        std::strcmp(kept.leafName.c_str(), name) != 0) {
        kept.leaf.clear();
        AppendTraceFileLeaf(&kept.leaf, context, fields);
        kept.leafName.assign(name);
        kept.leafDay = fields;
        kept.leafNumber = context->driverNumber;
        kept.leafKnown = true;
    }
    return kept.leaf;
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

    const std::string &leaf = TraceFileLeaf(context, fields);
    PlatformFile file = kNoPlatformFile;
    if (!PlatformOpenBesideExecutable(leaf.data(), leaf.size(), &file)) {
        ShowMessageAt(context, now, pbxtext::kTraceFailed);
        return;
    }

    // The line is written straight into its storage: the clock, then for a
    // message " RX: " or " TX: ", its text and its bytes in hex in
    // parentheses, else ' ' and the text; CR LF. One byte more for the hex
    // dump's last word.
    char clock[16];
    const size_t clockSize = PutClock(clock, fields);
    const bool message = direction == kTraceReceived || direction == kTraceSent;
    const size_t size = clockSize + (message ? 5 + text.size() + 2 + 3 * text.size() + 1 : 1 + text.size()) + 2;
    char *const line = LineStorage(size + 1);
    char *p = line;
    std::memcpy(p, clock, clockSize);
    p += clockSize;
    if (message) {
        std::memcpy(p, direction == kTraceReceived ? " RX: " : " TX: ", 5);
        p += 5;
    } else {
        *p++ = ' ';
    }
    std::memcpy(p, text.data(), text.size());
    p += text.size();
    if (message) {
        *p++ = ' ';
        *p++ = '(';
        p = PutHexDump(p, reinterpret_cast<const unsigned char *>(text.data()), text.size());
        *p++ = ')';
    }
    *p++ = '\r';
    *p++ = '\n';

    // One write for the whole line: with the file opened for appending, a
    // line from another process can never land inside it.
    if (!PlatformFileWrite(file, line, size)) ShowMessageAt(context, now, pbxtext::kTraceFailed);
    PlatformFileClose(file);
}

void TraceAside(const DriverContext *context, const std::string &text)
{
    CalendarFields fields{};
    const DateTimeValue now = CurrentDateTimeFields(&fields);
    PlatformFile file = kNoPlatformFile;
    if (!PlatformFileOpenShared(TraceFileName(context, fields), &file)) {
        ShowMessageAt(context, now, pbxtext::kTraceFailed);
        return;
    }
    char clock[16];
    std::string line(clock, PutClock(clock, fields));
    line += ' ';
    line += text;
    line += "\r\n";
    if (!PlatformFileSeekEnd(file) || !PlatformFileWrite(file, line.data(), line.size())) {
        ShowMessageAt(context, now, pbxtext::kTraceFailed);
    }
    PlatformFileClose(file);
}
