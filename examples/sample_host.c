/*
 * sample_host.c - the smallest complete host of pbxdriver.dll: a start for
 * a hotel system's own. Plain C, Win32 and Winsock only.
 *
 *   sample_host [--driver PATH] [--exchange HOST:PORT] [--once]
 *               [--calls FILE] [--check-in EXTENSION NAME SURNAME LANGUAGE]
 *
 * It loads the driver (pbxdriver.dll beside this program unless told
 * otherwise), connects to the exchange over TCP (127.0.0.1:5000 unless told
 * otherwise), hands the driver one check-in (room 101 for Ivana Horvat,
 * Croatian, unless told otherwise), and appends every call record that the
 * exchange reports to a file (calls.txt). The operator's lines go to
 * standard output. Ctrl+C stops it; with --once it also stops when the
 * exchange closes the connection, instead of connecting again.
 *
 * Arguments and paths are read as UTF-16 (GetCommandLineW), and the module
 * is loaded with LoadLibraryW: a folder named in letters outside the
 * system's ANSI code page ("C:\Hotel\Čakovec") loads as any other. The
 * guest's name is turned into Windows-1250, the driver's code page.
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
 * Build (mingw-w64; any 32-bit C compiler for Windows will do, as C or as
 * C++):
 *   i686-w64-mingw32-gcc -std=c99 -O2 -I../include sample_host.c -o sample_host.exe -lws2_32
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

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
    char extension[32], name[128], surname[128], language[64];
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

/* Host rule: the operator's line is Windows-1250 (Croatian); shown as it
 * comes, a console of another code page garbles its letters (the byte of
 * "Š" in "Šaljem keepAlive" is no letter in UTF-8). It is turned into
 * UTF-16 and written to the console as such, or, when the output goes to a
 * file or a pipe, into the console's output code page (the system's ANSI
 * code page when there is no console); a letter that code page lacks
 * becomes '?'. */
static void PBX_CALL ShowMessage(PbxHostHandle handle, const DateTimeValue *when, const char *line)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode, written;
    int wideLength = MultiByteToWideChar(1250, 0, line, -1, NULL, 0);
    wchar_t *wide = wideLength > 0 ? (wchar_t *)malloc(sizeof(wchar_t) * (size_t)wideLength) : NULL;
    (void)handle;
    (void)when;
    if (wide == NULL || MultiByteToWideChar(1250, 0, line, -1, wide, wideLength) != wideLength) {
        printf("operator: %s\n", line);
    } else if (GetConsoleMode(out, &mode)) {
        fflush(stdout);
        WriteConsoleW(out, L"operator: ", 10, &written, NULL);
        WriteConsoleW(out, wide, (DWORD)(wideLength - 1), &written, NULL);
        WriteConsoleW(out, L"\n", 1, &written, NULL);
    } else {
        UINT codePage = GetConsoleOutputCP();
        int length;
        char *text;
        if (codePage == 0) codePage = GetACP();
        length = WideCharToMultiByte(codePage, 0, wide, wideLength, NULL, 0, NULL, NULL);
        text = length > 0 ? (char *)malloc((size_t)length) : NULL;
        if (text != NULL && WideCharToMultiByte(codePage, 0, wide, wideLength, text, length, NULL, NULL) == length)
            printf("operator: %s\n", text);
        else
            printf("operator: %s\n", line);
        free(text);
    }
    free(wide);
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

/* A UTF-16 argument in a code page (CP_UTF8 for host names and ports,
 * 1250 for what goes to the driver); 0 when it does not fit or the code
 * page lacks one of its letters. */
static int ToCodePage(const wchar_t *text, UINT codePage, char *out, int size)
{
    BOOL lost = FALSE;
    BOOL *check = codePage == CP_UTF8 ? NULL : &lost;
    int n = WideCharToMultiByte(codePage, 0, text, -1, out, size, NULL, check);
    return n > 0 && !lost;
}

/* The full path of a file beside this program. */
static void BesideProgram(const wchar_t *name, wchar_t *out, DWORD size)
{
    DWORD n = GetModuleFileNameW(NULL, out, size);
    wchar_t *slash;
    out[n < size ? n : 0] = 0;
    slash = wcsrchr(out, L'\\');
    if (slash == NULL || (size_t)(slash - out) + 1 + wcslen(name) >= size) {
        lstrcpynW(out, name, (int)size);
        return;
    }
    lstrcpyW(slash + 1, name);
}

static int Usage(void)
{
    fprintf(stderr, "usage: sample_host [--driver PATH] [--exchange HOST:PORT] [--once]\n"
                    "                   [--calls FILE] [--check-in EXTENSION NAME SURNAME LANGUAGE]\n");
    return 2;
}

int main(void)
{
    wchar_t driverPath[MAX_PATH * 4];
    const wchar_t *callsPath = L"calls.txt";
    char exchange[256] = "127.0.0.1:5000";
    char *colon;
    HMODULE module;
    RunCall call;
    DriverContext context;
    WSADATA winsock;
    HANDLE thread;
    wchar_t **argv;
    int argc, i;

    host.link = INVALID_SOCKET;
    host.commandPending = 1;
    strcpy(host.extension, "101");
    strcpy(host.name, "Ivana");
    strcpy(host.surname, "Horvat");
    strcpy(host.language, "hrvatski");
    BesideProgram(L"pbxdriver.dll", driverPath, sizeof driverPath / sizeof driverPath[0]);

    /* Host rule: take the command line as UTF-16. The ANSI argv of main()
     * has already lost every letter outside the system's code page. */
    argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == NULL) return Usage();
    for (i = 1; i < argc; ++i) {
        if (wcscmp(argv[i], L"--driver") == 0 && i + 1 < argc) {
            lstrcpynW(driverPath, argv[++i], (int)(sizeof driverPath / sizeof driverPath[0]));
        } else if (wcscmp(argv[i], L"--exchange") == 0 && i + 1 < argc) {
            if (!ToCodePage(argv[++i], CP_UTF8, exchange, sizeof exchange)) return Usage();
        } else if (wcscmp(argv[i], L"--calls") == 0 && i + 1 < argc) {
            callsPath = argv[++i];
        } else if (wcscmp(argv[i], L"--once") == 0) {
            host.once = 1;
        } else if (wcscmp(argv[i], L"--check-in") == 0 && i + 4 < argc) {
            /* Texts for the driver are Windows-1250. */
            if (!ToCodePage(argv[i + 1], 1250, host.extension, sizeof host.extension) ||
                !ToCodePage(argv[i + 2], 1250, host.name, sizeof host.name) ||
                !ToCodePage(argv[i + 3], 1250, host.surname, sizeof host.surname) ||
                !ToCodePage(argv[i + 4], 1250, host.language, sizeof host.language)) {
                fprintf(stderr, "sample_host: --check-in: a text that Windows-1250 cannot hold\n");
                return 2;
            }
            i += 4;
        } else {
            return Usage();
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

    host.calls = _wfopen(callsPath, L"a");
    if (host.calls == NULL) {
        fprintf(stderr, "sample_host: cannot open %ls\n", callsPath);
        return 1;
    }
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) {
        fprintf(stderr, "sample_host: no Winsock 2.2\n");
        return 1;
    }

    /* Load the driver by its UTF-16 path and find Run by name. */
    module = LoadLibraryW(driverPath);
    if (module == NULL) {
        fprintf(stderr, "sample_host: cannot load %ls (error %lu)\n", driverPath, GetLastError());
        return 1;
    }
    /* GetProcAddress returns a FARPROC, a function of another type. The cast
     * through the generic function type void (*)(void) is the one that C and
     * C++ compilers both take without a warning (GCC's -Wcast-function-type
     * makes an exception for it); a cast through void * is not portable C. */
    call.run = (RunFn)(void (*)(void))GetProcAddress(module, "Run");
    if (call.run == NULL) {
        fprintf(stderr, "sample_host: %ls has no Run\n", driverPath);
        return 1;
    }

    /* Host rule: every callback is set; the reserved words stay zero. A
     * record that lacks one is refused: Run returns PBX_RUN_REFUSED at once
     * and names the missing callbacks in the trace. */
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
    LocalFree(argv);
    printf("stopped\n");
    return 0;
}
