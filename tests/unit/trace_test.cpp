// The trace file: its name, its three kinds of line, and its failures.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include "system_reason.h"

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
    void SetUp() override
    {
        DrivenClockSetMs(5000);
        DrivenClockSetLocal(2009, 3, 5, 9, 5, 7);
        host.driverName = std::string("TR") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        host.driverNumber = 2;
        ResetTraceFailures();
        std::remove(Path().c_str());
    }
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
    ASSERT_TRUE(PlatformFileOpenShared(Path(), &reader));
    Trace(host.Context(), 0, "shared");
    PlatformFileClose(reader);
    EXPECT_EQ(ReadFile(Path()), "09:05:07 shared\r\n");
    EXPECT_TRUE(host.shown.empty());
}

#ifndef _WIN32
std::string Reason(int code)
{
    return SystemReason(code);
}
#endif

const char kFailedPrefix[] = "Nije uspjelo zapisivanje u TRACE datoteku ";
const char kAgainPrefix[] = "TRACE datoteka ";

std::string FailedLine(const std::string &path, const std::string &reason)
{
    return kFailedPrefix + path + ": " + reason;
}

// A folder that cannot be written: the first lost line is said with the
// file and the reason, the next ones are counted, the count is said when an
// hour has passed since the last line about it, and all of them when a line
// is written again; a new failure after that is said anew. Each line is
// stamped with the moment its Trace was entered.
TEST_F(TraceTest, UnwritableFileIsSaidOnceThenHourlyWithTheCount)
{
    const std::string good = host.driverName;
    const std::string bad = "no-such-folder/" + good;
    const std::string badPath = ProgramFolder() + "20090305-" + bad + "-2.trace";
    const std::string missing = MissingFolderReason();
    const struct {
        uint64_t advanceMs;
        bool writable;
        std::vector<std::string> shown;
    } steps[] = {
        {0, false, {"ShowMessage 2009-03-05 09:05:07 " + FailedLine(badPath, missing)}},
        {2000, false, {}},
        {3597999, false, {}},  // 09:05:07 + 1 h less 1 ms since the line said
        {1, false, {"ShowMessage 2009-03-05 10:05:07 " + FailedLine(badPath, "jo\x9A 3 redaka (" + missing + ")")}},
        {10, false, {}},
        {3599980, false, {}},
        {10, false, {"ShowMessage 2009-03-05 11:05:07 " + FailedLine(badPath, "jo\x9A 3 redaka (" + missing + ")")}},
        {5000, true, {"ShowMessage 2009-03-05 11:05:12 TRACE datoteka " + Path() +
                      " ponovo se zapisuje; nije zapisano 7 redaka"}},
        {1000, true, {}},
        {1000, false, {"ShowMessage 2009-03-05 11:05:14 " + FailedLine(badPath, missing)}},
        {1000, true, {"ShowMessage 2009-03-05 11:05:15 TRACE datoteka " + Path() +
                      " ponovo se zapisuje; nije zapisano 1 redaka"}},
    };
    int n = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        DrivenClockAdvanceMs(step.advanceMs);
        host.driverName = step.writable ? good : bad;
        host.calls.clear();
        Trace(host.Context(), n % 2 == 0 ? 0 : 5, "line");
        EXPECT_EQ(host.calls, step.shown);
    }
    EXPECT_EQ(ReadFile(Path()), "11:05:12 line\r\n11:05:13 line\r\n11:05:15 line\r\n");
}

// Random runs of lost and written lines at random moments: every lost line
// is counted exactly once in what the operator is told, no count waits
// longer than the first lost line an hour after the last line said, no two
// lines about one failure come within an hour, and nothing is said while
// the file is written.
TEST_F(TraceTest, EveryLostLineIsCountedOnceWithinTheHour)
{
    const std::string good = host.driverName;
    const std::string bad = "no-such-folder/" + good;
    constexpr uint64_t kHourMs = 3600u * 1000u;
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        ResetTraceFailures();
        bool failing = false;
        unsigned long runLost = 0, sinceSaid = 0;
        uint64_t saidAt = 0;
        for (int i = 0; i < 400; ++i) {
            const bool writable = random() % 4 == 0 ? !failing : failing;  // runs of a few lines
            const uint32_t pick = random() % 10;
            DrivenClockAdvanceMs(pick < 6 ? random() % 60000 : pick < 9 ? random() % (20 * 60000) : random() % (3 * kHourMs));
            const uint64_t now = DrivenClockMs();
            host.driverName = writable ? good : bad;
            host.shown.clear();
            Trace(host.Context(), 0, "x");
            ASSERT_LE(host.shown.size(), 1u);
            const std::string said = host.shown.empty() ? std::string() : host.shown[0];
            if (writable) {
                const LocalTimeFields t = PlatformLocalTime();
                const std::string today =
                    TraceFileName(host.Context(), CalendarFields{t.year, t.month, t.day, t.hour, t.minute, t.second});
                if (failing) {
                    EXPECT_EQ(said, kAgainPrefix + today + " ponovo se zapisuje; nije zapisano " +
                                        std::to_string(runLost) + " redaka");
                } else {
                    EXPECT_EQ(said, "");
                }
                failing = false;
                std::remove(today.c_str());
                continue;
            }
            if (!said.empty()) {
                ASSERT_EQ(said.compare(0, sizeof kFailedPrefix - 1, kFailedPrefix), 0) << said;
            }
            if (!failing) {
                ASSERT_FALSE(said.empty()) << "a new failure is said at once";
                EXPECT_EQ(said.substr(said.size() - MissingFolderReason().size()), MissingFolderReason());
                failing = true;
                runLost = 1;
                sinceSaid = 0;
                saidAt = now;
                continue;
            }
            ++runLost;
            ++sinceSaid;
            if (now - saidAt >= kHourMs) {
                ASSERT_FALSE(said.empty()) << "a count held past the hour";
                const std::string count = "jo\x9A " + std::to_string(sinceSaid) + " redaka (" + MissingFolderReason() + ")";
                EXPECT_EQ(said.substr(said.size() - count.size()), count);
                sinceSaid = 0;
                saidAt = now;
            } else {
                EXPECT_EQ(said, "") << "said again within the hour";
            }
        }
    }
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
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < kLines; ++i) Trace(host.Context(), 2, b);
        _exit(host.shown.empty() ? 0 : 1);
    }
    for (int i = 0; i < kLines; ++i) Trace(host.Context(), 2, a);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(host.shown.empty());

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
            const size_t next = all.find("09:05:07", at + 1);
            at = next == std::string::npos ? all.size() : next;
        }
    }
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(countA, kLines);
    EXPECT_EQ(countB, kLines);
}

// What may stand at today's trace name instead of a file of the driver's:
// none of them is followed or written through, the operator is told why,
// and whatever a link points at stays as it was (a link to nowhere creates
// nothing).
TEST_F(TraceTest, NothingButAFileAtTheNameIsWritten)
{
    const std::string outside = ProgramFolder() + "trace-link-target-" + host.driverName;
    const struct {
        const char *name;
        int reason;
        bool (*plant)(const std::string &path, const std::string &outside);
    } cases[] = {
        {"link to a file", ELOOP,
         [](const std::string &path, const std::string &target) {
             std::ofstream(target, std::ios::binary) << "someone else's\n";
             return symlink(target.c_str(), path.c_str()) == 0;
         }},
        {"link to nowhere", ELOOP,
         [](const std::string &path, const std::string &target) { return symlink(target.c_str(), path.c_str()) == 0; }},
        {"link to a folder", ELOOP,
         [](const std::string &path, const std::string &target) {
             return mkdir(target.c_str(), 0700) == 0 && symlink(target.c_str(), path.c_str()) == 0;
         }},
        {"FIFO without a reader", ENXIO,
         [](const std::string &path, const std::string &) { return mkfifo(path.c_str(), 0600) == 0; }},
        {"folder", EISDIR, [](const std::string &path, const std::string &) { return mkdir(path.c_str(), 0700) == 0; }},
    };
    const std::string base = host.driverName;
    int n = 0;
    for (const auto &c : cases) {
      for (const int way : {0, 1, 2}) {
        // A name the driver opens for the first time, one it has written a
        // line to (and made sure of) before the thing is planted, and the
        // line a refused Run writes aside.
        const bool afterALine = way == 1;
        SCOPED_TRACE(std::string(c.name) +
                     (way == 0 ? ", at the first line" : way == 1 ? ", planted after a line" : ", written aside"));
        host.driverName = base + "-" + std::to_string(++n);
        ResetTraceFailures();
        std::remove(Path().c_str());
        std::remove(outside.c_str());
        if (afterALine) {
            Trace(host.Context(), 0, "first");
            ASSERT_EQ(ReadFile(Path()), "09:05:07 first\r\n");
            std::remove(Path().c_str());
        }
        ASSERT_TRUE(c.plant(Path(), outside));
        struct stat before {};
        const bool targetThere = lstat(outside.c_str(), &before) == 0;
        const std::string targetText = targetThere ? ReadFile(outside) : std::string();
        host.shown.clear();
        if (way == 2) {
            TraceAside(host.Context(), "Ivan Horvat");
        } else {
            Trace(host.Context(), 1, "Ivan Horvat");
        }
        EXPECT_EQ(host.shown, std::vector<std::string>{FailedLine(Path(), Reason(c.reason))});
        struct stat after {};
        EXPECT_EQ(lstat(outside.c_str(), &after) == 0, targetThere);
        if (targetThere) {
            EXPECT_EQ(after.st_mode, before.st_mode);
            if (S_ISREG(after.st_mode)) {
                EXPECT_EQ(ReadFile(outside), targetText);
            }
        }
        std::remove(Path().c_str());
        std::remove(outside.c_str());
      }
    }
}

// An existing file that others may read or write is narrowed to its owner
// before the first line is written to it; a new one is its owner's alone
// whatever the umask lets through, also when it is created again after it
// was deleted while the driver ran.
TEST_F(TraceTest, FileIsTheOwnersAlone)
{
    const std::string base = host.driverName;
    const mode_t modes[] = {0644, 0666, 0640, 0604, 0602, 0660, 0600, 0700, 0777, 0400};
    for (mode_t mode : modes) {
        SCOPED_TRACE(std::to_string(mode));
        host.driverName = base + "-" + std::to_string(mode);
        std::remove(Path().c_str());
        std::ofstream(Path(), std::ios::binary) << "earlier\r\n";
        ASSERT_EQ(chmod(Path().c_str(), mode), 0);
        Trace(host.Context(), 0, "a");
        struct stat status {};
        ASSERT_EQ(stat(Path().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode & 0700);
        EXPECT_EQ(ReadFile(Path()), "earlier\r\n09:05:07 a\r\n");
        std::remove(Path().c_str());
    }
    // The line a refused Run writes aside: the same.
    host.driverName = base + "-aside";
    std::remove(Path().c_str());
    std::ofstream(Path(), std::ios::binary) << "earlier\r\n";
    ASSERT_EQ(chmod(Path().c_str(), 0644), 0);
    TraceAside(host.Context(), "a");
    struct stat aside {};
    ASSERT_EQ(stat(Path().c_str(), &aside), 0);
    EXPECT_EQ(aside.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(Path()), "earlier\r\n09:05:07 a\r\n");
    std::remove(Path().c_str());
    host.driverName = base;
    const mode_t mask = umask(0);
    for (const char *line : {"new", "again"}) {
        std::remove(Path().c_str());
        Trace(host.Context(), 0, line);
        struct stat status {};
        ASSERT_EQ(stat(Path().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u) << line;
        EXPECT_EQ(ReadFile(Path()), std::string("09:05:07 ") + line + "\r\n");
    }
    umask(mask);
    EXPECT_TRUE(host.shown.empty());
}

// A file system that refuses the line's bytes (a full disk; here a limit on
// the size of files, which fails the write as a full disk does): said with
// the reason, then counted; said again when the bytes are taken.
TEST_F(TraceTest, RefusedWriteIsSaidWithTheReason)
{
    Trace(host.Context(), 0, "a");
    const std::string before = ReadFile(Path());
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old;
    limit.rlim_cur = static_cast<rlim_t>(before.size());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    Trace(host.Context(), 0, "b");
    Trace(host.Context(), 0, "c");
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    Trace(host.Context(), 0, "d");
    EXPECT_EQ(host.shown, (std::vector<std::string>{
                              FailedLine(Path(), Reason(EFBIG)),
                              kAgainPrefix + Path() + " ponovo se zapisuje; nije zapisano 2 redaka",
                          }));
    EXPECT_EQ(ReadFile(Path()), "09:05:07 a\r\n09:05:07 d\r\n");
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
