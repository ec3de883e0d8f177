// The summary of what was read: messages by kind, per hour, the link's
// outages and the driver's runs, messages never acknowledged, calls and
// charges per extension, and the problems by kind.
#include <cstdio>

#include "trace_analysis.h"

// Prints the totals and lists the object already holds as plain text, one section after another,
// to the caller's stream. WriteSummary sets the order of the sections and the other methods each
// write one of them; all are const and change nothing in the object. Table rows go through a local
// 256-byte buffer, where snprintf cuts an overlong row instead of overrunning. Times are in
// seconds, so dividing by 86400 gives a day counted from zero, and day numbers are shown only when
// multiDay_ is set.
void TraceAnalysis::WriteSummary(std::ostream &out) const
{
    char line[256];
    out << "Summary\n";
    std::snprintf(line, sizeof line, "  lines read as %llu records, %llu damaged\n",
                  static_cast<unsigned long long>(records_), static_cast<unsigned long long>(damaged_));
    out << line;
    WriteKinds(out);
    WriteHours(out);
    WriteRuns(out);
    WriteOutages(out);
    WriteUnanswered(out);
    WriteCalls(out);
    WriteProblems(out);
}

void TraceAnalysis::WriteKinds(std::ostream &out) const
{
    char line[256];
    out << "\nMessages by kind (answered / refused / never acknowledged)\n";
    for (const auto &k : kinds_) {
        // Keys join direction and kind in one text, so these two must match the stored keys
        // exactly. The acknowledgements get their count alone, without the three outcome figures.
        if (k.first == "RX ack" || k.first == "TX ack") {
            std::snprintf(line, sizeof line, "  %-22s %8llu\n", k.first.c_str(),
                          static_cast<unsigned long long>(k.second.count));
        } else {
            // The width pads a short name but does not cut a long one, so a key over 22 characters
            // pushes its figures to the right.
            std::snprintf(line, sizeof line, "  %-22s %8llu   %llu / %llu / %llu\n", k.first.c_str(),
                          static_cast<unsigned long long>(k.second.count),
                          static_cast<unsigned long long>(k.second.acknowledged),
                          static_cast<unsigned long long>(k.second.refused),
                          static_cast<unsigned long long>(k.second.unanswered));
        }
        out << line;
    }
}

void TraceAnalysis::WriteHours(std::ostream &out) const
{
    char line[256];
    out << "\nPer hour (received, sent, problems)\n";
    for (const auto &h : hours_) {
        // The key counts hours from the start of the first day: 49 gives day 2 and hour 1, printed
        // as "day 3 01:00". Only hours with an entry get a row.
        const int64_t day = h.first / 24;
        // The temporary string behind c_str() lives until the whole statement ends, so the pointer
        // is still valid while snprintf reads it.
        std::snprintf(line, sizeof line, "  %s%02d:00  %8llu %8llu %6llu\n",
                      multiDay_ ? ("day " + std::to_string(day + 1) + " ").c_str() : "",
                      static_cast<int>(h.first % 24), static_cast<unsigned long long>(h.second[0]),
                      static_cast<unsigned long long>(h.second[1]), static_cast<unsigned long long>(h.second[2]));
        out << line;
    }
}

// The link's outages and timeouts, the driver's runs, the clock's jumps.
void TraceAnalysis::WriteRuns(std::ostream &out) const
{
    char line[256];
    int64_t downTotal = 0;
    // A negative end marks an outage still open when the trace stops, so it is measured up to
    // lastTime_. From 3600 with lastTime_ at 7200 it adds 3600 seconds.
    for (const Outage &o : outages_) downTotal += (o.to < 0 ? lastTime_ : o.to) - o.from;
    std::snprintf(line, sizeof line, "\nLink outages: %llu, down %s in all; command timeouts %llu, keep-alive timeouts %llu, driver starts %llu\n",
                  static_cast<unsigned long long>(outages_.size() + outagesMore_), Duration(downTotal).c_str(),
                  static_cast<unsigned long long>(commandTimeouts_), static_cast<unsigned long long>(keepAliveTimeouts_),
                  static_cast<unsigned long long>(starts_));
    out << line;
    std::snprintf(line, sizeof line,
                  "Driver: %llu starts, %llu ends with the end line, %llu without it (a crash or a kill); not running %s in all\n",
                  static_cast<unsigned long long>(starts_), static_cast<unsigned long long>(ends_),
                  static_cast<unsigned long long>(endsMissing_), Duration(notRunning_).c_str());
    out << line;
    // A trace whose clock ran evenly prints no clock line at all. The arguments below follow the
    // wording of the text, not the order of this test.
    if (clockJumps_ > 0 || fileBreaks_ > 0 || forwardBreaks_ > 0) {
        std::snprintf(line, sizeof line,
                      "Clock: set back %llu times within a file, %llu silences of the link up read as jumps forward, "
                      "%llu files not going on from the last at midnight\n",
                      static_cast<unsigned long long>(clockJumps_), static_cast<unsigned long long>(forwardBreaks_),
                      static_cast<unsigned long long>(fileBreaks_));
        out << line;
    }
    if (unpairedAcross_ > 0) {
        std::snprintf(line, sizeof line,
                      "  %llu messages or answers whose other half is not in what was read (in a file not read, past "
                      "a clock jump, or still to come)\n",
                      static_cast<unsigned long long>(unpairedAcross_));
        out << line;
    }
    if (running_) {
        out << "  the last run has no end line at the end of the trace (" << Clock(lastTime_)
            << "): still running, or ended without it after that\n";
    }
}

// Writes no heading of its own: its indented lines belong under what WriteRuns printed, so it has
// to be called right after it.
void TraceAnalysis::WriteOutages(std::ostream &out) const
{
    for (const Outage &o : outages_) {
        // A start at 90000 seconds gives 90000 / 86400 = 1, printed as "day 2".
        const std::string dayPart = multiDay_ ? "day " + std::to_string(o.from / 86400 + 1) + " " : "";
        // The trace stopped before the outage did, so the length up to lastTime_ is a lower bound,
        // hence "or more".
        if (o.to < 0) {
            out << "  " << dayPart << Clock(o.from) << " to the end of the trace (" << Duration(lastTime_ - o.from)
                << " or more)\n";
        } else {
            // "recovered" is the ordinary ending and goes unmentioned; any other ending is named
            // in brackets.
            out << "  " << dayPart << Clock(o.from) << " to " << Clock(o.to) << "  " << Duration(o.to - o.from)
                << (o.end == "recovered" ? "" : " (" + o.end + ")") << "\n";
        }
    }
    if (outagesMore_) out << "  and " << outagesMore_ << " more\n";
}

void TraceAnalysis::WriteUnanswered(std::ostream &out) const
{
    // The heading counts the entries listed below plus those that were only counted. The addition
    // binds tighter than <<, so the sum is what gets printed.
    out << "\nNever acknowledged: " << unanswered_.size() + unansweredMore_ << "\n";
    for (const Unanswered &u : unanswered_) {
        out << "  " << (multiDay_ ? "day " + std::to_string(u.time / 86400 + 1) + " " : std::string()) << Clock(u.time)
            << " " << u.what << ": " << u.why << "\n";
    }
    if (unansweredMore_) out << "  and " << unansweredMore_ << " more\n";
}

void TraceAnalysis::WriteCalls(std::ostream &out) const
{
    char line[256];
    out << "\nCalls per extension (acknowledged by the driver, so handed to the hotel)\n";
    // The widths here must stay the same as in the rows and the closing "all" line, or the columns
    // no longer line up.
    std::snprintf(line, sizeof line, "  %-10s %7s %10s %12s %8s\n", "extension", "calls", "billsec", "charges", "repeats");
    out << line;
    uint64_t calls = 0, repeats = 0;
    int64_t billsec = 0;
    double price = 0;
    for (const auto &c : calls_) {
        std::snprintf(line, sizeof line, "  %-10s %7llu %10lld %12.2f %8llu\n", c.first.c_str(),
                      static_cast<unsigned long long>(c.second.calls), static_cast<long long>(c.second.billsec),
                      c.second.price, static_cast<unsigned long long>(c.second.repeats));
        out << line;
        calls += c.second.calls;
        repeats += c.second.repeats;
        billsec += c.second.billsec;
        // Sums the unrounded charges, so the last line can differ by a cent from adding up the
        // printed rows: two charges of 0.004 show as 0.00 each but as 0.01 together.
        price += c.second.price;
    }
    // Printed even when there are no calls, with zeros throughout.
    std::snprintf(line, sizeof line, "  %-10s %7llu %10lld %12.2f %8llu\n", "all", static_cast<unsigned long long>(calls),
                  static_cast<long long>(billsec), price, static_cast<unsigned long long>(repeats));
    out << line;
}

void TraceAnalysis::WriteProblems(std::ostream &out) const
{
    char line[256];
    uint64_t problems = 0;
    // Summed in a pass of its own because the total stands in the heading, above the rows.
    for (const auto &p : problems_) problems += p.second;
    out << "\nProblems: " << problems << "\n";
    for (const auto &p : problems_) {
        std::snprintf(line, sizeof line, "  %-36s %8llu\n", p.first.c_str(), static_cast<unsigned long long>(p.second));
        out << line;
    }
}
