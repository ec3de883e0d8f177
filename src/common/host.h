// Small helpers for calling the host through its DriverContext. Every
// callback gets hostHandle first; fields are read anew at every use.
#ifndef PBX_COMMON_HOST_H
#define PBX_COMMON_HOST_H

#include <cstring>
#include <string>
#include <string_view>

#include "pbxdriver.h"

// The text of a PbxText field of the host's records: its first `length`
// bytes (PbxTextHeader), ended sooner by a NUL among them. No byte past the
// length is read, whatever follows it in memory.
inline std::string_view TextOf(PbxText text)
{
    if (text == nullptr) return {};
    const int32_t length = PbxTextHeaderOf(text)->length;
    if (length <= 0) return {};
    const void *nul = std::memchr(text, 0, static_cast<size_t>(length));
    return {text, nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - text)
                                 : static_cast<size_t>(length)};
}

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
