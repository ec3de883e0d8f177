#include "common/state.h"

std::string rxBuffer;
std::deque<std::string> packetQueue;
bool rxInFrame = false;
int rxHeaderBytesLeft = 0;
size_t rxSearched = 0;
int32_t txSequence = 0;
int32_t lastRxSequence = kNoRxSequence;
uint32_t lastActivity = 0;

void ProtocolReset()
{
    rxBuffer.clear();
    rxInFrame = false;
    rxHeaderBytesLeft = 0;
    rxSearched = 0;
    packetQueue.clear();
    txSequence = 0;
    lastRxSequence = kNoRxSequence;
}

void ResetProcessState()
{
    ProtocolReset();
    lastActivity = 0;
}
