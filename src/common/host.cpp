/*
 * Stamps an operator line with the current local time.
 */
#include "common/host.h"

#include "common/datetime.h"

void ShowMessageNow(const DriverContext *context, const char *line)
{
    const DateTimeValue now = CurrentDateTime();
    ShowMessageAt(context, now, line);
}
