// Hotel commands to the exchange: the host command dispatcher and the
// command senders, the keep-alive among them.
#ifndef PBX_COMMANDS_COMMANDS_H
#define PBX_COMMANDS_COMMANDS_H

#include <cstdint>

#include "pbxdriver.h"

// Takes at most one pending hotel command from the host and sends it.
// 0: nothing pending, or sent and positively acknowledged; -1 or 1: the
// command got no answer (the loop treats it as a timeout); 2, 3: negative
// acknowledgement, sending failed.
int32_t ProcessHotelCommand(const DriverContext *context);

// Sends a keep-alive and waits for its acknowledgement.
// 0 answered; 1 not answered; 2 negative answer; 3 sending failed; -1 the
// link is gone.
int32_t SendKeepAlive(const DriverContext *context);

#endif
