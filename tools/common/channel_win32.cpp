/*
 * Gives Channel and Listener their Win32 form: handle_ holds either a socket or a COM port handle,
 * and serial_ decides which calls apply to it. Sockets are non-blocking and waited for with
 * select. A COM port is opened for synchronous calls, so waiting for it means a timed ReadFile
 * into ahead_, which Read hands out before it asks the line again. readWaitMs_ remembers the
 * time-out last set, to change it only when needed. Winsock must have been started before any of
 * the socket calls.
 */
#include "channel.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

namespace {

// INVALID_SOCKET and INVALID_HANDLE_VALUE both become -1 as an intptr_t, so one mark serves both
// kinds of handle.
const intptr_t kClosed = -1;

SOCKET SocketOf(intptr_t handle) { return static_cast<SOCKET>(handle); }
HANDLE FileOf(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The system allocates the text, which is therefore freed with LocalFree; it stays null when the
// code has no message. Trailing line ends, blanks and full stops go, so that the text fits inside
// a longer message: "Access is denied.\r\n" becomes "Access is denied". With nothing left, code 5
// gives "error 5".
std::string ErrorText(DWORD code)
{
    char *text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<char *>(&text), 0, nullptr);
    std::string out = text ? text : "";
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out.empty() ? "error " + std::to_string(code) : out;
}

void NonBlocking(SOCKET s)
{
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}

// The socket is in the failed set too, so an exceptional condition ends the wait as well. Winsock
// ignores select's first argument. The wait is split into seconds and microseconds: 1500 ms gives
// 1 and 500000.
bool Select(SOCKET s, bool forWrite, int waitMs)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(s, &failed);
    timeval limit{waitMs / 1000, (waitMs % 1000) * 1000};
    return select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &failed, &limit) > 0;
}

// The read wait of a serial line: ReadFile returns as soon as a byte is
// there, or after waitMs with none (0: at once).
bool SetReadWait(HANDLE line, int waitMs)
{
    COMMTIMEOUTS timeouts{};
    // MAXDWORD here with both read totals at zero makes ReadFile return at once with what has
    // arrived. With the multiplier at MAXDWORD as well, it waits up to the constant for a first
    // byte.
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (waitMs > 0) {
        timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
        timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(waitMs);
    }
    // SetCommTimeouts replaces the whole set, so the write limit has to be given again with each
    // change of the read wait.
    timeouts.WriteTotalTimeoutConstant = 2000;
    return SetCommTimeouts(line, &timeouts) != 0;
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
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *error = ErrorText(WSAGetLastError());
        freeaddrinfo(found);
        return false;
    }
    NonBlocking(s);
    int result = connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen));
    freeaddrinfo(found);
    // From here on code alone carries the outcome, and 0 means connected.
    int code = result == 0 ? 0 : WSAGetLastError();
    // Winsock reports a connect under way as WSAEWOULDBLOCK, where POSIX has EINPROGRESS.
    if (result != 0 && code == WSAEWOULDBLOCK) {
        // A refused connection shows as an exception on the socket.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_SET(s, &writable);
        FD_ZERO(&failed);
        FD_SET(s, &failed);
        timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        if (select(0, nullptr, &writable, &failed, &limit) > 0) {
            int pending = 0;
            int length = sizeof pending;
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&pending), &length);
            // An exception without a pending code must still count as a failure, or code would be
            // 0 and the socket taken as connected.
            if (FD_ISSET(s, &failed) && pending == 0) pending = WSAECONNREFUSED;
            code = pending;
        } else {
            code = WSAETIMEDOUT;
        }
    }
    if (code != 0) {
        *error = ErrorText(static_cast<DWORD>(code));
        closesocket(s);
        return false;
    }
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
    handle_ = static_cast<intptr_t>(s);
    serial_ = false;
    return true;
}

bool Channel::OpenSerial(const std::string &device, int baud, std::string *error)
{
    Close();
    if (!IsSupportedBaud(baud)) {
        *error = "unsupported baud rate";
        return false;
    }
    // COM10 and above are reached only through the device namespace.
    const std::string path = device.compare(0, 4, "\\\\.\\") == 0 ? device : "\\\\.\\" + device;
    // Share mode 0 keeps others from opening the port meanwhile. Without FILE_FLAG_OVERLAPPED,
    // ReadFile and WriteFile block, so the time-outs are what limits them.
    const HANDLE line = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (line == INVALID_HANDLE_VALUE) {
        *error = ErrorText(GetLastError());
        return false;
    }
    DCB mode{};
    // GetCommState needs the length filled in beforehand. The fields not set below keep the values
    // it reads.
    mode.DCBlength = sizeof mode;
    if (!GetCommState(line, &mode)) {
        *error = "not a serial line: " + ErrorText(GetLastError());
        CloseHandle(line);
        return false;
    }
    // Raw 8N1: no parity, no flow control, no special characters.
    mode.BaudRate = static_cast<DWORD>(baud);
    mode.fBinary = TRUE;
    mode.fParity = FALSE;
    mode.ByteSize = 8;
    mode.Parity = NOPARITY;
    mode.StopBits = ONESTOPBIT;
    mode.fOutxCtsFlow = FALSE;
    mode.fOutxDsrFlow = FALSE;
    // DTR and RTS are raised and stay on while the port is open; sending does not wait for CTS or
    // DSR.
    mode.fDtrControl = DTR_CONTROL_ENABLE;
    mode.fRtsControl = RTS_CONTROL_ENABLE;
    mode.fDsrSensitivity = FALSE;
    mode.fOutX = FALSE;
    mode.fInX = FALSE;
    mode.fErrorChar = FALSE;
    mode.fNull = FALSE;
    // If this were TRUE, a line error would stop all reads and writes until ClearCommError was
    // called.
    mode.fAbortOnError = FALSE;
    // The line starts with a read wait of 0, which readWaitMs_ records below; the two must stay
    // equal.
    if (!SetCommState(line, &mode) || !SetReadWait(line, 0)) {
        *error = ErrorText(GetLastError());
        CloseHandle(line);
        return false;
    }
    handle_ = reinterpret_cast<intptr_t>(line);
    serial_ = true;
    readWaitMs_ = 0;
    aheadAt_ = aheadEnd_ = 0;
    return true;
}

bool Channel::OpenPty(std::string *, std::string *error)
{
    *error = "pseudo-terminals exist on Linux only; use --serial COMn";
    return false;
}

bool Channel::WaitReadable(int waitMs)
{
    if (handle_ == kClosed) return false;
    if (!serial_) return Select(SocketOf(handle_), false, waitMs);
    // Bytes still in ahead_ answer the wait at once. Reading again here would overwrite them.
    if (aheadAt_ < aheadEnd_) return true;
    // A serial line cannot be waited for without reading: the wait reads
    // ahead into the channel's own buffer.
    if (readWaitMs_ != waitMs) {
        SetReadWait(FileOf(handle_), waitMs);
        readWaitMs_ = waitMs;
    }
    DWORD n = 0;
    if (!ReadFile(FileOf(handle_), ahead_, sizeof ahead_, &n, nullptr)) return true;  // Read reports the failure
    aheadAt_ = 0;
    // A time-out gives n = 0, which leaves the buffer empty and the answer false.
    aheadEnd_ = n;
    return n > 0;
}

int Channel::Read(void *buffer, size_t size, std::string *error)
{
    error->clear();
    if (handle_ == kClosed) return -1;
    if (!serial_) {
        const int n = recv(SocketOf(handle_), static_cast<char *>(buffer), static_cast<int>(size), 0);
        if (n > 0) return n;
        // The other end has closed in an orderly way: -1 with *error still empty, unlike the
        // failures below.
        if (n == 0) return -1;
        const int code = WSAGetLastError();
        if (code == WSAEWOULDBLOCK || code == WSAEINTR) return 0;
        *error = ErrorText(static_cast<DWORD>(code));
        return -1;
    }
    // The line is asked only when the buffer is used up, which keeps the bytes in order. The
    // time-out goes back to 0 first, since an earlier WaitReadable may have left a longer one and
    // Read must not wait.
    if (aheadAt_ == aheadEnd_) {
        if (readWaitMs_ != 0) {
            SetReadWait(FileOf(handle_), 0);
            readWaitMs_ = 0;
        }
        DWORD n = 0;
        if (!ReadFile(FileOf(handle_), ahead_, sizeof ahead_, &n, nullptr)) {
            *error = ErrorText(GetLastError());
            return -1;
        }
        aheadAt_ = 0;
        aheadEnd_ = n;
    }
    // With 10 bytes ahead and a size of 4, successive calls return 4, 4 and 2 before the line is
    // read again. When the line had nothing, n is 0, which means none just now.
    const size_t n = std::min(size, aheadEnd_ - aheadAt_);
    std::memcpy(buffer, ahead_ + aheadAt_, n);
    aheadAt_ += n;
    return static_cast<int>(n);
}

bool Channel::WaitWritable(int waitMs)
{
    if (handle_ == kClosed) return false;
    // A serial line is reported writable without a test; the waiting, if any, happens inside
    // Write.
    return serial_ || Select(SocketOf(handle_), true, waitMs);
}

int Channel::Write(const void *bytes, size_t size, std::string *error)
{
    error->clear();
    if (handle_ == kClosed) return -1;
    if (!serial_) {
        const int n = send(SocketOf(handle_), static_cast<const char *>(bytes), static_cast<int>(size), 0);
        if (n >= 0) return n;
        const int code = WSAGetLastError();
        if (code == WSAEWOULDBLOCK || code == WSAEINTR) return 0;
        *error = ErrorText(static_cast<DWORD>(code));
        return -1;
    }
    // The write time-out (2 s) bounds a line that does not drain.
    DWORD n = 0;
    if (!WriteFile(FileOf(handle_), bytes, static_cast<DWORD>(size), &n, nullptr)) {
        *error = ErrorText(GetLastError());
        return -1;
    }
    // The count can be below size, so the caller has to offer the rest again.
    return static_cast<int>(n);
}

void Channel::Close()
{
    // serial_ has to be looked at before it is reset, because a socket needs closesocket and a COM
    // port CloseHandle.
    if (handle_ != kClosed) {
        if (serial_) {
            CloseHandle(FileOf(handle_));
        } else {
            closesocket(SocketOf(handle_));
        }
    }
    handle_ = kClosed;
    serial_ = false;
    // Bytes read ahead belong to the old stream and must not turn up in the next one.
    aheadAt_ = aheadEnd_ = 0;
    readWaitMs_ = -1;
}

bool Listener::Listen(const std::string &address, int port, std::string *error)
{
    Close();
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<u_short>(port));
    // Takes a dotted IPv4 address only; a host name is refused.
    if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
        *error = "bad listen address " + address;
        closesocket(s);
        return false;
    }
    // No SO_REUSEADDR: on Windows it would let another program take the
    // same port; SO_EXCLUSIVEADDRUSE keeps it ours.
    const BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on);
    if (bind(s, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0 || listen(s, 4) != 0) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " +
                 ErrorText(static_cast<DWORD>(WSAGetLastError()));
        closesocket(s);
        return false;
    }
    // For port 0 the system picks a free port, so the number is read back from the socket for
    // Port().
    int length = sizeof where;
    getsockname(s, reinterpret_cast<sockaddr *>(&where), &length);
    port_ = ntohs(where.sin_port);
    NonBlocking(s);
    handle_ = static_cast<intptr_t>(s);
    return true;
}

bool Listener::Accept(Channel *channel)
{
    if (handle_ == kClosed) return false;
    // The listening socket is non-blocking, so this fails at once when nobody is waiting, and the
    // channel keeps its present stream.
    const SOCKET s = accept(SocketOf(handle_), nullptr, nullptr);
    if (s == INVALID_SOCKET) return false;
    channel->Close();
    NonBlocking(s);
    channel->handle_ = static_cast<intptr_t>(s);
    channel->serial_ = false;
    return true;
}

void Listener::Close()
{
    if (handle_ != kClosed) closesocket(SocketOf(handle_));
    handle_ = kClosed;
}

void IoWait::Wait(Listener *listener, Channel *channel, bool wantWrite, bool wantInput, int waitMs)
{
    accept = read = write = input = false;
    // Standard input comes through a thread of its own (see os_win32.cpp):
    // look at it often.
    if (wantInput && waitMs > 20) waitMs = 20;
    const bool haveListener = listener && listener->handle_ != kClosed;
    const bool haveLink = channel && channel->handle_ != kClosed;
    if (haveLink && channel->serial_) {
        // Sockets and a serial line cannot be waited for together: the
        // listener is only looked at, the wait is the line's.
        if (haveListener) accept = Select(SocketOf(listener->handle_), false, 0);
        // Room to write is assumed on a serial line, so a wanted write makes the wait below 0;
        // otherwise a quiet line would hold back the output for up to waitMs.
        write = wantWrite;
        // This may already move bytes into ahead_, where the next Read finds them.
        read = channel->WaitReadable(accept || write ? 0 : waitMs);
        // Not a test of standard input: it is set whenever it was wanted, so the caller must be
        // ready to find nothing there.
        input = wantInput;
        return;
    }
    // Winsock's select fails at once when all its sets are empty, which would turn the caller's
    // loop into a busy one; Sleep passes the time instead.
    if (!haveListener && !haveLink) {
        Sleep(static_cast<DWORD>(waitMs));
        input = wantInput;
        return;
    }
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    if (haveListener) FD_SET(SocketOf(listener->handle_), &readable);
    if (haveLink) {
        FD_SET(SocketOf(channel->handle_), &readable);
        FD_SET(SocketOf(channel->handle_), &failed);
        if (wantWrite) FD_SET(SocketOf(channel->handle_), &writable);
    }
    timeval limit{waitMs / 1000, (waitMs % 1000) * 1000};
    const int n = select(0, &readable, &writable, &failed, &limit);
    // Set before the return below, so that standard input is looked at after a time-out too.
    input = wantInput;
    if (n <= 0) return;
    if (haveListener) accept = FD_ISSET(SocketOf(listener->handle_), &readable) != 0;
    if (haveLink) {
        // A failed socket counts as readable, so that the caller goes on to Read.
        read = FD_ISSET(SocketOf(channel->handle_), &readable) || FD_ISSET(SocketOf(channel->handle_), &failed);
        write = FD_ISSET(SocketOf(channel->handle_), &writable) != 0;
    }
}
