// The byte streams of the tools over the operating system's own calls: a
// TCP connection, a serial line (a device, or on Linux a pseudo-terminal)
// and a listening TCP socket. One implementation each for POSIX
// (channel_posix.cpp) and Win32 (channel_win32.cpp: Winsock, and the
// communications API for COM ports).
#ifndef PBX_TOOLS_CHANNEL_H
#define PBX_TOOLS_CHANNEL_H

#include <cstddef>
#include <cstdint>
#include <string>

// 1200, 2400, 4800, 9600, 19200, 38400, 57600 and 115200.
bool IsSupportedBaud(int baud);

class Channel {
public:
    Channel() = default;
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
    ~Channel() { Close(); }

    // Each returns false with *error set, leaving the channel closed.
    // Connects to HOST:PORT (IPv4) within timeoutMs, with Nagle's delay off.
    bool ConnectTcp(const std::string &host, int port, int timeoutMs, std::string *error);
    // Opens a serial device raw: 8 data bits, no parity, 1 stop bit, no
    // flow control, at the baud rate. On Windows "COM5" or "\\.\COM5".
    bool OpenSerial(const std::string &device, int baud, std::string *error);
    // POSIX only: a new pseudo-terminal in raw mode; *path names the end
    // that the peer opens. Its end is held open here too, so that the line
    // stays up between the peer's openings.
    bool OpenPty(std::string *path, std::string *error);

    bool IsOpen() const { return handle_ != -1; }
    bool IsSerial() const { return serial_; }

    // Waits up to waitMs (0: not at all) until Read has something to
    // report: bytes, or the end of the stream.
    bool WaitReadable(int waitMs);
    // Bytes read (> 0), 0 when there are none just now, -1 when the other
    // end has closed (*error empty) or the stream failed (*error set).
    int Read(void *buffer, size_t size, std::string *error);
    // Waits up to waitMs until Write can take bytes.
    bool WaitWritable(int waitMs);
    // Bytes taken (0: none just now), -1 when the stream failed (*error).
    int Write(const void *bytes, size_t size, std::string *error);
    void Close();
    // Closes this channel and takes over the other's stream.
    void Take(Channel *other);

private:
    friend class Listener;
    friend struct IoWait;
    intptr_t handle_ = -1;  // a file descriptor, a SOCKET or a HANDLE
    intptr_t peer_ = -1;    // the pseudo-terminal's other end, held open
    bool serial_ = false;
    // Windows serial lines: the bytes that a wait read ahead.
    unsigned char ahead_[1024];
    size_t aheadAt_ = 0, aheadEnd_ = 0;
    int readWaitMs_ = -1;  // the read time-out the line is set to
};

class Listener {
public:
    Listener() = default;
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    ~Listener() { Close(); }

    // Listens on ADDRESS:PORT (IPv4; port 0 takes a free one). False with
    // *error set when that fails.
    bool Listen(const std::string &address, int port, std::string *error);
    bool IsOpen() const { return handle_ != -1; }
    int Port() const { return port_; }
    // Takes a waiting connection into *channel, without waiting.
    bool Accept(Channel *channel);
    void Close();

private:
    friend struct IoWait;
    intptr_t handle_ = -1;
    int port_ = 0;
};

// One wait for whichever comes first: a connection at the listener, bytes
// (or the end) on the channel, room to write on it, bytes on standard
// input. Either pointer may be null.
struct IoWait {
    bool accept = false, read = false, write = false, input = false;
    void Wait(Listener *listener, Channel *channel, bool wantWrite, bool wantInput, int waitMs);
};

#endif
