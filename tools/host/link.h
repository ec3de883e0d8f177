// The link to the exchange: a TCP connection or a serial line, opened and
// re-opened by the host with a growing delay between failed attempts.
#ifndef PBX_HOST_LINK_H
#define PBX_HOST_LINK_H

#include <cstdint>
#include <functional>
#include <string>

#include "channel.h"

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

    // The driver's view of the link: -1 down (an attempt to open it is made
    // when its delay has passed), 1 once after each opening, 0 while up.
    int32_t State();
    // Closes the link; the next attempt follows after the current delay.
    void Reset();
    // 0 a byte was stored; -99 the link is gone; 1 no byte within the wait.
    int32_t ReadByte(unsigned char *value);
    // 0 sent; -99 the link is gone; 1 sending did not finish in time.
    int32_t Send(const char *bytes, int32_t length);

    // Told about openings, losses and failed attempts.
    std::function<void(const std::string &)> onEvent;

    // The driver's loop runs at the pace of ReadByte: when nothing arrives,
    // one pass a wait. A byte ends the wait at once, so the wait costs no
    // throughput; it bounds only how soon a queued command or a stop is
    // seen, and sets the host's idle load (five passes a second).
    static constexpr int kReadWaitMs = 200;
    static constexpr int kFirstDelayMs = 100;
    static constexpr int kLongestDelayMs = 5000;

private:
    LinkSettings settings_;
    Channel channel_;
    bool justOpened_ = false;
    long long nextAttemptMs_ = 0;
    int delayMs_ = kFirstDelayMs;
    bool failing_ = false;  // the last attempt failed: say so only once
    unsigned char buffer_[4096];
    size_t bufferAt_ = 0, bufferEnd_ = 0;

    bool Open(std::string *error);
    void Close();
    void Lost(const std::string &why);
    std::string Name() const;
};

#endif
