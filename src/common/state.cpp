#include "common/state.h"

#include "common/trace.h"

std::string rxBuffer;
std::deque<std::string> packetQueue;
ReceiveState rxState;
DiscardedState rxDiscarded;
int32_t txSequence = 0;
int32_t lastRxSequence = kNoRxSequence;
uint32_t lastActivity = 0;

void ProtocolReset()
{
    rxBuffer.clear();
    // Its searched count refers to bytes in rxBuffer, so both are reset together.
    rxState = ReceiveState();
    packetQueue.clear();
    txSequence = 0;
    lastRxSequence = kNoRxSequence;
}

void ResetProcessState()
{
    ProtocolReset();
    lastActivity = 0;
    rxDiscarded = DiscardedState();
    ResetTraceFailures();
}
