// receive_bench: the cost of the receive path per message, for one frame
// carrying N messages, N from 1 to 10 000. The host's callbacks cost
// nothing (bytes from memory, no display) and the trace file cannot be
// opened, so only the driver's own work is measured.
//
//   build/linux/bin/receive_bench
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/receive.h"
#include "common/state.h"

namespace {

struct MemoryHost {
    std::string bytes;
    size_t next = 0;
};

int32_t PBX_CALL ReadFromMemory(PbxHostHandle handle, unsigned char *out)
{
    MemoryHost *host = static_cast<MemoryHost *>(handle);
    if (host->next == host->bytes.size()) return 1;
    *out = static_cast<unsigned char>(host->bytes[host->next++]);
    return 0;
}

void PBX_CALL ShowNothing(PbxHostHandle, const DateTimeValue *, const char *) {}

std::string CallInfo(int sequence)
{
    return "<Msg Command=\"callInfo\" Sequence=\"" + std::to_string(sequence) +
           "\"><Data Field=\"exten\" Value=\"101\" Type=\"String\"/>"
           "<Data Field=\"dst\" Value=\"0981234567\" Type=\"String\"/>"
           "<Data Field=\"callDate\" Value=\"2025-03-07 06:30:15\" Type=\"String\"/>"
           "<Data Field=\"billsec\" Value=\"65\" Type=\"Numerical\"/>"
           "<Data Field=\"price\" Value=\"1.50\" Type=\"Numerical\"/>"
           "<Data Field=\"currency\" Value=\"EUR\" Type=\"String\"/></Msg>\n";
}

// Seconds to receive and hand out every message of one frame of n messages.
double ReceiveOneFrame(int n)
{
    MemoryHost host;
    host.bytes = std::string("\x02\x30\x30", 3);
    for (int i = 0; i < n; ++i) host.bytes += CallInfo(i);
    host.bytes += '\x03';

    DriverContext context;
    std::memset(&context, 0, sizeof context);
    context.hostHandle = &host;
    context.ReadByte = &ReadFromMemory;
    context.ShowMessage = &ShowNothing;
    context.driverName = "no-such-folder/bench";

    ResetProcessState();
    std::string text;
    int handed = 0;
    const auto start = std::chrono::steady_clock::now();
    while (ReceivePacket(&context, &text) == 0) ++handed;
    const auto stop = std::chrono::steady_clock::now();
    if (handed != n) std::fprintf(stderr, "receive_bench: %d of %d messages\n", handed, n);
    return std::chrono::duration<double>(stop - start).count();
}

}  // namespace

int main()
{
    const int sizes[] = {1, 10, 100, 1000, 10000};
    double perMessageAt10 = 0;
    std::printf("%8s %14s %16s %10s\n", "N", "total ms", "ns per message", "vs N=10");
    for (int n : sizes) {
        double best = 1e9;
        const int repeats = n >= 1000 ? 5 : 200;
        for (int r = 0; r < repeats; ++r) {
            const double t = ReceiveOneFrame(n);
            if (t < best) best = t;
        }
        const double perMessage = best / n * 1e9;
        if (n == 10) perMessageAt10 = perMessage;
        std::printf("%8d %14.3f %16.0f %10s\n", n, best * 1e3, perMessage,
                    perMessageAt10 > 0 ? (std::to_string(perMessage / perMessageAt10).substr(0, 4) + "x").c_str() : "-");
    }
    return 0;
}
