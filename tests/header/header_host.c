/* A host's translation unit around pbxdriver.h, compiled (not linked) in
 * every language version by check-header.sh. The macros choose:
 *   WINSOCK_FIRST / WINSOCK_AFTER  <winsock2.h> and <windows.h> before or after the header
 *   WINDOWS_FIRST                  <windows.h> alone before the header
 *   DECLARE_RUN                    the host asks for Run's declaration and uses it
 *   OWN_RUN                        the host has a function called Run of its own
 *   FALSE_CHECK                    a layout check that fails: this must not compile
 */
#if defined(WINSOCK_FIRST)
#include <winsock2.h>
#include <windows.h>
#elif defined(WINDOWS_FIRST)
#include <windows.h>
#endif

#ifdef DECLARE_RUN
#define PBXDRIVER_DECLARE_RUN
#endif
#include "pbxdriver.h"
#include "pbxdriver_texts.h"

#if defined(WINSOCK_AFTER)
#include <winsock2.h>
#include <windows.h>
#endif

#if defined(WINSOCK_FIRST) || defined(WINSOCK_AFTER)
/* The new Winsock is whole: its types and functions, no old winsock.h. */
int HostOpensLink(void)
{
    WSADATA data;
    SOCKET s;
    struct sockaddr_in address;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return -1;
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    return s == INVALID_SOCKET ? -1 : connect(s, (struct sockaddr *)&address, sizeof address);
}
#endif

#ifdef OWN_RUN
int Run(int laps);
int Run(int laps)
{
    return laps;
}
#endif

#ifdef FALSE_CHECK
PBX_STATIC_ASSERT(sizeof(DriverContext) == 160, "a check that does not hold");
#endif

int HostUsesTexts(void)
{
    PbxText text = PbxTextCreate("\x8A" "ime");
    PbxText other;
    int length;
    if (text == NULL) return -1;
    other = PbxTextAddRef(text);
    if (PbxTextAssign(&other, "101") != 0) return -1;
    length = (int)PbxTextLength(text) + (int)PbxTextLength(other);
    PbxTextRelease(other);
    PbxTextRelease(text);
    PbxTextRelease(PbxTextEmpty());
    return length;
}

/* A host that reads the driver's lines: its table, row by row. */
#define HOST_TEXT_SHOWN(id, shown, text) + ((shown) == PBX_OPERATOR_LINE ? (int)sizeof(text) : 0)
int HostKnowsTheLines(void)
{
    return 0 PBX_TEXTS(HOST_TEXT_SHOWN);
}
#undef HOST_TEXT_SHOWN

#ifdef DECLARE_RUN
RunFn HostFindsRun(void)
{
    return Run;
}
#endif
