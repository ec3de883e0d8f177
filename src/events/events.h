// Exchange events to the hotel: the incoming message dispatcher and the
// event handlers.
#ifndef PBX_EVENTS_EVENTS_H
#define PBX_EVENTS_EVENTS_H

#include <cstdint>
#include <string>

#include "pbxdriver.h"

// Handles one complete message that the exchange originated.
int32_t ProcessIncoming(const DriverContext *context, const std::string &text);

#endif
