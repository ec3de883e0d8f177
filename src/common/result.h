// The driver's results: one table of small integers, each with one meaning
// in every layer, from the receive path up to the supervision loop. A
// function's contract says which of them it can return; a result handed on
// from a lower layer keeps its meaning on the way up.
//
// The host's callbacks have results of their own (PbxHostResult of
// pbxdriver.h: 0 success, -99 the link is gone, anything else: nothing now
// or not sent); they are turned into these where the driver calls the host.
#ifndef PBX_COMMON_RESULT_H
#define PBX_COMMON_RESULT_H

#include <cstdint>

#include "pbxdriver.h"

// X(name, value, meaning)
#define PBX_RESULTS(X)                                                                               \
    X(kOk, 0, "done: sent, positively acknowledged, a message delivered, or nothing to do")          \
    X(kNoAnswer, 1, "nothing came: no message now, or no acknowledgement of the message just sent") \
    X(kNegativeAcknowledgement, 2, "the exchange refused the message just sent")                     \
    X(kSendFailed, 3, "the host could not send; the operator has been told")                         \
    X(kLinkGone, -1, "the host reported the link gone")

enum Result : int32_t {
#define PBX_RESULT_ENUMERATOR(name, value, meaning) name = value,
    PBX_RESULTS(PBX_RESULT_ENUMERATOR)
#undef PBX_RESULT_ENUMERATOR
};

// What ReadByte and SendData return when the link is gone.
constexpr int32_t kHostLinkGone = PBX_HOST_LINK_GONE;

// The name of a result as written in the table ("kNoAnswer"), or nullptr
// for a value outside it.
constexpr const char *ResultName(int32_t result)
{
#define PBX_RESULT_NAME(name, value, meaning) \
    if (result == (value)) return #name;
    PBX_RESULTS(PBX_RESULT_NAME)
#undef PBX_RESULT_NAME
    return nullptr;
}

// The meaning of a result as written in the table, or nullptr for a value
// outside it.
constexpr const char *ResultMeaning(int32_t result)
{
#define PBX_RESULT_MEANING(name, value, meaning) \
    if (result == (value)) return meaning;
    PBX_RESULTS(PBX_RESULT_MEANING)
#undef PBX_RESULT_MEANING
    return nullptr;
}

namespace result_detail {

constexpr int32_t kValues[] = {
#define PBX_RESULT_VALUE(name, value, meaning) value,
    PBX_RESULTS(PBX_RESULT_VALUE)
#undef PBX_RESULT_VALUE
};

constexpr bool ValuesDistinct()
{
    for (const int32_t a : kValues) {
        int32_t seen = 0;
        for (const int32_t b : kValues) seen += a == b;
        if (seen != 1) return false;
    }
    return true;
}

}  // namespace result_detail

static_assert(result_detail::ValuesDistinct(), "every result value has one row, so one meaning");

#endif
