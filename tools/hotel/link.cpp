#include "link.h"

#include <chrono>
#include <thread>

#include "steady_clock.h"


std::string Link::Name() const
{
    return settings_.serial ? settings_.device + " at " + std::to_string(settings_.baud) + " baud"
                            : settings_.host + ":" + std::to_string(settings_.port);
}

int32_t Link::State()
{
    if (channel_.IsOpen()) {
        if (!justOpened_) return PBX_LINK_UP;
        justOpened_ = false;
        return PBX_LINK_CAME_UP;
    }
    // The driver sees every loss, even one healed by the next attempt.
    if (tellLoss_) {
        tellLoss_ = false;
        return PBX_LINK_DOWN;
    }
    const long long wait = nextAttemptMs_ - SteadyMs();
    if (wait > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait < kRestMs ? wait : kRestMs));
        if (SteadyMs() < nextAttemptMs_) return PBX_LINK_DOWN;
    }
    std::string error;
    if (!Open(&error)) {
        if (!failing_ && onEvent) onEvent("cannot open " + Name() + ": " + error + "; trying again");
        failing_ = true;
        nextAttemptMs_ = SteadyMs() + delayMs_;
        delayMs_ = delayMs_ * 2 > kLongestDelayMs ? kLongestDelayMs : delayMs_ * 2;
        return PBX_LINK_DOWN;
    }
    failing_ = false;
    heard_ = false;
    if (onEvent) onEvent("connected to " + Name());
    return PBX_LINK_CAME_UP;
}

void Link::Reset()
{
    if (channel_.IsOpen() && onEvent) onEvent("link closed at the driver's request");
    const bool open = channel_.IsOpen();
    Close();
    if (open) Closed();
}

void Link::Close()
{
    channel_.Close();
    justOpened_ = false;
    bufferAt_ = bufferEnd_ = 0;
}

void Link::Lost(const std::string &why)
{
    if (onEvent) onEvent("link lost: " + why);
    Close();
    Closed();
}

void Link::Closed()
{
    // A connection that carried bytes was a working link: try again at
    // once. One that the other end closed before saying anything (an
    // exchange that refuses this host) goes on with the growing delay, so
    // that the two do not reconnect in a tight loop.
    if (heard_) {
        delayMs_ = kFirstDelayMs;
        nextAttemptMs_ = SteadyMs();
    } else {
        nextAttemptMs_ = SteadyMs() + delayMs_;
        delayMs_ = delayMs_ * 2 > kLongestDelayMs ? kLongestDelayMs : delayMs_ * 2;
    }
    heard_ = false;
    tellLoss_ = true;
}

bool Link::Open(std::string *error)
{
    const bool ok = settings_.serial ? channel_.OpenSerial(settings_.device, settings_.baud, error)
                                     : channel_.ConnectTcp(settings_.host, settings_.port, kConnectWaitMs, error);
    if (ok) justOpened_ = false;
    return ok;
}

int32_t Link::ReadByte(unsigned char *value)
{
    if (TakeBuffered(value)) return PBX_HOST_DONE;
    if (!channel_.IsOpen()) {
        // The driver may poll a lost link in a loop while it waits for an
        // answer: keep that loop at the pace of a link that is up.
        std::this_thread::sleep_for(std::chrono::milliseconds(kReadWaitMs));
        return PBX_HOST_LINK_GONE;
    }
    if (!channel_.WaitReadable(kReadWaitMs)) return PBX_HOST_NOT_NOW;
    std::string error;
    const int n = channel_.Read(buffer_, sizeof buffer_, &error);
    if (n > 0) {
        heard_ = true;
        bufferAt_ = 1;
        bufferEnd_ = static_cast<size_t>(n);
        *value = buffer_[0];
        return PBX_HOST_DONE;
    }
    if (n == 0) return PBX_HOST_NOT_NOW;
    Lost(error.empty() ? "closed by the other end" : error);
    return PBX_HOST_LINK_GONE;
}

bool Link::ByteWaiting()
{
    return Buffered() || (channel_.IsOpen() && channel_.WaitReadable(0));
}

int32_t Link::Send(const char *bytes, int32_t length)
{
    if (!channel_.IsOpen()) return PBX_HOST_LINK_GONE;
    const long long deadline = SteadyMs() + 2000;
    int32_t done = 0;
    while (done < length) {
        std::string error;
        const int n = channel_.Write(bytes + done, static_cast<size_t>(length - done), &error);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0) {
            Lost(error);
            return PBX_HOST_LINK_GONE;
        }
        const long long left = deadline - SteadyMs();
        if (left <= 0) return PBX_HOST_NOT_NOW;
        channel_.WaitWritable(static_cast<int>(left));
    }
    return PBX_HOST_DONE;
}
