// The system's reason for a failed file operation as the driver words it
// in its operator lines: the system's text, then its code in parentheses.
#ifndef PBX_TESTS_SYSTEM_REASON_H
#define PBX_TESTS_SYSTEM_REASON_H

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#endif

#ifdef _WIN32
inline std::string SystemReason(unsigned long code)
{
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
    return std::string(text, n) + " (" + std::to_string(code) + ")";
}
#else
inline std::string SystemReason(int code)
{
    return std::string(std::strerror(code)) + " (" + std::to_string(code) + ")";
}
#endif

// The reason when the trace's folder is missing.
inline std::string MissingFolderReason()
{
#ifdef _WIN32
    return SystemReason(ERROR_PATH_NOT_FOUND);
#else
    return SystemReason(ENOENT);
#endif
}

#endif
