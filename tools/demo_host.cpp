// pbx_demo: loads the driver module, as a host does, and runs it against a
// scripted host and a driven clock: the link comes up, is lost, stays down,
// recovers, and then stays silent long enough for a keep-alive check. It
// prints every operator line and every callback, then the trace file.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "calendar.h"
#include "driven_clock.h"
#include "driver_library.h"
#include "fake_host.h"

int main()
{
    DrivenClockSetMs(1000);
    DrivenClockSetLocal(2026, 12, 22, 8, 0, 0);

    DriverLibrary driver;
    if (!driver.Load()) {
        std::fprintf(stderr, "pbx_demo: %s\n", driver.Error().c_str());
        return 1;
    }

    FakeHost host;
    host.driverName = "DEMO";
    host.driverNumber = 1;
    // Link states, one a pass: up, lost, still down, back, then up and silent
    // until the keep-alive check.
    host.linkStates = {0, -1, -1, 1, 0, 0, 0};
    host.stopAtQuery = 8;
    // Each pass takes a minute of link time.
    host.beforeLinkPoll = [](int) { DrivenClockAdvanceMs(60000); };

    const std::string tracePath = ProgramFolder() + "20261222-DEMO-1.trace";
    std::remove(tracePath.c_str());

    const int32_t result = driver.Run(host.Context());

    std::cout << "Callbacks, in order:\n";
    for (const std::string &call : host.calls) std::cout << "  " << Cp1250ToUtf8(call) << "\n";
    std::cout << "\nRun returned " << result << ".\n\nTrace file " << tracePath << ":\n";
    std::ifstream trace(tracePath, std::ios::binary);
    std::string line;
    while (std::getline(trace, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::cout << "  " << Cp1250ToUtf8(line) << "\n";
    }
    return result == 0 ? 0 : 1;
}
