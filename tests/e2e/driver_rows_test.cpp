// What the exchange or the machine does to the driver that nobody listed,
// one row each, through Run with the product module: what happened, and
// what the driver did. Each row prints its outcome (the table the program
// prints is the driver's part of the closing note) and then checks it.
#include <cstdio>
#include <cstdlib>
#include <regex>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "run_fixture.h"

namespace {

void Row(const char *happened, const std::string &outcome)
{
    std::printf("| %s | %s |\n", happened, outcome.c_str());
    std::fflush(stdout);
}

// The driver's answer to `sequence` on the wire: "TRUE", "FALSE" or "".
std::string AnswerTo(const std::string &sent, int sequence)
{
    const std::regex answer("Command=\"\\*Acknowledgement\\*\" Sequence=\"" + std::to_string(sequence) +
                            "\"><Data Field=\"Success\" Value=\"(\\w+)\"");
    std::smatch m;
    return std::regex_search(sent, m, answer) ? std::string(m[1]) : std::string();
}

size_t Containing(const std::vector<std::string> &lines, const std::string &part)
{
    size_t n = 0;
    for (const std::string &line : lines) n += line.find(part) != std::string::npos;
    return n;
}

// A call record from the exchange, in one of the forms of its tags.
TEST_F(RunTest, RowsBlankFormsOfTheTags)
{
    const struct {
        const char *happened;
        const char *start;
        const char *end;
    } rows[] = {
        {"`<Msg` followed by a tab", "<Msg\t", "</Msg>"},
        {"`<Msg` followed by a line break", "<Msg\r\n", "</Msg>"},
        {"`</Msg >`", "<Msg ", "</Msg >"},
        {"`</Msg` + LF + `>`", "<Msg ", "</Msg\n>"},
    };
    int sequence = 20;
    for (const auto &row : rows) {
        host.QueueFrame(std::string(row.start) + "Command=\"callInfo\" Sequence=\"" + std::to_string(sequence++) + "\">" +
                        Data("exten", "21") + Data("dst", "0981") + Data("price", "1.50") + row.end);
    }
    host.stopAfterPasses = 12;
    RunDriver();
    sequence = 20;
    for (const auto &row : rows) {
        const std::string answer = AnswerTo(host.sent, sequence);
        const size_t records = Containing(Calls({"PostCallRecord"}), "| 21 |");
        Row(row.happened, answer == "TRUE" ? "a message: acknowledged positively, the call record handed to the host"
                                           : "no acknowledgement (" + answer + ")");
        EXPECT_EQ(answer, "TRUE") << row.happened;
        EXPECT_EQ(records, 4u);
        ++sequence;
    }
}

// Text that is no message, sent again every five seconds for an hour.
TEST_F(RunTest, RowsTextThatIsNoMessageSentForAnHour)
{
    const std::string bad = "<Msg>Command=\"callInfo\" Sequence=\"3\"</Msg>";
    host.beforeLinkPoll = [&](int) {
        DrivenClockAdvanceMs(5000);
        host.QueueFrame(bad);
    };
    host.stopAfterPasses = 720;
    RunDriver();
    const size_t lines = Containing(host.shown, "Primljeno, a nije poruka");
    const size_t withText = Containing(host.shown, bad);
    Row("`<Msg>` (no attributes) sent every 5 s for an hour",
        std::to_string(lines) + " operator lines, each with the text (" + std::to_string(withText) +
            "), the count every 10 minutes; 720 sent");
    EXPECT_EQ(withText, lines);
    EXPECT_GE(lines, 10u);
    EXPECT_LE(lines, 14u);
}

// A trace that cannot be written while 1 500 call records come in (a
// folder in the file's place: no line can be written, as when the folder
// is removed, read-only or full; a driverName cannot name a missing folder).
TEST_F(RunTest, RowsTraceFolderGoneForAThousandFiveHundredEvents)
{
    const std::vector<std::string> blocked = BlockTraceFiles(host.driverName, host.driverNumber, 1);
    for (int i = 0; i < 1500; ++i) {
        host.QueueFrame(Msg("callInfo", i, Data("exten", "21") + Data("dst", "0981") + Data("price", "1.50")));
    }
    host.stopAfterPasses = 1600;
    RunDriver();
    UnblockTraceFiles(blocked);
    const size_t records = Calls({"PostCallRecord"}).size();
    const size_t traceLines = Containing(host.shown, "TRACE datotek");
    Row("the trace file cannot be written (a folder in its place), 1 500 events",
        std::to_string(records) + " events handed to the host; " + std::to_string(traceLines) +
            " operator line(s) about the trace, with the path and the reason");
    EXPECT_EQ(records, 1500u);
    EXPECT_EQ(traceLines, 1u);
}

#ifndef _WIN32
// A symbolic link planted at today's trace name, to a file elsewhere.
TEST_F(RunTest, RowsSymbolicLinkAtTheTraceName)
{
    const std::string outside = ProgramFolder() + "rows-link-target.txt";
    {
        std::ofstream(outside, std::ios::binary) << "someone else's file\n";
    }
    RemoveTrace();
    ASSERT_EQ(symlink(outside.c_str(), TracePath().c_str()), 0);
    host.QueueFrame(Msg("callInfo", 1, Data("exten", "21") + Data("dst", "0981") + Data("price", "1.50")));
    host.stopAfterPasses = 4;
    RunDriver();
    const std::string after = ReadFile(outside);
    const size_t told = Containing(host.shown, "Nije uspjelo zapisivanje u TRACE datoteku " + TracePath());
    Row("a symbolic link planted at today's trace name",
        std::string(after == "someone else's file\n" ? "the link's target untouched" : "the link's target written") +
            ", the operator told " + std::to_string(told) + " time(s)");
    EXPECT_EQ(after, "someone else's file\n");
    EXPECT_EQ(told, 1u);
    std::remove(outside.c_str());
}

// A trace file that already exists, readable by everyone.
TEST_F(RunTest, RowsTraceFileThatExistsAs0644)
{
    {
        std::ofstream(TracePath(), std::ios::binary) << "yesterday's line\r\n";
    }
    ASSERT_EQ(chmod(TracePath().c_str(), 0644), 0);
    host.stopAfterPasses = 2;
    RunDriver();
    struct stat status {};
    ASSERT_EQ(stat(TracePath().c_str(), &status), 0);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    Row("a trace file that already exists as 0644", std::string("written on as ") + mode);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(TracePath()).compare(0, 18, "yesterday's line\r\n"), 0);
}
#endif

}  // namespace
