// The receive path: bytes from the link, framed by STX and ETX, cut into
// complete messages. The supervision loop and the wait for an
// acknowledgement both read through it.
#ifndef PBX_PROTOCOL_RECEIVE_H
#define PBX_PROTOCOL_RECEIVE_H

#include <cstdint>
#include <string>

#include "common/limits.h"
#include "common/result.h"
#include "pbxdriver.h"

// Hands out one complete received message into *text, oldest first.
// Frames are STX, two header bytes, the payload, ETX. Messages run from
// "<Msg" and a blank (space, tab, CR, LF) to "</Msg", any blanks and ">",
// in any letter case, and may span frames; every other byte, outside frames
// or in the payload, is discarded text shown to the operator
// (protocol/discarded.h); a call reads at most kMaxReadsPerPoll bytes, and an
// incomplete message longer than kMaxPendingMessage is dropped. Every frame
// is traced as received (a frame longer than kMaxPendingMessage in pieces
// of that size) and every message shown as "Primljen je paket: ..." when it
// is cut from the payload.
// kOk: a message was handed out; kNoAnswer: none is available; kLinkGone:
// ReadByte reported the link gone (kHostLinkGone) and nothing was handed
// out.
Result ReceivePacket(const DriverContext *context, std::string *text);

// What the receive path holds that is not yet a message (bytes outside a
// frame, rxBuffer), shown as discarded text: before a protocol reset
// empties it.
void ReportUnreadText(const DriverContext *context);

// The polls that ended with ReadByte giving no byte (none now, or the link
// gone), counted over the process's life: the host watch starts the time of
// the next callback it times when the count has moved, so that the time
// the host's ReadByte waited is not taken for that callback's. The count is
// ReceivePacket's alone to change; the watch reads it at every callback, so
// it is read here without a call.
extern uint32_t emptyPollCount;
inline uint32_t EmptyPollsSoFar()
{
    return emptyPollCount;
}

#endif
