// Milliseconds of the steady clock, for the host's delays and bounds.
#ifndef PBX_HOST_STEADY_CLOCK_H
#define PBX_HOST_STEADY_CLOCK_H

#include <chrono>

inline long long SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

#endif
