// pbx_trace: reads the driver's daily trace files and prints what happened,
// one line an event, in UTF-8; or a summary of the day; or a picture of it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "civil_date.h"
#include "os.h"
#include "trace_reader.h"

namespace {

const char kUsage[] =
    "usage: pbx_trace [options] FILE...\n"
    "Reads the driver's trace files (YYYYMMDD-<name>-<number>.trace, oldest first) and prints\n"
    "one line an event: link events, messages with their fields, acknowledgements with what they\n"
    "answer, and problems marked \"!!\" (never acknowledged, refused, sequence gaps, repeats,\n"
    "timeouts, outages, damaged lines).\n"
    "  --from TIME       from this time on: HH:MM[:SS], or YYYY-MM-DD HH:MM[:SS] over several days\n"
    "  --to TIME         up to this time, inclusive (HH:MM: to the end of that minute)\n"
    "  --exten N         only messages about extension N (exten, oldexten, newexten); may repeat\n"
    "  --command WORD    only messages with this command word (ack: acknowledgements); may repeat\n"
    "  --problems        only the problems and the link's events\n"
    "  --summary         the summary instead of the events: messages by kind, per hour, outages,\n"
    "                    messages never acknowledged, calls and charges per extension\n"
    "  --svg FILE        draw the link's state and the messages per minute by kind into FILE (SVG)\n"
    "  --events          print the events too, with --summary or --svg\n"
    "Link events and timeouts are kept when filtering by extension or command.\n";

int Usage(const std::string &why)
{
    std::fprintf(stderr, "pbx_trace: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// "HH:MM[:SS]" as seconds; false when it is not a time of day. A time
// without seconds as the end of a range takes in its whole minute.
bool ParseClock(const std::string &text, int64_t *seconds, bool end)
{
    int h = 0, m = 0, s = 0;
    char extra = 0;
    const int n = std::sscanf(text.c_str(), "%2d:%2d:%2d%c", &h, &m, &s, &extra);
    if (n < 2 || n > 3 || h < 0 || h > 24 || m < 0 || m > 59 || s < 0 || s > 59) return false;
    if (n == 2 && text.size() != 5 && text.size() != 4) return false;
    *seconds = h * 3600 + m * 60 + s + (n == 2 && end ? 59 : 0);
    return true;
}

bool ParseTime(const std::string &text, bool haveDay, int64_t firstDay, int64_t *out, bool end)
{
    const size_t blank = text.find(' ');
    if (blank == std::string::npos) return ParseClock(text, out, end);
    int64_t day = 0, clock = 0;
    std::string date = text.substr(0, blank), compact;
    for (char c : date) {
        if (c != '-') compact += c;
    }
    std::string ignored;
    if (!haveDay || compact.size() != 8 || !DayOfFileName(compact, &day, &ignored) ||
        !ParseClock(text.substr(blank + 1), &clock, end))
        return false;
    *out = (day - firstDay) * 86400 + clock;
    return true;
}

std::string BaseName(const std::string &path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file of the day DAYS away from PATH's (a dated name), beside it.
std::string DayBeside(const std::string &path, int64_t days)
{
    int64_t day = 0;
    std::string date;
    const std::string base = BaseName(path);
    if (!DayOfFileName(base, &day, &date)) return std::string();
    int64_t year = 0;
    int month = 0, dayOfMonth = 0;
    CivilFromDays(day + days, &year, &month, &dayOfMonth);
    char name[16];
    std::snprintf(name, sizeof name, "%04d%02d%02d", static_cast<int>(year), month, dayOfMonth);
    return path.substr(0, path.size() - base.size()) + name + base.substr(8);
}

// Whether what is read shows a jump of the clock (ClockJumpsAcross): the
// files of FILES in the order given, with the days' files beside the first
// and the last when they are not read (a jump back across midnight puts
// part of one day into the day before, and the file of either shows it).
bool ClockJumpsIn(const std::vector<std::string> &files)
{
    std::vector<std::string> paths;
    const std::string before = DayBeside(files.front(), -1), after = DayBeside(files.back(), 1);
    const auto read = [&files](const std::string &p) { return std::find(files.begin(), files.end(), p) != files.end(); };
    if (!before.empty() && !read(before)) paths.push_back(before);
    paths.insert(paths.end(), files.begin(), files.end());
    if (!after.empty() && !read(after)) paths.push_back(after);
    std::vector<ClockSetBackScan> scans(paths.size());
    std::vector<const ClockSetBackScan *> days;
    for (size_t i = 0; i < paths.size(); ++i) days.push_back(ScanFileClock(paths[i], &scans[i]) ? &scans[i] : nullptr);
    return ClockJumpsAcross(days);
}

}  // namespace

int main(int argc, char **argv)
{
    // Arguments in UTF-8 (from the wide command line on Windows, whose
    // shells also leave wildcards to the program: each file argument is
    // expanded here).
    PrepareProcess();
    const std::vector<std::string> args = ProgramArguments(argc, argv);
    const size_t count = args.size();
    TraceOptions options;
    std::vector<std::string> files;
    std::string from, to, svg;
    bool summary = false, events = false;
    for (size_t i = 0; i < count; ++i) {
        const std::string &a = args[i];
        auto value = [&](std::string *into) {
            if (i + 1 >= count) return false;
            *into = args[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--from") {
            if (!value(&from)) return Usage("--from needs a time");
        } else if (a == "--to") {
            if (!value(&to)) return Usage("--to needs a time");
        } else if (a == "--exten") {
            if (!value(&v) || v.empty()) return Usage("--exten needs an extension");
            options.extensions.push_back(v);
        } else if (a == "--command") {
            if (!value(&v) || v.empty()) return Usage("--command needs a command word");
            options.commands.push_back(v);
        } else if (a == "--problems") {
            options.problemsOnly = true;
        } else if (a == "--summary") {
            summary = true;
        } else if (a == "--events") {
            events = true;
        } else if (a == "--svg") {
            if (!value(&svg) || svg.empty()) return Usage("--svg needs a file name");
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            return Usage("unknown option " + a);
        } else {
            for (const std::string &file : ExpandWildcards(a)) files.push_back(file);
        }
    }
    if (files.empty()) return Usage("no trace file named");
    if (!summary && svg.empty()) events = true;
    options.quiet = !events;
    {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        if (localtime_r(&now, &local) != nullptr) options.today = DaysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    }

    int64_t firstDay = 0;
    std::string ignored;
    const bool haveDay = DayOfFileName(BaseName(files.front()), &firstDay, &ignored);
    if (!from.empty() && !ParseTime(from, haveDay, firstDay, &options.from, false))
        return Usage("--from " + from + ": not a time (HH:MM[:SS], or YYYY-MM-DD HH:MM[:SS] with dated file names)");
    if (!to.empty() && !ParseTime(to, haveDay, firstDay, &options.to, true))
        return Usage("--to " + to + ": not a time (HH:MM[:SS], or YYYY-MM-DD HH:MM[:SS] with dated file names)");

    options.clockSetBack = ClockJumpsIn(files);

    static char outBuffer[1 << 16];
    std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
    TraceAnalysis analysis(options, [events](const std::string &line) {
        if (!events) return;
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
    });
    // Files of two drivers (another name or number) do not make one story.
    auto driverOf = [](const std::string &path) {
        const std::string base = BaseName(path);
        return base.size() > 9 && base[8] == '-' ? base.substr(9) : std::string();
    };
    for (const std::string &path : files) {
        if (driverOf(path) != driverOf(files.front())) {
            std::fprintf(stderr, "pbx_trace: warning: %s and %s are the files of two drivers, read here as one\n",
                         BaseName(files.front()).c_str(), BaseName(path).c_str());
            break;
        }
    }
    int status = 0;
    int64_t day = firstDay - 1;
    for (const std::string &path : files) {
        int64_t fileDay = 0;
        std::string date;
        if (DayOfFileName(BaseName(path), &fileDay, &date)) {
            day = fileDay;
        } else {
            ++day;
        }
        analysis.BeginFile(day, BaseName(path), date);
        std::string error;
        if (!ReadTraceFile(path, &analysis, &error)) {
            std::fflush(stdout);
            std::fprintf(stderr, "pbx_trace: %s\n", error.c_str());
            status = 1;
        }
    }
    analysis.Finish();
    if (summary) {
        std::ostringstream text;
        analysis.WriteSummary(text);
        if (events) std::fputc('\n', stdout);
        std::fputs(text.str().c_str(), stdout);
    }
    std::fflush(stdout);
    if (!svg.empty()) {
        std::ostringstream picture;
        analysis.WriteSvg(picture);
        const std::string bytes = picture.str();
        std::FILE *out = OpenFile(svg, "wb");
        bool written = out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        if (out != nullptr && std::fclose(out) != 0) written = false;
        if (!written) {
            std::fprintf(stderr, "pbx_trace: cannot write %s\n", svg.c_str());
            return 1;
        }
    }
    return status;
}
