// Process-wide state of the driver. One process runs one driver: every
// variable here lives from the load of the module to its unload, and a
// second Run starts with what the first left behind.
//
// Apart from this state, a file may keep storage from one call to the next
// so that a call costs no allocation once the storage has grown: texts
// being built, a parsed document, a value computed last time. It is one
// record, `KeptStorage kept`, in the file's unnamed namespace; what a call
// reuses it empties where it uses it. No call depends on what an earlier
// one left there, beyond a value kept together with the question it
// answers, so ResetProcessState leaves it.
#ifndef PBX_COMMON_STATE_H
#define PBX_COMMON_STATE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

// Payload bytes of received frames not yet cut into messages.
extern std::string rxBuffer;
// Complete received messages, oldest first.
extern std::deque<std::string> packetQueue;
// What the receive path keeps from one read to the next besides the two
// above, so that a frame may arrive over any number of polls.
struct ReceiveState {
    bool inFrame = false;     // inside a frame (after its STX)
    int headerBytesLeft = 0;  // of the two header bytes after STX, those still to be skipped: 0 to 2
    size_t searched = 0;      // when rxBuffer begins with an incomplete message and not 0: where
                              // the search for its end or another start goes on (every '<'
                              // before it has been told apart)
};
extern ReceiveState rxState;
// Received text that never became a message, as the operator is told of it
// (protocol/discarded.h): the window open since windowStartMs (process
// clock), its pieces with how often each came in a row (the first one
// shown when the window opened), and what no line can show.
struct DiscardedPiece {
    std::string text;      // as shown: a NUL as "<00>", at most kMaxDiscardedShown bytes
    unsigned long count;   // pieces of this text in a row not yet said
};
struct DiscardedState {
    bool windowOpen = false;
    uint32_t windowStartMs = 0;
    std::deque<DiscardedPiece> pieces;  // the first: the piece shown at once
    size_t textBytes = 0;               // of all pieces' texts
    unsigned long bytesNotShown = 0;    // of pieces past the most a line shows
    unsigned long piecesNotShown = 0;
};
extern DiscardedState rxDiscarded;
// The outgoing sequence counter: 0 to 16380, then 0 again.
extern int32_t txSequence;
// The sequence number of the last message the exchange originated, or
// kNoRxSequence.
extern int32_t lastRxSequence;
constexpr int32_t kNoRxSequence = -1;
// The process clock at the last activity of the link (ms, 32-bit, wraps).
extern uint32_t lastActivity;

// Back to the start of a conversation, in this order: empty receive buffer
// (and no frame begun), empty queue, outgoing numbers from 0, no received
// number.
void ProtocolReset();

// The state as at load (the protocol's, rxDiscarded, the trace file's
// failures). Used by tests that link the driver statically.
void ResetProcessState();

#endif
