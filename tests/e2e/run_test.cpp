// The supervision loop through Run: start and stop, link loss and
// recovery, the keep-alive timer and the trace lines of link events.
#include "run_fixture.h"

namespace {

// The time in these expected lines is the fixture's start time, so they match only in tests that
// do not move the clock before the message is shown.
const char kLossShown[] = "ShowMessage 2009-03-05 09:05:07 Prekinuta je veza sa telefonskom centralom";
const char kRecoveryShown[] = "ShowMessage 2009-03-05 09:05:07 Ponovo je uspostavljena veza sa telefonskom centralom";
// The literal is split after \x8A because a hex escape takes in every hex digit that follows, and
// the "a" of the next word is one.
const char kKeepAliveShown[] = "ShowMessage 2009-03-05 09:05:07 \x8A" "aljem keepAlive";
const char kAckShown[] = "ShowMessage 2009-03-05 09:05:07 Primljen je ACK";
const std::string kAckPacketShown =
    "ShowMessage 2009-03-05 09:05:07 Primljen je paket: <Msg Command=\"*Acknowledgement*\" Sequence=\"0\">"
    "<Data Field=\"Success\" Value=\"TRUE\" Type=\"Boolean\"/><Data Field=\"ErrorCode\" Value=\"0\" "
    "Type=\"Numerical\"/><Data Field=\"ErrorMsg\" Value=\"OK\" Type=\"String\"/></Msg>";

using Lines = std::vector<std::string>;

TEST_F(RunTest, StopAtTheFirstQueryTracesTheStartAndEndLinesOnly)
{
    host.stopAtQuery = 1;
    EXPECT_EQ(RunDriver(), 0);
    // This compares the whole transcript, unfiltered, so a link poll or message before the first
    // stop query would fail the test.
    EXPECT_EQ(host.calls, (Lines{"IsStopRequested 1"}));
    EXPECT_EQ(TraceText(), "09:05:07 Pokretanje komunikacije\r\n"
                           "09:05:07 Kraj komunikacije: zaustavljeno na zahtjev (IsStopRequested 1), nakon 0 ms\r\n");
}

TEST_F(RunTest, EachLoadStartsAfresh)
{
    EXPECT_TRUE(DriverLibrary::IsMapped());
    // State kept in the module is reset only if the unload really unmaps it; the test then loads
    // it again, leaving it mapped as it was found.
    driver.Unload();
    EXPECT_FALSE(DriverLibrary::IsMapped()) << "state would survive from one test to the next";
    ASSERT_TRUE(driver.Load());
}

TEST_F(RunTest, ReservedWordsAreNeverNeeded)
{
    // The fake host leaves every reserved word zero; also scribble on them
    // to show they are not written.
    DriverContext copy = *host.Context();
    for (uint32_t &w : copy.reserved124) w = 0xA5A5A5A5u;
    // Taken after the scribbling, so the comparison below covers the patterned words as well as
    // the rest of the context.
    const DriverContext before = copy;
    host.stopAfterPasses = 2;
    EXPECT_EQ(driver.Run(&copy), 0);
    EXPECT_EQ(std::memcmp(&copy, &before, sizeof copy), 0);
    // Two full passes poll twice; the third poll belongs to the pass in which the run ends.
    EXPECT_EQ(host.linkPolls, 3);
}

// A row: the link states that GetLinkState reports, one a pass, and the
// loss, recovery and fault lines that follow.
struct LinkCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char *name;
    std::vector<int32_t> states;
    Lines expected;
};

// GoogleTest finds this through the argument's namespace and prints the row's name in failures
// instead of its raw bytes. It must stay in the namespace of LinkCase.
void PrintTo(const LinkCase &c, std::ostream *out)
{
    *out << c.name;
}

class LinkStates : public RunTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkStates, ReportLossOncePerOutage)
{
    const LinkCase &c = GetParam();
    host.linkStates.assign(c.states.begin(), c.states.end());
    // One pass for each state, so the row's list is used up exactly and its length sets the length
    // of the run.
    host.stopAfterPasses = static_cast<int>(c.states.size());
    EXPECT_EQ(RunDriver(), 0);
    // Calls keeps only the named callbacks, in the order they came, so a repeated report or a
    // wrong order fails as much as a missing one.
    EXPECT_EQ(Calls({"GetLinkState", "ResetLink", "ShowMessage", "SetLinkFault"}), c.expected);
}

// A loss is reported only while the report is armed. In OtherStateWorksButDoesNotReArm the first
// -1 reports and disarms, 2 leaves it disarmed so the next -1 is silent, 7 changes nothing, 0 arms
// it again and the last -1 reports. A 0 arms without a recovery message or a cleared fault; a 1
// also shows the recovery, clears the fault and sends a keep-alive, whose acknowledgement follows.
const LinkCase kLinkCases[] = {
    {"DownEveryPass",
     {-1, -1, -1},
     {"GetLinkState -1", "ResetLink", kLossShown, "SetLinkFault 1", "GetLinkState -1", "GetLinkState -1"}},
    {"UpReArmsTheReport",
     {-1, -1, 0, -1},
     {"GetLinkState -1", "ResetLink", kLossShown, "SetLinkFault 1", "GetLinkState -1", "GetLinkState 0",
      "GetLinkState -1", "ResetLink", kLossShown, "SetLinkFault 1"}},
    {"RecoveryAfterLoss",
     {-1, 1},
     {"GetLinkState -1", "ResetLink", kLossShown, "SetLinkFault 1", "GetLinkState 1", kRecoveryShown,
      "SetLinkFault 0", kKeepAliveShown, kAckPacketShown, kAckShown}},
    {"RecoveryReArmsTheReport",
     {-1, 1, -1},
     {"GetLinkState -1", "ResetLink", kLossShown, "SetLinkFault 1", "GetLinkState 1", kRecoveryShown,
      "SetLinkFault 0", kKeepAliveShown, kAckPacketShown, kAckShown, "GetLinkState -1", "ResetLink", kLossShown, "SetLinkFault 1"}},
    {"OtherStateWorksButDoesNotReArm",
     {-1, 2, -1, 7, 0, -1},
     {"GetLinkState -1", "ResetLink", kLossShown, "SetLinkFault 1", "GetLinkState 2", "GetLinkState -1",
      "GetLinkState 7", "GetLinkState 0", "GetLinkState -1", "ResetLink", kLossShown, "SetLinkFault 1"}},
    {"UpOnly", {0, 0}, {"GetLinkState 0", "GetLinkState 0"}},
};

INSTANTIATE_TEST_SUITE_P(Run, LinkStates, ::testing::ValuesIn(kLinkCases),
                         [](const ::testing::TestParamInfo<LinkCase> &row) { return row.param.name; });

TEST_F(RunTest, LinkDownDoesNoOtherWork)
{
    host.linkStates = {-1, -1};
    // Query 1 comes before the first poll and a pass with the link down adds one, so the run stops
    // after the second poll.
    host.stopAtQuery = 3;
    // Four minutes pass while the link is down: no keep-alive check either.
    host.beforeLinkPoll = [](int) { DrivenClockAdvanceMs(120000); };
    RunDriver();
    // A keep-alive check would add SetLinkFault 0 here, and sending or reading would add its own
    // entries; the single loss indication rules them out.
    EXPECT_EQ(Calls({"GetPendingCommand", "ReadByte", "SendData", "SetLinkFault"}), (Lines{"SetLinkFault 1"}));
}

TEST_F(RunTest, LinkEventsAreTraced)
{
    host.linkStates = {-1, 1};
    host.stopAfterPasses = 2;
    // One second passes before each poll: the loss falls at 09:05:08, the recovery at 09:05:09,
    // and the keep-alive's timestamp field carries that same second.
    host.beforeLinkPoll = [](int) { DrivenClockAdvanceMs(1000); };
    RunDriver();
    const std::string keepAlive = "<Msg Command=\"keepAlive\" Sequence=\"0\">"
                                  "<Data Field=\"timestamp\" Value=\"2009-03-05 09:05:09\" Type=\"String\"/></Msg>\n";
    const std::string trace = TraceText();
    // The sent message is followed by its bytes in brackets; cutting at the first bracket compares
    // the text up to there, and the received line is looked for separately.
    EXPECT_EQ(trace.substr(0, trace.find(" (")),
              "09:05:07 Pokretanje komunikacije\r\n"
              "09:05:08 Detektiran je prekid komunikacije\r\n"
              "09:05:09 Komunikacija je ponovo uspostavljena\r\n"
              "09:05:09 TX: " + keepAlive);
    EXPECT_NE(trace.find("09:05:09 RX: <Msg Command=\"*Acknowledgement*\" Sequence=\"0\">"), std::string::npos);
}

TEST_F(RunTest, TraceFollowsTheDateAcrossMidnight)
{
    DrivenClockSetLocal(2009, 3, 5, 23, 59, 59);
    host.linkStates = {-1};
    host.stopAtQuery = 2;
    // The step before the first poll moves 23:59:59 to 00:00:00 of the next day, so the loss and
    // end lines belong in the second day's file while the elapsed time still counts from the
    // start.
    host.beforeLinkPoll = [](int) { DrivenClockAdvanceMs(1000); };
    RunDriver();
    EXPECT_EQ(TraceText("20090305"), "23:59:59 Pokretanje komunikacije\r\n");
    EXPECT_EQ(TraceText("20090306"),
              "00:00:00 Detektiran je prekid komunikacije\r\n"
              "00:00:00 Kraj komunikacije: zaustavljeno na zahtjev (IsStopRequested 1), nakon 1000 ms\r\n");
}

// A trace that cannot be written is said once, with the file and the
// system's reason, and the loop goes on; the lines lost after it are
// counted, not shown one by one.
TEST_F(RunTest, UnwritableTraceIsShownOnceAndTheLoopGoesOn)
{
    const std::vector<std::string> blocked = BlockTraceFiles(host.driverName, host.driverNumber, 1);
    host.linkStates = {-1, 1};
    host.stopAfterPasses = 2;
    RunDriver();
    // Unblocked before any check, because a failing ASSERT leaves the test at once and would leave
    // the folders behind.
    UnblockTraceFiles(blocked);
    // Said with the file and the system's reason (a folder stands in the
    // file's place).
    const std::string failed = "ShowMessage 2009-03-05 09:05:07 Nije uspjelo zapisivanje u TRACE datoteku " +
                               TracePath() + ": ";
    Lines expected = {failed,                                  // start line
                      "ResetLink", kLossShown, "SetLinkFault 1",  // loss
                      kRecoveryShown, "SetLinkFault 0",           // recovery
                      kKeepAliveShown};                           // its keep-alive, sent
    Lines got = Calls({"ShowMessage", "SetLinkFault", "ResetLink"});
    // The shortened word matches both the failure line and the later line that says writing has
    // resumed, so neither may appear a second time.
    const size_t traceLines = static_cast<size_t>(std::count_if(
        got.begin(), got.end(), [](const std::string &line) { return line.find("TRACE datotek") != std::string::npos; }));
    EXPECT_EQ(traceLines, 1u);
    // Drops the acknowledgement lines that follow the expected ones. The minimum keeps resize from
    // padding a short list with empty strings.
    got.resize(std::min(got.size(), expected.size()));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].compare(0, failed.size(), failed), 0) << got[0];
    EXPECT_GT(got[0].size(), failed.size() + 4) << "no reason given";
    // The system's reason differs between machines, so it is cut off once its presence has been
    // checked, and the lists can then be compared whole.
    got[0].resize(std::min(got[0].size(), failed.size()));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(host.shown.back(), "Primljen je ACK");
}

// The keep-alive check, observed through the fault indication that every
// check clears. The clock moves before each poll by the given steps.
struct TimerCase {
    const char *name;
    uint64_t startMs;
    std::vector<int32_t> states;
    // Entry i moves the clock before poll i + 1, so a row needs a step for each of its states.
    std::vector<uint64_t> stepsMs;
    Lines expected;
};

void PrintTo(const TimerCase &c, std::ostream *out)
{
    *out << c.name;
}

class KeepAliveTimer : public RunTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(KeepAliveTimer, FiresFrom121SecondsOfSilence)
{
    const TimerCase &c = GetParam();
    // Set before Run, since the silence is counted from the start of the run until something
    // restarts it.
    DrivenClockSetMs(c.startMs);
    host.linkStates.assign(c.states.begin(), c.states.end());
    host.stopAfterPasses = static_cast<int>(c.states.size());
    const std::vector<uint64_t> steps = c.stepsMs;
    host.beforeLinkPoll = [steps](int poll) { DrivenClockAdvanceMs(steps[poll - 1]); };
    RunDriver();
    EXPECT_EQ(Calls({"GetLinkState", "SetLinkFault"}), c.expected);
}

const uint64_t kBelowWrap = 0x100000000ull - 60000;  // the 32-bit count wraps a minute in

// The limit is inclusive: 120999 ms is still silence, 121000 ms brings the check, and the check
// starts a new count. In RecoveryRestartsTheSilence the recovery at 100 s clears the fault itself;
// at 200 s only 100 s have passed since, and at 221 s the full 121 s have, so the check comes
// then.
const TimerCase kTimerCases[] = {
    {"NotAt120999", kStartMs, {0}, {120999}, {"GetLinkState 0"}},
    {"At121000", kStartMs, {0}, {121000}, {"GetLinkState 0", "SetLinkFault 0"}},
    {"NextOne121SecondsAfterTheCheck",
     kStartMs,
     {0, 0, 0, 0},
     {121000, 120999, 1, 500},
     {"GetLinkState 0", "SetLinkFault 0", "GetLinkState 0", "GetLinkState 0", "SetLinkFault 0",
      "GetLinkState 0"}},
    {"AcrossTheWrapOfTheClock",
     kBelowWrap,
     {0, 0, 0},
     {120999, 1, 121000},
     {"GetLinkState 0", "GetLinkState 0", "SetLinkFault 0", "GetLinkState 0", "SetLinkFault 0"}},
    {"StartingAtTheWrap", 0xFFFFFFFFull, {0, 0}, {120000, 1000}, {"GetLinkState 0", "GetLinkState 0", "SetLinkFault 0"}},
    {"RecoveryRestartsTheSilence",
     kStartMs,
     {1, 0, 0},
     {100000, 100000, 21000},
     {"GetLinkState 1", "SetLinkFault 0", "GetLinkState 0", "GetLinkState 0", "SetLinkFault 0"}},
    {"OtherStateChecksToo", kStartMs, {5}, {121000}, {"GetLinkState 5", "SetLinkFault 0"}},
};

INSTANTIATE_TEST_SUITE_P(Run, KeepAliveTimer, ::testing::ValuesIn(kTimerCases),
                         [](const ::testing::TestParamInfo<TimerCase> &row) { return row.param.name; });

}  // namespace

namespace {

const std::string kRoomStatus =
    "<Msg Command=\"roomStatus\" Sequence=\"4\"><Data Field=\"exten\" Value=\"101\" Type=\"String\"/></Msg>";

TEST_F(RunTest, ReceivedMessageIsShownTracedAndEndsTheSilence)
{
    host.stopAfterPasses = 4;
    // 100 s of silence, then a message; the keep-alive check follows
    // 121 s after the message, not after the start.
    const std::vector<uint64_t> steps = {100000, 0, 120999, 1};
    host.beforeLinkPoll = [this, steps](int poll) {
        DrivenClockAdvanceMs(steps[poll - 1]);
        if (poll == 2) host.QueueFrame(kRoomStatus);
    };
    RunDriver();
    EXPECT_EQ(Calls({"SetLinkFault", "GetLinkState"}),
              (Lines{"GetLinkState 0", "GetLinkState 0", "GetLinkState 0", "GetLinkState 0", "SetLinkFault 0"}));
    EXPECT_EQ(host.CallsStartingWith("ShowMessage 2009-03-05 09:06:47 Primljen je paket: " + kRoomStatus).size(), 1u);
    EXPECT_NE(TraceText().find("09:06:47 RX: " + kRoomStatus + " (3C 4D 73 67 20 "), std::string::npos);
}

// A message begun before a report of the link's state and ended after it.
class ReceiveStateAcrossLinkReports : public RunTest {
protected:
    // Queues the two halves as separate frames, at polls 1 and 3, with the given state reported
    // between them. The cut after 30 characters falls inside the first tag, so neither half is a
    // message alone. True if the joined message was shown.
    bool Delivered(int32_t between)
    {
        host.linkStates = {0, between, 0};
        host.stopAfterPasses = 3;
        host.beforeLinkPoll = [this](int poll) {
            if (poll == 1) host.QueueFrame(kRoomStatus.substr(0, 30));
            if (poll == 3) host.QueueFrame(kRoomStatus.substr(30));
        };
        RunDriver();
        return !host.CallsStartingWith("ShowMessage 2009-03-05 09:05:07 Primljen je paket: " + kRoomStatus).empty();
    }
};

TEST_F(ReceiveStateAcrossLinkReports, LossKeepsIt)
{
    // The loss is reported and the link reset, yet the first half stays and the second completes
    // it.
    EXPECT_TRUE(Delivered(-1));
}

TEST_F(ReceiveStateAcrossLinkReports, RecoveryClearsIt)
{
    // A 1 counts as a recovery even with no loss before it, and it discards the half already
    // received, so the second half has nothing to complete.
    EXPECT_FALSE(Delivered(1));
}

}  // namespace
