#include "common/trace.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/host.h"
#include "common/text.h"
#include "platform/platform.h"

namespace {

// A trace that cannot be written is said once, with the file and the
// system's reason; then the lines lost are counted, the lines lost since
// the last line about it are said once an hour while the failures go on,
// and all the lines lost when a line is written again.
constexpr LinePattern kFailedLine = LineOf(pbxtext::kTraceFailed, 2);
constexpr LinePattern kStillFailingLine = LineOf(pbxtext::kTraceStillFailing, 3);
constexpr LinePattern kWritingAgainLine = LineOf(pbxtext::kTraceWritingAgain, 2);
constexpr uint32_t kTraceFailureRepeatMs = 60u * 60u * 1000u;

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

// The failures of the trace file since it was last written: whether the
// trace is failing, when the last line about it was said (process clock),
// the lines lost since then, and all the lines lost.
struct TraceFailures {
    bool failing = false;
    uint32_t saidAtMs = 0;
    unsigned long unsaid = 0;
    unsigned long lost = 0;
} failures;

// The line about the trace file of `fields`: the first failure (with the
// reason), the count while it goes on (with the reason), or the count when
// a line is written again (no reason).
void ShowTraceLine(const DriverContext *context, const DateTimeValue &now, const CalendarFields &fields,
                   const LinePattern &pattern, unsigned long count, const std::string &reason)
{
    const std::string path = TraceFileName(context, fields);
    const std::string number = std::to_string(count);
    std::string line;
    if (&pattern == &kFailedLine) {
        AppendLine(&line, pattern, {path, reason});
    } else if (&pattern == &kStillFailingLine) {
        AppendLine(&line, pattern, {path, number, reason});
    } else {
        AppendLine(&line, pattern, {path, number});
    }
    ShowMessageAt(context, now, line);
}

// A line that could not be written: said at the first failure, counted
// after it, and the count said when an hour has passed since the last line
// about it.
void TraceLineLost(const DriverContext *context, const DateTimeValue &now, const CalendarFields &fields,
                   int32_t error)
{
    const uint32_t nowMs = PlatformClockMs();
    if (!failures.failing) {
        failures = TraceFailures{true, nowMs, 0, 1};
        ShowTraceLine(context, now, fields, kFailedLine, 0, PlatformErrorText(error));
        return;
    }
    ++failures.unsaid;
    ++failures.lost;
    if (static_cast<uint32_t>(nowMs - failures.saidAtMs) >= kTraceFailureRepeatMs) {
        ShowTraceLine(context, now, fields, kStillFailingLine, failures.unsaid, PlatformErrorText(error));
        failures.saidAtMs = nowMs;
        failures.unsaid = 0;
    }
}

// A line written: after failures, the lines lost and not yet said.
void TraceLineWritten(const DriverContext *context, const DateTimeValue &now, const CalendarFields &fields)
{
    if (!failures.failing) return;
    const unsigned long lost = failures.lost;
    failures = TraceFailures{};
    ShowTraceLine(context, now, fields, kWritingAgainLine, lost, std::string());
}

}  // namespace

void ResetTraceFailures() { failures = TraceFailures{}; }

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
        TraceLineLost(context, now, fields, PlatformLastError());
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
    const bool written = PlatformFileWrite(file, line, size);
    const int32_t error = written ? 0 : PlatformLastError();
    PlatformFileClose(file);
    if (written) {
        TraceLineWritten(context, now, fields);
    } else {
        TraceLineLost(context, now, fields, error);
    }
}

void TraceAside(const DriverContext *context, const std::string &text)
{
    CalendarFields fields{};
    const DateTimeValue now = CurrentDateTimeFields(&fields);
    const std::string path = TraceFileName(context, fields);
    PlatformFile file = kNoPlatformFile;
    std::string failed;
    if (!PlatformOpenTraceFileAt(path, &file)) {
        AppendLine(&failed, kFailedLine, {path, PlatformErrorText(PlatformLastError())});
        ShowMessageAt(context, now, failed);
        return;
    }
    char clock[16];
    std::string line(clock, PutClock(clock, fields));
    line += ' ';
    line += text;
    line += "\r\n";
    if (!PlatformFileWrite(file, line.data(), line.size())) {
        AppendLine(&failed, kFailedLine, {path, PlatformErrorText(PlatformLastError())});
        ShowMessageAt(context, now, failed);
    }
    PlatformFileClose(file);
}
