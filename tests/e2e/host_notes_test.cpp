// What the README's host notes promise about invalid date-times and about
// a stop, through Run.
#include "run_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// 30 April 2026 (the wake-up call's date) and 06:30 on any day.
const DateTimeValue kWakeDate{46142.0, 0};
// The whole part, 36161, is another day (1 January 1999) and only the fraction 6.5 / 24 is the
// time. A driver that let the day of the time value through would not send 2026-04-30 in the Valid
// row.
const DateTimeValue kWakeTime{36161.0 + 6.5 / 24, 0};
const DateTimeValue kInvalid{0.0, PBX_DATETIME_INVALID};
// The status is 0 as for a good value, so only the size of the number can tell that it is
// unusable.
const DateTimeValue kYear10000{2958466.0, 0};  // 1 January 10000: beyond the valid years

// April has 30 days, so 2026-04-31 is well formed but names no day. The call line replaces it with
// a fixed text, the wake-up line repeats it as received, and both records posted to the host carry
// it as invalid.
TEST_F(RunTest, AnInvalidExchangeDateShowsAsSuchOnlyInTheCallLine)
{
    host.QueueFrame(Msg("callInfo", 1,
                        Data("exten", "101") + Data("dst", "0981") + Data("billsec", "5") + Data("price", "1") +
                            Data("callDate", "2026-04-31 10:00:00")));
    host.QueueFrame(Msg("alarmSet", 2, Data("exten", "101") + Data("timestamp", "2026-04-31 06:30:00")));
    host.stopAfterPasses = 3;
    RunDriver();
    EXPECT_EQ(std::count(host.shown.begin(), host.shown.end(),
                         "Razgovor 101: 981 neispravan datum       1,00\n"), 1);
    // The literal is split after \xF0 because a hex escape takes every hex digit that follows, and
    // the e of "enja" is one.
    EXPECT_EQ(std::count(host.shown.begin(), host.shown.end(),
                         "Postavljanje bu\xF0" "enja za 101: 2026-04-31 06:30:00"), 1);
    const Lines posted = Calls({"PostCallRecord", "PostWakeUpEvent"});
    ASSERT_EQ(posted.size(), 2u);
    // rfind with position 0 matches only at the start, so this is a prefix test. The call record
    // comes first because its frame was queued first.
    EXPECT_EQ(posted[0].rfind("PostCallRecord 105 invalid | invalid", 0), 0u) << posted[0];
    EXPECT_NE(posted[1].find("| invalid separate |"), std::string::npos) << posted[1];
}

struct WakeUpCase {
    const char *name;
    DateTimeValue date, time;
    const char *timestamp;  // as sent
    const char *shown;      // the time in the operator line
};

// The timestamp needs both values, while the operator line needs only the time. A bad date
// therefore empties the timestamp but still shows 06:30, and a bad time spoils both.
const WakeUpCase kWakeUps[] = {
    {"Valid", kWakeDate, kWakeTime, "2026-04-30 06:30:00", "06:30"},
    {"DateInvalid", kInvalid, kWakeTime, "", "06:30"},
    {"TimeInvalid", kWakeDate, kInvalid, "", "neispravan datum"},
    {"DateBeyondTheValidYears", kYear10000, kWakeTime, "", "06:30"},
};

class WakeUpDates : public RunTest, public ::testing::WithParamInterface<WakeUpCase> {};

TEST_P(WakeUpDates, ADateOrTimeThatCannotBeTakenApartIsSentEmpty)
{
    const WakeUpCase &c = GetParam();
    PendingCommand wake;
    wake.code = "64";
    wake.extension = "101";
    wake.wakeDate = c.date;
    wake.wakeTime = c.time;
    host.commands = {wake};
    host.stopAfterPasses = 1;
    RunDriver();
    // The whole of the sent bytes is compared: the message still goes out, with its timestamp
    // field present but empty, and nothing follows it.
    EXPECT_EQ(host.sent, std::string("<Msg Command=\"setAlarm\" Sequence=\"0\"><Data Field=\"exten\" Value=\"101\" "
                                     "Type=\"String\"/><Data Field=\"timestamp\" Value=\"") +
                             c.timestamp + "\" Type=\"String\"/></Msg>\n");
    EXPECT_EQ(host.shown.at(0), std::string("Poslano je: Bu\xF0" "enje za 101 u ") + c.shown);
}

INSTANTIATE_TEST_SUITE_P(Run, WakeUpDates, ::testing::ValuesIn(kWakeUps),
                         [](const ::testing::TestParamInfo<WakeUpCase> &row) { return row.param.name; });

// A stop noticed by the command dispatcher ends the pass as an exchange
// that does not answer, before Run returns.
struct StopCase {
    const char *name;
    bool commandPending;
    bool answered;
    int stopAtQuery;
    Lines commandCalls;  // CommandDone and CommandError
};

// A stop at the second query leaves a fetched command neither done nor failed, so both of those
// rows expect no calls. At the third query the check-out is already being waited for, and it ends
// with CommandDone followed by CommandError 0002.
const StopCase kStops[] = {
    {"RightAfterAFetchWithNothingPending", false, true, 2, {}},
    {"RightAfterAFetch", true, true, 2, {}},
    {"DuringTheWait", true, false, 3, {"CommandDone 77 101", "CommandError 0002 77 101"}},
};

class Stops : public RunTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(Stops, BringTheTimeoutLineFaultResetAndTraceLine)
{
    const StopCase &c = GetParam();
    if (c.commandPending) {
        PendingCommand checkOut;
        checkOut.code = "77";
        checkOut.extension = "101";
        host.commands = {checkOut};
    }
    // With no exchange function nothing answers the check-out, so the driver is still waiting when
    // the stop comes.
    if (!c.answered) host.exchange = nullptr;
    host.stopAtQuery = c.stopAtQuery;
    EXPECT_EQ(RunDriver(), 0);
    EXPECT_EQ(Calls({"CommandDone", "CommandError"}), c.commandCalls);
    const Lines end = Calls({"ShowMessage", "SetLinkFault", "ResetLink"});
    // The iterator arithmetic below needs at least three entries; earlier messages may precede
    // them.
    ASSERT_GE(end.size(), 3u);
    EXPECT_EQ(Lines(end.end() - 3, end.end()),
              (Lines{"ShowMessage 2009-03-05 09:05:07 Istek vremena za odgovor: Telefonska Centrala se ne odaziva",
                     "SetLinkFault 1", "ResetLink"}));
    const std::string trace = TraceText();
    // The timeout's line, then the end line of Run.
    const std::string last = "09:05:07 Timeout: Komunikacija je prekinuta\r\n"
                             "09:05:07 Kraj komunikacije: zaustavljeno na zahtjev (IsStopRequested 1), nakon 0 ms\r\n";
    // Without this check the unsigned subtraction below would wrap for a short trace and substr
    // would throw.
    ASSERT_GE(trace.size(), last.size());
    EXPECT_EQ(trace.substr(trace.size() - last.size()), last);
}

INSTANTIATE_TEST_SUITE_P(Run, Stops, ::testing::ValuesIn(kStops),
                         [](const ::testing::TestParamInfo<StopCase> &row) { return row.param.name; });

}  // namespace
