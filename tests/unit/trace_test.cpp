// The trace file: its name, its three kinds of line, and its failures.
#include <cstdio>
#include <iterator>
#ifndef _WIN32
#include <unistd.h>
#endif
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "driven_clock.h"
#include "common/trace.h"
#include "driver_library.h"
#include "fake_host.h"
#include "platform/platform.h"

namespace {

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
        std::remove(Path().c_str());
    }
    void TearDown() override { std::remove(Path().c_str()); }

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

TEST_F(TraceTest, AppendsToWhatIsThere)
{
    {
        std::ofstream out(Path(), std::ios::binary);
        out << "earlier line\r\n";
    }
    Trace(host.Context(), 0, "a");
    DrivenClockAdvanceMs(61000);
    Trace(host.Context(), 0, "b");
    EXPECT_EQ(ReadFile(Path()), "earlier line\r\n09:05:07 a\r\n09:06:08 b\r\n");
}

TEST_F(TraceTest, NewFileAtMidnight)
{
    DrivenClockSetLocal(2009, 3, 5, 23, 59, 59);
    Trace(host.Context(), 0, "before");
    DrivenClockAdvanceMs(1000);
    Trace(host.Context(), 0, "after");
    EXPECT_EQ(ReadFile(Path("20090305")), "23:59:59 before\r\n");
    EXPECT_EQ(ReadFile(Path("20090306")), "00:00:00 after\r\n");
    std::remove(Path("20090306").c_str());
}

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

TEST_F(TraceTest, UnopenableFileIsReportedOncePerLineWithTheEntryTime)
{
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
// A busy day's file may pass 2 GiB; a sparse file shows it without writing it.
TEST_F(TraceTest, GoesOnPastTwoGibibytes)
{
    const off_t size = off_t{1} << 31;
    static_assert(sizeof(off_t) == 8, "the test is built with 64-bit offsets");
    {
        std::ofstream create(Path(), std::ios::binary);
    }
    ASSERT_EQ(truncate(Path().c_str(), size + 5), 0);
    Trace(host.Context(), 0, "late");
    EXPECT_TRUE(host.shown.empty()) << host.shown.front();
    std::ifstream in(Path(), std::ios::binary);
    in.seekg(size + 5);
    std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(tail, "09:05:07 late\r\n");
}
#endif

TEST(TraceDirectory, IsThePartBeforeTheLastSeparator)
{
    const std::string s(1, kPlatformPathSeparator);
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
