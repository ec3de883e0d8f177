// pbx_simulator as a real exchange on its link: an event whose
// acknowledgement does not come in time goes again on the same connection,
// and a second connection while one is open is refused, or takes the link
// over when told so. The driver's side is a raw socket in the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "folder_test.h"
#include "processes.h"

namespace {

std::vector<std::string> SimulatorCommand()
{
    return CommandFromEnvironment("PBX_SYSTEM_SIMULATOR", PBX_SIMULATOR_PATH);
}

// A connection to the simulator, as the driver's host would open it.
class Peer {
public:
    explicit Peer(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Peer()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool Open() const { return fd_ >= 0; }

    // The driver's first words on a new link: the exchange sends what it
    // holds once it has heard them.
    void Hello() { Send("<Msg Command=\"keepAlive\" Sequence=\"0\"><Data Field=\"timestamp\" Value=\"\" Type=\"String\"/></Msg>"); }

    void Send(const std::string &text)
    {
        const std::string line = text + "\n";
        if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) < 0) closed_ = true;
    }

    // The sequence numbers of the events that arrive within the time (each
    // frame's Sequence, in order); stops early at `count`.
    std::vector<std::string> Events(double seconds, size_t count = 1000)
    {
        std::vector<std::string> found;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (found.size() < count && std::chrono::steady_clock::now() < until && !closed_) {
            size_t end;
            while (found.size() < count && (end = pending_.find('\x03')) != std::string::npos) {
                std::smatch m;
                const std::string frame = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (std::regex_search(frame, m, std::regex("Command=\"callInfo\" Sequence=\"(\\d+)\"")))
                    found.push_back(m[1]);
            }
            if (found.size() >= count) break;
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd_, &set);
            timeval wait{0, 50000};
            if (select(fd_ + 1, &set, nullptr, nullptr, &wait) != 1) continue;
            char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            pending_.append(buffer, static_cast<size_t>(n));
        }
        return found;
    }

    // True once the simulator has closed this connection.
    bool ClosedWithin(double seconds)
    {
        Events(seconds);
        return closed_;
    }

private:
    int fd_ = -1;
    bool closed_ = false;
    std::string pending_;
};

std::string Ack(const std::string &sequence)
{
    return "<Msg Command=\"*Acknowledgement*\" Sequence=\"" + sequence +
           "\"><Data Field=\"Success\" Value=\"TRUE\" Type=\"Boolean\"/></Msg>";
}

class SimulatorLinkTest : public FolderTest {
protected:
    Process simulator;

    void SetUp() override
    {
        FolderTest::SetUp();
        Watch("simulator", &simulator);
    }

    int Start(const std::string &scenario, const std::vector<std::string> &options)
    {
        std::ofstream(dir + "/scenario") << scenario;
        std::vector<std::string> args = SimulatorCommand();
        args.insert(args.end(), {"--port", "0", "--port-file", dir + "/port", "--scenario", dir + "/scenario"});
        args.insert(args.end(), options.begin(), options.end());
        simulator.Start(args, dir + "/sim.out", dir + "/sim.err");
        if (!WaitUntil([&] { return Exists(dir + "/port"); }, 10)) return 0;
        return std::atoi(ReadFile(dir + "/port").c_str());
    }
};

TEST_F(SimulatorLinkTest, AnEventUnacknowledgedPastTheTimeoutGoesAgainOnTheSameConnection)
{
    const int port = Start("wait-connect\ncallInfo exten=101 dst=0981 date=now billsec=5 price=1\n"
                           "callInfo exten=101 dst=0982 date=now billsec=5 price=1\nwait-acks 20\nquit\n",
                           {"--ack-timeout", "0.5"});
    ASSERT_NE(port, 0);
    Peer driver(port);
    ASSERT_TRUE(driver.Open());
    driver.Hello();
    const std::vector<std::string> first = driver.Events(5, 2);
    ASSERT_EQ(first.size(), 2u);
    driver.Send(Ack(first[1]));  // only the second is answered
    // The first comes again, with its own number, and nothing else does.
    const std::vector<std::string> again = driver.Events(3, 1);
    EXPECT_EQ(again, std::vector<std::string>{first[0]});
    driver.Send(Ack(first[0]));
    EXPECT_EQ(simulator.Wait(10), 0) << simulator.Err();
    EXPECT_NE(simulator.Out().find("no acknowledgement of callInfo"), std::string::npos) << simulator.Out();
    EXPECT_NE(simulator.Out().find("within 0.5 s; sent again on this connection"), std::string::npos);
}

TEST_F(SimulatorLinkTest, WithoutATimeoutGivenItWaitsThirtySeconds)
{
    const int port = Start("wait-connect\ncallInfo exten=101 dst=0981 date=now billsec=5 price=1\nsleep 3\nquit\n", {});
    ASSERT_NE(port, 0);
    Peer driver(port);
    driver.Hello();
    ASSERT_EQ(driver.Events(5, 1).size(), 1u);
    EXPECT_TRUE(driver.Events(2.5).empty()) << "sent again before its 30 seconds";
    simulator.Wait(10);
    EXPECT_NE(ReadFile(dir + "/sim.err").find("unacknowledged: callInfo"), std::string::npos);
}

TEST_F(SimulatorLinkTest, ASecondConnectionIsRefusedUnlessItMayReplaceTheFirst)
{
    struct Case {
        const char *what;
        std::vector<std::string> options;
        double silence;       // seconds the first connection says nothing before the second comes
        const char *logged;   // nullptr: refused
    };
    const Case cases[] = {
        {"by default, the first one alive", {}, 0, nullptr},
        {"--replace-connection", {"--replace-connection"}, 0, "link dropped: a second connection takes the link over"},
        {"the first one not heard for longer than --dead-after", {"--dead-after", "1"}, 1.5,
         "link dropped: a second connection takes the link over: nothing heard on connection 1 for 1 s"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        simulator.Kill();
        std::remove((dir + "/port").c_str());
        const int port = Start("wait-connect\nsleep 5\nquit\n", c.options);
        ASSERT_NE(port, 0);
        Peer first(port);
        ASSERT_TRUE(first.Open());
        ASSERT_TRUE(WaitUntil([&] { return simulator.Out().find("driver connected (connection 1)") != std::string::npos; }, 5));
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(c.silence * 1000)));
        Peer second(port);
        ASSERT_TRUE(second.Open());  // the listener takes it, then decides
        if (c.logged != nullptr) {
            EXPECT_TRUE(first.ClosedWithin(3)) << "the first connection stayed";
            EXPECT_FALSE(second.ClosedWithin(0.5));
            EXPECT_TRUE(WaitUntil([&] { return simulator.Out().find(c.logged) != std::string::npos; }, 3))
                << simulator.Out();
        } else {
            EXPECT_TRUE(second.ClosedWithin(3)) << "the second connection was kept";
            EXPECT_FALSE(first.ClosedWithin(0.5));
            EXPECT_TRUE(WaitUntil([&] {
                return simulator.Out().find("a second connection refused: the link to the driver is open") !=
                       std::string::npos;
            }, 3)) << simulator.Out();
        }
    }
}

}  // namespace
