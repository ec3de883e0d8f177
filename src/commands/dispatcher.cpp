// The host command dispatcher.
#include "commands/commands.h"

// Commands are not taken from the host yet: nothing is ever pending.
int32_t ProcessHotelCommand(const DriverContext *)
{
    return 0;
}
