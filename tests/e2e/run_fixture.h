// The fixture of the tests that go through Run only: the product module
// loaded afresh for every test, a fake host, and a driven clock that starts
// at 2009-03-05 09:05:07.
#ifndef PBX_TESTS_RUN_FIXTURE_H
#define PBX_TESTS_RUN_FIXTURE_H

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driven_clock.h"
#include "driver_library.h"
#include "fake_host.h"

// The driven clock's reading when a test begins.
constexpr uint64_t kStartMs = 1000000;

// A command of the hotel as the fake host hands it out.
inline PendingCommand Command(const char *code, const char *extension, const char *other = "")
{
    PendingCommand c;
    c.code = code;
    c.extension = extension;
    c.otherExtension = other;
    return c;
}

// An exchange's message with String fields, as the tests write them.
inline std::string Data(const char *field, const char *value)
{
    return std::string("<Data Field=\"") + field + "\" Value=\"" + value + "\" Type=\"String\"/>";
}

inline std::string Msg(const char *command, int sequence, const std::string &data)
{
    return std::string("<Msg Command=\"") + command + "\" Sequence=\"" + std::to_string(sequence) + "\">" + data +
           "</Msg>";
}

// The whole of a file, or the empty text when it cannot be read.
inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

class RunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DrivenClockSetMs(kStartMs);
        DrivenClockSetLocal(2009, 3, 5, 9, 5, 7);
        ASSERT_TRUE(driver.Load()) << driver.Error();
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char &c : name) {
            if (c == '/') c = '_';
        }
        host.driverName = "E2E" + name;
        host.driverNumber = 2;
        host.AcknowledgeEverything();
        RemoveTrace();
    }

    void TearDown() override
    {
        driver.Unload();
        RemoveTrace();
        // Whatever the path, the driver released every text the host gave it.
        EXPECT_EQ(host.LeakedTexts(), 0);
        // The extension at the look-up: the host's own reference, the driver's
        // field, and the one handed over with the call.
        for (int32_t refs : host.extensionRefs) EXPECT_EQ(refs, 3);
    }

    int32_t RunDriver() { return driver.Run(host.Context()); }

    std::string TracePath(const char *date = "20090305") const
    {
        return ProgramFolder() + date + "-" + host.driverName + "-" + std::to_string(host.driverNumber) + ".trace";
    }

    std::string TraceText(const char *date = "20090305") const { return ReadFile(TracePath(date)); }

    void RemoveTrace() const
    {
        std::remove(TracePath("20090305").c_str());
        std::remove(TracePath("20090306").c_str());
    }

    // The transcript lines of the named callbacks only.
    std::vector<std::string> Calls(std::initializer_list<const char *> names) const
    {
        std::vector<std::string> found;
        for (const std::string &line : host.calls) {
            const std::string callback = line.substr(0, line.find(' '));
            for (const char *name : names) {
                if (callback == name) found.push_back(line);
            }
        }
        return found;
    }

    DriverLibrary driver;
    FakeHost host;
};

#endif
