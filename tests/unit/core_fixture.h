// The fixture of unit tests that call the driver's parts directly: the
// process state as at load, a fake host, a driven clock at
// 2009-03-05 09:05:07, and the trace file of the test, removed before and
// after it.
#ifndef PBX_TESTS_CORE_FIXTURE_H
#define PBX_TESTS_CORE_FIXTURE_H

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "driven_clock.h"
#include "common/result.h"
#include "common/state.h"
#include "driver_library.h"
#include "fake_host.h"

// A result in a failure message: its name and meaning from the table
// ("kNoAnswer (1: nothing came: ...)"), or the bare number outside it.
inline void PrintTo(Result result, std::ostream *out)
{
    const char *name = ResultName(result);
    if (name == nullptr) {
        *out << static_cast<int32_t>(result);
        return;
    }
    *out << name << " (" << static_cast<int32_t>(result) << ": " << ResultMeaning(result) << ")";
}

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetProcessState();
        DrivenClockSetMs(5000);
        DrivenClockSetLocal(2009, 3, 5, 9, 5, 7);
        host.driverName = std::string("CT") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::remove(TracePath().c_str());
    }
    void TearDown() override { std::remove(TracePath().c_str()); }

    std::string TracePath() const { return ProgramFolder() + "20090305-" + host.driverName + "-2.trace"; }
    std::string TraceText() const
    {
        std::ifstream in(TracePath(), std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

    FakeHost host;
};

#endif
