// fault_table: the figures of the billing link under faults. For each
// fault, runs of a burst of call records (or of a queue of commands) against
// each host given, and one line per fault and host: runs, events sent,
// stored once, lost, stored twice.
//
//   fault_table --simulator PATH --host LABEL=PATH [--host LABEL=PATH]...
//               [--runs N] [--events N] [--faults N] [--lock SECONDS] [--seed N] [--only NAME]
//
// NAME: host, exchange, cut, drop, lock, commit, group, commands; and the
// storage faults deleted, renamed, log, damaged, links, storage.
//
// A host path names pbx_host with its driver module beside it, so that an
// older build can be measured with the same harness and simulator.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fault_runs.h"

int main(int argc, char **argv)
{
    std::string simulator;
    std::vector<std::pair<std::string, std::string>> hosts;
    int runs = 20, events = 2000, faults = 1, commandFaults = 10, seed = 1;
    double lock = 22;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string o = argv[i], v = argv[i + 1];
        if (o == "--simulator") {
            simulator = v;
        } else if (o == "--host" && v.find('=') != std::string::npos) {
            hosts.emplace_back(v.substr(0, v.find('=')), v.substr(v.find('=') + 1));
        } else if (o == "--runs") {
            runs = std::atoi(v.c_str());
        } else if (o == "--events") {
            events = std::atoi(v.c_str());
        } else if (o == "--faults") {
            faults = std::atoi(v.c_str());
        } else if (o == "--command-faults") {
            commandFaults = std::atoi(v.c_str());
        } else if (o == "--lock") {
            lock = std::atof(v.c_str());
        } else if (o == "--seed") {
            seed = std::atoi(v.c_str());
        } else if (o == "--only") {
            only = v;
        } else {
            std::fprintf(stderr, "fault_table: unknown option %s\n", o.c_str());
            return 2;
        }
    }
    if (simulator.empty() || hosts.empty() || runs < 1 || events < 2 || faults < 1) {
        std::fprintf(stderr, "usage: fault_table --simulator PATH --host LABEL=PATH... [--runs N] [--events N]"
                             " [--faults N] [--command-faults N] [--lock SECONDS] [--seed N] [--only NAME]\n");
        return 2;
    }

    const struct {
        const char *key;
        Fault fault;
    } kFaults[] = {{"host", Fault::kHostKilled},   {"exchange", Fault::kExchangeKilled},
                   {"cut", Fault::kLinkCut},       {"drop", Fault::kExchangeDrop},
                   {"lock", Fault::kDatabaseLocked}, {"commit", Fault::kHostEndsAfterCommit},
                   {"group", Fault::kHostEndsInGroup}};
    std::printf("%d runs per line, %d call records a burst, %d fault(s) a run (database locked for %.0f s),"
                " seeds from %d\n\n",
                runs, events, faults, lock, seed);
    std::printf("| fault | build | runs | faults | events sent | stored once | lost | stored twice | repeats recognised |"
                " still unacknowledged |\n|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    char pattern[] = "/tmp/pbx_fault_table_XXXXXX";
    const std::string base = mkdtemp(pattern);
    // One run of a burst with the fault, in a folder of its own.
    const auto burst = [&](const char *key, Fault fault, const std::pair<std::string, std::string> &host, int r) {
        FaultSetup s;
        s.host = host.second;
        s.simulator = simulator;
        s.dir = base + "/" + key + "-" + host.first + "-" + std::to_string(r);
        std::system(("mkdir -p '" + s.dir + "'").c_str());
        s.fault = fault;
        s.events = events;
        s.faults = fault == Fault::kStorageRandom ? faults * 6 : faults;
        s.seed = static_cast<unsigned>(seed + r);
        s.lockSeconds = lock;
        s.timeLimit = 120 + (fault == Fault::kDatabaseLocked ? lock * faults : 0);
        const FaultCount n = RunCallBurst(s);
        std::system(("rm -rf '" + s.dir + "'").c_str());
        return n;
    };
    for (const auto &f : kFaults) {
        if (!only.empty() && only != f.key) continue;
        for (const auto &host : hosts) {
            FaultCount total;
            for (int r = 0; r < runs; ++r) {
                const FaultCount n = burst(f.key, f.fault, host, r);
                total.sent += n.sent;
                total.once += n.once;
                total.lost += n.lost;
                total.twice += n.twice;
                total.repeats += n.repeats;
                total.unacknowledged += std::max(0, n.unacknowledged);
                total.faultsDone += n.faultsDone;
                if (!n.finished) std::fprintf(stderr, "%s %s run %d: not finished in time\n", f.key, host.first.c_str(), r);
            }
            std::printf("| %s | %s | %d | %d | %d | %d | %d | %d | %d | %d |\n", FaultName(f.fault), host.first.c_str(),
                        runs, total.faultsDone, total.sent, total.once, total.lost, total.twice, total.repeats,
                        total.unacknowledged);
            std::fflush(stdout);
        }
    }
    // The hotel's files under another program's hands: an event
    // acknowledged and not in the database at the path is told apart by
    // whether the host said so (refused to start on the database, naming
    // what it lacks); what the exchange still holds is not lost; files
    // outside the folder are looked at.
    const struct {
        const char *key;
        Fault fault;
    } kStorage[] = {{"deleted", Fault::kDatabaseDeleted},   {"renamed", Fault::kDatabaseRenamed},
                    {"log", Fault::kLogDamagedAfterKill},   {"damaged", Fault::kDatabaseDamaged},
                    {"links", Fault::kLinksPlanted},        {"storage", Fault::kStorageRandom}};
    bool storageHeader = false;
    for (const auto &f : kStorage) {
        if (!only.empty() && only != f.key) continue;
        if (!storageHeader) {
            std::printf("\n| storage fault | build | runs | faults | events sent | stored once |"
                        " acknowledged and gone, said | acknowledged and gone, unsaid | stored twice |"
                        " still held by the exchange | runs refused and shown | starts refused for a link |"
                        " runs with files outside changed |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
            storageHeader = true;
        }
        for (const auto &host : hosts) {
            FaultCount total;
            int refused = 0, touched = 0, goneSaid = 0, goneUnsaid = 0;
            for (int r = 0; r < runs; ++r) {
                const FaultCount n = burst(f.key, f.fault, host, r);
                total.sent += n.sent;
                total.once += n.once;
                (n.refusedShown ? goneSaid : goneUnsaid) += n.acknowledgedGone;
                total.unacknowledged += std::max(0, n.unacknowledged);
                total.twice += n.twice;
                total.faultsDone += n.faultsDone;
                total.linksRefused += n.linksRefused;
                refused += n.refusedShown ? 1 : 0;
                touched += n.outsideTouched ? 1 : 0;
                if (std::getenv("PBX_FAULT_VERBOSE")) std::fprintf(stderr, "%s", n.log.c_str());
            }
            std::printf("| %s | %s | %d | %d | %d | %d | %d | %d | %d | %d | %d | %d | %d |\n", FaultName(f.fault),
                        host.first.c_str(), runs, total.faultsDone, total.sent, total.once, goneSaid, goneUnsaid,
                        total.twice, total.unacknowledged, refused, total.linksRefused, touched);
            std::fflush(stdout);
        }
    }
    if (only.empty() || only == "commands") {
        std::printf("\n| fault | build | runs | kills | commands queued | reached the exchange once | never reached it |"
                    " sent again | left queued |\n|---|---|---|---|---|---|---|---|---|\n");
        for (const auto &host : hosts) {
            FaultCount total;
            for (int r = 0; r < runs; ++r) {
                FaultSetup s;
                s.host = host.second;
                s.simulator = simulator;
                s.dir = base + "/commands-" + host.first + "-" + std::to_string(r);
                std::system(("mkdir -p '" + s.dir + "'").c_str());
                s.events = 50;
                s.faults = commandFaults;
                s.seed = static_cast<unsigned>(seed + r);
                const FaultCount n = RunCommandQueue(s);
                total.sent += n.sent;
                total.once += n.once;
                total.lost += n.lost;
                total.twice += n.twice;
                total.unacknowledged += std::max(0, n.unacknowledged);
                total.faultsDone += n.faultsDone;
                std::system(("rm -rf '" + s.dir + "'").c_str());
            }
            std::printf("| host killed while commands go out | %s | %d | %d | %d | %d | %d | %d | %d |\n",
                        host.first.c_str(), runs, total.faultsDone, total.sent, total.once, total.lost, total.twice,
                        total.unacknowledged);
            std::fflush(stdout);
        }
    }
    std::system(("rm -rf '" + base + "'").c_str());
    return 0;
}
