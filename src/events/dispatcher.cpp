// The incoming message dispatcher.
#include "events/events.h"

// Received messages are not examined yet.
int32_t ProcessIncoming(const DriverContext *, const std::string &)
{
    return 0;
}
