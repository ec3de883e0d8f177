// The command senders.
#include "commands/commands.h"

// The keep-alive message is not built yet, so it is never sent; the loop
// counts that as answered (3, like a send the host refused, but silent).
int32_t SendKeepAlive(const DriverContext *)
{
    return 3;
}
