/*
 * Matches a line against a pattern with conversions by cutting the pattern into its fixed bytes
 * and looking for those in the line, in order. FixedParts does the cutting for matching, counting
 * and filling alike, so the three agree on where a conversion ends. HostLineKind sorts a line by
 * trying known patterns in turn through MatchLine and MatchWritten, the latter also taking a
 * repeat text behind the line. Nothing is kept between calls.
 */
#include "driver_lines.h"

namespace {

// The fixed bytes of a pattern: before each conversion and after the last.
std::vector<std::string_view> FixedParts(std::string_view pattern)
{
    // N conversions give N + 1 parts, empty ones included: "room %d: %s" gives "room ", ": " and
    // "". The callers rely on this count.
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (size_t at = pattern.find('%'); at != std::string_view::npos; at = pattern.find('%', from)) {
        parts.push_back(pattern.substr(from, at - from));
        from = pbxtext::ConversionEnd(pattern, at);
    }
    parts.push_back(pattern.substr(from));
    return parts;
}

}  // namespace

bool MatchLine(std::string_view line, std::string_view pattern, std::vector<std::string> *values)
{
    if (values != nullptr) values->clear();
    // Most lines are told from a pattern by its first bytes: those are
    // compared before the pattern is cut into its parts.
    const std::string_view prefix = pbxtext::Prefix(pattern);
    if (line.compare(0, prefix.size(), prefix) != 0) return false;
    const std::vector<std::string_view> fixed = FixedParts(pattern);
    const size_t count = fixed.size() - 1;
    if (count == 0) return line.size() == fixed[0].size();
    const std::string_view last = fixed[count];
    // The length is checked first so that head and tail cannot share bytes: "aba" is no match for
    // "ab%sba", being 3 bytes where 4 are fixed.
    if (line.size() < fixed[0].size() + last.size() || line.compare(line.size() - last.size(), last.size(), last) != 0) {
        return false;
    }
    const size_t end = line.size() - last.size();
    size_t at = fixed[0].size();
    for (size_t i = 0; i < count; ++i) {
        size_t valueEnd = end;
        size_t next = end;
        // There is no going back to try a later end for a value. "a-b-c" against "%s-%s" gives
        // "a", then "b-c", as the last value runs to `end`.
        if (i + 1 < count) {
            valueEnd = line.find(fixed[i + 1], at);
            if (valueEnd == std::string_view::npos || valueEnd + fixed[i + 1].size() > end) return false;
            next = valueEnd + fixed[i + 1].size();
        }
        if (values != nullptr) values->emplace_back(line.substr(at, valueEnd - at));
        at = next;
    }
    return true;
}

size_t PatternValues(std::string_view pattern)
{
    return FixedParts(pattern).size() - 1;
}

std::string FillLine(std::string_view pattern, const std::vector<std::string> &values)
{
    const std::vector<std::string_view> fixed = FixedParts(pattern);
    std::string line(fixed[0]);
    for (size_t i = 1; i < fixed.size(); ++i) {
        // Values beyond the pattern's conversions are ignored.
        if (i - 1 < values.size()) line += values[i - 1];
        line.append(fixed[i]);
    }
    return line;
}

bool MatchesAnyLine(std::string_view line, std::initializer_list<std::string_view> patterns)
{
    for (std::string_view pattern : patterns) {
        if (MatchLine(line, pattern)) return true;
    }
    return false;
}

namespace {

// The line is `pattern` filled in, or that followed by `repeated` filled in.
bool MatchWritten(std::string_view line, std::string_view pattern, std::string_view repeated)
{
    if (line.compare(0, pbxtext::Prefix(pattern).size(), pbxtext::Prefix(pattern)) != 0) return false;
    if (MatchLine(line, pattern)) return true;
    // The last occurrence is taken, since a value in the line itself may hold the same words.
    const size_t at = line.rfind(pbxtext::Prefix(repeated));
    return at != std::string_view::npos && MatchLine(line.substr(at), repeated) &&
           MatchLine(line.substr(0, at), pattern);
}

}  // namespace

HostLine HostLineKind(std::string_view line)
{
    for (std::string_view warning : {pbxtext::kSpinWarning, pbxtext::kSlowCallbackWarning, pbxtext::kLinkTwiceWarning,
                                     pbxtext::kLinkRangeWarning, pbxtext::kEmptyCommandWarning}) {
        if (MatchWritten(line, warning, pbxtext::kWarningRepeated)) return HostLine::kWarning;
    }
    if (MatchWritten(line, pbxtext::kSendFailedWarning, pbxtext::kWarningRepeated)) return HostLine::kSendFailed;
    // Tried before kCheckSummary, so a line that fits both patterns is kSummaryNone.
    if (MatchLine(line, pbxtext::kCheckSummaryNone)) return HostLine::kSummaryNone;
    if (MatchLine(line, pbxtext::kCheckSummary)) return HostLine::kSummary;
    if (MatchWritten(line, pbxtext::kCheckMistake, pbxtext::kCheckRepeated)) return HostLine::kMistake;
    return HostLine::kNone;
}
