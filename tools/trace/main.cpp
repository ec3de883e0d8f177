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

// Returns the exit status for a bad command line, 2, so that main can return the call directly; a
// file that cannot be read or written gives 1.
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
    // The count tells the forms apart: "08:15" gives 2, "08:15:30" gives 3, and a character left
    // after the seconds is caught by %c and gives 4, which is refused.
    const int n = std::sscanf(text.c_str(), "%2d:%2d:%2d%c", &h, &m, &s, &extra);
    if (n < 2 || n > 3 || h < 0 || h > 24 || m < 0 || m > 59 || s < 0 || s > 59) return false;
    if (n == 2 && text.size() != 5 && text.size() != 4) return false;
    *seconds = h * 3600 + m * 60 + s + (n == 2 && end ? 59 : 0);
    return true;
}

// The result counts seconds from midnight of the first file's day. With a first file of 1 March,
// "2024-03-02 01:00" gives 1 * 86400 + 3600 = 90000, while a bare "01:00" gives 3600. A date is
// refused when the first file's name has none, as there is no day to count from.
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
    // The date without its dashes has the form that begins a trace file's name, so the same
    // function turns both into day numbers and the two can be subtracted.
    if (!haveDay || compact.size() != 8 || !DayOfFileName(compact, &day, &ignored) ||
        !ParseClock(text.substr(blank + 1), &clock, end))
        return false;
    *out = (day - firstDay) * 86400 + clock;
    return true;
}

std::string BaseName(const std::string &path)
{
    // Both separators count on every platform; a path without either is returned whole.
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

// What the command line asks for.
struct Command {
    TraceOptions options;
    std::vector<std::string> files;
    std::string from, to, svg;
    bool summary = false, events = false;
};

// The options, with what each takes into the command. An option with a
// value names what it needs when the value is missing (or empty, where
// `nonEmpty`).
struct Option {
    const char *name;
    const char *needs;  // nullptr: a switch without a value
    bool nonEmpty;
    void (*take)(Command *c, const std::string &value);
};

const Option kOptions[] = {
    {"--from", "--from needs a time", false, [](Command *c, const std::string &v) { c->from = v; }},
    {"--to", "--to needs a time", false, [](Command *c, const std::string &v) { c->to = v; }},
    {"--exten", "--exten needs an extension", true,
     [](Command *c, const std::string &v) { c->options.extensions.push_back(v); }},
    {"--command", "--command needs a command word", true,
     [](Command *c, const std::string &v) { c->options.commands.push_back(v); }},
    {"--problems", nullptr, false, [](Command *c, const std::string &) { c->options.problemsOnly = true; }},
    {"--summary", nullptr, false, [](Command *c, const std::string &) { c->summary = true; }},
    {"--events", nullptr, false, [](Command *c, const std::string &) { c->events = true; }},
    {"--svg", "--svg needs a file name", true, [](Command *c, const std::string &v) { c->svg = v; }},
};

const Option *FindOption(const std::string &name)
{
    for (const Option &o : kOptions) {
        if (name == o.name) return &o;
    }
    return nullptr;
}

constexpr int kGoOn = -1;

// The arguments (in UTF-8) into *command: kGoOn, or the exit status.
int ParseArguments(const std::vector<std::string> &args, Command *command)
{
    const size_t count = args.size();
    for (size_t i = 0; i < count; ++i) {
        const std::string &a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (const Option *o = FindOption(a)) {
            std::string v;
            if (o->needs != nullptr) {
                if (i + 1 >= count) return Usage(o->needs);
                v = args[++i];
                if (o->nonEmpty && v.empty()) return Usage(o->needs);
            }
            o->take(command, v);
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            return Usage("unknown option " + a);
        } else {
            for (const std::string &file : ExpandWildcards(a)) command->files.push_back(file);
        }
    }
    if (command->files.empty()) return Usage("no trace file named");
    if (!command->summary && command->svg.empty()) command->events = true;
    command->options.quiet = !command->events;
    return kGoOn;
}

// Today, as BeginFile numbers the days of dated files; -1 unknown.
int64_t Today()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return -1;
    return DaysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// --from and --to against the first file's day: kGoOn, or the exit status.
int ReadRange(int64_t firstDay, bool haveDay, Command *command)
{
    TraceOptions &options = command->options;
    const std::string &from = command->from, &to = command->to;
    if (!from.empty() && !ParseTime(from, haveDay, firstDay, &options.from, false))
        return Usage("--from " + from + ": not a time (HH:MM[:SS], or YYYY-MM-DD HH:MM[:SS] with dated file names)");
    if (!to.empty() && !ParseTime(to, haveDay, firstDay, &options.to, true))
        return Usage("--to " + to + ": not a time (HH:MM[:SS], or YYYY-MM-DD HH:MM[:SS] with dated file names)");
    return kGoOn;
}

// Files of two drivers (another name or number) do not make one story.
void WarnOfTwoDrivers(const std::vector<std::string> &files)
{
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
}

// Reads the files in order, a file without a date in its name taken as the
// day after the one before; 1 when one could not be read, else 0.
int ReadFiles(const std::vector<std::string> &files, int64_t firstDay, TraceAnalysis *analysis)
{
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
        analysis->BeginFile(day, BaseName(path), date);
        std::string error;
        if (!ReadTraceFile(path, analysis, &error)) {
            std::fflush(stdout);
            std::fprintf(stderr, "pbx_trace: %s\n", error.c_str());
            status = 1;
        }
    }
    return status;
}

bool WriteSvgFile(const TraceAnalysis &analysis, const std::string &path)
{
    std::ostringstream picture;
    analysis.WriteSvg(picture);
    const std::string bytes = picture.str();
    std::FILE *out = OpenFile(path, "wb");
    bool written = out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (out != nullptr && std::fclose(out) != 0) written = false;
    if (!written) std::fprintf(stderr, "pbx_trace: cannot write %s\n", path.c_str());
    return written;
}

}  // namespace

int main(int argc, char **argv)
{
    // Arguments in UTF-8 (from the wide command line on Windows, whose
    // shells also leave wildcards to the program: each file argument is
    // expanded here).
    PrepareProcess();
    Command command;
    int status = ParseArguments(ProgramArguments(argc, argv), &command);
    if (status != kGoOn) return status;
    command.options.today = Today();
    int64_t firstDay = 0;
    std::string ignored;
    const bool haveDay = DayOfFileName(BaseName(command.files.front()), &firstDay, &ignored);
    status = ReadRange(firstDay, haveDay, &command);
    if (status != kGoOn) return status;
    command.options.clockSetBack = ClockJumpsIn(command.files);

    static char outBuffer[1 << 16];
    std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
    const bool events = command.events;
    TraceAnalysis analysis(command.options, [events](const std::string &line) {
        if (!events) return;
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
    });
    WarnOfTwoDrivers(command.files);
    status = ReadFiles(command.files, firstDay, &analysis);
    analysis.Finish();
    if (command.summary) {
        std::ostringstream text;
        analysis.WriteSummary(text);
        if (events) std::fputc('\n', stdout);
        std::fputs(text.str().c_str(), stdout);
    }
    std::fflush(stdout);
    if (!command.svg.empty() && !WriteSvgFile(analysis, command.svg)) return 1;
    return status;
}
