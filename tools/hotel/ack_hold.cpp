#include "ack_hold.h"

#include <cstring>

bool IsAcknowledgementText(const char *bytes, int32_t length)
{
    // The driver writes the command word as the first attribute of the
    // message: it is found within the first few dozen bytes.
    static const char kWord[] = "\"*Acknowledgement*\"";
    const size_t span = length < 64 ? static_cast<size_t>(length) : 64;
    const size_t word = sizeof kWord - 1;
    for (size_t at = 0; at + word <= span; ++at) {
        if (std::memcmp(bytes + at, kWord, word) == 0) return true;
    }
    return false;
}

int32_t AckHold::Send(const char *bytes, int32_t length)
{
    if (groupOpen()) {
        if (IsAcknowledgementText(bytes, length)) {
            held_.emplace_back(bytes, static_cast<size_t>(length));
            if (groupSize() >= limit) {
                commitGroup();
            } else {
                BeforeRead();
            }
            return PBX_HOST_DONE;
        }
        commitGroup();
    }
    return send(bytes, length);
}

void AckHold::BeforeRead()
{
    if (groupOpen() && (groupAgeMs() >= boundMs || !byteWaiting())) commitGroup();
}

void AckHold::GroupEnded(bool committed)
{
    std::vector<std::string> release;
    release.swap(held_);
    if (!committed) return;
    if (beforeRelease) beforeRelease();
    for (const std::string &ack : release) {
        if (send(ack.data(), static_cast<int32_t>(ack.size())) != PBX_HOST_DONE) break;  // the link is gone: so is the rest
    }
}
