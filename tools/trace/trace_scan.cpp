// The trace file cut into records: physical lines, message lines joined
// again where their text held a line feed, each checked against its hex dump.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "civil_date.h"
#include "os.h"
#include "trace_reader.h"

namespace {

// A message line with n bytes of text takes 4n + 17 bytes before its line feed: 13 for the time
// and tag, n of text, 2 for " (", 3n of dump, then ")" and CR. The 64 covers the fixed part with
// room to spare. The same limit holds for the joined lines of a pending message.
constexpr size_t kMaxLine = 4 * kMaxRecordText + 64;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The message line's raw part, up to `end`, is text " (" dump ")": is the
// dump at `open` (the blank before the parenthesis) well formed? Its bytes
// into *bytes; *bad the offset of the first malformed pair, or npos.
bool ReadDump(const std::string &raw, size_t open, size_t end, std::string *bytes, size_t *bad)
{
    *bad = std::string::npos;
    bytes->clear();
    size_t at = open + 2;
    // Without a closing parenthesis the result is false while *bad stays npos; callers use that to
    // tell "no dump" from "damaged dump".
    if (end < at + 1 || raw[end - 1] != ')') return false;
    const size_t close = end - 1;
    // Each byte takes three characters, the blank after the last pair included. This check also
    // keeps raw[at + 2] inside the dump in the loop below.
    if ((close - at) % 3 != 0) {
        *bad = at;
        return false;
    }
    bytes->reserve((close - at) / 3);
    for (; at < close; at += 3) {
        const int hi = HexDigit(raw[at]), lo = HexDigit(raw[at + 1]);
        if (hi < 0 || lo < 0 || raw[at + 2] != ' ') {
            if (*bad == std::string::npos) *bad = at;
            // A placeholder keeps the later bytes at their places, and the loop goes on so that
            // the whole dump is read.
            bytes->push_back('?');
            continue;
        }
        bytes->push_back(static_cast<char>(hi << 4 | lo));
    }
    return *bad == std::string::npos;
}

// The dump at `n` (after the text of n bytes) is exactly that text's.
bool DumpMatches(const std::string &raw, size_t n)
{
    // There are no bounds checks here: the caller must have made sure that raw holds n bytes of
    // text, " (" and 3n characters of dump. Lower-case digits do not match; TryComplete then falls
    // back to ReadDump, which takes both cases.
    static const char digits[] = "0123456789ABCDEF";
    const char *text = raw.data();
    const char *dump = text + n + 2;
    for (size_t i = 0; i < n; ++i, dump += 3) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (dump[0] != digits[c >> 4] || dump[1] != digits[c & 15] || dump[2] != ' ') return false;
    }
    return true;
}

std::string Shown(const std::string &bytes, size_t at)
{
    return DisplayText(bytes.substr(at, 2));
}

}  // namespace

int LineTime(const std::string &line)
{
    // The length test comes first because the indexes after it reach up to 8. "08:15:30 " gives
    // 29730. Line also uses this result to recognise where a new record begins.
    if (line.size() < 9 || line[2] != ':' || line[5] != ':' || line[8] != ' ') return -1;
    for (int i : {0, 1, 3, 4, 6, 7}) {
        if (!IsDigit(line[i])) return -1;
    }
    const int h = (line[0] - '0') * 10 + line[1] - '0';
    const int m = (line[3] - '0') * 10 + line[4] - '0';
    const int s = (line[6] - '0') * 10 + line[7] - '0';
    if (h > 23 || m > 59 || s > 59) return -1;
    return h * 3600 + m * 60 + s;
}

void TraceScanner::Emit(TraceRecord::Kind kind, int seconds, std::string text, std::string note, uint64_t line)
{
    TraceRecord r;
    r.kind = kind;
    r.seconds = seconds;
    r.text = std::move(text);
    r.note = std::move(note);
    r.line = line;
    // The record is a local and the sink runs before Emit returns, so a sink that wants to keep
    // the record must copy it.
    sink_(r);
}

void TraceScanner::Feed(const char *data, size_t size)
{
    const char *const end = data + size;
    while (data < end) {
        const char *lf = static_cast<const char *>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
        const char *stop = lf ? lf : end;
        const size_t n = static_cast<size_t>(stop - data);
        lineBytes_ += n;
        if (!lineTooLong_) {
            // Over the limit, just the first 24 bytes are kept, enough for LineTime and a glimpse
            // in the report. If line_ holds 10 bytes, 14 more are added; if it holds more than 24,
            // it is cut back. lineBytes_ goes on counting the skipped bytes.
            if (line_.size() + n > kMaxLine) {
                lineTooLong_ = true;
                // The beginning, for the report.
                if (line_.size() < 24) line_.append(data, std::min(n, 24 - line_.size()));
                line_.resize(std::min<size_t>(line_.size(), 24));
            } else {
                line_.append(data, n);
            }
        }
        data = stop;
        if (!lf) break;
        ++data;
        ++lineNumber_;
        if (lineTooLong_) {
            // The waiting message began on an earlier line, so it goes out first to keep the
            // records in file order.
            if (pending_) EmitCut();
            char note[96];
            std::snprintf(note, sizeof note, "line of %llu bytes, longer than any the driver writes: skipped",
                          static_cast<unsigned long long>(lineBytes_));
            Emit(TraceRecord::kDamaged, LineTime(line_), line_, note, lineNumber_);
        } else {
            Line(line_);
        }
        line_.clear();
        lineTooLong_ = false;
        lineBytes_ = 0;
    }
}

void TraceScanner::Finish()
{
    // An empty line_ means that the file ended in a line feed, and no further line is counted.
    if (!line_.empty() || lineTooLong_) {
        ++lineNumber_;
        if (lineTooLong_) {
            if (pending_) EmitCut();
            Emit(TraceRecord::kDamaged, LineTime(line_), line_, "overlong last line, cut: skipped", lineNumber_);
        } else {
            // The last line has no line feed: the file was cut while it was written.
            Line(line_);
        }
        line_.clear();
        lineTooLong_ = false;
    }
    if (pending_) EmitCut();
}

void TraceScanner::Line(const std::string &line)
{
    if (pending_) {
        const size_t before = pendingRaw_.size();
        if (LineTime(line) >= 0) {
            // A new record while the message line lacks its end: the line was cut.
            EmitCut();
            StartRecord(line);
            return;
        }
        // The 1 is the line feed put back between the two parts. Without this limit, a message
        // that never completes would go on collecting lines without a time.
        if (before + 1 + line.size() > kMaxLine) {
            EmitCut();
            Emit(TraceRecord::kDamaged, -1, line.substr(0, 64), "stray line after an overlong message: skipped",
                 lineNumber_);
            return;
        }
        // Feed removed this line feed, but it belongs to the text and has its own pair in the
        // dump; without it the lengths would not agree.
        pendingRaw_ += '\n';
        pendingRaw_ += line;
        TryComplete();
        return;
    }
    StartRecord(line);
}

void TraceScanner::StartRecord(const std::string &line)
{
    const int t = LineTime(line);
    if (t < 0) {
        std::string bare = line;
        if (!bare.empty() && bare.back() == '\r') bare.pop_back();
        if (bare.empty()) {
            Emit(TraceRecord::kDamaged, -1, std::string(), "empty line", lineNumber_);
        } else {
            Emit(TraceRecord::kDamaged, -1, bare.substr(0, 200), "line without a time: skipped", lineNumber_);
        }
        return;
    }
    // LineTime has vouched for at least 9 characters, so position 9 is valid even when nothing
    // follows the time.
    const bool rx = line.compare(9, 4, "RX: ") == 0;
    const bool tx = line.compare(9, 4, "TX: ") == 0;
    if (!rx && !tx) {
        std::string text = line.substr(9);
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
            Emit(TraceRecord::kEvent, t, text, std::string(), lineNumber_);
        } else {
            Emit(TraceRecord::kEvent, t, text, "line without its CR LF", lineNumber_);
        }
        return;
    }
    // This overwrites the pending fields, so no message may be waiting here; Line calls EmitCut
    // first when one is.
    pending_ = true;
    pendingKind_ = rx ? TraceRecord::kReceived : TraceRecord::kSent;
    pendingSeconds_ = t;
    pendingLine_ = lineNumber_;
    pendingRaw_.assign(line, 13, std::string::npos);
    TryComplete();
}

namespace {

// A message line read: its text, and what was odd about it.
struct LineReading {
    std::string text, note;
};

// The line as the driver writes it, text and dump of the same length: the
// dump of a text of n bytes has 3n characters, so the line has its text's
// length in its own, 4n + 3 characters after "RX: ". Up to END, the line
// without its CR.
bool ReadWhole(const std::string &raw, size_t end, const std::string &note, LineReading *r)
{
    if ((end - 3) % 4 != 0) return false;
    const size_t n = (end - 3) / 4;
    if (raw.compare(n, 2, " (") != 0) return false;
    if (DumpMatches(raw, n)) {
        *r = LineReading{raw.substr(0, n), note};
        return true;
    }
    std::string bytes;
    size_t bad = std::string::npos;
    const bool wellFormed = ReadDump(raw, n, end, &bytes, &bad);
    std::string text = raw.substr(0, n);
    if (wellFormed && bytes == text) {
        *r = LineReading{std::move(text), note};
        return true;
    }
    if (!wellFormed && bad != std::string::npos) {
        char where[96];
        std::snprintf(where, sizeof where, "bad hex pair \"%s\" at column %u of the dump; text read as written",
                      Shown(raw, bad).c_str(), static_cast<unsigned>(bad - n - 2 + 1));
        *r = LineReading{std::move(text), where};
        return true;
    }
    if (wellFormed) {
        *r = LineReading{bytes, "text differs from its hex dump: read from the dump"};
        return true;
    }
    return false;
}

// The text and the dump differ in length (the file was re-encoded, or a
// byte was lost): the longest well-formed dump at the end is taken.
bool ReadLongestDump(const std::string &raw, size_t end, LineReading *r)
{
    size_t at = end - 1;
    size_t pairs = 0;
    while (at >= 3 && HexDigit(raw[at - 3]) >= 0 && HexDigit(raw[at - 2]) >= 0 && raw[at - 1] == ' ') {
        at -= 3;
        ++pairs;
    }
    if (at < 2 || raw.compare(at - 2, 2, " (") != 0 || pairs == 0) return false;
    std::string bytes;
    size_t bad = std::string::npos;
    ReadDump(raw, at - 2, end, &bytes, &bad);
    *r = LineReading{bytes, "text and hex dump of different lengths: read from the dump"};
    return true;
}

// CR LF after the parenthesis ends a line as the driver writes it: the dump
// is damaged, the text is taken as written.
bool ReadDamagedDump(const std::string &raw, size_t end, bool cr, LineReading *r)
{
    const size_t open = raw.rfind(" (", end);
    if (!cr || open == std::string::npos) return false;
    std::string bytes;
    size_t bad = std::string::npos;
    ReadDump(raw, open, end, &bytes, &bad);
    char why[128];
    if (bad != std::string::npos) {
        std::snprintf(why, sizeof why, "bad hex pair \"%s\" at column %u of the dump; text read as written",
                      Shown(raw, bad).c_str(), static_cast<unsigned>(bad - open - 2 + 1));
    } else {
        std::snprintf(why, sizeof why, "hex dump does not match the text; text read as written");
    }
    *r = LineReading{raw.substr(0, open), why};
    return true;
}

}  // namespace

// A message line is complete when it ends in its dump and ")".
bool TraceScanner::TryComplete()
{
    const std::string &raw = pendingRaw_;
    size_t end = raw.size();
    const bool cr = end > 0 && raw[end - 1] == '\r';
    if (cr) --end;
    if (end < 3 || raw[end - 1] != ')') return false;
    LineReading r;
    if (!ReadWhole(raw, end, cr ? std::string() : "line without its CR", &r) && !ReadLongestDump(raw, end, &r) &&
        !ReadDamagedDump(raw, end, cr, &r)) {
        return false;
    }
    pending_ = false;
    Emit(pendingKind_, pendingSeconds_, std::move(r.text), std::move(r.note), pendingLine_);
    return true;
}

void TraceScanner::EmitCut()
{
    pending_ = false;
    std::string raw;
    raw.swap(pendingRaw_);
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    // A dump begun and cut: keep the text before it.
    const size_t open = raw.rfind(" (");
    if (open != std::string::npos && open + 2 < raw.size()) {
        std::string bytes;
        size_t bad = std::string::npos;
        // Drops an unfinished pair and closes the dump so that ReadDump can judge it: "AB (41 4"
        // becomes "AB (41 )".
        std::string part = raw.substr(0, open + 2 + 3 * ((raw.size() - open - 2) / 3)) + ")";
        ReadDump(part, open, part.size(), &bytes, &bad);
        // The bytes dumped so far must be the beginning of the text. This tells a cut dump from a
        // parenthesis in the text: "hold (now" has no valid pair and is kept whole.
        if (bad == std::string::npos && raw.compare(0, bytes.size(), bytes) == 0) {
            Emit(pendingKind_, pendingSeconds_, raw.substr(0, open),
                 "line cut in its hex dump (the driver stopped while writing it)", pendingLine_);
            return;
        }
    }
    Emit(pendingKind_, pendingSeconds_, raw, "line cut before its hex dump (the driver stopped while writing it)",
         pendingLine_);
}

bool ReadTraceFile(const std::string &path, TraceAnalysis *analysis, std::string *error)
{
    // Binary mode keeps the CR bytes, which the scanner checks for, on platforms that translate
    // line ends.
    std::FILE *file = OpenFile(path, "rb");
    if (!file) {
        *error = "cannot open " + path;
        return false;
    }
    TraceScanner scanner([analysis](const TraceRecord &r) { analysis->Record(r); });
    std::vector<char> buffer(1 << 16);
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) scanner.Feed(buffer.data(), got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    // Runs before the failure is reported, so after a read error the analysis still has every
    // record up to that point, the last perhaps as a cut one.
    scanner.Finish();
    if (failed) {
        *error = "read error in " + path + ": the rest of the file is missing";
        return false;
    }
    return true;
}

void ClockSetBackScan::Feed(const char *data, size_t size)
{
    static const char kStartLine[] = " Pokretanje komunikacije";
    const size_t firstWanted = 8 + sizeof kStartLine - 1;
    for (size_t i = 0; i < size; ++i) {
        if (!lineStart_) {
            // The rest of the line, at memchr's pace.
            const void *end = std::memchr(data + i, '\n', size - i);
            if (end == nullptr) return;
            i = static_cast<size_t>(static_cast<const char *>(end) - data);
        }
        const char c = data[i];
        if (c == '\n' || c == '\r') {
            if (lineStart_ && !head_.empty()) Head();
            lineStart_ = true;
            head_.clear();
            continue;
        }
        head_ += c;
        if (head_.size() < firstWanted) continue;
        Head();
    }
}

// The start of a line, read: its time against the last one's.
void ClockSetBackScan::Head()
{
    lineStart_ = false;
    const std::string &h = head_;
    if (h.size() < 9 || !IsDigit(h[0]) || !IsDigit(h[1]) || h[2] != ':' || !IsDigit(h[3]) || !IsDigit(h[4]) ||
        h[5] != ':' || !IsDigit(h[6]) || !IsDigit(h[7]) || h[8] != ' ') {
        return;
    }
    const int seconds = ((h[0] - '0') * 10 + (h[1] - '0')) * 3600 + ((h[3] - '0') * 10 + (h[4] - '0')) * 60 +
                        (h[6] - '0') * 10 + (h[7] - '0');
    // A file that begins inside a run, five minutes or more after its
    // midnight: the clock jumped forward into it (the driver writes every
    // two minutes while it runs).
    if (!timed_) beginsInsideRun_ = h.compare(8, std::string::npos, " Pokretanje komunikacije") != 0;
    if (!timed_ && seconds > 150 && beginsInsideRun_) setBack_ = true;
    if (seconds < last_) setBack_ = true;
    last_ = seconds;
    timed_ = true;
    endsWithEndLine_ = h.compare(8, 18, " Kraj komunikacije") == 0;
}

bool ScanFileClock(const std::string &path, ClockSetBackScan *scan)
{
    std::FILE *file = OpenFile(path, "rb");
    if (!file) return false;
    std::vector<char> buffer(1 << 16);
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) scan->Feed(buffer.data(), got);
    std::fclose(file);
    return true;
}

bool ClockJumpsAcross(const std::vector<const ClockSetBackScan *> &days)
{
    for (size_t i = 0; i < days.size(); ++i) {
        if (days[i] == nullptr) continue;
        if (days[i]->SetBack()) return true;
        // A day that ends with the driver's end line, and a next day that
        // begins inside a run: lines of the run put after its end.
        if (i + 1 < days.size() && days[i + 1] != nullptr && days[i]->EndsWithEndLine() && days[i + 1]->BeginsInsideRun())
            return true;
    }
    return false;
}

bool DayOfFileName(const std::string &path, int64_t *day, std::string *date)
{
    // The digits must start at index 0, so a path with a directory in front gives false. On false,
    // *day and *date are left untouched.
    if (path.size() < 8) return false;
    for (size_t i = 0; i < 8; ++i) {
        if (!IsDigit(path[i])) return false;
    }
    if (path.size() > 8 && path[8] != '-' && path[8] != '.') return false;
    const int y = std::atoi(path.substr(0, 4).c_str()), m = std::atoi(path.substr(4, 2).c_str()),
              d = std::atoi(path.substr(6, 2).c_str());
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month is tested before it indexes kDays. February gets its extra day in leap years: 2000
    // has one, 1900 does not.
    if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
    *day = DaysFromCivil(y, m, d);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
    *date = text;
    return true;
}
