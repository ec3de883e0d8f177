// The receive path: frames from the link, cut into messages.
#include "driver/driver.h"

// Framing and the packet queue are not in place yet: no message is ever
// available, and no byte is read.
int32_t ReceivePacket(const DriverContext *, std::string *)
{
    return 1;
}
