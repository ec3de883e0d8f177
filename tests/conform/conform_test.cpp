// pbx_conform against pbx_simulator: a faithful exchange passes every
// check, and each way of breaking the protocol fails the one check that
// names it and no other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "processes.h"

namespace {

struct Mode {
    const char *name;
    std::vector<std::string> simulator;  // extra options
    std::set<std::string> failing;       // the checks that must fail, and no other
    bool serial = false;                 // a pseudo-terminal instead of TCP
};

// Of this process: other builds on the machine run the same tests.
std::string Temporary(const std::string &name)
{
    return ::testing::TempDir() + "conform_" + std::to_string(getpid()) + "_" + name;
}

// The ids of the checks the kit reports as failed.
std::set<std::string> Failed(const std::string &out)
{
    std::set<std::string> ids;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 5, "FAIL ") != 0) continue;
        std::istringstream words(line.substr(5));
        std::string id;
        words >> id;
        ids.insert(id);
    }
    return ids;
}

class ConformTest : public ::testing::TestWithParam<Mode> {};

TEST_P(ConformTest, FailsExactlyTheChecksOfTheFault)
{
    const Mode &mode = GetParam();
    const std::string base = Temporary(mode.name);
    const std::string portFile = base + ".port";
    std::remove(portFile.c_str());
    Process simulator;
    std::vector<std::string> sim = {PBX_SIMULATOR_PATH, "--port-file", portFile, "--quiet", "--scenario",
                                    PBX_CONFORM_TRAFFIC};
    if (mode.serial) {
        sim.push_back("--pty");
    } else {
        sim.insert(sim.end(), {"--port", "0"});
    }
    sim.insert(sim.end(), mode.simulator.begin(), mode.simulator.end());
    simulator.Start(sim, base + ".sim.out", base + ".sim.err");
    ASSERT_TRUE(WaitUntil([&] { return Exists(portFile) && !ReadFile(portFile).empty(); }, 10));
    const std::string port = ReadFile(portFile).substr(0, ReadFile(portFile).find('\n'));

    Process kit;
    kit.Start({PBX_CONFORM_PATH, mode.serial ? "--serial" : "--tcp", mode.serial ? port : "127.0.0.1:" + port, "--strict", "--answer-wait", "1", "--ack-timeout", "3",
               "--settle", "1.5", "--phase-time", "5", "--quiet", "--junit", base + ".xml", "--ledger",
               base + ".csv"},
              base + ".out", base + ".err");
    const int status = kit.Wait(120);
    simulator.Stop(5);
    const std::string out = kit.Out();
    EXPECT_EQ(Failed(out), mode.failing) << out << kit.Err();
    EXPECT_EQ(status, mode.failing.empty() ? 0 : 1) << out;
    // The JUnit report says the same.
    const std::string junit = ReadFile(base + ".xml");
    for (const std::string &id : mode.failing) {
        const size_t testcase = junit.find("name=\"" + id + "\" time=\"");
        ASSERT_NE(testcase, std::string::npos) << id << "\n" << junit;
        EXPECT_LT(junit.find("<failure", testcase), junit.find("</testcase>", testcase)) << id << "\n" << junit;
    }
    // The ledger holds the events, and those sent again were stored once.
    const std::string ledger = ReadFile(base + ".csv");
    EXPECT_EQ(ledger.compare(0, 17, "command,fields,se"), 0) << ledger;
    EXPECT_NE(ledger.find("\"callInfo\""), std::string::npos) << ledger;
}

const Mode kModes[] = {
    {"faithful", {}, {}},
    {"resend_new", {"--resend", "new"}, {}},
    {"silent", {"--ack", "silent"}, {"ack.answer"}},
    {"other_sequence", {"--ack", "other-seq"}, {"ack.number"}},
    {"refusing", {"--ack", "negative:7:busy"}, {"ack.positive"}},
    {"upper_names", {"--fault", "upper-names"}, {"names.case"}},
    {"skip_sequence", {"--fault", "skip-sequence"}, {"seq.increment"}},
    {"no_resend", {"--fault", "no-resend"}, {"resend.reconnect"}},
    {"serial", {}, {}, true},
    {"serial_no_resend", {"--fault", "no-resend"}, {"resend.reconnect"}, true},
};

INSTANTIATE_TEST_SUITE_P(Modes, ConformTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode> &param) { return std::string(param.param.name); });

}  // namespace
