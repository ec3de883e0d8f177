// Acknowledgements held until the events they answer are durable: the
// host's half of group commit. The driver acknowledges an event as soon as
// its callback returns; the host has put the event into the open group (see
// DurableWrites::GroupEvents) and holds the acknowledgement here instead of
// sending it. When the group is committed the held acknowledgements go out
// in the order the driver handed them over, in one send (one system call
// for the group, not one an event); when the commit fails they are
// dropped, and the exchange, never having seen them, sends the events again.
//
// The group is committed when no byte waits on the link (the exchange has
// nothing more to say just now, so an acknowledgement is worth more than
// another event in the group), when it holds `limit` events, or once it is
// `boundMs` old; and before anything else the driver sends (a command, a
// keep-alive), which then goes out after the held acknowledgements.
#ifndef PBX_HOST_ACK_HOLD_H
#define PBX_HOST_ACK_HOLD_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "pbxdriver.h"

// True for the text of an acknowledgement ("*Acknowledgement*" as the
// message's command word), which the driver sends as a message of its own.
bool IsAcknowledgementText(const char *bytes, int32_t length);

class AckHold {
public:
    // What the hold needs of the store and the link.
    std::function<bool()> groupOpen;
    std::function<size_t()> groupSize;
    std::function<long long()> groupAgeMs;
    std::function<void()> commitGroup;  // must end in GroupEnded
    std::function<int32_t(const char *, int32_t)> send;  // the link's: PBX_HOST_DONE sent, else not
    std::function<bool()> byteWaiting;                   // the link has a byte to read at once
    // Called after a commit, before the release (a test's crash point).
    std::function<void()> beforeRelease;

    size_t limit = 128;
    long long boundMs = 20;

    // SendData: an acknowledgement while a group is open is held (result
    // 0), and the group committed when it is due; anything else commits the
    // group first, then goes out.
    int32_t Send(const char *bytes, int32_t length);
    // Before a read from the link: commits the group when it is due.
    void BeforeRead();
    // The group's end: the held acknowledgements go out in order, in one
    // send, when it was committed (a link that fails takes them all: the
    // exchange sends those events again), else they are dropped.
    void GroupEnded(bool committed);

    size_t Held() const { return heldCount_; }

private:
    std::string held_;  // the held acknowledgements, one after the other
    size_t heldCount_ = 0;
    std::string release_;  // the last release's bytes, kept for its capacity
};

#endif
