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

// True when the line is one of the patterns filled in.
bool MatchesAnyLine(std::string_view line, std::initializer_list<std::string_view> patterns);

#endif
