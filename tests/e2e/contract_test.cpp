// The driver's own contract, whatever the host does: one Run at a time in a
// process, a driverName that keeps the trace file beside the executable,
// and text fields read to their length and no further.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "host_bugs.h"
#include "run_fixture.h"

namespace {

const char kSecondRunRefused[] = "Run odbijen: u ovom procesu ve\xE6 radi jedan Run";
const char kNameRefused[] = "DriverContext odbijen: driverName ";

size_t Occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

size_t LinesStartingWith(const std::vector<std::string> &lines, const char *prefix)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
        return l.compare(0, std::strlen(prefix), prefix) == 0;
    }));
}

// ---- One Run at a time --------------------------------------------------------

const DriverLibrary *nestingDriver = nullptr;
const DriverContext *fakeRecord = nullptr;
const DriverContext *nestedRecord = nullptr;
std::vector<int32_t> nestedResults;

// A host that starts Run again from inside a callback of the running one.
void PBX_CALL PostCallRecordRunsAgain(PbxHostHandle h, int32_t kind, const DateTimeValue *start,
                                      const DateTimeValue *startAgain, const TimeSpanValue *duration,
                                      const char *extension, int32_t zero, double price, const char *dialled)
{
    nestedResults.push_back(nestingDriver->Run(nestedRecord));
    fakeRecord->PostCallRecord(h, kind, start, startAgain, duration, extension, zero, price, dialled);
}

class OneRun : public RunTest {};

TEST_F(OneRun, ARunFromInsideACallbackIsRefusedAndTheRunningOneGoesOn)
{
    for (int sequence : {1, 2}) {
        host.QueueFrame(Msg("callInfo", sequence,
                            Data("exten", "21") + Data("dst", "0981") + Data("billsec", "65") +
                                Data("price", "1.50") + Data("callDate", "2025-03-07 06:30:15")));
    }
    host.stopAfterPasses = 4;
    fakeRecord = host.Context();
    DriverContext record = *fakeRecord;
    record.PostCallRecord = PostCallRecordRunsAgain;
    nestingDriver = &driver;
    nestedRecord = &record;
    nestedResults.clear();
    EXPECT_EQ(driver.Run(&record), 0);

    // Each nested Run came back at once, refused; the running one handed
    // over and acknowledged both records as if nothing had happened.
    EXPECT_EQ(nestedResults, (std::vector<int32_t>{PBX_RUN_REFUSED, PBX_RUN_REFUSED}));
    EXPECT_EQ(Calls({"PostCallRecord"}).size(), 2u);
    EXPECT_EQ(Occurrences(host.sent, "Command=\"*Acknowledgement*\""), 2u);
    EXPECT_EQ(LinesStartingWith(host.shown, kSecondRunRefused), 2u);
    const std::string trace = TraceText();
    EXPECT_EQ(Occurrences(trace, kSecondRunRefused), 2u) << trace;
    EXPECT_EQ(Occurrences(trace, "Pokretanje komunikacije"), 1u) << trace;
    EXPECT_EQ(Occurrences(trace, "Kraj komunikacije: zaustavljeno"), 1u) << trace;
}

// A host that stops its Run only when told, and says when it has begun.
std::atomic<bool> firstBegun{false};
std::atomic<bool> firstMayStop{false};

int32_t PBX_CALL StopWhenTold(PbxHostHandle)
{
    firstBegun = true;
    if (firstMayStop) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

TEST_F(OneRun, ARunFromAnotherThreadIsRefusedAndTheRunningOneGoesOn)
{
    host.stopAtQuery = 0;
    DriverContext record = *host.Context();
    record.IsStopRequested = StopWhenTold;
    firstBegun = false;
    firstMayStop = false;
    int32_t firstResult = -1;
    std::thread first([&] { firstResult = driver.Run(&record); });
    while (!firstBegun) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    FakeHost second;
    second.driverName = host.driverName;
    second.driverNumber = host.driverNumber;
    const int32_t secondResult = driver.Run(second.Context());
    const size_t polls = static_cast<size_t>(host.linkPolls);  // the first goes on meanwhile
    firstMayStop = true;
    first.join();

    EXPECT_EQ(secondResult, PBX_RUN_REFUSED);
    EXPECT_EQ(firstResult, 0);
    // The refused Run called nothing of its host but ShowMessage, once.
    ASSERT_EQ(second.calls.size(), 1u) << second.calls[0];
    EXPECT_EQ(LinesStartingWith(second.shown, kSecondRunRefused), 1u);
    EXPECT_GE(static_cast<size_t>(host.linkPolls), polls);
    const std::string trace = TraceText();
    EXPECT_EQ(Occurrences(trace, kSecondRunRefused), 1u) << trace;
    EXPECT_EQ(Occurrences(trace, "Pokretanje komunikacije"), 1u) << trace;
    EXPECT_EQ(Occurrences(trace, "Kraj komunikacije: zaustavljeno"), 1u) << trace;

    // Once the first has returned, a Run is taken again.
    FakeHost third;
    third.driverName = host.driverName;
    EXPECT_EQ(driver.Run(third.Context()), 0);
}

// ---- driverName --------------------------------------------------------------

#ifdef _WIN32
constexpr size_t kMaxPath = 259;
#else
constexpr size_t kMaxPath = 4095;
#endif
constexpr size_t kMaxName = 255;
constexpr size_t kLeafBesideName = 9 + 1 + 11 + 6;  // "YYYYMMDD-", "-", driverNumber's digits at most, ".trace"

// The rule a name breaks, as the refusal names it; empty for a good name.
std::string BrokenRule(const std::string &name)
{
    const size_t longest = std::min(kMaxName, kMaxPath - ProgramFolder().size()) - kLeafBesideName;
    if (name.size() > longest) return "je predug";
    if (name.find_first_of("\\/") != std::string::npos) return "razdjelnik mapa";
    if (name.find(':') != std::string::npos) return "':'";
    if (name.find("..") != std::string::npos) return "'..'";
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 32 || std::strchr("<>\"|?*", c) != nullptr) return "znak koji";
    }
    return std::string();
}

class DriverNames : public RunTest {
protected:
    // Runs with `name` (stopping at the first query); the refusal's trace
    // file is the one of the empty name.
    void Check(const std::string &name)
    {
        SCOPED_TRACE("driverName \"" + name + "\"");
        FakeHost named;
        named.driverName = name;
        const std::string refusedPath = ProgramFolder() + "20090305--2.trace";
        std::remove(refusedPath.c_str());
        const int32_t result = driver.Run(named.Context());
        const std::string rule = BrokenRule(name);
        const std::string refusedTrace = ReadFile(refusedPath);
        std::remove(refusedPath.c_str());
        if (rule.empty()) {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(named.shown.empty()) << named.shown[0];
            const std::string path = ProgramFolder() + "20090305-" + name + "-2.trace";
            const std::string trace = path == refusedPath ? refusedTrace : ReadFile(path);
            EXPECT_NE(trace.find("Pokretanje komunikacije"), std::string::npos);
            std::remove(path.c_str());
            return;
        }
        EXPECT_EQ(result, PBX_RUN_REFUSED);
        ASSERT_EQ(named.shown.size(), 1u);
        EXPECT_EQ(named.shown[0].rfind(kNameRefused, 0), 0u) << named.shown[0];
        EXPECT_NE(named.shown[0].find(rule), std::string::npos) << named.shown[0];
        EXPECT_NE(refusedTrace.find(named.shown[0]), std::string::npos) << refusedTrace;
        EXPECT_EQ(named.calls.size(), 1u);  // nothing but the line shown
    }
};

TEST_F(DriverNames, EachRuleIsNamed)
{
    const size_t longest = std::min(kMaxName, kMaxPath - ProgramFolder().size()) - kLeafBesideName;
    for (const std::string &name :
         {std::string("..\\..\\evil"), std::string("../evil"), std::string("evil\\"), std::string("C:evil"),
          std::string("a..b"), std::string(".."), std::string("a*b"), std::string("a?b"), std::string("a<b>"),
          std::string("a|b"), std::string("a\"b"), std::string("tab\tname"), std::string(300, 'N'),
          std::string(longest + 1, 'N'), std::string(longest, 'N'), std::string("PBX.1"), std::string(""),
          std::string("Hotel \x8A" "ibenik")}) {
        Check(name);
    }
}

TEST_F(DriverNames, GeneratedNamesAreAcceptedExactlyWhenTheyBreakNoRule)
{
    std::mt19937 random(20090305);
    // Letters of Windows-1250 that Windows-1252, the test's narrow code page
    // under Wine, holds at the same bytes, so that the test finds the file.
    const std::string alphabet = std::string("abcXYZ09 -_.\x8A\x9E") + "\\/:*?\"<>|\t";
    for (int i = 0; i < 150; ++i) {
        std::string name;
        const size_t length = random() % 4 == 0 ? random() % 300 : random() % 12;
        for (size_t k = 0; k < length; ++k) {
            // Mostly letters, so that long names are not all refused for a character.
            name += random() % 8 == 0 ? alphabet[random() % alphabet.size()] : static_cast<char>('a' + random() % 26);
        }
        Check(name);
    }
}

// ---- Text fields ---------------------------------------------------------------

class TextFields : public RunTest {};

TEST_F(TextFields, ATextEndsAtItsLengthWithoutANul)
{
    host.commands.push_back(Command("65", "999"));
    host.stopAfterPasses = 2;
    fakeRecord = host.Context();
    DriverContext record = *fakeRecord;
    hostbug::fake = fakeRecord;
    record.GetPendingCommand = hostbug::PendingWithATextWithoutItsNul;
    record.CommandDone = hostbug::DoneWithTheTextsCopy;
    EXPECT_EQ(driver.Run(&record), 0);
    EXPECT_NE(host.sent.find("<Data Field=\"exten\" Value=\"101\" Type=\"String\"/>"), std::string::npos)
        << host.sent;
    EXPECT_EQ(LinesStartingWith(host.shown, "Poslano je: Poni\x9Atavanje bu\xF0" "enja za 101"), 1u);
    EXPECT_EQ(host.sent.find("101X"), std::string::npos) << host.sent;
}

}  // namespace

namespace {

// ---- A trace bounded whatever the host does --------------------------------------

class BoundedTrace : public RunTest {};

TEST_F(BoundedTrace, ALinkReportedComingUpAtEveryPassIsUpAndCommandsGoOut)
{
    host.linkStateAfter = 1;
    host.commands.push_back(Command("77", "101"));
    host.guests["101"] = Guest{"Ivana", "Horvat", "hrvatski"};
    host.stopAfterPasses = 6;
    RunDriver();
    // One recovery and its keep-alive; then the link is up and the
    // check-out is fetched and sent.
    EXPECT_EQ(LinesStartingWith(host.shown, "Ponovo je uspostavljena veza"), 1u);
    EXPECT_EQ(Occurrences(host.sent, "Command=\"keepAlive\""), 1u) << host.sent;
    EXPECT_EQ(Occurrences(host.sent, "Command=\"checkOut\""), 1u) << host.sent;
    EXPECT_EQ(Occurrences(TraceText(), "Upozorenje: GetLinkState je vratio 1 u dva uzastopna prolaza"), 1u);
}

// Over a simulated hour, a host whose every send fails and whose every
// fetch is empty: each warning is written whole at its first occurrence,
// then once every ten minutes with the count of those not written.
TEST_F(BoundedTrace, RepeatedWarningsAreWrittenOnceAndThenCounted)
{
    const int passes = 3600;
    host.stopAfterPasses = passes;
    host.sendResults.assign(100000, 5);
    host.beforeLinkPoll = [](int) { DrivenClockAdvanceMs(1000); };
    fakeRecord = host.Context();
    DriverContext record = *fakeRecord;
    record.GetPendingCommand = hostbug::PendingNothingFilled;
    EXPECT_EQ(driver.Run(&record), 0);
    const std::string trace = TraceText();
    for (const char *warning : {"Upozorenje: GetPendingCommand je vratio 0, a command->code je prazan",
                                "Slanje nije uspjelo: SendData je vratio 5"}) {
        SCOPED_TRACE(warning);
        const size_t written = Occurrences(trace, warning);
        EXPECT_GE(written, 6u);
        EXPECT_LE(written, 7u);
        EXPECT_NE(trace.find(" puta od prethodnog upozorenja)"), std::string::npos);
    }
    // The commands' result codes still reach the host at every pass, and the
    // operator sees no line for a command without a code.
    EXPECT_EQ(Calls({"CommandError"}).size(), static_cast<size_t>(passes));
    EXPECT_EQ(LinesStartingWith(host.shown, "Nije poslano: Nepoznata komanda"), 0u);
}

}  // namespace
