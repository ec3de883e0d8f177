/*
 * Keeps one non-blocking descriptor, a TCP socket or a serial line, for a caller that polls. State
 * opens it when none is open and the delay has passed; ReadByte and Send work on it and give -99
 * once it is gone. A failure in either goes through Lost, which closes it and sets the time of the
 * next attempt, so the link comes back only through a later State call. The calls share the
 * descriptor, buffer and delay without a lock.
 */
#include "link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// A steady clock, so that delays and deadlines do not move when the system time is set.
long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool SpeedOf(int baud, speed_t *speed)
{
    static const struct {
        int baud;
        speed_t speed;
    } kSpeeds[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
                   {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
    for (const auto &s : kSpeeds) {
        if (s.baud == baud) {
            *speed = s.speed;
            return true;
        }
    }
    return false;
}

}  // namespace

std::string Link::Name() const
{
    return settings_.serial ? settings_.device + " at " + std::to_string(settings_.baud) + " baud"
                            : settings_.host + ":" + std::to_string(settings_.port);
}

int32_t Link::State()
{
    if (fd_ >= 0) {
        if (!justOpened_) return 0;
        justOpened_ = false;
        return 1;
    }
    if (NowMs() < nextAttemptMs_) return -1;
    std::string error;
    if (!Open(&error)) {
        if (!failing_ && onEvent) onEvent("cannot open " + Name() + ": " + error + "; trying again");
        failing_ = true;
        // The clock is read again because a TCP attempt may itself take a second: the pause counts
        // from its end.
        nextAttemptMs_ = NowMs() + delayMs_;
        // Doubles up to the limit: 100, 200, 400, 800, 1600, 3200, then 5000, since 6400 would
        // pass it.
        delayMs_ = delayMs_ * 2 > kLongestDelayMs ? kLongestDelayMs : delayMs_ * 2;
        return -1;
    }
    failing_ = false;
    delayMs_ = kFirstDelayMs;
    if (onEvent) onEvent("connected to " + Name());
    return 1;
}

void Link::Reset()
{
    if (fd_ >= 0 && onEvent) onEvent("link closed at the driver's request");
    Close();
    nextAttemptMs_ = NowMs() + delayMs_;
}

void Link::Close()
{
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    justOpened_ = false;
    // Bytes left from the old connection must not be read as the start of the next one.
    bufferAt_ = bufferEnd_ = 0;
}

void Link::Lost(const std::string &why)
{
    if (onEvent) onEvent("link lost: " + why);
    Close();
    nextAttemptMs_ = NowMs() + delayMs_;
}

bool Link::Open(std::string *error)
{
    const bool ok = settings_.serial ? OpenSerial(error) : OpenTcp(error);
    if (ok) justOpened_ = false;
    return ok;
}

bool Link::OpenTcp(std::string *error)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(settings_.port);
    if (getaddrinfo(settings_.host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        *error = "unknown host";
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, so that the poll below bounds the wait; ReadByte and Send rely on it
    // later.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int result = connect(fd, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (result != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int pending = 0;
        socklen_t length = sizeof pending;
        // Writable means only that the attempt has ended; SO_ERROR tells how. Its value goes into
        // errno, from which the error text is made.
        if (poll(&p, 1, 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0) {
            result = pending == 0 ? 0 : -1;
            errno = pending;
        } else {
            errno = ETIMEDOUT;
        }
    }
    if (result != 0) {
        *error = std::strerror(errno);
        // Closed only after the error text is made, since close may change errno.
        close(fd);
        return false;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fd_ = fd;
    return true;
}

bool Link::OpenSerial(std::string *error)
{
    speed_t speed;
    if (!SpeedOf(settings_.baud, &speed)) {
        *error = "unsupported baud rate";
        return false;
    }
    // O_NOCTTY keeps the line from becoming the controlling terminal; O_NONBLOCK keeps open from
    // waiting for a carrier.
    const int fd = open(settings_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    struct termios mode;
    if (tcgetattr(fd, &mode) != 0) {
        *error = std::string("not a serial line: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    // Raw: no echo, no line editing, no translation of bytes, 8 bits.
    cfmakeraw(&mode);
    mode.c_cflag |= CLOCAL | CREAD;
    // With both at 0 read never waits; poll does the waiting.
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = 0;
    cfsetispeed(&mode, speed);
    cfsetospeed(&mode, speed);
    if (tcsetattr(fd, TCSANOW, &mode) != 0) {
        *error = std::strerror(errno);
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

int32_t Link::ReadByte(unsigned char *value)
{
    if (bufferAt_ < bufferEnd_) {
        *value = buffer_[bufferAt_++];
        return 0;
    }
    if (fd_ < 0) {
        // The driver may poll a lost link in a loop while it waits for an
        // answer: keep that loop at the pace of a link that is up.
        std::this_thread::sleep_for(std::chrono::milliseconds(kReadWaitMs));
        return -99;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, kReadWaitMs);
    if (ready <= 0) return 1;
    // One read may bring up to 4096 bytes: the first is returned now, the rest by later calls
    // without a system call.
    const ssize_t n = read(fd_, buffer_, sizeof buffer_);
    if (n > 0) {
        bufferAt_ = 1;
        bufferEnd_ = static_cast<size_t>(n);
        *value = buffer_[0];
        return 0;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 1;
    // poll reported the descriptor ready, so 0 bytes is taken as the end of the stream, not as
    // silence.
    Lost(n == 0 ? "closed by the other end" : std::strerror(errno));
    return -99;
}

int32_t Link::Send(const char *bytes, int32_t length)
{
    if (fd_ < 0) return -99;
    // Two seconds for the whole message, not for each piece of it.
    const long long deadline = NowMs() + 2000;
    int32_t done = 0;
    while (done < length) {
        // send works only on sockets; its MSG_NOSIGNAL turns a broken connection into an error
        // instead of a SIGPIPE that would end the process.
        const ssize_t n = settings_.serial ? write(fd_, bytes + done, static_cast<size_t>(length - done))
                                           : send(fd_, bytes + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
        if (n > 0) {
            // A write may take only part: of 10 bytes with 6 taken, the next pass offers the 4
            // from offset 6.
            done += static_cast<int32_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            Lost(std::strerror(errno));
            return -99;
        }
        const long long left = deadline - NowMs();
        // Part of the message may already have gone out; the result does not say how much.
        if (left <= 0) return 1;
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(left));
    }
    return 0;
}
