// cp1250_bench: what the conversions between Windows-1250 and UTF-8 cost
// through the system's converter, per operator line and per front-desk
// name. Prints microseconds a call.
#include <chrono>
#include <cstdio>
#include <string>

#include "cp1250.h"

namespace {

// Times the whole run and divides by the count, so that the clock's own cost and resolution are
// spread over the calls.
template <typename F>
double MicrosecondsPerCall(int calls, F f)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / calls;
}

}  // namespace

int main()
{
    const std::string line = "Poslano je: Prijava za  \x8A" "ime \xD0uri\xE6, za telefon 101 (Razgovor 101: 981 "
                             "23.12.2026 16:58:43       1,50)";
    // The literal is split after \xE8 because a hex escape takes in every hex digit that follows,
    // and the e would join it.
    const std::string name = Cp1250ToUtf8("\xD0ur\xF0ica Kova\xE8" "evi\xE6");
    // Where the converter refuses this byte, Cp1250Decode may fall back to one conversion a byte,
    // a much slower path than the plain line's.
    const std::string unassigned = line + "\x81";
    // Collects the result sizes and decides the exit code, so that the compiler cannot drop the
    // conversions as unused.
    size_t sink = 0;
    std::string out, bad;
    std::printf("Windows-1250 <-> UTF-8, microseconds a call (20000 calls each)\n");
    std::printf("  operator line (%zu bytes) to UTF-8:           %8.2f\n", line.size(),
                MicrosecondsPerCall(20000, [&] { sink += Cp1250ToUtf8(line).size(); }));
    std::printf("  the same with an unassigned byte to UTF-8:    %8.2f\n",
                MicrosecondsPerCall(20000, [&] { sink += Cp1250ToUtf8(unassigned).size(); }));
    std::printf("  guest name (%zu bytes of UTF-8) to Windows-1250: %8.2f\n", name.size(),
                MicrosecondsPerCall(20000, [&] {
                    Utf8ToCp1250(name, &out, &bad);
                    sink += out.size();
                }));
    return sink == 0 ? 1 : 0;
}
