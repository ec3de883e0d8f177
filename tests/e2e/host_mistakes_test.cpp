// The mistakes hosts make, each one a host with that bug, run against the
// checking module (pbxdriver-check): each is named in the trace, with the
// callback, what was expected and what came, and counted in the summary line
// at the end of Run. The mistakes that every build reports (a record it
// cannot run with, a loop that spins, GetLinkState 1 on every pass, a failed
// send, a slow callback, the stop value) are run against the product module
// too, which writes the same lines and no checks; the rows that would break
// the heap of the product module are run against the checking module alone.
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver_lines.h"

#include "host_bugs.h"
#include "run_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// The fake host's own record, for the bugs that wrap one of its callbacks.
const DriverContext *fakeRecord = nullptr;
int badCalls = 0;                    // calls made by a bug so far
PbxText keptText = nullptr;          // a text a bug holds on to
std::string seenAfterFree;           // what a bug read from a text the driver had freed

int32_t PBX_CALL PendingWithNothingFilled(PbxHostHandle, HotelCommand *)
{
    return ++badCalls <= 3 ? 0 : 1;
}

int32_t PBX_CALL ReadByteWithoutStoring(PbxHostHandle h, unsigned char *value)
{
    if (++badCalls <= 200) return 0;
    return fakeRecord->ReadByte(h, value);
}

void PBX_CALL GuestReleasedTwice(PbxHostHandle h, PbxText extension, GuestInfo *guest)
{
    fakeRecord->GetGuestInfo(h, extension, guest);  // releases it once
    PbxTextRelease(extension);
}

void PBX_CALL GuestNeverReleased(PbxHostHandle h, PbxText extension, GuestInfo *guest)
{
    keptText = PbxTextAddRef(extension);  // the fake host releases one: this one stays
    fakeRecord->GetGuestInfo(h, extension, guest);
}

void PBX_CALL DoneFreesTheTexts(PbxHostHandle h, HotelCommand *command)
{
    fakeRecord->CommandDone(h, command);
    PbxTextRelease(command->code);
    PbxTextRelease(command->extension);
}

GuestInfo *keptGuest = nullptr;  // a guest record a bug holds on to

void PBX_CALL GuestKept(PbxHostHandle h, PbxText extension, GuestInfo *guest)
{
    fakeRecord->GetGuestInfo(h, extension, guest);
    keptGuest = guest;
}

void PBX_CALL DoneFreesTheGuestsName(PbxHostHandle h, HotelCommand *command)
{
    fakeRecord->CommandDone(h, command);
    if (keptGuest != nullptr) PbxTextRelease(keptGuest->namePart1);
    keptGuest = nullptr;
}

int32_t PBX_CALL SendReturnsTheLength(PbxHostHandle h, const char *bytes, int32_t length)
{
    fakeRecord->SendData(h, bytes, length);
    return length;
}

void PBX_CALL PostCallBlocksFortySeconds(PbxHostHandle h, int32_t kind, const DateTimeValue *start,
                                         const DateTimeValue *startAgain, const TimeSpanValue *duration,
                                         const char *extension, int32_t zero, double price, const char *dialled)
{
    fakeRecord->PostCallRecord(h, kind, start, startAgain, duration, extension, zero, price, dialled);
    DrivenClockAdvanceMs(40000);
}

// Blocks on the second of the lines shown for a message received (a host
// that waits for the operator there).
void PBX_CALL ShownLineBlocksFortySeconds(PbxHostHandle h, const DateTimeValue *when, const char *line)
{
    fakeRecord->ShowMessage(h, when, line);
    if (std::strncmp(line, "Primljena je poruka", 19) == 0) DrivenClockAdvanceMs(40000);
}

// Blocks 40 s once, at the first poll that finds no byte, then reads as the
// fake host does.
int32_t PBX_CALL ReadByteBlocksFortySeconds(PbxHostHandle h, unsigned char *value)
{
    const int32_t result = fakeRecord->ReadByte(h, value);
    if (result != 0 && ++badCalls == 1) DrivenClockAdvanceMs(40000);
    return result;
}

// A link that is gone, as a paced host reports it: each read waits 200 ms
// for the link, then says so.
int32_t PBX_CALL ReadByteLinkGone(PbxHostHandle, unsigned char *)
{
    DrivenClockAdvanceMs(200);
    return -99;
}

int32_t PBX_CALL StopAsGarbage(PbxHostHandle)
{
    return 1234567;
}

// Two check-ins whose texts only the driver holds; the host keeps the first
// one's code past CommandDone, reads it at the next fetch and releases it.
int32_t PBX_CALL PendingOwnTexts(PbxHostHandle, HotelCommand *command)
{
    if (keptText != nullptr) {
        seenAfterFree = keptText;
        PbxTextRelease(keptText);
        keptText = nullptr;
    }
    if (++badCalls > 2) return 1;
    PbxTextAssign(&command->code, "76");
    PbxTextAssign(&command->extension, "101");
    return 0;
}

void PBX_CALL DoneKeepsThePointer(PbxHostHandle h, HotelCommand *command)
{
    fakeRecord->CommandDone(h, command);
    if (keptText == nullptr && seenAfterFree.empty()) keptText = command->code;  // no reference taken
}

void PacedSpin(FakeHost &host)
{
    host.stopAfterPasses = 20000;
    host.beforeLinkPoll = [](int poll) {
        if (poll % 10 == 0) DrivenClockAdvanceMs(1);  // 10 000 passes a second
    };
}

void CheckIn(FakeHost &host)
{
    host.commands.push_back(Command("76", "101"));
    host.guests["101"] = Guest{"Ivana", "Horvat", "hrvatski"};
    host.stopAfterPasses = 3;
}

// A call record from the exchange, in a run of three passes.
void OneCallRecord(FakeHost &host)
{
    host.QueueFrame(Msg("callInfo", 1,
                        Data("exten", "21") + Data("dst", "0981") + Data("billsec", "65") + Data("price", "1.50") +
                            Data("callDate", "2025-03-07 06:30:15")));
    host.stopAfterPasses = 3;
}

struct Mistake {
    const char *name;
    void (*arrange)(FakeHost &host, DriverContext &record);
    bool productToo;        // also run against the product module
    const char *everyBuild; // a line both modules write ("" for none)
    const char *check;      // the checking module's line ("" for none)
    const char *summary;    // part of the checking module's summary line
    int32_t result;
};

const Mistake kMistakes[] = {
    {"ReadByteReturnsNoByteAtOnce", [](FakeHost &host, DriverContext &) { PacedSpin(host); }, true,
     "Upozorenje: petlja se vrti bez zastoja: 10000 prolaza u sekundi bez ijedne primljene poruke "
     "(od njih 0 s GetLinkState -1, u 1000 ms)",
     "", "0 gre\x9A" "aka doma\xE6ina; 1 upozorenja: petlja se vrti 1", 0},
    {"GetLinkStateDownAtOnce",
     [](FakeHost &host, DriverContext &) {
         PacedSpin(host);
         host.linkStateAfter = -1;
     },
     true,
     "Upozorenje: petlja se vrti bez zastoja: 10000 prolaza u sekundi bez ijedne primljene poruke "
     "(od njih 10000 s GetLinkState -1, u 1000 ms)",
     "", "0 gre\x9A" "aka doma\xE6ina; 1 upozorenja: petlja se vrti 1", 0},
    {"GetLinkStateOneOnEveryPass",
     [](FakeHost &host, DriverContext &) {
         host.linkStateAfter = 1;
         host.stopAfterPasses = 5;
     },
     true, "Upozorenje: GetLinkState je vratio 1 u dva uzastopna prolaza", "", "upozorenja: GetLinkState 1 zaredom 4", 0},
    {"GetPendingCommandZeroWithNothingPending",
     [](FakeHost &host, DriverContext &record) {
         record.GetPendingCommand = PendingWithNothingFilled;
         host.stopAfterPasses = 3;
     },
     true, "Upozorenje: GetPendingCommand je vratio 0, a command->code je prazan",
     "Provjera: GetPendingCommand: o\xE8" "ekivano 0 samo s popunjenim zapisom, ina\xE8" "e 1, do\x9Alo 0, a "
     "command->code je prazan",
     "GetPendingCommand 3", 0},
    {"ReadByteZeroWithoutStoringAByte",
     [](FakeHost &host, DriverContext &record) {
         record.ReadByte = ReadByteWithoutStoring;
         host.stopAfterPasses = 3;
     },
     true, "",
     "Provjera: ReadByte: o\xE8" "ekivano 0 sa spremljenim bajtom, do\x9Alo 0 bez spremljenog bajta",
     "ReadByte 200", 0},
    {"ExtensionReleasedTwice",
     [](FakeHost &host, DriverContext &record) {
         CheckIn(host);
         record.GetGuestInfo = GuestReleasedTwice;
     },
     false, "",
     "Provjera: GetGuestInfo: o\xE8" "ekivano extension otpu\x9Aten jednom, do\x9Alo otpu\x9Aten 2 puta",
     "GetGuestInfo 1", 0},
    {"CommandDoneFreesTheCommandsTexts",
     [](FakeHost &host, DriverContext &record) {
         CheckIn(host);
         record.CommandDone = DoneFreesTheTexts;
     },
     false, "",
     "Provjera: CommandDone: o\xE8" "ekivano da tekstovi naredbe ostaju driveru, do\x9Alo otpu\x9Aten "
     "command->code (1 put(a))",
     "tekstovi naredbe 2", 0},
    {"CommandDoneFreesTheGuestsName",
     [](FakeHost &host, DriverContext &record) {
         CheckIn(host);
         record.GetGuestInfo = GuestKept;
         record.CommandDone = DoneFreesTheGuestsName;
     },
     false, "",
     "Provjera: CommandDone: o\xE8" "ekivano da tekstovi naredbe ostaju driveru, do\x9Alo otpu\x9Aten "
     "guest->namePart1 (1 put(a))",
     "tekstovi naredbe 1", 0},
    {"ExtensionNeverReleased",
     [](FakeHost &host, DriverContext &record) {
         CheckIn(host);
         record.GetGuestInfo = GuestNeverReleased;
     },
     false, "",
     "Provjera: GetGuestInfo: o\xE8" "ekivano extension otpu\x9Aten jednom (PbxTextRelease) do kraja naredbe, "
     "do\x9Alo nije otpu\x9Aten",
     "GetGuestInfo 1", 0},
    {"PostRoomEventLeftNull",
     [](FakeHost &, DriverContext &record) { record.PostRoomEvent = nullptr; }, true,
     "DriverContext odbijen: nedostaje PostRoomEvent", "", "", PBX_RUN_REFUSED},
    {"SendDataReturnsTheBytesSent",
     [](FakeHost &host, DriverContext &record) {
         CheckIn(host);
         record.SendData = SendReturnsTheLength;
     },
     true,
     "(0 poslano, -99 veza prekinuta), broj bajtova umjesto 0: <Msg Command=\"checkIn\" Sequence=\"0\">",
     "Provjera: SendData: o\xE8" "ekivano 0 (poslano) ili -99 (veza prekinuta), do\x9Alo ", "SendData 1", 0},
    {"ACallbackBlocksFortySeconds",
     [](FakeHost &host, DriverContext &record) {
         OneCallRecord(host);
         record.PostCallRecord = PostCallBlocksFortySeconds;
     },
     true, "Upozorenje: PostCallRecord se vratio tek nakon 40000 ms", "", "upozorenja: spori povratni poziv 1", 0},
    {"AShownLineBlocksFortySeconds",
     [](FakeHost &host, DriverContext &record) {
         OneCallRecord(host);
         record.ShowMessage = ShownLineBlocksFortySeconds;
     },
     true, "Upozorenje: ShowMessage se vratio tek nakon 40000 ms", "", "upozorenja: spori povratni poziv 1", 0},
    {"ReadByteBlocksFortySeconds",
     [](FakeHost &host, DriverContext &record) {
         OneCallRecord(host);
         record.ReadByte = ReadByteBlocksFortySeconds;
     },
     false, "Upozorenje: ReadByte se vratio tek nakon 40000 ms", "", "upozorenja: spori povratni poziv 1", 0},
    {"IsStopRequestedReturnsGarbage",
     [](FakeHost &, DriverContext &record) { record.IsStopRequested = StopAsGarbage; }, true,
     "Kraj komunikacije: zaustavljeno na zahtjev (IsStopRequested 1234567), nakon 0 ms",
     "Provjera: IsStopRequested: o\xE8" "ekivano 0 ili 1, do\x9Alo 1234567", "IsStopRequested 1", 0},
    {"ATextUsedAndReleasedAfterTheDriverFreedIt",
     [](FakeHost &host, DriverContext &record) {
         host.stopAfterPasses = 4;
         record.GetPendingCommand = PendingOwnTexts;
         record.CommandDone = DoneKeepsThePointer;
     },
     false, "",
     "Provjera: PbxTextRelease: o\xE8" "ekivano nijedna upotreba teksta koji je driver oslobodio, do\x9Alo "
     "otpu\x9Aten 1 put(a) nakon osloba\xF0" "anja",
     "otpu\x9Atanje nakon osloba\xF0" "anja 1", 0},
    {"ACallbackDeclaredStdcall",
     [](FakeHost &host, DriverContext &record) {
         OneCallRecord(host);
         hostbug::fake = fakeRecord;
         record.ReadByte = hostbug::StdcallReadByte();
     },
     false, "",
     "Provjera: ReadByte: o\xE8" "ekivano __cdecl (PBX_CALL: pozivatelj skida argumente sa stoga), do\x9Alo "
     "funkcija je sama skinula 8 bajtova argumenata: deklarirana je kao __stdcall",
     "konvencija poziva", 0},
    {"TheCommandsCodeReleasedBeforeCommandDone",
     [](FakeHost &host, DriverContext &record) {
         CheckIn(host);
         hostbug::fake = fakeRecord;
         hostbug::fetched = nullptr;
         hostbug::codeReleases = 1;
         record.GetPendingCommand = hostbug::PendingRemembered;
         record.IsStopRequested = hostbug::StopReleasingTheCode;
     },
     false, "",
     "Provjera: IsStopRequested: o\xE8" "ekivano da tekstovi naredbe ostaju driveru, do\x9Alo otpu\x9Aten "
     "command->code (1 put(a))",
     "tekstovi naredbe 1", 0},
};

struct Outcome {
    int32_t result = 0;
    std::string trace;
    Lines shown;
};

class HostMistakes : public ::testing::TestWithParam<Mistake> {
protected:
    void SetUp() override
    {
        DrivenClockSetMs(kStartMs);
        DrivenClockSetLocal(2009, 3, 5, 9, 5, 7);
        badCalls = 0;
        keptText = nullptr;
        keptGuest = nullptr;
        seenAfterFree.clear();
    }

    Outcome RunWith(const char *module)
    {
        DriverLibrary driver;
        EXPECT_TRUE(driver.Load(module)) << driver.Error();
        FakeHost host;
        host.driverName = std::string("MISTAKE") + GetParam().name;
        host.AcknowledgeEverything();
        host.stopAtQuery = 0;
        const std::string path = ProgramFolder() + "20090305-" + host.driverName + "-2.trace";
        std::remove(path.c_str());
        fakeRecord = host.Context();
        DriverContext record = *fakeRecord;
        GetParam().arrange(host, record);
        Outcome run;
        run.result = driver.Run(&record);
        driver.Unload();
        run.trace = ReadFile(path);
        run.shown = host.shown;
        std::remove(path.c_str());
        if (keptText != nullptr) PbxTextRelease(keptText);  // what a bug kept
        keptText = nullptr;
        return run;
    }
};

bool Holds(const std::string &trace, const char *part)
{
    return trace.find(part) != std::string::npos;
}

TEST_P(HostMistakes, TheCheckingModuleNamesTheMistake)
{
    const Mistake &m = GetParam();
    const Outcome run = RunWith(DriverLibrary::CheckingModuleName());
    EXPECT_EQ(run.result, m.result);
    if (*m.everyBuild) {
        EXPECT_TRUE(Holds(run.trace, m.everyBuild)) << run.trace;
    }
    if (*m.check) {
        EXPECT_TRUE(Holds(run.trace, m.check)) << run.trace;
    }
    // A text the driver freed reads as "[freed]" (here its first two bytes,
    // the length of "76") to a host that kept it.
    if (std::strcmp(m.name, "ATextUsedAndReleasedAfterTheDriverFreedIt") == 0) {
        EXPECT_EQ(seenAfterFree, "[f");
    }
    if (m.result == PBX_RUN_REFUSED) {
        // Nothing but the refusal: no loop ran, no summary.
        EXPECT_EQ(run.shown, (Lines{m.everyBuild}));
        EXPECT_FALSE(Holds(run.trace, "Provjera: ")) << run.trace;
        EXPECT_TRUE(Holds(run.trace, "Kraj komunikacije: DriverContext odbijen\r\n")) << run.trace;
        return;
    }
    const std::string summary = std::string("Provjera: kraj rada, ");
    const size_t at = run.trace.rfind(summary);
    ASSERT_NE(at, std::string::npos) << run.trace;
    const std::string line = run.trace.substr(at, run.trace.find('\r', at) - at);
    EXPECT_TRUE(Holds(line, m.summary)) << line;
    // The summary is the last line, after the end line.
    EXPECT_EQ(run.trace.find('\n', at), run.trace.size() - 1);
    EXPECT_TRUE(Holds(run.trace, "Kraj komunikacije: ")) << run.trace;
}

// The rows that do not break the heap of a module without the checks.
class EveryBuild : public HostMistakes {};

std::vector<Mistake> ProductRows()
{
    std::vector<Mistake> rows;
    for (const Mistake &m : kMistakes) {
        if (m.productToo) rows.push_back(m);
    }
    return rows;
}

TEST_P(EveryBuild, TheProductModuleWritesWhatEveryBuildWrites)
{
    const Mistake &m = GetParam();
    const Outcome run = RunWith(DriverLibrary::ModuleName());
    EXPECT_EQ(run.result, m.result);
    if (*m.everyBuild) {
        EXPECT_TRUE(Holds(run.trace, m.everyBuild)) << run.trace;
    }
    EXPECT_FALSE(Holds(run.trace, "Provjera: ")) << run.trace;
}

// What is no mistake of the host: time that no callback of it took is
// named as no callback's, in either module.
const Mistake kNoMistakes[] = {
    // The link goes while the driver waits for the answer to a check-in:
    // the wait polls the lost link for 16 s, and the next callback is not
    // slow for it.
    {"TheAnswerWaitOnALostLink",
     [](FakeHost &host, DriverContext &record) {
         CheckIn(host);
         record.ReadByte = ReadByteLinkGone;
     },
     true, "", "", "nijedna gre\x9Aka doma\xE6ina", 0},
};

class NoMistake : public HostMistakes {};

TEST_P(NoMistake, NoCallbackIsNamedSlowInEitherModule)
{
    for (const char *module : {DriverLibrary::ModuleName(), DriverLibrary::CheckingModuleName()}) {
        const Outcome run = RunWith(module);
        EXPECT_EQ(run.result, GetParam().result) << module;
        EXPECT_TRUE(Holds(run.trace, "Kraj komunikacije: ")) << module << run.trace;
        EXPECT_FALSE(Holds(run.trace, "se vratio tek nakon")) << module << run.trace;
    }
}

// A host whose ReadByte, at random calls, returns 0 without a byte or a
// value outside its set, over hours of a driven clock: each of the two
// mistakes is named whole at its first occurrence (neither hides the
// other), then written again only once ten minutes have passed, with the
// count of those not written; the summary counts every one.
std::mt19937 mistakeRandom;
uint32_t mistakesMade[2];

int32_t PBX_CALL ReadByteMistakenAtRandom(PbxHostHandle h, unsigned char *value)
{
    const uint32_t roll = mistakeRandom() % 40;
    if (roll < 2) {
        ++mistakesMade[roll];
        return roll == 0 ? 0 : 2;
    }
    return fakeRecord->ReadByte(h, value);
}

// What the trace tells of each of the two mistakes: when it was last
// written, how many times, and how many it told of, the counts of the lines
// written again included.
struct MistakeTally {
    uint32_t lastAt[2] = {0, 0};
    uint32_t written[2] = {0, 0};
    uint32_t told[2] = {0, 0};  // written, and counted in the lines written again
};

class MistakesOverHours : public HostMistakes {
protected:
    // Hours of the checking module against the mistaken ReadByte; the trace
    // the day wrote.
    void RunOverHours(std::string *trace)
    {
        DriverLibrary driver;
        ASSERT_TRUE(driver.Load(DriverLibrary::CheckingModuleName())) << driver.Error();
        FakeHost host;
        host.driverName = "MISTAKESOVERHOURS";
        host.AcknowledgeEverything();
        host.stopAtQuery = 0;
        host.stopAfterPasses = 8000 + static_cast<int>(mistakeRandom() % 4000);
        host.emptyReadMs = 5;  // a wait for an answer that a NUL spoilt ends
        std::mt19937 *random = &mistakeRandom;
        host.beforeLinkPoll = [random](int) { DrivenClockAdvanceMs(200 + (*random)() % 1600); };
        const std::string path = ProgramFolder() + "20090305-" + host.driverName + "-2.trace";
        std::remove(path.c_str());
        fakeRecord = host.Context();
        DriverContext record = *fakeRecord;
        record.ReadByte = ReadByteMistakenAtRandom;
        EXPECT_EQ(driver.Run(&record), 0);
        driver.Unload();
        *trace = ReadFile(path);
        std::remove(path.c_str());
    }

    // Each line that names one of the mistakes: whole the first time, then
    // only ten minutes after the last, with the count of those not written.
    static void Tally(const std::string &trace, const std::string (&expected)[2], MistakeTally *tally)
    {
        std::istringstream lines(trace);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            for (int k = 0; k < 2; ++k) {
                if (line.compare(9, expected[k].size(), expected[k]) != 0) continue;
                const uint32_t at = static_cast<uint32_t>(std::stoi(line.substr(0, 2)) * 3600 +
                                                          std::stoi(line.substr(3, 2)) * 60 + std::stoi(line.substr(6, 2)));
                std::vector<std::string> count;
                const std::string rest = line.substr(9 + expected[k].size());
                if (tally->written[k] == 0) {
                    EXPECT_EQ(rest, "") << line;
                } else {
                    EXPECT_GE(at - tally->lastAt[k], 600u) << line;
                    ASSERT_TRUE(MatchLine(rest, pbxtext::kCheckRepeated, &count)) << line;
                    tally->told[k] += static_cast<uint32_t>(std::stoul(count[0]));
                }
                ++tally->written[k];
                ++tally->told[k];
                tally->lastAt[k] = at;
            }
        }
    }
};

TEST_F(MistakesOverHours, EachIsWrittenAtItsFirstOccurrenceThenEveryTenMinutesWithItsCount)
{
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        mistakeRandom.seed(seed);
        mistakesMade[0] = mistakesMade[1] = 0;
        std::string trace;
        RunOverHours(&trace);
        if (HasFatalFailure()) return;
        const std::string expected[2] = {
            FillLine(pbxtext::kCheckMistake, {"ReadByte", pbxtext::kExpectStoredByte, pbxtext::kCameNoByte}),
            FillLine(pbxtext::kCheckMistake, {"ReadByte", pbxtext::kExpectReadByteResult, "2"})};
        MistakeTally tally;
        Tally(trace, expected, &tally);
        if (HasFatalFailure()) return;
        for (int k = 0; k < 2; ++k) {
            EXPECT_GT(mistakesMade[k], 0u);
            EXPECT_GE(tally.written[k], 2u) << expected[k];
            EXPECT_LE(tally.told[k], mistakesMade[k]);
        }
        // The day holds every mistake in the summary, and none is lost
        // between the lines: those not written again came after the last.
        EXPECT_TRUE(Holds(trace, ("ReadByte " + std::to_string(mistakesMade[0] + mistakesMade[1])).c_str())) << trace;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, NoMistake, ::testing::ValuesIn(kNoMistakes),
                         [](const ::testing::TestParamInfo<Mistake> &row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Rows, HostMistakes, ::testing::ValuesIn(kMistakes),
                         [](const ::testing::TestParamInfo<Mistake> &row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Rows, EveryBuild, ::testing::ValuesIn(ProductRows()),
                         [](const ::testing::TestParamInfo<Mistake> &row) { return row.param.name; });

}  // namespace
