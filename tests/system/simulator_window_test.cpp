// The simulator's window: with a buffer of events waiting when the driver
// connects, it sends no more than the window before the answers come, the
// rest as answers free room, and it counts every answer against the event it
// answers, also when the buffer is larger than the sequence numbers' range
// and one number stands for more than one event on the link. This test
// plays the driver: a keep-alive, then acknowledgements.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel.h"
#include "processes.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;

struct WindowCase {
    const char *name;
    int events;
    int window;  // 0: the simulator's default
    int expectedAtOnce;
};

class SimulatorWindowTest : public ::testing::TestWithParam<WindowCase> {
protected:
    std::string dir;
    Process simulator;
    Channel link;
    std::string pending;

    void SetUp() override
    {
        char pattern[] = "/tmp/pbx_window_XXXXXX";
        dir = mkdtemp(pattern);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    void Start(const WindowCase &c)
    {
        std::ofstream(dir + "/burst.scn") << "repeat " << c.events
                                          << " callInfo exten=101 dst=09{i} date=now billsec={i} price=1,{i}\n"
                                             "wait-connect 30\nwait-acks 60\nquit\n";
        std::vector<std::string> args = {PBX_SIMULATOR_PATH, "--port", "0", "--port-file", dir + "/port",
                                         "--state", dir + "/state.json", "--quiet", "--buffer",
                                         std::to_string(c.events), "--scenario", dir + "/burst.scn",
                                         // A burst of 100 000 may take its peer longer than the 30 s
                                         // after which an event goes again; the count is of one copy.
                                         "--ack-timeout", "0"};
        if (c.window > 0) {
            args.push_back("--window");
            args.push_back(std::to_string(c.window));
        }
        simulator.Start(args, dir + "/sim.out", dir + "/sim.err");
        ASSERT_TRUE(WaitUntil([&] { return Exists(dir + "/port"); }, 10)) << simulator.Err();
        std::string error;
        ASSERT_TRUE(link.ConnectTcp("127.0.0.1", std::atoi(ReadFile(dir + "/port").c_str()), 2000, &error)) << error;
        Write("<Msg Command=\"keepAlive\" Sequence=\"0\"></Msg>\n");
    }

    void Write(const std::string &text)
    {
        std::string error;
        for (size_t done = 0; done < text.size();) {
            const int n = link.Write(text.data() + done, text.size() - done, &error);
            ASSERT_GE(n, 0) << error;
            if (n == 0) link.WaitWritable(1000);
            done += static_cast<size_t>(n);
        }
    }

    // The events that arrive within firstMs, and then until the link has
    // been quiet for quietMs (0: no more).
    std::vector<WireMessage> Receive(int firstMs, int quietMs)
    {
        std::vector<WireMessage> events;
        char buffer[65536];
        std::string error;
        for (int waitMs = firstMs; waitMs > 0 && link.WaitReadable(waitMs); waitMs = quietMs) {
            const int n = link.Read(buffer, sizeof buffer, &error);
            if (n < 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            for (const std::string &text : CutWireMessages(&pending)) {
                WireMessage m;
                if (ParseWireMessage(text, &m) && EqualNoCase(m.command, "callInfo")) events.push_back(m);
            }
        }
        return events;
    }

    void Answer(const std::vector<WireMessage> &events)
    {
        std::string acks;
        for (const WireMessage &m : events) acks += BuildAcknowledgement(m.sequence, true, 0, "") + "\n";
        Write(acks);
    }
};

// The events listed between the two names of the state file.
int CountBetween(const std::string &state, const char *from, const char *to)
{
    const size_t begin = state.find(from), end = state.find(to);
    int count = 0;
    for (size_t at = state.find("\"sequence\"", begin); at != std::string::npos && at < end;
         at = state.find("\"sequence\"", at + 1))
        ++count;
    return count;
}

TEST_P(SimulatorWindowTest, SendsNoMoreThanTheWindowAndCountsEveryAnswer)
{
    const WindowCase &c = GetParam();
    Start(c);
    // Nothing answered yet: the window's worth comes, and no more.
    std::vector<WireMessage> first = Receive(30000, 300);
    ASSERT_EQ(static_cast<int>(first.size()), c.expectedAtOnce);
    int seen = static_cast<int>(first.size());
    Answer(first);
    // From now on every event is answered as it comes.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    while (seen < c.events && Clock::now() < deadline) {
        const std::vector<WireMessage> more = Receive(1000, 0);
        seen += static_cast<int>(more.size());
        Answer(more);
    }
    EXPECT_EQ(seen, c.events);
    EXPECT_EQ(simulator.Wait(60), 0) << simulator.Err().substr(0, 2000);
    const std::string state = ReadFile(dir + "/state.json");
    EXPECT_EQ(CountBetween(state, "\"events\"", "\"unacknowledged\""), c.events);
    EXPECT_EQ(CountBetween(state, "\"unacknowledged\"", "\"failures\""), 0);
    EXPECT_EQ(state.find("\"answer\": \"none\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, SimulatorWindowTest,
    ::testing::Values(WindowCase{"TheDefaultOver100000Buffered", 100000, 0, 256},
                      WindowCase{"AllOf100000AtOnceTheNumbersWrapping", 100000, 100000, 100000},
                      WindowCase{"OneAtATime", 20, 1, 1}),
    [](const ::testing::TestParamInfo<WindowCase> &p) { return std::string(p.param.name); });

}  // namespace
