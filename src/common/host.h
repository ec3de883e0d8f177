// Small helpers for calling the host through its DriverContext. Every
// callback gets hostHandle first; fields are read anew at every use.
#ifndef PBX_COMMON_HOST_H
#define PBX_COMMON_HOST_H

#include <string>

#include "pbxdriver.h"

// Shows one operator line stamped with `when`.
inline void ShowMessageAt(const DriverContext *context, const DateTimeValue &when,
                          const char *line)
{
    context->ShowMessage(context->hostHandle, &when, line);
}

inline void ShowMessageAt(const DriverContext *context, const DateTimeValue &when,
                          const std::string &line)
{
    ShowMessageAt(context, when, line.c_str());
}

// Shows one operator line stamped with the date-time of this moment.
void ShowMessageNow(const DriverContext *context, const char *line);
inline void ShowMessageNow(const DriverContext *context, const std::string &line)
{
    ShowMessageNow(context, line.c_str());
}

#endif
