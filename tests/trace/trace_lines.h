// Trace lines as the driver writes them, and a trace read whole, for the
// trace reader's tests.
#ifndef PBX_TESTS_TRACE_LINES_H
#define PBX_TESTS_TRACE_LINES_H

#include <algorithm>
#include <string>
#include <vector>

#include "trace_reader.h"


using Lines = std::vector<std::string>;

// Each byte becomes two capital digits and a space, the last one too, so "OK" gives "4F 4B " and a
// dump closes with " )".
inline std::string Hex(const std::string &text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char from a byte such as 9A would index before the table.
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// A line as the driver writes it.
inline std::string Rx(const char *time, const std::string &text)
{
    return std::string(time) + " RX: " + text + " (" + Hex(text) + ")\r\n";
}
// The line feed after the text is in the dump too, as 0A, so the record spans two lines.
inline std::string Tx(const char *time, const std::string &text)
{
    return std::string(time) + " TX: " + text + "\n (" + Hex(text + "\n") + ")\r\n";
}
inline std::string Ev(const char *time, const std::string &text)
{
    return std::string(time) + " " + text + "\r\n";
}

// Neither data nor the values in D are escaped; callers pass finished markup.
inline std::string Msg(const std::string &command, int sequence, const std::string &data = "")
{
    return "<Msg Command=\"" + command + "\" Sequence=\"" + std::to_string(sequence) + "\">" + data + "</Msg>";
}
inline std::string D(const char *field, const std::string &value)
{
    return "<Data Field=\"" + std::string(field) + "\" Value=\"" + value + "\" Type=\"String\"/>";
}
inline std::string Ack(int sequence, bool positive = true)
{
    return Msg("*Acknowledgement*", sequence,
               D("Success", positive ? "TRUE" : "FALSE") + D("ErrorCode", positive ? "0" : "7") +
                   D("ErrorMsg", positive ? "OK" : "busy"));
}

inline std::vector<TraceRecord> Scan(const std::string &bytes, size_t piece = 0)
{
    std::vector<TraceRecord> records;
    TraceScanner scanner([&records](const TraceRecord &r) { records.push_back(r); });
    // One more than the size covers all bytes in a single step.
    if (piece == 0) piece = bytes.size() + 1;
    for (size_t at = 0; at < bytes.size(); at += piece) scanner.Feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    scanner.Finish();
    return records;
}

struct Reading {
    Lines lines;
    TraceAnalysis analysis;
    // The callback writes to lines, which must stay declared before analysis so that it exists
    // first.
    explicit Reading(const std::string &bytes, TraceOptions options = TraceOptions())
        : analysis(options, [this](const std::string &l) { lines.push_back(l); })
    {
        analysis.BeginFile(0, "test.trace", "");
        TraceScanner scanner([this](const TraceRecord &r) { analysis.Record(r); });
        scanner.Feed(bytes.data(), bytes.size());
        scanner.Finish();
        // Comes after the scanner's Finish, which may still hand over a last record.
        analysis.Finish();
        lines.erase(lines.begin());  // the file's heading
    }
    Lines Problems() const
    {
        Lines found;
        for (const std::string &l : lines) {
            // The time and its space take nine characters; a line shorter than that would make
            // compare throw.
            if (l.compare(9, 3, "!! ") == 0) found.push_back(l);
        }
        return found;
    }
    uint64_t Count(const char *kind) const
    {
        // A kind that never occurred has no entry and counts as 0.
        const auto p = analysis.Problems().find(kind);
        return p == analysis.Problems().end() ? 0 : p->second;
    }
};

#endif
