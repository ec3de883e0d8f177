// The trace reader over several days' files: runs that end without their
// end line, and the wall clock jumping while a run goes on.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cp1250.h"
#include "driver_lines.h"
#include "trace_reader.h"
#include "trace_lines.h"

namespace {

// Several dated files read in order, as pbx_trace reads a folder's, on the
// day TODAY (day numbers from 1970-01-01).
struct DaysReading {
    Lines lines;
    TraceAnalysis analysis;
    DaysReading(const std::vector<std::pair<int64_t, std::string>> &files, int64_t today)
        : analysis(WithToday(today), [this](const std::string &l) { lines.push_back(l); })
    {
        Read(files);
    }
    void Read(const std::vector<std::pair<int64_t, std::string>> &files)
    {
        for (const auto &file : files) {
            // A negative day: a file whose name holds no date.
            analysis.BeginFile(file.first, "day.trace", file.first < 0 ? std::string() : "day " + std::to_string(file.first));
            TraceScanner scanner([this](const TraceRecord &r) { analysis.Record(r); });
            scanner.Feed(file.second.data(), file.second.size());
            scanner.Finish();
        }
        analysis.Finish();
    }
    DaysReading(const std::vector<std::pair<int64_t, std::string>> &files, int64_t today, bool)
        : DaysReading(files, today, SetBackIn(files))
    {
    }
    DaysReading(const std::vector<std::pair<int64_t, std::string>> &files, int64_t today, TraceOptions options)
        : analysis(WithToday(options, today), [this](const std::string &l) { lines.push_back(l); })
    {
        Read(files);
    }
    static TraceOptions WithToday(TraceOptions options, int64_t today)
    {
        options.today = today;
        return options;
    }
    static TraceOptions WithToday(int64_t today) { return WithToday(TraceOptions(), today); }
    // As pbx_trace reads them: told whether the clock jumps in them, or in
    // the files of the days before and after them (BEFORE, AFTER, when not
    // read).
    static TraceOptions SetBackIn(const std::vector<std::pair<int64_t, std::string>> &files,
                                  const std::string &before = std::string(), const std::string &after = std::string())
    {
        std::vector<std::string> texts{before};
        for (const auto &file : files) texts.push_back(file.second);
        texts.push_back(after);
        std::vector<ClockSetBackScan> scans(texts.size());
        std::vector<const ClockSetBackScan *> days;
        for (size_t i = 0; i < texts.size(); ++i) {
            scans[i].Feed(texts[i].data(), texts[i].size());
            days.push_back(texts[i].empty() ? nullptr : &scans[i]);
        }
        TraceOptions options;
        options.clockSetBack = ClockJumpsAcross(days);
        return options;
    }
    uint64_t Count(const char *kind) const
    {
        const auto p = analysis.Problems().find(kind);
        return p == analysis.Problems().end() ? 0 : p->second;
    }
    std::string Summary() const
    {
        std::ostringstream out;
        analysis.WriteSummary(out);
        return out.str();
    }
};

// A run with no end line ends at the next start, or at the end of the file
// of an earlier day (the driver writes into the file of the day it runs);
// at the end of today's file it may still be running, and the summary says
// so rather than counting it either way.
TEST(TracePairing, ARunWithoutItsEndLineEndsAtTheNextStartOrWithAnEarlierDaysFile)
{
    const int64_t today = 20000;
    const std::string start = Ev("08:00:00", "Pokretanje komunikacije");
    const std::string work = Tx("08:00:01", Msg("checkIn", 0)) + Rx("08:00:01", Ack(0));
    const std::string end = Ev("17:00:00", "Kraj komunikacije: zaustavljeno na zahtjev (IsStopRequested 1), nakon 1 ms");
    const std::string crashAndStart = Ev("12:00:00", "Pokretanje komunikacije") + Tx("12:00:01", Msg("checkOut", 0)) +
                                      Rx("12:00:01", Ack(0));
    struct Case {
        const char *what;
        std::vector<std::pair<int64_t, std::string>> files;
        uint64_t withoutEndLine;
        bool stillRunning;
    } cases[] = {
        {"yesterday's run ends with the file", {{today - 1, start + work}}, 1, false},
        {"a run of a week ago ends with the file", {{today - 7, start + work}}, 1, false},
        {"today's run may still be going", {{today, start + work}}, 0, true},
        {"yesterday's run with its end line", {{today - 1, start + work + end}}, 0, false},
        {"yesterday: a crash, a new start, its file ends", {{today - 1, start + work + crashAndStart}}, 2, false},
        {"today: a crash, a new start still going", {{today, start + work + crashAndStart}}, 1, true},
        {"yesterday's run goes on past midnight into today's file",
         {{today - 1, start + work}, {today, Tx("00:00:05", Msg("keepAlive", 1)) + Rx("00:00:05", Ack(1))}}, 0, true},
        {"a run goes on past midnight into yesterday's file and ends with it",
         {{today - 2, Ev("23:58:00", "Pokretanje komunikacije") + Tx("23:59:00", Msg("keepAlive", 1)) + Rx("23:59:00", Ack(1))},
          {today - 1, Tx("00:00:05", Msg("keepAlive", 2)) + Rx("00:00:05", Ack(2))}},
         1, false},
        {"a run of an undated file (today unknown to it)", {{-1, start + work}}, 0, true},
    };
    for (const Case &c : cases) {
        DaysReading run(c.files, today);
        EXPECT_EQ(run.analysis.EndsWithoutEndLine(), c.withoutEndLine) << c.what;
        EXPECT_EQ(run.Count("driver ended without its end line"), c.withoutEndLine) << c.what;
        EXPECT_EQ(run.analysis.RunningAtEnd(), c.stillRunning) << c.what;
        const std::string summary = run.Summary();
        EXPECT_NE(summary.find(", " + std::to_string(c.withoutEndLine) + " without it (a crash or a kill)"),
                  std::string::npos)
            << c.what << "\n" << summary;
        EXPECT_EQ(summary.find("still running, or ended without it") != std::string::npos, c.stillRunning)
            << c.what << "\n" << summary;
        EXPECT_EQ(run.Count("unacknowledged"), 0u) << c.what;
    }
}

// A correct run of the driver written as the driver writes it while the
// wall clock jumps at random moments (back an hour, back across midnight,
// forward an hour or a day, a few seconds back): every line goes to the file
// of its wall clock's day, at its wall clock's time. The messages are
// answered at once, as a correct exchange and driver do.
struct ClockJumpRun {
    std::map<int64_t, std::string> files;  // day: the file's bytes
    std::vector<std::string> jumps;        // what the clock did, for the failure message
    ClockJumpRun(uint32_t seed, int64_t firstDay)
    {
        std::mt19937 random(seed);
        int64_t now = firstDay * 86400 + 22 * 3600 + random() % 7200;  // the first midnight comes in the run
        int64_t offset = 0;
        const int64_t startWall = now;
        auto line = [&](const std::function<std::string(const char *)> &make) {
            if (jumps.size() < 4 && random() % 40 == 0) Jump(random, now, startWall, &offset);
            const int64_t wall = now + offset;
            const int64_t day = wall / 86400, second = wall % 86400;
            char clock[16];
            std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", static_cast<int>(second / 3600),
                          static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
            files[day] += make(clock);
        };
        line([](const char *c) { return Ev(c, "Pokretanje komunikacije"); });
        line([](const char *c) { return Ev(c, "Komunikacija je ponovo uspostavljena"); });
        int tx = 0, rx = static_cast<int>(random() % 16000);
        const int steps = 40 + static_cast<int>(random() % 160);
        for (int step = 0; step < steps; ++step) {
            now += random() % 90;
            switch (random() % 3) {
            case 0:
            case 1: {
                const std::string command = random() % 2 ? "checkIn" : "keepAlive";
                const int sequence = tx;
                tx = tx == 16380 ? 0 : tx + 1;
                line([&](const char *c) { return Tx(c, Msg(command, sequence, D("exten", "101"))); });
                now += random() % 2;
                line([&](const char *c) { return Rx(c, Ack(sequence)); });
                break;
            }
            default: {
                const int sequence = rx;
                rx = rx == 16380 ? 0 : rx + 1;
                const std::string call = Msg("callInfo", sequence,
                                             D("exten", "10" + std::to_string(step % 10)) + D("dst", "0981234567") +
                                                 D("billsec", std::to_string(step + 1)) + D("price", "1.50"));
                line([&](const char *c) { return Rx(c, call); });
                line([&](const char *c) { return Tx(c, Ack(sequence)); });
                break;
            }
            }
        }
        now += 5;
        line([](const char *c) { return Ev(c, "Kraj komunikacije: zaustavljeno na zahtjev (IsStopRequested 1), nakon 1 ms"); });
    }
    // A jump of the wall clock (at most four a run), never back to before
    // the run's start (where a start line would be read after what follows
    // it).
    void Jump(std::mt19937 &random, int64_t now, int64_t startWall, int64_t *offset)
    {
        const int64_t wall = now + *offset, second = wall % 86400;
        int64_t by = 0;
        switch (random() % 5) {
        case 0: by = -3600; break;
        case 1: by = -(second + 1 + static_cast<int64_t>(random() % 3600)); break;  // back across midnight
        case 2: by = 3600; break;
        case 3: by = 86400; break;
        default: by = -static_cast<int64_t>(5 + random() % 120); break;
        }
        if (wall + by <= startWall) return;
        *offset += by;
        jumps.push_back(std::to_string(wall) + (by < 0 ? " back " : " forward ") + std::to_string(by < 0 ? -by : by));
    }
    std::string Day(int64_t day) const
    {
        const auto file = files.find(day);
        return file == files.end() ? std::string() : file->second;
    }
    std::string Story() const
    {
        std::string out;
        for (const std::string &j : jumps) out += j + "; ";
        return out;
    }
};

TEST(TraceClock, ACorrectRunReadsWithoutAProblemWhateverTheClockJumps)
{
    const int64_t firstDay = 20000;
    // The problems that a jump once made up, read from one day's file alone.
    const char *const falseOnes[] = {"sequence gap", "unacknowledged", "stray acknowledgement",
                                     "acknowledgement of another message", "time going back", "repeat", "sent again"};
    uint64_t jumps = 0, brokenFiles = 0;
    for (uint32_t seed = 1; seed <= 2000; ++seed) {
        const ClockJumpRun run(seed, firstDay);
        std::vector<std::pair<int64_t, std::string>> files(run.files.begin(), run.files.end());
        // All the files of the run, in the order of their days, on a later day.
        const DaysReading all(files, files.back().first + 1, true);
        std::string problems;
        for (const auto &p : all.analysis.Problems()) problems += p.first + " " + std::to_string(p.second) + "; ";
        EXPECT_TRUE(all.analysis.Problems().empty()) << "seed " << seed << ": " << problems << "\n" << run.Story();
        EXPECT_EQ(all.analysis.UnpairedAcrossJumps(), 0u) << "seed " << seed << ": " << run.Story();
        EXPECT_EQ(all.analysis.EndsWithoutEndLine(), 0u) << "seed " << seed;
        EXPECT_FALSE(all.analysis.RunningAtEnd() && files.size() == 1) << "seed " << seed;
        jumps += all.analysis.ClockJumps();
        // Each day's file alone: what it cannot pair is said, never counted
        // as a problem (a file that ends in the middle of the day, after a
        // jump forward, may still read as a run that ended there).
        for (const auto &file : files) {
            const DaysReading one({file}, file.first, DaysReading::SetBackIn({file}, run.Day(file.first - 1), run.Day(file.first + 1)));
            for (const char *kind : falseOnes) {
                EXPECT_EQ(one.Count(kind), 0u) << "seed " << seed << ", day " << file.first << ": " << kind << "\n"
                                               << run.Story();
            }
            if (one.analysis.UnpairedAcrossJumps() > 0) ++brokenFiles;
        }
    }
    // The runs did jump, and did split their pairs across files.
    EXPECT_GT(jumps, 100u);
    EXPECT_GT(brokenFiles, 100u);
}

// The table's rows: the clock back an hour across midnight, and forward a
// day, with a message in flight at the jump.
TEST(TraceClock, AJumpWithAMessageInFlightPairsItAcrossTheFiles)
{
    const int64_t day = 20000;
    // 00:30 on day 2 set back to 23:30 of day 1: the keep-alive sent at 00:30
    // is answered in day 1's file, and day 2's file goes on from 00:00 again.
    const std::string one = Ev("23:00:00", "Pokretanje komunikacije") + Tx("23:59:59", Msg("keepAlive", 0)) +
                            Rx("23:30:00", Ack(1)) + Rx("23:40:00", Msg("callInfo", 7, D("exten", "101"))) +
                            Tx("23:40:00", Ack(7)) + Tx("23:59:30", Msg("checkIn", 2, D("exten", "102")));
    const std::string two = Rx("00:00:00", Ack(0)) + Tx("00:30:00", Msg("keepAlive", 1)) + Rx("00:00:01", Ack(2)) +
                            Ev("00:10:00", "Kraj komunikacije: zaustavljeno na zahtjev (IsStopRequested 1), nakon 1 ms");
    const DaysReading both({{day, one}, {day + 1, two}}, day + 2, true);
    EXPECT_TRUE(both.analysis.Problems().empty());
    EXPECT_EQ(both.analysis.UnpairedAcrossJumps(), 0u);
    EXPECT_EQ(both.analysis.ClockJumps(), 2u);
    EXPECT_EQ(both.analysis.Kinds().at("TX keepAlive").acknowledged, 2u);
    EXPECT_EQ(both.analysis.Kinds().at("TX checkIn").acknowledged, 1u);
    EXPECT_EQ(both.analysis.Calls().at("101").calls, 1u);
    // Forward a day at 10:00 with a check-in in flight.
    const std::string before = Ev("09:00:00", "Pokretanje komunikacije") + Tx("10:00:00", Msg("checkIn", 0, D("exten", "103")));
    const std::string after = Rx("10:00:01", Ack(0)) + Tx("10:01:00", Msg("keepAlive", 1)) + Rx("10:01:00", Ack(1)) +
                              Ev("10:02:00", "Kraj komunikacije: zaustavljeno na zahtjev (IsStopRequested 1), nakon 1 ms");
    const DaysReading forward({{day, before}, {day + 1, after}}, day + 2, true);
    EXPECT_TRUE(forward.analysis.Problems().empty());
    EXPECT_EQ(forward.analysis.Kinds().at("TX checkIn").acknowledged, 1u);
    // Day 2's file alone: the answers to day 1's messages are said, not problems.
    const DaysReading alone({{day + 1, two}}, day + 2, true);
    EXPECT_TRUE(alone.analysis.Problems().empty());
    EXPECT_GT(alone.analysis.UnpairedAcrossJumps(), 0u);
}

}  // namespace
