/*
 * Stamps a line with the current time and shows it.
 */
#include "driver/host.h"

#include "driver/datetime.h"

void ShowMessageNow(const DriverContext *context, const char *line)
{
    const DateTimeValue now = CurrentDateTime();
    ShowMessageAt(context, now, line);
}
