// The receive path: bytes from the link, framed by STX and ETX, cut into
// complete messages. The supervision loop and the wait for an
// acknowledgement both read through it.
#ifndef PBX_PROTOCOL_RECEIVE_H
#define PBX_PROTOCOL_RECEIVE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "pbxdriver.h"

// The most an incomplete message may grow to while it waits for its end;
// past it, it is dropped.
constexpr size_t kMaxPendingMessage = 64 * 1024;

// The most bytes one call of ReceivePacket reads. A link that delivers
// bytes without ever pausing or ending its frame would otherwise keep the
// driver in one call for good, deaf to the host's stop request.
constexpr size_t kMaxReadsPerPoll = 4 * kMaxPendingMessage;

// Hands out one complete received message into *text, oldest first.
// Frames are STX, two header bytes, the payload, ETX; bytes outside frames
// are ignored. Messages run from "<Msg " to "</Msg>", in any letter case,
// and may span frames; a call reads at most kMaxReadsPerPoll bytes. Every
// frame is traced as received and every message shown as "Primljen je
// paket: ..." when it is cut from the payload.
// 0: a message was handed out; 1: none is available; -1: ReadByte reported
// the link gone (-99) and nothing was handed out.
int32_t ReceivePacket(const DriverContext *context, std::string *text);

// The byte position of the first occurrence of `needle` in `haystack` at or
// after `start`, comparing ASCII letters without regard to case; -1 if none.
int32_t FindNoCase(const std::string &needle, const std::string &haystack, int32_t start);

#endif
