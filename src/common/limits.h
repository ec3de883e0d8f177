// The driver's fixed limits and buffer sizes, in one place. A build with
// PBX_SMALL_LIMITS defined shrinks every one of them, so that its tests
// reach each limit, and each edge of a buffer, with inputs of a few hundred
// bytes; what happens at a limit is the same at either size.
//
// kMaxPendingMessage: the most an incomplete received message may grow to
//   while it waits for its end; past it, it is dropped. rxBuffer holds at
//   most twice as much.
// kMaxReadsPerPoll: the most bytes one call of ReceivePacket reads. A link
//   that delivers bytes without ever pausing or ending its frame would
//   otherwise keep the driver in one call for good, deaf to the host's stop
//   request.
// kReadChunkSize: the payload bytes the receive path gathers before it
//   appends them to the frame text at once.
// kAppendAllBuffer: the bytes AppendAll gathers before it appends them.
// kMaxDiscardedShown: the most bytes of received text that never became a
//   message one operator line shows; the rest is counted.
// kMaxQuickFieldNames: the most wanted names the Data field readers compare
//   by their lengths first; more are compared the plain way.
#ifndef PBX_COMMON_LIMITS_H
#define PBX_COMMON_LIMITS_H

#include <cstddef>

#ifdef PBX_SMALL_LIMITS
constexpr size_t kMaxPendingMessage = 160;
constexpr size_t kReadChunkSize = 7;
constexpr size_t kAppendAllBuffer = 9;
constexpr size_t kMaxDiscardedShown = 40;
constexpr size_t kMaxQuickFieldNames = 2;
#else
constexpr size_t kMaxPendingMessage = 64 * 1024;
constexpr size_t kReadChunkSize = 256;
constexpr size_t kAppendAllBuffer = 160;
constexpr size_t kMaxDiscardedShown = 4096;
constexpr size_t kMaxQuickFieldNames = 8;
#endif

constexpr size_t kMaxReadsPerPoll = 4 * kMaxPendingMessage;

static_assert(kReadChunkSize >= 1 && kReadChunkSize < kMaxPendingMessage, "a chunk is smaller than a pending message");
static_assert(kMaxPendingMessage > 6, "a pending message holds at least an end tag");

#endif
