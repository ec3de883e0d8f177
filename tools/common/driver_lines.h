// The driver's lines as the tools read them: the patterns of
// pbxdriver_texts.h matched against what the driver showed or traced.
#ifndef PBX_TOOLS_DRIVER_LINES_H
#define PBX_TOOLS_DRIVER_LINES_H

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "pbxdriver_texts.h"

// True when `line` is `pattern` with its values put in place of its
// conversions; *values, when given, then holds them in order. A value ends
// where the pattern's next fixed bytes are first found after it; the last
// one takes everything up to the fixed bytes that end the pattern. Both in
// one code page: Windows-1250 as the driver writes, or both converted.
bool MatchLine(std::string_view line, std::string_view pattern, std::vector<std::string> *values = nullptr);

// The number of values in a pattern, and the line it makes with these
// values put in place of its conversions, in order (a value missing is
// empty).
size_t PatternValues(std::string_view pattern);
std::string FillLine(std::string_view pattern, const std::vector<std::string> &values);

// True when the line is one of the patterns filled in.
bool MatchesAnyLine(std::string_view line, std::initializer_list<std::string_view> patterns);

// The driver's lines about its host, by what they tell: a warning of the
// watch (kSpinWarning, ...), a failed send (kSendFailedWarning), a mistake
// named by the checking module (kCheckMistake), and that module's summary
// at the end of Run with mistakes or warnings counted, or with none. A line
// written again after ten minutes, with its count of those not written
// (kWarningRepeated, kCheckRepeated), is of its line's kind.
enum class HostLine { kNone, kWarning, kSendFailed, kMistake, kSummary, kSummaryNone };
HostLine HostLineKind(std::string_view line);

#endif
