// Host bugs that the host-mistake tests, the contract tests and the day's
// table of host mistakes share: each wraps the fake host's own callback.
#ifndef PBX_TESTS_HOST_BUGS_H
#define PBX_TESTS_HOST_BUGS_H

#include <cstring>

#include "pbxdriver.h"

namespace hostbug {

// The fake host's own record, whose callbacks the bugs call.
inline const DriverContext *fake = nullptr;

// A ReadByte declared with the calling convention of Windows's own
// interfaces: it pops its two arguments itself.
inline int32_t __attribute__((stdcall)) ReadByteStdcall(PbxHostHandle h, unsigned char *value)
{
    return fake->ReadByte(h, value);
}

inline ReadByteFn StdcallReadByte()
{
    return reinterpret_cast<ReadByteFn>(reinterpret_cast<void *>(ReadByteStdcall));
}

// 0, "a command stored", with nothing stored.
inline int32_t PBX_CALL PendingNothingFilled(PbxHostHandle, HotelCommand *)
{
    return 0;
}

// A host that lets go of the command's code at the stop query right after
// the fetch, as if the driver had taken it over: `codeReleases` times (the
// fake host keeps a reference of its own to every text it assigns, so 2
// frees the text).
inline HotelCommand *fetched = nullptr;
inline int codeReleases = 1;

inline int32_t PBX_CALL PendingRemembered(PbxHostHandle h, HotelCommand *command)
{
    const int32_t result = fake->GetPendingCommand(h, command);
    fetched = result == 0 ? command : nullptr;
    return result;
}

inline int32_t PBX_CALL StopReleasingTheCode(PbxHostHandle h)
{
    for (int i = 0; fetched != nullptr && i < codeReleases; ++i) PbxTextRelease(fetched->code);
    fetched = nullptr;
    return fake->IsStopRequested(h);
}

// A text of the host's whose header says 3 bytes ("101"), followed by more
// bytes and no NUL up to the end of its block.
inline PbxText TextWithoutItsNul()
{
    const char bytes[] = {'1', '0', '1', 'X', 'Y', 'Z', 'S', 'S'};
    PbxTextHeader *header = static_cast<PbxTextHeader *>(PbxTextAllocate(sizeof(PbxTextHeader) + sizeof bytes));
    header->refs = 1;
    header->length = 3;
    header->capacity = 3;
    std::memcpy(header + 1, bytes, sizeof bytes);
    return reinterpret_cast<char *>(header + 1);
}

// The command fetched, with its extension such a text.
inline int32_t PBX_CALL PendingWithATextWithoutItsNul(PbxHostHandle h, HotelCommand *command)
{
    const int32_t result = fake->GetPendingCommand(h, command);
    if (result == 0) {
        PbxTextRelease(command->extension);
        command->extension = TextWithoutItsNul();
    }
    return result;
}

// The fake host's own CommandDone reads the extension as a C string: for
// that call alone the field holds a copy with its NUL (the driver's text
// goes back in place, untouched).
inline void PBX_CALL DoneWithTheTextsCopy(PbxHostHandle h, HotelCommand *command)
{
    const PbxText own = command->extension;
    const PbxText copy = PbxTextCreateN(own, static_cast<size_t>(PbxTextLength(own)));
    command->extension = copy;
    fake->CommandDone(h, command);
    command->extension = own;
    PbxTextRelease(copy);
}

}  // namespace hostbug

#endif
