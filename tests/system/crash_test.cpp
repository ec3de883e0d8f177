// Crash and cut tests: a burst of call records from the exchange with the
// host killed, the exchange killed, the link cut or dropped, the database
// locked, or the hotel's files deleted, moved, damaged or replaced by
// symbolic links at random moments; then every call record the exchange
// originated is in the database at the host's path exactly once and the
// exchange holds nothing unacknowledged, or the host refused to go on and
// said why; and no file outside the hotel's folder changed. And a queue of commands with the host killed at
// random moments: each reaches the exchange, the queue ends empty.
//
// A few fault moments a run by default; PBX_FAULT_POINTS sets how many
// (hundreds for a long run), PBX_FAULT_RUNS how many runs of each case,
// PBX_FAULT_SEED the first seed.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fault_runs.h"

namespace {

int FromEnvironment(const char *name, int fallback)
{
    const char *value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

struct CrashCase {
    const char *name;
    Fault fault;
    int events;
    int faults;
};

class CrashTest : public ::testing::TestWithParam<CrashCase> {
protected:
    std::string dir;

    FaultSetup Setup(int events, int faults, unsigned seed)
    {
        char pattern[] = "/tmp/pbx_crash_XXXXXX";
        dir = mkdtemp(pattern);
        FaultSetup s;
        s.host = PBX_HOST_PATH;
        s.simulator = PBX_SIMULATOR_PATH;
        s.dir = dir;
        s.events = events;
        s.faults = FromEnvironment("PBX_FAULT_POINTS", faults);
        s.seed = seed;
        s.lockSeconds = 6;  // past the host's 5 s busy wait: its retries are needed
        s.timeLimit = 60 + 2.0 * s.faults;
        return s;
    }

    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
};

TEST_P(CrashTest, EveryCallRecordIsStoredExactlyOnce)
{
    const CrashCase &c = GetParam();
    const int runs = FromEnvironment("PBX_FAULT_RUNS", 1);
    for (int r = 0; r < runs; ++r) {
        const unsigned seed = static_cast<unsigned>(FromEnvironment("PBX_FAULT_SEED", 20261223) + r);
        FaultSetup s = Setup(c.events, c.faults, seed);
        s.fault = c.fault;
        const FaultCount n = RunCallBurst(s);
        SCOPED_TRACE("seed " + std::to_string(seed));
        EXPECT_TRUE(n.finished) << "not done in " << s.timeLimit << " s";
        EXPECT_GE(n.faultsDone, 1) << "no fault fell inside the burst";
        // Damage the host cannot mend ends the run: what is gone was said,
        // by a refusal to start that names the database; never an
        // acknowledged event gone without a word.
        const bool mayRefuse = c.fault == Fault::kLogDamagedAfterKill || c.fault == Fault::kDatabaseDamaged ||
                               c.fault == Fault::kStorageRandom;
        if (n.refusedShown) {
            EXPECT_LE(n.sent, c.events);
            EXPECT_TRUE(mayRefuse) << n.refusal;
            EXPECT_NE(n.refusal.find(s.dir + "/hotel.db"), std::string::npos) << n.refusal;
        } else {
            EXPECT_EQ(n.sent, c.events);
            EXPECT_EQ(n.once, c.events);
            EXPECT_EQ(n.lost, 0) << "not stored, nothing said";
            EXPECT_EQ(n.acknowledgedGone, 0) << "acknowledged and gone, nothing said";
            EXPECT_EQ(n.twice, 0);
            EXPECT_EQ(n.unacknowledged, 0);
        }
        EXPECT_FALSE(n.outsideTouched) << "a file outside the hotel's folder was changed";
        if (c.fault == Fault::kLinksPlanted) {
            // The link at the run lock is found at each start after it is
            // planted, and not followed.
            EXPECT_EQ(n.linksRefused, n.faultsDone);
        }
        if (c.fault == Fault::kDatabaseLocked) {
            EXPECT_GE(n.writesRetried, 1) << "the lock was over before the host's busy wait";
        }
        if (c.fault == Fault::kHostEndsAfterCommit) {
            // The group was stored, its acknowledgements never went: the
            // exchange sent its events again.
            EXPECT_GE(n.repeats, 1) << "no event of the committed group came again";
        }
        if (::testing::Test::HasFailure()) {
            std::printf("%s", n.log.c_str());
            return;
        }
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CrashTest,
    ::testing::Values(CrashCase{"HostKilled", Fault::kHostKilled, 300, 3},
                      CrashCase{"ExchangeKilled", Fault::kExchangeKilled, 300, 2},
                      CrashCase{"LinkCut", Fault::kLinkCut, 300, 3},
                      CrashCase{"ExchangeDrop", Fault::kExchangeDrop, 300, 3},
                      CrashCase{"DatabaseLocked", Fault::kDatabaseLocked, 200, 1},
                      CrashCase{"HostKilledBetweenCommitAndRelease", Fault::kHostEndsAfterCommit, 300, 2},
                      CrashCase{"HostKilledWithAGroupHalfWritten", Fault::kHostEndsInGroup, 300, 2},
                      CrashCase{"DatabaseDeleted", Fault::kDatabaseDeleted, 300, 3},
                      CrashCase{"DatabaseRenamed", Fault::kDatabaseRenamed, 300, 3},
                      CrashCase{"LogDamagedAfterAKill", Fault::kLogDamagedAfterKill, 300, 2},
                      CrashCase{"DatabaseDamagedAfterAKill", Fault::kDatabaseDamaged, 300, 2},
                      CrashCase{"LinksPlanted", Fault::kLinksPlanted, 300, 2},
                      CrashCase{"RandomStorageOperations", Fault::kStorageRandom, 300, 6}),
    [](const ::testing::TestParamInfo<CrashCase> &p) { return std::string(p.param.name); });

class CommandCrashTest : public CrashTest {};

TEST_F(CommandCrashTest, EveryQueuedCommandReachesTheExchange)
{
    const int runs = FromEnvironment("PBX_FAULT_RUNS", 1);
    for (int r = 0; r < runs; ++r) {
        const unsigned seed = static_cast<unsigned>(FromEnvironment("PBX_FAULT_SEED", 20261223) + r);
        FaultSetup s = Setup(50, 3, seed);
        const FaultCount n = RunCommandQueue(s);
        SCOPED_TRACE("seed " + std::to_string(seed));
        EXPECT_TRUE(n.finished) << "the queue was not empty in " << s.timeLimit << " s";
        EXPECT_EQ(n.faultsDone, s.faults);
        EXPECT_EQ(n.lost, 0) << "commands that never reached the exchange";
        EXPECT_EQ(n.unacknowledged, 0) << "commands left queued";
        if (::testing::Test::HasFailure()) {
            std::printf("%s", n.log.c_str());
            return;
        }
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}

}  // namespace
