/*
 * sample_host.c - the smallest complete host of pbxdriver.dll: a start for
 * a hotel system's own. Plain C, Win32 and Winsock only.
 *
 *   sample_host [--driver PATH] [--exchange HOST:PORT] [--once]
 *               [--calls FILE] [--check-in EXTENSION NAME SURNAME LANGUAGE]
 *
 * It loads the driver, connects to the exchange over TCP (127.0.0.1:5000
 * unless told otherwise), hands the driver one check-in (room 101 for Ivana
 * Horvat, Croatian, unless told otherwise), and appends every call record
 * that the exchange reports to a file (calls.txt). The operator's lines go
 * to standard output. Ctrl+C stops it; with --once it also stops when the
 * exchange closes the connection, instead of connecting again.
 *
 * What a host must get right, marked "Host rule" below:
 *   - Run runs on a thread of its own and returns once IsStopRequested
 *     reports a stop.
 *   - The driver has no delay of its own: its loop runs at the pace of
 *     GetLinkState and ReadByte. Both must wait a little when there is
 *     nothing to report, or Run keeps a processor core busy.
 *   - GetLinkState reports 1 once for each new connection, then 0 while it
 *     lasts, -1 while there is none.
 *   - Every callback is set; none may be NULL.
 *   - A command stays queued until CommandDone.
 *   - Texts are Windows-1250 bytes; what the driver hands over is valid only
 *     during the call.
 *
 * Build (mingw-w64; any 32-bit C compiler for Windows will do):
 *   i686-w64-mingw32-gcc -std=c99 -O2 -I../include sample_host.c -o sample_host.exe -lws2_32
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pbxdriver.h"

typedef struct Host {
    const char *exchangeHost;
    const char *exchangePort;
    int once;                   /* stop when the exchange hangs up */
    FILE *calls;                /* the hotel's store of call records */
    SOCKET link;
    int hadLink;
    volatile LONG stop;
    /* The command queue: one check-in, kept until CommandDone. */
    int commandPending;
    const char *extension, *name, *surname, *language;
} Host;

static Host host;

/* ---- The link ---------------------------------------------------------- */

static void CloseLink(Host *h)
{
    if (h->link != INVALID_SOCKET) {
        closesocket(h->link);
        h->link = INVALID_SOCKET;
        if (h->once) InterlockedExchange(&h->stop, 1);
    }
}

static int OpenLink(Host *h)
{
    struct addrinfo hints, *found = NULL, *a;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(h->exchangeHost, h->exchangePort, &hints, &found) != 0) return 0;
    for (a = found; a != NULL && h->link == INVALID_SOCKET; a = a->ai_next) {
        SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) continue;
        if (connect(s, a->ai_addr, (int)a->ai_addrlen) == 0) {
            h->link = s;
        } else {
            closesocket(s);
        }
    }
    freeaddrinfo(found);
    return h->link != INVALID_SOCKET;
}

/* Host rule: -1 while there is no connection (after a pause: this is where
 * the loop waits while the link is down), 1 once when a connection has just
 * been made (the driver then starts its protocol afresh), 0 while it lasts. */
static int32_t PBX_CALL GetLinkState(PbxHostHandle handle)
{
    Host *h = (Host *)handle;
    if (h->link != INVALID_SOCKET) return 0;
    if (h->once && h->hadLink) {
        InterlockedExchange(&h->stop, 1);
        return -1;
    }
    if (!OpenLink(h)) {
        Sleep(500);
        return -1;
    }
    h->hadLink = 1;
    printf("link: connected to %s:%s\n", h->exchangeHost, h->exchangePort);
    return 1;
}

/* Host rule: wait a little (here up to 20 ms) for a byte; 0 with a byte, 1
 * for none now, -99 when the link is gone. */
static int32_t PBX_CALL ReadByte(PbxHostHandle handle, unsigned char *value)
{
    Host *h = (Host *)handle;
    fd_set readable;
    struct timeval wait;
    int n;
    if (h->link == INVALID_SOCKET) return -99;
    FD_ZERO(&readable);
    FD_SET(h->link, &readable);
    wait.tv_sec = 0;
    wait.tv_usec = 20000;
    n = select(0, &readable, NULL, NULL, &wait);
    if (n == 0) return 1;
    if (n > 0 && recv(h->link, (char *)value, 1, 0) == 1) return 0;
    printf("link: the exchange closed the connection\n");
    CloseLink(h);
    return -99;
}

static int32_t PBX_CALL SendData(PbxHostHandle handle, const char *bytes, int32_t length)
{
    Host *h = (Host *)handle;
    while (length > 0) {
        int sent;
        if (h->link == INVALID_SOCKET) return -99;
        sent = send(h->link, bytes, length, 0);
        if (sent <= 0) {
            CloseLink(h);
            return -99;
        }
        bytes += sent;
        length -= sent;
    }
    return 0;
}

/* The driver calls this after a time-out: close the link; GetLinkState
 * connects again. */
static void PBX_CALL ResetLink(PbxHostHandle handle)
{
    Host *h = (Host *)handle;
    printf("link: reset by the driver\n");
    CloseLink(h);
}

/* 1: the exchange is lost or does not answer; 0: it answers again. */
static void PBX_CALL SetLinkFault(PbxHostHandle handle, int32_t fault)
{
    (void)handle;
    printf("link fault: %s\n", fault ? "on" : "off");
}

static int32_t PBX_CALL IsStopRequested(PbxHostHandle handle)
{
    return ((Host *)handle)->stop != 0;
}

/* ---- Commands to the exchange ------------------------------------------ */

/* 0 when a command was stored in the record. It stays queued: a stop right
 * after the fetch drops it without CommandDone, so it goes out next time. */
static int32_t PBX_CALL GetPendingCommand(PbxHostHandle handle, HotelCommand *command)
{
    Host *h = (Host *)handle;
    if (!h->commandPending) return 1;
    if (PbxTextAssign(&command->code, "76") != 0 ||
        PbxTextAssign(&command->extension, h->extension) != 0)
        return 1;
    return 0;
}

/* For check-in (and check-out, room change and do-not-disturb) the driver
 * asks for the guest of the extension; the extension is ours to release. */
static void PBX_CALL GetGuestInfo(PbxHostHandle handle, PbxText extension, GuestInfo *guest)
{
    Host *h = (Host *)handle;
    if (strcmp(extension, h->extension) == 0) {
        PbxTextAssign(&guest->namePart1, h->name);
        PbxTextAssign(&guest->namePart2, h->surname);
        PbxTextAssign(&guest->language, h->language);
    }
    PbxTextRelease(extension);
}

/* Every fetched command ends here, whatever the exchange answered. */
static void PBX_CALL CommandDone(PbxHostHandle handle, HotelCommand *command)
{
    Host *h = (Host *)handle;
    printf("command %s for %s: done\n", command->code, command->extension);
    h->commandPending = 0;
}

static void PBX_CALL CommandError(PbxHostHandle handle, const char *resultCode,
                                  HotelCommand *command)
{
    (void)handle;
    printf("command %s for %s: result %s\n", command->code, command->extension, resultCode);
}

/* ---- Events from the exchange ------------------------------------------ */

static void PBX_CALL PostCallRecord(PbxHostHandle handle, int32_t kind,
                                    const DateTimeValue *start, const DateTimeValue *startAgain,
                                    const TimeSpanValue *duration, const char *extension,
                                    int32_t zero, double price, const char *dialled)
{
    Host *h = (Host *)handle;
    (void)kind;
    (void)startAgain;
    (void)zero;
    /* Copy what is kept: the addresses are valid only during the call. The
     * driver acknowledges the record to the exchange once this returns, so
     * it is stored (and flushed) first. An exchange that missed the
     * acknowledgement sends the record again: a real host stores a record
     * with the same extension, number, start, duration and price once. */
    fprintf(h->calls, "%s %s %.0f %.2f %.6f\n", extension, dialled,
            duration->days * 86400.0, price, start->value);
    fflush(h->calls);
}

static void PBX_CALL PostRoomEvent(PbxHostHandle handle, const char *code,
                                   const DateTimeValue *when, const DateTimeValue *whenAgain,
                                   const char *extension, const char *fixed,
                                   const char *statusCode)
{
    (void)handle;
    (void)when;
    (void)whenAgain;
    (void)fixed;
    printf("room %s: event %s, status %s\n", extension, code, statusCode);
}

static void PBX_CALL PostWakeUpEvent(PbxHostHandle handle, const char *code,
                                     const DateTimeValue *when, const DateTimeValue *wakeTime,
                                     const char *extension, const DateTimeValue *wakeTimeAgain,
                                     const char *status)
{
    (void)handle;
    (void)when;
    (void)wakeTimeAgain;
    printf("room %s: wake-up event %s at %.6f, status \"%s\"\n", extension, code,
           wakeTime->value, status);
}

/* The operator's line, Windows-1250 (Croatian). */
static void PBX_CALL ShowMessage(PbxHostHandle handle, const DateTimeValue *when, const char *line)
{
    (void)handle;
    (void)when;
    printf("operator: %s\n", line);
    fflush(stdout);
}

/* ---- Start and stop ---------------------------------------------------- */

static BOOL WINAPI OnConsoleEvent(DWORD event)
{
    (void)event;
    InterlockedExchange(&host.stop, 1);
    return TRUE;
}

typedef struct RunCall {
    RunFn run;
    DriverContext *context;
} RunCall;

static DWORD WINAPI DriverThread(void *argument)
{
    RunCall *call = (RunCall *)argument;
    call->run(call->context);
    return 0;
}

int main(int argc, char **argv)
{
    const char *driverPath = "pbxdriver.dll";
    const char *callsPath = "calls.txt";
    char exchange[256] = "127.0.0.1:5000";
    char *colon;
    HMODULE module;
    RunCall call;
    DriverContext context;
    WSADATA winsock;
    HANDLE thread;
    int i;

    host.link = INVALID_SOCKET;
    host.commandPending = 1;
    host.extension = "101";
    host.name = "Ivana";
    host.surname = "Horvat";
    host.language = "hrvatski";
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--driver") == 0 && i + 1 < argc) {
            driverPath = argv[++i];
        } else if (strcmp(argv[i], "--exchange") == 0 && i + 1 < argc) {
            strncpy(exchange, argv[++i], sizeof exchange - 1);
        } else if (strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
            callsPath = argv[++i];
        } else if (strcmp(argv[i], "--once") == 0) {
            host.once = 1;
        } else if (strcmp(argv[i], "--check-in") == 0 && i + 4 < argc) {
            host.extension = argv[++i];
            host.name = argv[++i];
            host.surname = argv[++i];
            host.language = argv[++i];
        } else {
            fprintf(stderr, "usage: sample_host [--driver PATH] [--exchange HOST:PORT] [--once]\n"
                            "                   [--calls FILE] [--check-in EXTENSION NAME SURNAME LANGUAGE]\n");
            return 2;
        }
    }
    colon = strrchr(exchange, ':');
    if (colon == NULL) {
        fprintf(stderr, "sample_host: the exchange is HOST:PORT\n");
        return 2;
    }
    *colon = 0;
    host.exchangeHost = exchange;
    host.exchangePort = colon + 1;

    host.calls = fopen(callsPath, "a");
    if (host.calls == NULL) {
        fprintf(stderr, "sample_host: cannot open %s\n", callsPath);
        return 1;
    }
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) {
        fprintf(stderr, "sample_host: no Winsock 2.2\n");
        return 1;
    }

    /* Load the driver and find Run by name. */
    module = LoadLibraryA(driverPath);
    if (module == NULL) {
        fprintf(stderr, "sample_host: cannot load %s (error %lu)\n", driverPath, GetLastError());
        return 1;
    }
    call.run = (RunFn)(void (*)(void))GetProcAddress(module, "Run");
    if (call.run == NULL) {
        fprintf(stderr, "sample_host: %s has no Run\n", driverPath);
        return 1;
    }

    /* Host rule: every callback is set; the reserved words stay zero. */
    memset(&context, 0, sizeof context);
    context.hostHandle = &host;
    context.GetGuestInfo = GetGuestInfo;
    context.GetPendingCommand = GetPendingCommand;
    context.CommandDone = CommandDone;
    context.CommandError = CommandError;
    context.ReadByte = ReadByte;
    context.SendData = SendData;
    context.IsStopRequested = IsStopRequested;
    context.PostCallRecord = PostCallRecord;
    context.PostRoomEvent = PostRoomEvent;
    context.PostWakeUpEvent = PostWakeUpEvent;
    context.ShowMessage = ShowMessage;
    context.SetLinkFault = SetLinkFault;
    context.GetLinkState = GetLinkState;
    context.ResetLink = ResetLink;
    context.driverName = "PBX";   /* the trace file: YYYYMMDD-PBX-1.trace beside this program */
    context.driverNumber = 1;
    call.context = &context;

    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    thread = CreateThread(NULL, 0, DriverThread, &call, 0, NULL);
    if (thread == NULL) {
        fprintf(stderr, "sample_host: no thread for the driver\n");
        return 1;
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);

    CloseLink(&host);
    FreeLibrary(module);
    WSACleanup();
    fclose(host.calls);
    printf("stopped\n");
    return 0;
}
