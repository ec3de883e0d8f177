// The members of Channel that do not touch the operating system, for both
// implementations (channel_posix.cpp, channel_win32.cpp).
#include "channel.h"

#include <cstring>

bool IsSupportedBaud(int baud)
{
    static const int kRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    for (int r : kRates) {
        if (r == baud) return true;
    }
    return false;
}

void Channel::Take(Channel *other)
{
    Close();
    handle_ = other->handle_;
    peer_ = other->peer_;
    serial_ = other->serial_;
    std::memcpy(ahead_, other->ahead_, sizeof ahead_);
    aheadAt_ = other->aheadAt_;
    aheadEnd_ = other->aheadEnd_;
    readWaitMs_ = other->readWaitMs_;
    other->handle_ = other->peer_ = -1;
    other->serial_ = false;
}
