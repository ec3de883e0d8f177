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
            held_.append(bytes, static_cast<size_t>(length));
            ++heldCount_;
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
    // Swapped out first: the send may begin another group.
    release_.swap(held_);
    held_.clear();
    const size_t count = heldCount_;
    heldCount_ = 0;
    if (committed && count > 0) {
        if (beforeRelease) beforeRelease();
        send(release_.data(), static_cast<int32_t>(release_.size()));
    }
    release_.clear();
}
