/*
 * pbxdriver.h - the interface between a hotel front-office application
 * (the host) and the telephone-exchange driver.
 *
 * The host loads the driver (pbxdriver.dll on Windows, libpbxdriver.so on
 * Linux), fills a DriverContext with its callbacks and calls Run on a thread
 * of its own. Run returns 0 once IsStopRequested reports a stop.
 *
 * Every record here is laid out for 32-bit x86 and its byte offsets are part
 * of the interface; they are checked at compile time below. All functions,
 * Run and every callback, use the cdecl calling convention.
 *
 * Texts are single-byte Windows-1250 strings. A text argument is the address
 * of a zero-terminated string, valid only for the duration of the call; the
 * host copies what it wants to keep. The text fields of HotelCommand and
 * GuestInfo, and the extension handed to GetGuestInfo, are PbxText handles
 * (see below).
 *
 * This header needs nothing but the C library; on Windows it declares the
 * three heap functions it uses itself and does not include <windows.h>, so
 * it may come before or after <winsock2.h> and <windows.h>. It compiles as
 * C89 (with the compiler's own spelling of inline), C99, C11 and later, and
 * as C++98 and later.
 *
 * Run is declared only for a host that asks for it by defining
 * PBXDRIVER_DECLARE_RUN (a host that links the driver directly); a host that
 * loads the module looks Run up by name and calls it through RunFn, and may
 * have a function called Run of its own.
 */
#ifndef PBXDRIVER_H
#define PBXDRIVER_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#ifdef _MSC_VER
#include <intrin.h>
#endif

#if defined(_WIN64) || defined(__x86_64__) || defined(__aarch64__) || \
    (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ != 4)
#error "pbxdriver.h describes 32-bit records: build the host as 32-bit x86 (i686)"
#endif

#if defined(_MSC_VER)
#define PBX_CALL __cdecl
#elif defined(__i386__)
#define PBX_CALL __attribute__((cdecl))
#else
#define PBX_CALL
#endif

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define PBX_INLINE inline
#elif defined(_MSC_VER)
#define PBX_INLINE __inline
#else
#define PBX_INLINE __inline__
#endif

/* Compile-time checks of the layout: the language's own form where it has
 * one, else a typedef of an array whose size is negative when the check
 * fails (one name per line). */
#if (defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))) || \
    (!defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#ifdef __cplusplus
#define PBX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define PBX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#else
#define PBX_ASSERT_NAME2(line) PbxLayoutCheck##line
#define PBX_ASSERT_NAME(line) PBX_ASSERT_NAME2(line)
#define PBX_STATIC_ASSERT(cond, msg) typedef char PBX_ASSERT_NAME(__LINE__)[(cond) ? 1 : -1]
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef _WIN32
/* The process heap, declared as <windows.h> declares it (HANDLE, DWORD,
 * SIZE_T and BOOL are these types on 32-bit Windows). */
__declspec(dllimport) void *__stdcall GetProcessHeap(void);
__declspec(dllimport) void *__stdcall HeapAlloc(void *heap, unsigned long flags,
                                                unsigned long bytes);
__declspec(dllimport) int __stdcall HeapFree(void *heap, unsigned long flags, void *block);
#endif

/* ------------------------------------------------------------------------
 * Date-time and span
 *
 * DateTimeValue: days since 30 December 1899 00:00 local time, with the time
 * of day as the fraction (the OLE Automation date), then a status word:
 * 0 valid, 1 invalid. 12 bytes; the double is not padded to 8 bytes.
 * TimeSpanValue: a length in days, then a status word (0 valid). 12 bytes.
 * ------------------------------------------------------------------------ */
#pragma pack(push, 4)

typedef struct DateTimeValue {
    double value;
    int32_t status;
} DateTimeValue;

typedef struct TimeSpanValue {
    double days;
    int32_t status;
} TimeSpanValue;

#define PBX_DATETIME_VALID 0
#define PBX_DATETIME_INVALID 1

/* ------------------------------------------------------------------------
 * PbxText: the reference-counted text that host and driver share
 *
 * One word pointing at zero-terminated Windows-1250 bytes. In memory the
 * bytes are preceded by a PbxTextHeader: reference count, length and
 * capacity (bytes, the terminating zero not counted). The empty text is a
 * block whose reference count is negative; it is never freed, so any
 * module's empty block may be released by any other module.
 *
 * Both modules allocate and free through the same allocator (the process
 * heap on Windows, malloc on Linux), so a text created by the driver may be
 * released by the host and the other way round.
 *
 * Rules: a field or argument of type PbxText is never NULL. To keep a text,
 * take a reference (PbxTextAddRef) or copy its bytes. To change a field,
 * use PbxTextAssign, which releases the old text.
 *
 * The length ends a text: the driver reads a text field of the host's as
 * its first `length` bytes (a NUL among them ends it sooner) and never
 * reads a byte past them, so a text whose bytes run on without a NUL is
 * read as long as its header says. The functions here keep a NUL after
 * the length too, for C code that reads the bytes as a string.
 * ------------------------------------------------------------------------ */
typedef char *PbxText;

typedef struct PbxTextHeader {
    int32_t refs;     /* number of handles; negative: the never-freed empty text */
    int32_t length;   /* bytes in use, without the terminating zero */
    int32_t capacity; /* bytes available, without the terminating zero */
} PbxTextHeader;

static PBX_INLINE PbxTextHeader *PbxTextHeaderOf(PbxText text)
{
    return (PbxTextHeader *)(void *)(text - sizeof(PbxTextHeader));
}

static PBX_INLINE void *PbxTextAllocate(size_t bytes)
{
#ifdef _WIN32
    return HeapAlloc(GetProcessHeap(), 0, (unsigned long)bytes);
#else
    return malloc(bytes);
#endif
}

static PBX_INLINE void PbxTextFree(void *block)
{
#ifdef _WIN32
    HeapFree(GetProcessHeap(), 0, block);
#else
    free(block);
#endif
}

/* The shared empty text of this module. */
static PBX_INLINE PbxText PbxTextEmpty(void)
{
    static struct {
        PbxTextHeader header;
        char bytes[4];
    } empty = {{-1, 0, 0}, {0, 0, 0, 0}};
    return empty.bytes;
}

/* A new text holding the first `length` bytes of `bytes` (NULL or 0 bytes
 * give the empty text). Returns NULL only when memory is exhausted. */
static PBX_INLINE PbxText PbxTextCreateN(const char *bytes, size_t length)
{
    PbxTextHeader *header;
    char *text;
    if (bytes == NULL || length == 0) return PbxTextEmpty();
    if (length > 0x7FFFFFF0u) return NULL;
    header = (PbxTextHeader *)PbxTextAllocate(sizeof(PbxTextHeader) + length + 1);
    if (header == NULL) return NULL;
    header->refs = 1;
    header->length = (int32_t)length;
    header->capacity = (int32_t)length;
    text = (char *)(header + 1);
    memcpy(text, bytes, length);
    text[length] = 0;
    return text;
}

static PBX_INLINE PbxText PbxTextCreate(const char *zeroTerminated)
{
    return PbxTextCreateN(zeroTerminated, zeroTerminated ? strlen(zeroTerminated) : 0);
}

/* Another handle to the same text. */
static PBX_INLINE PbxText PbxTextAddRef(PbxText text)
{
    PbxTextHeader *header;
    if (text == PbxTextEmpty()) return text;
    header = PbxTextHeaderOf(text);
    if (header->refs >= 0) {
#ifdef _MSC_VER
        _InterlockedIncrement((long volatile *)&header->refs);
#else
        __atomic_add_fetch(&header->refs, 1, __ATOMIC_SEQ_CST);
#endif
    }
    return text;
}

/* Gives up one handle; the last one frees the text. */
static PBX_INLINE void PbxTextRelease(PbxText text)
{
    PbxTextHeader *header;
    int32_t left;
    if (text == NULL || text == PbxTextEmpty()) return;
    header = PbxTextHeaderOf(text);
    if (header->refs < 0) return;
#ifdef _MSC_VER
    left = _InterlockedDecrement((long volatile *)&header->refs);
#else
    left = __atomic_sub_fetch(&header->refs, 1, __ATOMIC_SEQ_CST);
#endif
    if (left == 0) PbxTextFree(header);
}

/* Replaces *field with a new text of the given bytes and releases the old
 * one. Returns 0, or -1 when memory is exhausted (the field is unchanged). */
static PBX_INLINE int PbxTextAssign(PbxText *field, const char *zeroTerminated)
{
    PbxText fresh = PbxTextCreate(zeroTerminated);
    if (fresh == NULL) return -1;
    PbxTextRelease(*field);
    *field = fresh;
    return 0;
}

static PBX_INLINE int32_t PbxTextLength(PbxText text)
{
    return PbxTextHeaderOf(text)->length;
}

/* ------------------------------------------------------------------------
 * HotelCommand and GuestInfo
 *
 * The driver creates both records for one command (text fields as the empty
 * text, date-times as 0 and valid), the host fills them in
 * GetPendingCommand and GetGuestInfo, and the driver releases every text
 * field after CommandDone, whatever the host assigned to it. Reserved fields
 * belong to the host.
 *
 * Command codes: "76" and "66" check-in, "77" and "67" check-out, "51" room
 * change (extension: moved to, otherExtension: moved from), "64" wake-up
 * call set (wakeDate's date with wakeTime's time of day), "65" wake-up call
 * cancelled, "53" do-not-disturb (dndOn, lookupKey). Codes are compared
 * byte for byte. Result codes given to CommandError: "0001" a wake-up call
 * set that the exchange did not positively acknowledge, "0002" any other
 * known command that it did not positively acknowledge (refused, no answer
 * in time, the link gone, the send failed, a stop during the wait), both
 * right after CommandDone; "0003" an unknown command code, before
 * CommandDone, nothing sent. A command without CommandError was confirmed
 * by the exchange. A stop requested right after the fetch ends Run with
 * neither call: keep a command queued until its CommandDone.
 * ------------------------------------------------------------------------ */
typedef struct HotelCommand {
    int32_t firstWord;          /*  0: set to 0 before the fetch */
    uint8_t reserved4[4];       /*  4 */
    PbxText code;               /*  8 */
    PbxText extension;          /* 12 */
    PbxText otherExtension;     /* 16 */
    int32_t lookupKey;          /* 20 */
    uint8_t reserved24[2];      /* 24 */
    uint8_t dndOn;              /* 26: non-zero switches do-not-disturb on */
    uint8_t reserved27;         /* 27 */
    PbxText reserved28;         /* 28 */
    PbxText reserved32;         /* 32 */
    DateTimeValue wakeDate;     /* 36 */
    DateTimeValue wakeTime;     /* 48 */
    uint8_t reserved60[8];      /* 60 */
    DateTimeValue takenAt;      /* 68: written by the driver after the fetch */
    uint8_t reserved80[4];      /* 80 */
    PbxText reserved84;         /* 84 */
    int32_t lastWord;           /* 88: set to 0 before the fetch */
} HotelCommand;

typedef struct GuestInfo {
    int32_t lookupKey;          /*  0: input: the command's lookupKey for "53", else 0 */
    PbxText reserved4;          /*  4 */
    PbxText reserved8;          /*  8 */
    PbxText namePart1;          /* 12 */
    PbxText namePart2;          /* 16 */
    PbxText reserved20;         /* 20 */
    PbxText language;           /* 24: a Croatian language name: "hrvatski", "talijanski", ... */
    PbxText reserved28;         /* 28 */
    DateTimeValue reserved32;   /* 32 */
    DateTimeValue reserved44;   /* 44 */
} GuestInfo;

/* ------------------------------------------------------------------------
 * Callbacks. hostHandle is always the first argument.
 * Results read by the driver:
 *   GetPendingCommand  0: a command was stored; anything else: none pending
 *   ReadByte           0: a byte was stored; -99: link gone; else: no byte now
 *   SendData           0: sent; -99: link gone; else: sending failed
 *   IsStopRequested    non-zero: Run must end
 *   GetLinkState       -1 down, 0 up, 1 just came up, else: treated as up
 * The results of the other callbacks are not consulted.
 *
 * Events: an event must be durable before any acknowledgement of it leaves
 * for the exchange. The driver hands the acknowledgement of an event to
 * SendData only after the event's callback (PostCallRecord, PostRoomEvent,
 * PostWakeUpEvent) has returned. A host meets the rule either by storing,
 * and committing, the event before the callback returns, or by holding the
 * acknowledgement in SendData (returning 0) until the event is durable and
 * then sending the held acknowledgements in the order it got them, before
 * any message the driver hands it later. When the store is busy, wait and
 * try again; never let an acknowledgement go for an event not stored. The
 * driver's trace shows an acknowledgement when it is handed to SendData,
 * not when it reaches the wire. An exchange that did not see the
 * acknowledgement (a cut link, a restart) sends the event again, so a host
 * must recognise a repeat. A call record is identified by its extension,
 * dialled number, start, billed duration and price: store it once. A room
 * status and a wake-up call set, cancelled or reported are states, harmless
 * to apply twice; their date-time of handling differs between a repeat and
 * the original. A do-not-disturb change that the exchange reports is only
 * shown to the operator; no callback receives it.
 * ------------------------------------------------------------------------ */
typedef void *PbxHostHandle;

/* The results above by name. The callbacks return int32_t all the same. */
enum PbxHostResult {
    PBX_HOST_DONE = 0,         /* a command or a byte stored; sent */
    PBX_HOST_NOT_NOW = 1,      /* none pending; no byte now; not sent (any other value alike) */
    PBX_HOST_LINK_GONE = -99,  /* ReadByte, SendData: the link is gone */
    PBX_LINK_DOWN = -1,        /* GetLinkState: down */
    PBX_LINK_UP = 0,           /* GetLinkState: up */
    PBX_LINK_CAME_UP = 1       /* GetLinkState: just came up (once for each new link) */
};

/* The extension is one reference that the callee owns and must release. */
typedef void(PBX_CALL *GetGuestInfoFn)(PbxHostHandle host, PbxText extension, GuestInfo *guest);
typedef int32_t(PBX_CALL *GetPendingCommandFn)(PbxHostHandle host, HotelCommand *command);
typedef void(PBX_CALL *CommandDoneFn)(PbxHostHandle host, HotelCommand *command);
typedef void(PBX_CALL *CommandErrorFn)(PbxHostHandle host, const char *resultCode,
                                        HotelCommand *command);
typedef int32_t(PBX_CALL *ReadByteFn)(PbxHostHandle host, unsigned char *value);
typedef int32_t(PBX_CALL *SendDataFn)(PbxHostHandle host, const char *bytes, int32_t length);
typedef int32_t(PBX_CALL *IsStopRequestedFn)(PbxHostHandle host);
/* kind 105; start and a second, equal start; billed duration; extension;
 * 0; price (by value); dialled number. */
typedef void(PBX_CALL *PostCallRecordFn)(PbxHostHandle host, int32_t kind,
                                          const DateTimeValue *start,
                                          const DateTimeValue *startAgain,
                                          const TimeSpanValue *duration,
                                          const char *extension, int32_t zero, double price,
                                          const char *dialled);
/* code "21"; two current date-times; extension; "0001"; status code. */
typedef void(PBX_CALL *PostRoomEventFn)(PbxHostHandle host, const char *code,
                                         const DateTimeValue *when,
                                         const DateTimeValue *whenAgain,
                                         const char *extension, const char *fixed,
                                         const char *statusCode);
/* code "14" set, "15" cancelled, "22" status; when handled; the wake-up time;
 * extension; the same pointer as the wake-up time; status ("" for 14, 15). */
typedef void(PBX_CALL *PostWakeUpEventFn)(PbxHostHandle host, const char *code,
                                           const DateTimeValue *when,
                                           const DateTimeValue *wakeTime,
                                           const char *extension,
                                           const DateTimeValue *wakeTimeAgain,
                                           const char *status);
typedef void(PBX_CALL *ShowMessageFn)(PbxHostHandle host, const DateTimeValue *when,
                                       const char *line);
typedef void(PBX_CALL *SetLinkFaultFn)(PbxHostHandle host, int32_t fault);
typedef int32_t(PBX_CALL *GetLinkStateFn)(PbxHostHandle host);
typedef void(PBX_CALL *ResetLinkFn)(PbxHostHandle host);

/* ------------------------------------------------------------------------
 * DriverContext: laid out by the host, read-only for the driver, which
 * reads each field anew at every use. Reserved words are never touched.
 * driverName and driverNumber name the trace file.
 * ------------------------------------------------------------------------ */
typedef struct DriverContext {
    PbxHostHandle hostHandle;                 /*   0 */
    uint32_t reserved4[4];                    /*   4 */
    GetGuestInfoFn GetGuestInfo;              /*  20 */
    uint32_t reserved24[5];                   /*  24 */
    GetPendingCommandFn GetPendingCommand;    /*  44 */
    uint32_t reserved48;                      /*  48 */
    CommandDoneFn CommandDone;                /*  52 */
    CommandErrorFn CommandError;              /*  56 */
    uint32_t reserved60;                      /*  60 */
    ReadByteFn ReadByte;                      /*  64 */
    SendDataFn SendData;                      /*  68 */
    IsStopRequestedFn IsStopRequested;        /*  72 */
    uint32_t reserved76;                      /*  76 */
    PostCallRecordFn PostCallRecord;          /*  80 */
    PostRoomEventFn PostRoomEvent;            /*  84 */
    PostWakeUpEventFn PostWakeUpEvent;        /*  88 */
    uint32_t reserved92[4];                   /*  92 */
    ShowMessageFn ShowMessage;                /* 108 */
    SetLinkFaultFn SetLinkFault;              /* 112 */
    GetLinkStateFn GetLinkState;              /* 116 */
    ResetLinkFn ResetLink;                    /* 120 */
    uint32_t reserved124[7];                  /* 124 */
    const char *driverName;                   /* 152 */
    uint32_t reserved156;                     /* 156 */
    int32_t driverNumber;                     /* 160 */
} DriverContext;

#pragma pack(pop)

PBX_STATIC_ASSERT(sizeof(DateTimeValue) == 12, "DateTimeValue is 12 bytes");
PBX_STATIC_ASSERT(offsetof(DateTimeValue, status) == 8, "DateTimeValue.status at 8");
PBX_STATIC_ASSERT(sizeof(TimeSpanValue) == 12, "TimeSpanValue is 12 bytes");
PBX_STATIC_ASSERT(sizeof(PbxTextHeader) == 12, "PbxTextHeader is 12 bytes");
PBX_STATIC_ASSERT(sizeof(PbxText) == 4, "a text handle is one word");

PBX_STATIC_ASSERT(offsetof(HotelCommand, firstWord) == 0, "HotelCommand.firstWord");
PBX_STATIC_ASSERT(offsetof(HotelCommand, code) == 8, "HotelCommand.code");
PBX_STATIC_ASSERT(offsetof(HotelCommand, extension) == 12, "HotelCommand.extension");
PBX_STATIC_ASSERT(offsetof(HotelCommand, otherExtension) == 16, "HotelCommand.otherExtension");
PBX_STATIC_ASSERT(offsetof(HotelCommand, lookupKey) == 20, "HotelCommand.lookupKey");
PBX_STATIC_ASSERT(offsetof(HotelCommand, dndOn) == 26, "HotelCommand.dndOn");
PBX_STATIC_ASSERT(offsetof(HotelCommand, reserved28) == 28, "HotelCommand text at 28");
PBX_STATIC_ASSERT(offsetof(HotelCommand, reserved32) == 32, "HotelCommand text at 32");
PBX_STATIC_ASSERT(offsetof(HotelCommand, wakeDate) == 36, "HotelCommand.wakeDate");
PBX_STATIC_ASSERT(offsetof(HotelCommand, wakeTime) == 48, "HotelCommand.wakeTime");
PBX_STATIC_ASSERT(offsetof(HotelCommand, takenAt) == 68, "HotelCommand.takenAt");
PBX_STATIC_ASSERT(offsetof(HotelCommand, reserved84) == 84, "HotelCommand text at 84");
PBX_STATIC_ASSERT(offsetof(HotelCommand, lastWord) == 88, "HotelCommand.lastWord");
PBX_STATIC_ASSERT(sizeof(HotelCommand) == 92, "HotelCommand is 92 bytes");

PBX_STATIC_ASSERT(offsetof(GuestInfo, lookupKey) == 0, "GuestInfo.lookupKey");
PBX_STATIC_ASSERT(offsetof(GuestInfo, reserved4) == 4, "GuestInfo text at 4");
PBX_STATIC_ASSERT(offsetof(GuestInfo, reserved8) == 8, "GuestInfo text at 8");
PBX_STATIC_ASSERT(offsetof(GuestInfo, namePart1) == 12, "GuestInfo.namePart1");
PBX_STATIC_ASSERT(offsetof(GuestInfo, namePart2) == 16, "GuestInfo.namePart2");
PBX_STATIC_ASSERT(offsetof(GuestInfo, reserved20) == 20, "GuestInfo text at 20");
PBX_STATIC_ASSERT(offsetof(GuestInfo, language) == 24, "GuestInfo.language");
PBX_STATIC_ASSERT(offsetof(GuestInfo, reserved28) == 28, "GuestInfo text at 28");
PBX_STATIC_ASSERT(offsetof(GuestInfo, reserved32) == 32, "GuestInfo date-time at 32");
PBX_STATIC_ASSERT(offsetof(GuestInfo, reserved44) == 44, "GuestInfo date-time at 44");
PBX_STATIC_ASSERT(sizeof(GuestInfo) == 56, "GuestInfo is 56 bytes");

PBX_STATIC_ASSERT(offsetof(DriverContext, hostHandle) == 0, "DriverContext.hostHandle");
PBX_STATIC_ASSERT(offsetof(DriverContext, GetGuestInfo) == 20, "DriverContext.GetGuestInfo");
PBX_STATIC_ASSERT(offsetof(DriverContext, GetPendingCommand) == 44, "DriverContext.GetPendingCommand");
PBX_STATIC_ASSERT(offsetof(DriverContext, CommandDone) == 52, "DriverContext.CommandDone");
PBX_STATIC_ASSERT(offsetof(DriverContext, CommandError) == 56, "DriverContext.CommandError");
PBX_STATIC_ASSERT(offsetof(DriverContext, ReadByte) == 64, "DriverContext.ReadByte");
PBX_STATIC_ASSERT(offsetof(DriverContext, SendData) == 68, "DriverContext.SendData");
PBX_STATIC_ASSERT(offsetof(DriverContext, IsStopRequested) == 72, "DriverContext.IsStopRequested");
PBX_STATIC_ASSERT(offsetof(DriverContext, PostCallRecord) == 80, "DriverContext.PostCallRecord");
PBX_STATIC_ASSERT(offsetof(DriverContext, PostRoomEvent) == 84, "DriverContext.PostRoomEvent");
PBX_STATIC_ASSERT(offsetof(DriverContext, PostWakeUpEvent) == 88, "DriverContext.PostWakeUpEvent");
PBX_STATIC_ASSERT(offsetof(DriverContext, ShowMessage) == 108, "DriverContext.ShowMessage");
PBX_STATIC_ASSERT(offsetof(DriverContext, SetLinkFault) == 112, "DriverContext.SetLinkFault");
PBX_STATIC_ASSERT(offsetof(DriverContext, GetLinkState) == 116, "DriverContext.GetLinkState");
PBX_STATIC_ASSERT(offsetof(DriverContext, ResetLink) == 120, "DriverContext.ResetLink");
PBX_STATIC_ASSERT(offsetof(DriverContext, driverName) == 152, "DriverContext.driverName");
PBX_STATIC_ASSERT(offsetof(DriverContext, driverNumber) == 160, "DriverContext.driverNumber");
PBX_STATIC_ASSERT(sizeof(DriverContext) == 164, "DriverContext runs to byte 163");

/* ------------------------------------------------------------------------
 * Run: conducts the conversation with the exchange until IsStopRequested
 * reports a stop, then returns 0 (also on an exhausted heap). One Run at a
 * time per process: a Run entered while another runs, from another thread
 * or from inside one of its callbacks, returns PBX_RUN_REFUSED at once,
 * with one operator line and one trace line ("Run odbijen: ..."), and the
 * running one goes on untouched.
 *
 * Before its first pass Run checks the record: when a callback or
 * driverName is NULL (the driver may call every callback, some only days
 * after the start), it calls nothing, writes the start line, a line naming
 * each missing part ("DriverContext odbijen: nedostaje PostRoomEvent") and
 * its end line to the trace, shows that line through ShowMessage when it is
 * there, and returns PBX_RUN_REFUSED. Run(NULL) returns PBX_RUN_REFUSED too,
 * with nothing traced. So is a driverName that would not keep the trace
 * file beside the executable: one holding '\\', '/', ':', "..", one of
 * < > " | ? * or a control character, or too long for the file's whole
 * path on the platform (259 characters on Windows, a file name of 255); the
 * line names the rule ("DriverContext odbijen: driverName ..."), in the
 * trace file of an empty driverName.
 *
 * Every Run that ran ends its trace with "Kraj komunikacije: " and the
 * reason, so that a stop, a refusal and a crash (no end line) are told
 * apart.
 * ------------------------------------------------------------------------ */
#define PBX_RUN_REFUSED 1

typedef int32_t(PBX_CALL *RunFn)(const DriverContext *context);

#if defined(PBX_BUILDING_DRIVER)
#ifdef _WIN32
#define PBX_EXPORT
#else
#define PBX_EXPORT __attribute__((visibility("default")))
#endif
PBX_EXPORT int32_t PBX_CALL Run(const DriverContext *context);
#elif defined(PBXDRIVER_DECLARE_RUN)
int32_t PBX_CALL Run(const DriverContext *context);
#endif

#ifdef __cplusplus
}
#endif

#endif /* PBXDRIVER_H */
