// The driver core: the supervision loop behind Run and the receive path.
#ifndef PBX_DRIVER_DRIVER_H
#define PBX_DRIVER_DRIVER_H

#include <cstdint>
#include <string>

#include "pbxdriver.h"

// The body of Run: loops until IsStopRequested reports a stop. Returns 0.
int32_t RunLoop(const DriverContext *context);

// Hands out one complete received message into *text.
// 0: a message was handed out; 1: none is available; -1: ReadByte reported
// the link gone (-99) and nothing was handed out.
int32_t ReceivePacket(const DriverContext *context, std::string *text);

#endif
