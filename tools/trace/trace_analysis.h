// What the parts of the trace analysis share: the driver's first line of a
// run, a limit, and how they show times, lengths of time and messages.
// TraceAnalysis (trace_reader.h) is their class: trace_analysis.cpp follows
// the protocol line by line, trace_events.cpp reads the driver's event
// lines, trace_clock.cpp the jumps of the clock, and trace_summary.cpp
// writes the summary.
#ifndef PBX_TOOLS_TRACE_ANALYSIS_H
#define PBX_TOOLS_TRACE_ANALYSIS_H

#include <cstdint>
#include <string>

#include "driver_lines.h"
#include "trace_reader.h"

// The driver's first line of a run (pbxdriver_texts.h).
inline const std::string kStart = pbxtext::kRunStart;

constexpr size_t kMaxListed = 1000;  // outages, unanswered messages kept for the summary

// A length of time: "1 h 02 min 03 s", "4 min 05 s", "7 s".
std::string Duration(int64_t s);
// The time of day of a time in seconds: "HH:MM:SS".
std::string ClockOf(int64_t t);
// A text for display, cut after 120 bytes.
std::string Excerpt(const std::string &text);
// A message by its command and number: "callInfo #12".
std::string Short(const Message &m);

#endif
