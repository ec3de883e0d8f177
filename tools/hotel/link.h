// The link to the exchange: a TCP connection or a serial line, opened and
// re-opened by the host with a growing delay between failed attempts.
#ifndef PBX_HOST_LINK_H
#define PBX_HOST_LINK_H

#include <cstdint>
#include <functional>
#include <string>

#include "channel.h"
#include "pbxdriver.h"

struct LinkSettings {
    bool serial = false;
    std::string host = "127.0.0.1";  // TCP
    int port = 0;
    std::string device;  // serial
    int baud = 9600;
};

class Link {
public:
    explicit Link(const LinkSettings &settings) : settings_(settings) {}
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    ~Link() { Close(); }

    // The driver's view of the link: PBX_LINK_DOWN, PBX_LINK_CAME_UP once
    // after each opening, PBX_LINK_UP while up. While the link is down it rests until the next attempt to
    // open it is due (kRestMs at most, so that a stop is seen soon), then
    // makes the attempt: the driver's loop costs nothing while it waits.
    int32_t State();
    // Closes the link; the next attempt follows at once.
    void Reset();
    // PBX_HOST_DONE a byte was stored; PBX_HOST_LINK_GONE; PBX_HOST_NOT_NOW no
    // byte within the wait.
    int32_t ReadByte(unsigned char *value);
    // A byte can be read at once (received already, or waiting on the link).
    bool ByteWaiting();
    // A byte received already, in this side's buffer.
    bool Buffered() const { return bufferAt_ < bufferEnd_; }
    // The next byte received already, when there is one (the usual read:
    // the driver reads a message a byte at a time).
    bool TakeBuffered(unsigned char *value)
    {
        if (bufferAt_ == bufferEnd_) return false;
        *value = buffer_[bufferAt_++];
        return true;
    }
    bool IsOpen() const { return channel_.IsOpen(); }
    // PBX_HOST_DONE sent; PBX_HOST_LINK_GONE; PBX_HOST_NOT_NOW sending did not
    // finish in time.
    int32_t Send(const char *bytes, int32_t length);

    // Told about openings, losses and failed attempts.
    std::function<void(const std::string &)> onEvent;

    // The driver's loop runs at the pace of ReadByte: when nothing arrives,
    // one pass a wait. A byte ends the wait at once, so the wait costs no
    // throughput; it bounds only how soon a queued command or a stop is
    // seen, and sets the host's idle load (five passes a second).
    static constexpr int kReadWaitMs = 200;
    // The first attempt after a loss is made at once; after each failed one
    // the delay doubles from kFirstDelayMs to kLongestDelayMs, which bounds
    // how long after the exchange is back the link is open again. An
    // attempt costs a connect refused or a device not found: a few of them
    // a second cost nothing a host notices.
    static constexpr int kFirstDelayMs = 25;
    static constexpr int kLongestDelayMs = 200;
    static constexpr int kRestMs = 100;
    static constexpr int kConnectWaitMs = 500;

private:
    LinkSettings settings_;
    Channel channel_;
    bool justOpened_ = false;
    long long nextAttemptMs_ = 0;
    int delayMs_ = kFirstDelayMs;
    bool failing_ = false;  // the last attempt failed: say so only once
    bool heard_ = false;    // a byte came on the present connection
    bool tellLoss_ = false; // the driver is told of a loss before the next attempt
    unsigned char buffer_[65536];  // a pipelining exchange's window of events at a read
    size_t bufferAt_ = 0, bufferEnd_ = 0;

    bool Open(std::string *error);
    void Close();
    void Lost(const std::string &why);
    void Closed();  // when the next attempt is due
    std::string Name() const;
};

#endif
