// The trace file: its name, its three kinds of line, and its failures.
#include <cstdio>
#include <iterator>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "driven_clock.h"
#include "common/trace.h"
#include "driver_library.h"
#include "fake_host.h"
#include "platform/platform.h"

namespace {

// Binary mode keeps each \r\n as it is on disk. A file that cannot be opened gives an empty
// string, so a missing trace shows up as a failed comparison.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

class TraceTest : public ::testing::Test {
protected:
    // Stops the clock at 2009-03-05 09:05:07, the stamp the expected lines carry, and puts the
    // test's name into the driver name so that tests do not share a file unless they choose a name
    // themselves.
    void SetUp() override
    {
        DrivenClockSetMs(5000);
        DrivenClockSetLocal(2009, 3, 5, 9, 5, 7);
        host.driverName = std::string("TR") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        host.driverNumber = 2;
        // Trace appends, so a file left by an aborted run would add its lines to the expected
        // text.
        std::remove(Path().c_str());
    }
    // Removes just the file for the default date and the driver name as it is now; a test that
    // writes under other names or dates must remove those files itself.
    void TearDown() override { std::remove(Path().c_str()); }

    // The driver name is read at each call, but the number is fixed at 2, so a test that changes
    // driverNumber has to build its own path.
    std::string Path(const char *date = "20090305") const
    {
        return ProgramFolder() + date + "-" + host.driverName + "-2.trace";
    }

    FakeHost host;
};

TEST_F(TraceTest, FileLiesBesideTheProgramNamedByDateNameAndNumber)
{
    CalendarFields day{2009, 3, 5, 0, 0, 0};
    host.driverName = "PBX";
    EXPECT_EQ(TraceFileName(host.Context(), day), ProgramFolder() + "20090305-PBX-2.trace");
}

TEST_F(TraceTest, FileNameWritesTheDateAsFourAndTwoAndTwoDigits)
{
    // The fields go into the name without a calendar check: month 100 takes three digits and gives
    // 200910005, and the sign of year -5 counts towards the width of four, giving -005.
    const struct {
        CalendarFields date;
        const char *part;
    } cases[] = {
        {{2009, 3, 5, 0, 0, 0}, "20090305"},
        {{100, 1, 1, 0, 0, 0}, "01000101"},
        {{9999, 12, 31, 23, 59, 59}, "99991231"},
        {{0, 0, 0, 0, 0, 0}, "00000000"},
        {{12345, 1, 2, 0, 0, 0}, "123450102"},   // wider than four digits: as printf writes it
        {{-5, 1, 1, 0, 0, 0}, "-0050101"},
        {{2009, 100, 5, 0, 0, 0}, "200910005"},
    };
    host.driverName = "PBX";
    for (const auto &c : cases) {
        EXPECT_EQ(TraceFileName(host.Context(), c.date), ProgramFolder() + c.part + "-PBX-2.trace") << c.part;
    }
}

TEST_F(TraceTest, LineFormats)
{
    // Directions 1 and 2 add the RX or TX mark and the hex dump; 0, 5 and -1 give the bare text.
    // The text is written unescaped, so the \n of "<Msg/>\n" breaks the line before its dump.
    const struct {
        int direction;
        std::string text;
        std::string line;
    } cases[] = {
        {0, "Pokretanje komunikacije", "09:05:07 Pokretanje komunikacije\r\n"},
        {1, "OK", "09:05:07 RX: OK (4F 4B )\r\n"},
        {2, "<Msg/>\n", "09:05:07 TX: <Msg/>\n (3C 4D 73 67 2F 3E 0A )\r\n"},
        {1, "\x9A", "09:05:07 RX: \x9A (9A )\r\n"},
        {0, "", "09:05:07 \r\n"},
        {5, "five", "09:05:07 five\r\n"},
        {-1, "minus", "09:05:07 minus\r\n"},
        {2, "", "09:05:07 TX:  ()\r\n"},
    };
    for (const auto &c : cases) {
        std::remove(Path().c_str());
        Trace(host.Context(), c.direction, c.text);
        EXPECT_EQ(ReadFile(Path()), c.line) << "direction " << c.direction;
    }
    EXPECT_TRUE(host.shown.empty());
}

// The hex dump of every byte value, at every length up to a few words past
// one: the pairs as printf writes them, and nothing after the last one.
TEST_F(TraceTest, HexDumpOfEveryByteAndLength)
{
    std::string all;
    // The full text starts with a zero byte, so its length has to come from the string and not
    // from a terminator.
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    std::vector<std::string> texts = {all};
    // The short texts end at byte F9: n = 3 gives F7 F8 F9, and n = 0 the empty dump.
    for (size_t n = 0; n <= 9; ++n) texts.push_back(all.substr(250 - n, n));
    for (const std::string &text : texts) {
        std::remove(Path().c_str());
        Trace(host.Context(), 1, text);
        std::string dump;
        char pair[4];
        // Unsigned, because a negative char would be widened with its sign and 9A would print as
        // FFFFFF9A.
        for (unsigned char c : text) {
            std::snprintf(pair, sizeof pair, "%02X ", c);
            dump += pair;
        }
        EXPECT_EQ(ReadFile(Path()), "09:05:07 RX: " + text + " (" + dump + ")\r\n") << text.size() << " bytes";
    }
}

// The file's name follows the driver's name and number from line to line,
// also when the host changes the text its name points to.
TEST_F(TraceTest, FileFollowsTheDriversNameAndNumber)
{
    host.driverName = "NAMEA";
    const std::string first = ProgramFolder() + "20090305-NAMEA-2.trace";
    const std::string second = ProgramFolder() + "20090305-NAMEB-2.trace";
    const std::string third = ProgramFolder() + "20090305-NAMEB-7.trace";
    for (const std::string &path : {first, second, third}) std::remove(path.c_str());
    Trace(host.Context(), 0, "a");
    // A file name cached by the pointer alone would miss this change and send "b" to the first
    // file.
    host.driverName[4] = 'B';  // the same storage, another text
    Trace(host.Context(), 0, "b");
    host.driverNumber = 7;
    Trace(host.Context(), 0, "c");
    EXPECT_EQ(ReadFile(first), "09:05:07 a\r\n");
    EXPECT_EQ(ReadFile(second), "09:05:07 b\r\n");
    EXPECT_EQ(ReadFile(third), "09:05:07 c\r\n");
    // TearDown would remove just the second of these files.
    for (const std::string &path : {first, second, third}) std::remove(path.c_str());
}

TEST_F(TraceTest, AppendsToWhatIsThere)
{
    {
        // The inner block closes the stream, so the earlier line is on disk before Trace appends.
        std::ofstream out(Path(), std::ios::binary);
        out << "earlier line\r\n";
    }
    Trace(host.Context(), 0, "a");
    // 61 seconds carry into the minutes: 09:05:07 becomes 09:06:08.
    DrivenClockAdvanceMs(61000);
    Trace(host.Context(), 0, "b");
    EXPECT_EQ(ReadFile(Path()), "earlier line\r\n09:05:07 a\r\n09:06:08 b\r\n");
}

TEST_F(TraceTest, NewFileAtMidnight)
{
    DrivenClockSetLocal(2009, 3, 5, 23, 59, 59);
    Trace(host.Context(), 0, "before");
    // One second past 23:59:59 moves the date as well, so the second line belongs to the file of 6
    // March.
    DrivenClockAdvanceMs(1000);
    Trace(host.Context(), 0, "after");
    EXPECT_EQ(ReadFile(Path("20090305")), "23:59:59 before\r\n");
    EXPECT_EQ(ReadFile(Path("20090306")), "00:00:00 after\r\n");
    std::remove(Path("20090306").c_str());
}

// With a handle kept open between lines, POSIX would let "two" go into the removed file and leave
// nothing at the path.
TEST_F(TraceTest, FileRemovedWhileRunningIsCreatedAgain)
{
    Trace(host.Context(), 0, "one");
    std::remove(Path().c_str());
    Trace(host.Context(), 0, "two");
    EXPECT_EQ(ReadFile(Path()), "09:05:07 two\r\n");
}

TEST_F(TraceTest, WritesWhileAnotherHandleHoldsTheFile)
{
    PlatformFile reader = kNoPlatformFile;
    // SetUp removed the file, so this open has to create it. The handle stays open across the
    // Trace call.
    ASSERT_TRUE(PlatformFileOpenShared(Path(), &reader));
    Trace(host.Context(), 0, "shared");
    PlatformFileClose(reader);
    EXPECT_EQ(ReadFile(Path()), "09:05:07 shared\r\n");
    EXPECT_TRUE(host.shown.empty());
}

TEST_F(TraceTest, UnopenableFileIsReportedOncePerLineWithTheEntryTime)
{
    // The slash makes the name lead into a folder that does not exist, so the file cannot be
    // opened.
    host.driverName = "no-such-folder/PBX";
    Trace(host.Context(), 0, "one");
    DrivenClockAdvanceMs(2000);
    Trace(host.Context(), 1, "two");
    EXPECT_EQ(host.calls, (std::vector<std::string>{
                              "ShowMessage 2009-03-05 09:05:07 Nije uspjelo zapisivanje u TRACE datoteku",
                              "ShowMessage 2009-03-05 09:05:09 Nije uspjelo zapisivanje u TRACE datoteku",
                          }));
}

#ifndef _WIN32
// Two processes tracing into one file at once: every line arrives whole and
// none is lost, which a seek to the end followed by separate writes cannot
// promise (both may seek to the same end, and one line then overwrites or
// splits the other).
TEST_F(TraceTest, LinesOfTwoProcessesNeverInterleave)
{
    constexpr int kLines = 3000;
    const std::string a = "A" + std::string(40, 'a');
    const std::string b = "B" + std::string(40, 'b');
    // The child inherits the stopped clock and the host's settings, so both processes write to the
    // same path with the same time stamp.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < kLines; ++i) Trace(host.Context(), 2, b);
        // _exit skips the rest of the test in the child, where TearDown would remove the file
        // while the parent still writes. The status carries the child's failures, since its
        // host.shown is a separate copy.
        _exit(host.shown.empty() ? 0 : 1);
    }
    for (int i = 0; i < kLines; ++i) Trace(host.Context(), 2, a);
    int status = 0;
    // The file is read after the child has ended, when all its lines are written.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(host.shown.empty());

    // Both expected lines are 182 bytes long: 13 up to the text, 41 of text, 2 for " (", 123 of
    // dump and 3 to close.
    std::string lineA = "09:05:07 TX: " + a + " (", lineB = "09:05:07 TX: " + b + " (";
    for (char c : a) lineA += c == 'A' ? "41 " : "61 ";
    for (char c : b) lineB += c == 'B' ? "42 " : "62 ";
    lineA += ")\r\n";
    lineB += ")\r\n";
    const std::string all = ReadFile(Path());
    int countA = 0, countB = 0, broken = 0;
    for (size_t at = 0; at < all.size();) {
        if (all.compare(at, lineA.size(), lineA) == 0) {
            ++countA;
            at += lineA.size();
        } else if (all.compare(at, lineB.size(), lineB) == 0) {
            ++countB;
            at += lineB.size();
        } else {
            ++broken;
            // After a damaged line the scan goes on at the next time stamp; starting at + 1 makes
            // sure it moves forward.
            const size_t next = all.find("09:05:07", at + 1);
            at = next == std::string::npos ? all.size() : next;
        }
    }
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(countA, kLines);
    EXPECT_EQ(countB, kLines);
}

// A busy day's file may pass 2 GiB; a sparse file shows it without writing it.
TEST_F(TraceTest, GoesOnPastTwoGibibytes)
{
    const off_t size = off_t{1} << 31;
    static_assert(sizeof(off_t) == 8, "the test is built with 64-bit offsets");
    {
        // truncate needs an existing file, so an empty one is created and closed first.
        std::ofstream create(Path(), std::ios::binary);
    }
    // The size becomes 2147483653, past 2147483647, the largest signed 32-bit offset, so the line
    // must be appended beyond that limit.
    ASSERT_EQ(truncate(Path().c_str(), size + 5), 0);
    Trace(host.Context(), 0, "late");
    // The message is evaluated on failure alone, so front() is not called on an empty list.
    EXPECT_TRUE(host.shown.empty()) << host.shown.front();
    std::ifstream in(Path(), std::ios::binary);
    in.seekg(size + 5);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(tail, "09:05:07 late\r\n");
}
#endif

TEST(TraceDirectory, IsThePartBeforeTheLastSeparator)
{
    const std::string s(1, kPlatformPathSeparator);
    // The separator itself is dropped, so a program in the root of C: gives "C:". In the case of
    // two separators before x, the last one is at index 1 and the first remains as the directory.
    const struct {
        std::string path;
        std::string directory;
    } cases[] = {
        {"C:" + s + "Hotel" + s + "front.exe", "C:" + s + "Hotel"},
        {"C:" + s + "front.exe", "C:"},
        {"front.exe", ""},
        {s + "front.exe", ""},  // the first character is not searched
        {s + s + "x", s},
        {"", ""},
        {"a" + s, "a"},
    };
    for (const auto &c : cases) EXPECT_EQ(DirectoryOf(c.path), c.directory) << c.path;
}

}  // namespace
