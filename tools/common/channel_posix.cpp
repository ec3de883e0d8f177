/*
 * Drives TCP connections, serial lines and pseudo-terminals through POSIX descriptors and waits
 * for them with poll. Each opening call first closes what the channel held, works on a local
 * descriptor and stores it in handle_ only when set-up is done, so a failure leaves the channel
 * closed. Descriptors in handle_ are non-blocking: Read and Write never wait, and the waiting is
 * left to WaitReadable, WaitWritable or IoWait::Wait. An accepted connection belongs to the
 * Channel that it was accepted into.
 */
#include "channel.h"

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
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// termios takes its own speed codes, so the rate is looked up: 9600 gives B9600, 9601 gives false
// and leaves *speed unset. Keep the table in step with IsSupportedBaud, which lists the same
// rates.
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

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Also true when poll reports only POLLERR or POLLHUP, which it does unasked. A time-out or an
// interrupted poll gives false, and a negative waitMs waits without limit.
bool Poll(int fd, short events, int waitMs)
{
    pollfd p{fd, events, 0};
    return poll(&p, 1, waitMs) == 1;
}

}  // namespace

bool Channel::ConnectTcp(const std::string &host, int port, int timeoutMs, std::string *error)
{
    Close();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        *error = "unknown host";
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    NonBlocking(fd);
    int result = connect(fd, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    // A non-blocking connect usually ends in EINPROGRESS. The socket becomes writable once the
    // attempt is decided either way, so SO_ERROR must tell success from failure: a refusal gives
    // ECONNREFUSED there, which goes into errno for the message below.
    if (result != 0 && errno == EINPROGRESS) {
        int pending = 0;
        socklen_t length = sizeof pending;
        if (Poll(fd, POLLOUT, timeoutMs) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0) {
            result = pending == 0 ? 0 : -1;
            errno = pending;
        } else {
            errno = ETIMEDOUT;
        }
    }
    if (result != 0) {
        *error = std::strerror(errno);
        close(fd);
        return false;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    handle_ = fd;
    serial_ = false;
    return true;
}

bool Channel::OpenSerial(const std::string &device, int baud, std::string *error)
{
    Close();
    speed_t speed;
    if (!SpeedOf(baud, &speed)) {
        *error = "unsupported baud rate";
        return false;
    }
    // O_NOCTTY keeps the line from becoming the process's controlling terminal. O_NONBLOCK keeps
    // open from waiting for a carrier and stays in force for the reads and writes.
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    struct termios mode;
    // This fails on anything that is not a terminal, which is how an ordinary file is turned away.
    if (tcgetattr(fd, &mode) != 0) {
        *error = std::string("not a serial line: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    // Raw: no echo, no line editing, no translation of bytes, 8 bits.
    cfmakeraw(&mode);
    // CLOCAL ignores the modem's status lines, so a missing carrier does not matter; CREAD turns
    // the receiver on.
    mode.c_cflag |= CLOCAL | CREAD;
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = 0;
    cfsetispeed(&mode, speed);
    cfsetospeed(&mode, speed);
    if (tcsetattr(fd, TCSANOW, &mode) != 0) {
        *error = std::strerror(errno);
        close(fd);
        return false;
    }
    handle_ = fd;
    serial_ = true;
    return true;
}

bool Channel::OpenPty(std::string *path, std::string *error)
{
    Close();
    const int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
        *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    *path = ptsname(fd);
    // Holding the other end open keeps the line up between the peer's
    // openings, and sets raw mode before the peer does, so that nothing is
    // echoed back.
    const int peer = open(path->c_str(), O_RDWR | O_NOCTTY);
    struct termios mode;
    if (peer < 0 || tcgetattr(peer, &mode) != 0) {
        *error = "cannot open " + *path;
        if (peer >= 0) close(peer);
        close(fd);
        return false;
    }
    cfmakeraw(&mode);
    tcsetattr(peer, TCSANOW, &mode);
    // Only this end is made non-blocking; the held peer is never read or written here.
    NonBlocking(fd);
    handle_ = fd;
    peer_ = peer;
    serial_ = true;
    return true;
}

bool Channel::WaitReadable(int waitMs)
{
    return handle_ != -1 && Poll(static_cast<int>(handle_), POLLIN, waitMs);
}

int Channel::Read(void *buffer, size_t size, std::string *error)
{
    error->clear();
    if (handle_ == -1) return -1;
    const ssize_t n = read(static_cast<int>(handle_), buffer, size);
    if (n > 0) return static_cast<int>(n);
    // Nothing there yet, or a signal came first: neither is an error, so the caller may try again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n < 0) *error = std::strerror(errno);
    return -1;
}

bool Channel::WaitWritable(int waitMs)
{
    return handle_ != -1 && Poll(static_cast<int>(handle_), POLLOUT, waitMs);
}

int Channel::Write(const void *bytes, size_t size, std::string *error)
{
    error->clear();
    if (handle_ == -1) return -1;
    const int fd = static_cast<int>(handle_);
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process. send works on sockets only, hence write for the serial kinds.
    const ssize_t n = serial_ ? write(fd, bytes, size) : send(fd, bytes, size, MSG_NOSIGNAL);
    // This can be less than size; the caller has to offer the rest again.
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EINTR) return 0;
    *error = std::strerror(errno);
    return -1;
}

// Resetting to -1 makes a second call harmless, which the opening calls and the destructor rely
// on.
void Channel::Close()
{
    if (handle_ != -1) close(static_cast<int>(handle_));
    if (peer_ != -1) close(static_cast<int>(peer_));
    handle_ = peer_ = -1;
    serial_ = false;
}

bool Listener::Listen(const std::string &address, int port, std::string *error)
{
    Close();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    // Lets bind succeed while old connections on the port are still in TIME_WAIT, as after a quick
    // restart.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    // Takes a dotted IPv4 address only; a host name is refused.
    if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
        *error = "bad listen address " + address;
        close(fd);
        return false;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0 || listen(fd, 4) != 0) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    // Port 0 lets the system choose, so the number actually bound is read back for Port().
    socklen_t length = sizeof where;
    getsockname(fd, reinterpret_cast<sockaddr *>(&where), &length);
    port_ = ntohs(where.sin_port);
    NonBlocking(fd);
    handle_ = fd;
    return true;
}

bool Listener::Accept(Channel *channel)
{
    if (handle_ == -1) return false;
    const int fd = accept(static_cast<int>(handle_), nullptr, nullptr);
    if (fd < 0) return false;
    // The channel's old stream is dropped only once a new connection is in hand. On Linux an
    // accepted socket does not inherit O_NONBLOCK, so it is set again.
    channel->Close();
    NonBlocking(fd);
    channel->handle_ = fd;
    channel->serial_ = false;
    return true;
}

void Listener::Close()
{
    if (handle_ != -1) close(static_cast<int>(handle_));
    handle_ = -1;
}

void IoWait::Wait(Listener *listener, Channel *channel, bool wantWrite, bool wantInput, int waitMs)
{
    accept = read = write = input = false;
    std::vector<pollfd> fds;
    if (listener && listener->handle_ != -1) fds.push_back({static_cast<int>(listener->handle_), POLLIN, 0});
    // Positions depend on what is open: with listener and channel, linkAt is 1 and inputAt 2;
    // without a listener they are 0 and 1.
    const size_t linkAt = fds.size();
    if (channel && channel->handle_ != -1)
        fds.push_back({static_cast<int>(channel->handle_), static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0});
    const size_t inputAt = fds.size();
    if (wantInput) fds.push_back({0, POLLIN, 0});
    // With no descriptors at all poll simply sleeps for waitMs. On a time-out or failure the four
    // results stay false.
    if (poll(fds.data(), fds.size(), waitMs) <= 0) return;
    if (listener && listener->handle_ != -1) accept = fds[0].revents != 0;
    if (channel && channel->handle_ != -1) {
        // A hang-up or error counts as readable, so that the caller goes on to Read and learns of
        // it there.
        read = (fds[linkAt].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        write = (fds[linkAt].revents & POLLOUT) != 0;
    }
    if (wantInput) input = fds[inputAt].revents != 0;
}
