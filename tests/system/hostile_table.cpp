// hostile_table: what the hotel keeps of each hostile message of the system
// tests (hostile_runs.h), for each build of the host given: one table per
// host, a row per message, with the driver's acknowledgement and what the
// database holds.
//
//   hostile_table --host LABEL=PATH [--host LABEL=PATH]...
//
// A host path names pbx_host with its driver module beside it, so that an
// older build can be shown with the same raw exchange.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "hostile_runs.h"

int main(int argc, char **argv)
{
    std::vector<std::pair<std::string, std::string>> hosts;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string o = argv[i], v = argv[i + 1];
        if (o != "--host" || v.find('=') == std::string::npos) {
            std::fprintf(stderr, "usage: hostile_table --host LABEL=PATH [--host LABEL=PATH]...\n");
            return 2;
        }
        hosts.emplace_back(v.substr(0, v.find('=')), v.substr(v.find('=') + 1));
    }
    if (hosts.empty()) {
        std::fprintf(stderr, "usage: hostile_table --host LABEL=PATH [--host LABEL=PATH]...\n");
        return 2;
    }
    const std::vector<Hostile> rows = HostileRows();
    int status = 0;
    for (const auto &host : hosts) {
        char pattern[] = "/tmp/pbx_hostile_table_XXXXXX";
        const std::string dir = mkdtemp(pattern);
        std::string log;
        const std::vector<HostileResult> results = RunHostileRows({host.second}, dir, &log);
        std::printf("## %s (%s)\n\n| input | acknowledgement | what the hotel kept |\n|---|---|---|\n", host.first.c_str(),
                    host.second.c_str());
        for (size_t i = 0; i < results.size(); ++i) {
            const std::string &a = results[i].answer;
            std::printf("| %s | %s | %s |\n", rows[i].input,
                        a == "TRUE" ? "positive" : a == "FALSE" ? "negative" : "none", results[i].Kept().c_str());
        }
        if (!log.empty()) {
            std::printf("\n%s", log.c_str());
            status = 1;
        }
        std::printf("\n");
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    return status;
}
