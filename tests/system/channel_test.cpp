// The tools' own layer over the system's streams (tools/common/channel.h),
// on loopback TCP: the same cases on Linux and, under Wine, on Windows.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "channel.h"
#include "os.h"

namespace {

class ChannelTest : public ::testing::Test {
protected:
    Listener listener;
    Channel client, server;

    void SetUp() override
    {
        PrepareProcess();
        std::string error;
        ASSERT_TRUE(listener.Listen("127.0.0.1", 0, &error)) << error;
        ASSERT_GT(listener.Port(), 0);
    }

    // Connects the client and takes the connection at the listener.
    void Connect()
    {
        std::string error;
        ASSERT_TRUE(client.ConnectTcp("127.0.0.1", listener.Port(), 2000, &error)) << error;
        IoWait ready;
        ready.Wait(&listener, nullptr, false, false, 2000);
        ASSERT_TRUE(ready.accept);
        ASSERT_TRUE(listener.Accept(&server));
        EXPECT_TRUE(server.IsOpen());
        EXPECT_FALSE(server.IsSerial());
    }

    // Reads until `size` bytes have come or the stream has ended.
    std::string ReadUpTo(Channel *channel, size_t size, int *last)
    {
        std::string got;
        char buffer[256];
        std::string error;
        *last = 0;
        while (got.size() < size && channel->WaitReadable(2000)) {
            *last = channel->Read(buffer, sizeof buffer, &error);
            if (*last < 0) break;
            got.append(buffer, static_cast<size_t>(*last));
        }
        return got;
    }
};

TEST_F(ChannelTest, BytesGoBothWaysAndTheEndIsSeen)
{
    Connect();
    std::string error;
    const std::string request = std::string("\x02" "00<Msg/>\x03\n\x9A\x00", 12);
    ASSERT_EQ(client.Write(request.data(), request.size(), &error), static_cast<int>(request.size())) << error;
    int last = 0;
    EXPECT_EQ(ReadUpTo(&server, request.size(), &last), request);
    ASSERT_EQ(server.Write("ok", 2, &error), 2) << error;
    EXPECT_EQ(ReadUpTo(&client, 2, &last), "ok");

    // Nothing waiting: no wait is met, and a read finds nothing.
    char byte;
    EXPECT_FALSE(client.WaitReadable(50));
    EXPECT_EQ(client.Read(&byte, 1, &error), 0);
    EXPECT_TRUE(client.WaitWritable(0));

    // The other end closes: the wait ends and Read reports the end.
    server.Close();
    EXPECT_FALSE(server.IsOpen());
    EXPECT_TRUE(client.WaitReadable(2000));
    EXPECT_EQ(client.Read(&byte, 1, &error), -1);
}

TEST_F(ChannelTest, AWaitEndsAsSoonAsBytesCome)
{
    Connect();
    std::string error;
    ASSERT_EQ(server.Write("x", 1, &error), 1);
    const auto start = std::chrono::steady_clock::now();
    IoWait ready;
    ready.Wait(&listener, &client, false, false, 5000);
    EXPECT_TRUE(ready.read);
    EXPECT_FALSE(ready.accept);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(ChannelTest, ANewChannelTakesOverTheStream)
{
    Connect();
    Channel other;
    other.Take(&server);
    EXPECT_FALSE(server.IsOpen());
    ASSERT_TRUE(other.IsOpen());
    std::string error;
    ASSERT_EQ(client.Write("y", 1, &error), 1);
    int last = 0;
    EXPECT_EQ(ReadUpTo(&other, 1, &last), "y");
}

TEST_F(ChannelTest, FailuresSayWhy)
{
    // A port that nothing listens on: the listener's, once closed.
    const int port = listener.Port();
    listener.Close();
    std::string error;
    EXPECT_FALSE(client.ConnectTcp("127.0.0.1", port, 2000, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(client.IsOpen());

    error.clear();
    EXPECT_FALSE(client.ConnectTcp("no-such-host.invalid", port, 2000, &error));
    EXPECT_EQ(error, "unknown host");

    Listener bad;
    error.clear();
    EXPECT_FALSE(bad.Listen("127.0.0.256", 0, &error));
    EXPECT_EQ(error, "bad listen address 127.0.0.256");

    // The port is taken while the first listener holds it.
    Listener first, second;
    ASSERT_TRUE(first.Listen("127.0.0.1", 0, &error)) << error;
    EXPECT_FALSE(second.Listen("127.0.0.1", first.Port(), &error));
    EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(first.Port())), std::string::npos) << error;

    Channel line;
    error.clear();
    EXPECT_FALSE(line.OpenSerial("COM200", 9600, &error));
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_FALSE(line.OpenSerial("COM1", 300, &error));
    EXPECT_EQ(error, "unsupported baud rate");
    EXPECT_FALSE(line.IsOpen());
}

TEST(Baud, TheRatesOfTheCommandLine)
{
    for (int baud : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}) EXPECT_TRUE(IsSupportedBaud(baud)) << baud;
    for (int baud : {0, 300, 9601, 230400, -9600}) EXPECT_FALSE(IsSupportedBaud(baud)) << baud;
}

}  // namespace
