// Faults injected into every host callback that can fail, and into the
// trace file, through Run against the loaded module. Each table runs one
// scenario once cleanly to learn where the faults can go (every send,
// every byte, every stop query), then once per fault, and checks the
// operator lines of the fault and that no hotel command and no exchange
// event is lost or handed over twice.
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <direct.h>
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "driven_clock.h"
#include "driver_library.h"
#include "fake_host.h"

namespace {

using Lines = std::vector<std::string>;

const char kSendFailed[] = "Neuspjelo slanje paketa";
const char kKeepAliveSendFailed[] = "Neuspjelo slanje paketa keepAlive";
const char kKeepAliveLinkGone[] = "Neuspjelo slanje, sistemska gre\x9Aka";
const char kCommandTimeout[] = "Istek vremena za odgovor: Telefonska Centrala se ne odaziva";
const char kKeepAliveTimeout[] = "Telefonska centrala ne odgovara na poruku keepAlive";
const char kWakeUpNotConfirmed[] = "Nije primljena potvrda postavljanja bu\xF0" "enja za 102";
const char kTraceFailed[] = "Nije uspjelo zapisivanje u TRACE datoteku";
const char kAckReceived[] = "Primljen je ACK";
const char kLossShown[] = "Prekinuta je veza sa telefonskom centralom";
const char kRecoveryShown[] = "Ponovo je uspostavljena veza sa telefonskom centralom";

std::string RoomStatus(int sequence, const std::string &extension)
{
    return "<Msg Command=\"roomStatus\" Sequence=\"" + std::to_string(sequence) +
           "\"><Data Field=\"exten\" Value=\"" + extension + "\" Type=\"String\"/>"
           "<Data Field=\"statusCode\" Value=\"3\" Type=\"String\"/></Msg>";
}

PendingCommand Cmd(const char *code, const char *extension)
{
    PendingCommand c;
    c.code = code;
    c.extension = extension;
    if (std::string(code) == "64") {
        c.wakeDate = DateTimeValue{39878.0, 0};          // 2009-03-06
        c.wakeTime = DateTimeValue{36161.0 + 0.25, 0};  // 06:00
    }
    return c;
}

size_t Count(const Lines &lines, const std::string &line)
{
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

size_t CountStarting(const Lines &lines, const std::string &prefix)
{
    size_t n = 0;
    for (const std::string &l : lines) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// One run of the driver: a fresh load of the module, a fresh host and the
// clock at 2009-03-05 09:05:07. The host is kept for the checks.
struct Outcome {
    int32_t result = -1000;
    int leakedTexts = -1;
    std::unique_ptr<FakeHost> host;

    const Lines &calls() const { return host->calls; }
    const Lines &shown() const { return host->shown; }
    // How often the room event for an extension reached the host.
    size_t RoomEvents(const std::string &extension) const
    {
        size_t n = 0;
        for (const std::string &l : host->calls) {
            n += l.compare(0, 14, "PostRoomEvent ") == 0 && l.find("| " + extension + " | 0001") != std::string::npos;
        }
        return n;
    }
    // How often the driver acknowledged the exchange's message `sequence`.
    size_t AcksSent(int sequence) const
    {
        size_t n = 0;
        const std::string mark = "Command=\"*Acknowledgement*\" Sequence=\"" + std::to_string(sequence) + "\"";
        for (const std::string &l : host->calls) {
            n += l.compare(0, 10, "SendData 0") == 0 && l.find(mark) != std::string::npos;
        }
        return n;
    }
};

// The module, loaded once for all cases: a process can load and unload it
// only about a thousand times under Wine (each load takes a thread-local
// storage slot that its unload does not give back).
DriverLibrary *Module()
{
    static DriverLibrary driver;
    static bool loaded = driver.Load();
    if (!loaded) {
        ADD_FAILURE() << driver.Error();
        return nullptr;
    }
    return &driver;
}

std::string TracePath(const std::string &name, int number)
{
    return ProgramFolder() + "20090305-" + name + "-" + std::to_string(number) + ".trace";
}

// Brings the module's process-wide state back to that at load: a run that
// sees the link come up (which resets the protocol state) and then go down,
// and writes its trace (so that no failure of the file is left counting).
// The lines it showed.
Lines ResetModule(DriverLibrary *driver)
{
    FakeHost host;
    host.driverName = "FAULTS-RESET";
    host.linkStates = {1};
    host.sendResults = {-99};
    host.stopAfterPasses = 1;
    driver->Run(host.Context());
    std::remove(TracePath(host.driverName, host.driverNumber).c_str());
    return host.shown;
}

template <typename Setup>
Outcome RunCase(Setup setup)
{
    Outcome out;
    DriverLibrary *driver = Module();
    if (driver == nullptr) return out;
    DrivenClockSetMs(1000000);
    DrivenClockSetLocal(2009, 3, 5, 9, 5, 7);
    ResetModule(driver);
    DrivenClockSetMs(1000000);
    DrivenClockSetLocal(2009, 3, 5, 9, 5, 7);
    out.host = std::make_unique<FakeHost>();
    out.host->driverName = "FAULTS";
    out.host->driverNumber = 8;
    setup(*out.host);
    out.result = driver->Run(out.host->Context());
    out.leakedTexts = out.host->LeakedTexts();
    return out;
}

void RemoveTrace()
{
    std::remove(TracePath("FAULTS", 8).c_str());
}

// Each fetched command ended with CommandDone exactly once.
void ExpectEveryCommandDoneOnce(const Outcome &o, const Lines &commands)
{
    EXPECT_EQ(CountStarting(o.calls(), "GetPendingCommand 0"), commands.size());
    for (const std::string &c : commands) EXPECT_EQ(Count(o.calls(), "CommandDone " + c), 1u) << c;
}

// ------------------------------------------------------------------------
// A short hotel day: three commands, four room events waiting on the link,
// and a keep-alive after two minutes of silence. The exchange acknowledges
// every message the driver originates.

const Lines kDayCommands = {"76 101", "64 102", "77 103"};
const char *const kDayRooms[] = {"201", "202", "203", "204"};

void HotelDay(FakeHost &host)
{
    host.commands = {Cmd("76", "101"), Cmd("64", "102"), Cmd("77", "103")};
    host.guests["101"] = Guest{"Ivan", "Horvat", "hrvatski"};
    for (int i = 0; i < 4; ++i) host.QueueFrame(RoomStatus(i + 1, kDayRooms[i]));
    host.AcknowledgeEverything();
    host.beforeLinkPoll = [](int poll) {
        if (poll == 6) DrivenClockAdvanceMs(121000);
    };
    host.stopAfterPasses = 10;
}

// The kind of each message the driver sent, in order, from a transcript.
std::vector<std::string> SentCommands(const Outcome &o)
{
    std::vector<std::string> kinds;
    for (const std::string &l : o.calls()) {
        if (l.compare(0, 9, "SendData ") != 0) continue;
        const size_t at = l.find("Command=\"");
        kinds.push_back(l.substr(at + 9, l.find('"', at + 9) - at - 9));
    }
    return kinds;
}

TEST(SendFaults, EveryResultAtEverySend)
{
    RemoveTrace();
    const Outcome clean = RunCase(HotelDay);
    ASSERT_EQ(clean.result, 0);
    const std::vector<std::string> kinds = SentCommands(clean);
    // checkIn, four acknowledgements inside its wait, setAlarm, checkOut, keepAlive
    ASSERT_EQ(kinds.size(), 8u);
    ASSERT_EQ(Count(clean.shown(), kAckReceived), 4u);

    const int32_t results[] = {-99, 5, 1, -1};
    int injected = 0;
    for (size_t at = 0; at < kinds.size(); ++at) {
        for (int32_t result : results) {
            SCOPED_TRACE("send " + std::to_string(at) + " (" + kinds[at] + ") returns " + std::to_string(result));
            const Outcome o = RunCase([&](FakeHost &host) {
                HotelDay(host);
                host.sendResults.assign(at, 0);
                host.sendResults.push_back(result);
            });
            ++injected;
            EXPECT_EQ(o.result, 0);
            EXPECT_EQ(o.leakedTexts, 0);
            ASSERT_EQ(SentCommands(o).size(), kinds.size()) << "every message is sent once, none retried";
            ExpectEveryCommandDoneOnce(o, kDayCommands);
            for (const char *room : kDayRooms) EXPECT_EQ(o.RoomEvents(room), 1u) << room;

            const std::string &kind = kinds[at];
            const bool gone = result == -99;
            const bool keepAlive = kind == "keepAlive";
            const bool ack = kind == "*Acknowledgement*";
            EXPECT_EQ(Count(o.shown(), kKeepAliveLinkGone), keepAlive && gone ? 1u : 0u);
            EXPECT_EQ(Count(o.shown(), kKeepAliveSendFailed), keepAlive && !gone ? 1u : 0u);
            EXPECT_EQ(Count(o.shown(), kSendFailed), !keepAlive && !gone ? 1u : 0u);
            // A command whose send reports the link gone ends like a command
            // without an answer; a keep-alive that cannot be sent counts as
            // answered.
            EXPECT_EQ(Count(o.shown(), kCommandTimeout), !keepAlive && !ack && gone ? 1u : 0u);
            EXPECT_EQ(Count(o.shown(), kKeepAliveTimeout), 0u);
            // Only a message of the driver's own that was not sent lacks its answer.
            EXPECT_EQ(Count(o.shown(), kAckReceived), ack ? 4u : 3u);
            const bool wakeUpFailed = kind == "setAlarm";
            EXPECT_EQ(Count(o.shown(), kWakeUpNotConfirmed), wakeUpFailed ? 1u : 0u);
            EXPECT_EQ(Count(o.calls(), "CommandError 0001 64 102"), wakeUpFailed ? 1u : 0u);
            if (ack) {
                // The event is still handed over; only its acknowledgement is
                // missing (the events are numbered 1 to 4, as their
                // acknowledgements are sends 1 to 4).
                EXPECT_EQ(o.AcksSent(static_cast<int>(at)), 0u);
            }
        }
    }
    EXPECT_EQ(injected, 32);
    std::printf("faults: %d sends failed\n", injected);
    RemoveTrace();
}

// ------------------------------------------------------------------------
// ReadByte failing at every position: a command whose wait receives a room
// event and then its acknowledgement, and a second event for the main loop.
// The driver keeps the frame it is reading from one poll to the next, so no
// fault of ReadByte loses or repeats anything.

std::string ReadStream()
{
    return FakeHost::Frame(RoomStatus(1, "201")) + FakeHost::AckFrame(0) + FakeHost::Frame(RoomStatus(2, "202"));
}

TEST(ReadFaults, EveryResultAtEveryPosition)
{
    RemoveTrace();
    const std::string stream = ReadStream();
    auto scenario = [&](FakeHost &host, size_t at, int32_t result) {
        host.commands = {Cmd("77", "101")};
        host.QueueBytes(stream.substr(0, at));
        if (result != 0) host.reads.push_back(ScriptedRead{result, 0});
        host.QueueBytes(stream.substr(at));
        host.stopAfterPasses = 3;
    };
    const Outcome clean = RunCase([&](FakeHost &host) { scenario(host, 0, 0); });
    ASSERT_EQ(Count(clean.shown(), kAckReceived), 1u);
    ASSERT_EQ(clean.RoomEvents("201") + clean.RoomEvents("202"), 2u);

    const int32_t results[] = {-99, 1, -1, 7};
    int injected = 0;
    for (size_t at = 0; at <= stream.size(); ++at) {
        for (int32_t result : results) {
            SCOPED_TRACE("ReadByte returns " + std::to_string(result) + " before byte " + std::to_string(at));
            const Outcome o = RunCase([&](FakeHost &host) { scenario(host, at, result); });
            ++injected;
            EXPECT_EQ(o.result, 0);
            EXPECT_EQ(o.leakedTexts, 0);
            ExpectEveryCommandDoneOnce(o, {"77 101"});
            EXPECT_EQ(Count(o.shown(), kAckReceived), 1u);
            EXPECT_EQ(Count(o.shown(), kCommandTimeout), 0u);
            EXPECT_EQ(o.RoomEvents("201"), 1u);
            EXPECT_EQ(o.RoomEvents("202"), 1u);
            EXPECT_EQ(o.AcksSent(1), 1u);
            EXPECT_EQ(o.AcksSent(2), 1u);
            EXPECT_EQ(CountStarting(o.shown(), "Primljen je paket: "), 3u);
            if (testing::Test::HasFailure()) return;
        }
    }
    EXPECT_EQ(injected, static_cast<int>(4 * (stream.size() + 1)));
    std::printf("faults: %d reads failed, at each of %zu positions\n", injected, stream.size() + 1);
    RemoveTrace();
}

// ------------------------------------------------------------------------
// GetLinkState flapping while events arrive: each loss is reported once per
// outage, each recovery once, and every event reaches the host exactly once
// (one message a frame, none cut off by a reset), however the link flaps.

struct FlapCase {
    const char *name;
    std::vector<int32_t> states;
};

// The loss reports the loop must make: once per outage, re-armed by a link
// reported up (0) or by a recovery (1).
size_t LossReports(const std::vector<int32_t> &states)
{
    bool armed = true;
    size_t losses = 0;
    for (int32_t s : states) {
        if (s == -1) {
            losses += armed;
            armed = false;
        } else if (s == 0 || s == 1) {
            armed = true;
        }
    }
    return losses;
}

std::vector<int32_t> Flapping(unsigned seed, size_t passes)
{
    std::vector<int32_t> states;
    const int32_t choices[] = {-1, 0, 1, 2, -1, 0};
    for (size_t i = 0; i < passes; ++i) {
        seed = seed * 1103515245u + 12345u;
        states.push_back(choices[(seed >> 16) % 6]);
    }
    return states;
}

TEST(LinkFaults, FlappingLosesAndRepeatsNothing)
{
    RemoveTrace();
    const FlapCase cases[] = {
        {"DownUp", {0, -1, 0, -1, 0}},
        {"DownRecovered", {-1, 1, -1, -1, 1}},
        {"OddStatesKeepTheReportDisarmed", {-1, 2, -1, 7, -1, 0, -1}},
        {"RecoveredEveryPass", {1, 1, 1, 1, 1}},
        {"LongOutage", {-1, -1, -1, -1, -1, -1, -1, 1}},
        {"Random1", Flapping(1, 60)},
        {"Random2", Flapping(2, 60)},
        {"Random3", Flapping(3, 120)},
    };
    const int kRooms = 12;
    for (const FlapCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> states = c.states;
        states.insert(states.end(), 40, 0);  // then up long enough to receive everything
        const Outcome o = RunCase([&](FakeHost &host) {
            host.linkStates.assign(states.begin(), states.end());
            host.stopAfterPasses = static_cast<int>(states.size());
            host.commands = {Cmd("77", "101"), Cmd("53", "102"), Cmd("65", "103")};
            for (int i = 0; i < kRooms; ++i) host.QueueFrame(RoomStatus(i + 1, std::to_string(301 + i)));
            host.AcknowledgeEverything();
        });
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.leakedTexts, 0);
        const size_t losses = LossReports(states);
        // A 1 right after a 1 is the link still up, not another recovery.
        size_t recoveries = 0;
        for (size_t i = 0; i < states.size(); ++i) recoveries += states[i] == 1 && (i == 0 || states[i - 1] != 1);
        EXPECT_EQ(Count(o.shown(), kLossShown), losses);
        EXPECT_EQ(Count(o.calls(), "ResetLink"), losses);
        EXPECT_EQ(Count(o.calls(), "SetLinkFault 1"), losses);
        EXPECT_EQ(Count(o.shown(), kRecoveryShown), recoveries);
        EXPECT_EQ(Count(o.shown(), kCommandTimeout), 0u);
        ExpectEveryCommandDoneOnce(o, {"77 101", "53 102", "65 103"});
        for (int i = 0; i < kRooms; ++i) {
            EXPECT_EQ(o.RoomEvents(std::to_string(301 + i)), 1u) << 301 + i;
            EXPECT_EQ(o.AcksSent(i + 1), 1u) << i + 1;
        }
    }
    RemoveTrace();
}

// ------------------------------------------------------------------------
// The stop requested at every query of the hotel day (an unknown command
// code among the commands). Run returns at once: nothing is fetched, read or
// sent after the stop is reported; a command fetched just before the stop
// is dropped without CommandDone, every other fetched one gets it once;
// a stop noticed inside a command ends that pass as a command timeout.

void StopDay(FakeHost &host)
{
    HotelDay(host);
    host.commands.insert(host.commands.begin() + 1, Cmd("99", "105"));
}

TEST(StopFaults, StopAtEveryQuery)
{
    RemoveTrace();
    const Outcome clean = RunCase(StopDay);
    ASSERT_EQ(clean.result, 0);
    const int queries = clean.host->stopQueries;
    ASSERT_GT(queries, 10);
    std::printf("faults: a stop at each of %d queries\n", queries);
    for (int q = 1; q <= queries; ++q) {
        SCOPED_TRACE("stop at query " + std::to_string(q));
        const Outcome o = RunCase([&](FakeHost &host) {
            StopDay(host);
            host.stopAfterPasses = 0;
            host.stopAtQuery = q;
        });
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.leakedTexts, 0);
        const Lines &calls = o.calls();
        const auto stop = std::find(calls.begin(), calls.end(), "IsStopRequested 1");
        ASSERT_NE(stop, calls.end());
        const size_t s = static_cast<size_t>(stop - calls.begin());
        size_t laterQueries = 0;
        for (size_t i = s + 1; i < calls.size(); ++i) {
            const std::string callback = calls[i].substr(0, calls[i].find(' '));
            EXPECT_TRUE(callback != "ReadByte" && callback != "SendData" && callback != "GetPendingCommand" &&
                        callback != "GetLinkState" && callback != "GetGuestInfo")
                << calls[i] << " after the stop";
            laterQueries += callback == "IsStopRequested";
        }
        EXPECT_LE(laterQueries, 1u);

        // Where the stop was noticed: the last fetch of its pass, if any.
        size_t passStart = 0, fetch = calls.size();
        for (size_t i = 0; i < s; ++i) {
            if (calls[i].compare(0, 13, "GetLinkState ") == 0) passStart = i;
        }
        for (size_t i = passStart; i < s; ++i) {
            if (calls[i].compare(0, 18, "GetPendingCommand ") == 0) fetch = i;
        }
        bool doneInPass = false;
        for (size_t i = fetch; i < s && fetch < calls.size(); ++i) doneInPass |= calls[i].compare(0, 12, "CommandDone ") == 0;
        // Inside the dispatcher: right after any fetch, in the wait of a
        // command, or right after an unknown code's CommandDone.
        const bool insideCommand =
            fetch < calls.size() &&
            (s == fetch + 1 || (calls[fetch] == "GetPendingCommand 0" &&
                                (!doneInPass || calls[s - 1].compare(0, 12, "CommandDone ") == 0)));
        EXPECT_EQ(Count(o.shown(), kCommandTimeout), insideCommand ? 1u : 0u);
        // In the wait for the keep-alive's answer.
        bool inKeepAliveWait = false;
        for (size_t i = passStart; i < s; ++i) {
            if (calls[i].rfind("SendData 0 <Msg Command=\"keepAlive\"", 0) == 0) inKeepAliveWait = true;
            if (calls[i].find(kAckReceived) != std::string::npos) inKeepAliveWait = false;
        }
        EXPECT_EQ(Count(o.shown(), kKeepAliveTimeout), inKeepAliveWait ? 1u : 0u);

        // Every fetched command is done once, but for one fetched right
        // before the stop.
        const bool droppedAtFetch = fetch == s - 1 && calls[fetch] == "GetPendingCommand 0";
        size_t fetched = CountStarting(calls, "GetPendingCommand 0");
        size_t done = CountStarting(calls, "CommandDone ");
        EXPECT_EQ(done + (droppedAtFetch ? 1 : 0), fetched);
        for (const std::string &c : {std::string("76 101"), std::string("99 105"), std::string("64 102"),
                                     std::string("77 103")}) {
            EXPECT_LE(Count(calls, "CommandDone " + c), 1u) << c;
        }
        if (droppedAtFetch) {
            EXPECT_EQ(calls.back(), "IsStopRequested 1") << "a dropped command gets no callback";
        }
        for (const char *room : kDayRooms) EXPECT_LE(o.RoomEvents(room), 1u) << room;
    }
    RemoveTrace();
}

// ------------------------------------------------------------------------
// A link that never pauses: bytes keep coming with no gap, outside frames,
// in a frame that never ends, or as one endless frame of messages. The
// driver still gets to its stop query and returns while bytes are waiting.

TEST(ReadFaults, LinkThatNeverPausesStillStops)
{
    RemoveTrace();
    std::string messages;
    while (messages.size() < 600000) messages += RoomStatus(1, "201") + "\n";
    const struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"NoiseOutsideFrames", std::string(600000, 'x')},
        {"FrameWithoutEnd", std::string("\x02" "00") + std::string(600000, 'z')},
        {"EndlessFrameOfMessages", std::string("\x02" "00") + messages},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = RunCase([&](FakeHost &host) {
            host.QueueBytes(c.bytes);
            host.stopAtQuery = 3;  // the query at the end of the first pass
        });
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.host->linkPolls, 1);
        EXPECT_EQ(o.host->stopQueries, 3);
        EXPECT_GT(o.host->reads.size(), 0u) << "the stop waited for the link to fall silent";
    }
    RemoveTrace();
}

// ------------------------------------------------------------------------
// The trace file failing: the operator sees one line for every trace line
// that could not be written, and the driver goes on exactly as when the
// file works.

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

size_t CountCrLf(const std::string &text)
{
    size_t n = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++n;
    return n;
}

struct TraceFault {
    const char *name;
    std::string driverName;
    // Prepares the failure; returns an empty text when it is in place, or
    // why this machine cannot produce it (the case is then skipped).
    std::string (*prepare)(const std::string &path);
    void (*cleanUp)(const std::string &path);
};

// A folder where the trace file should be: it cannot be opened as a file.
std::string FolderInTheWay(const std::string &path)
{
    return MakeFolder(path) ? std::string() : "cannot make " + path;
}

void RemoveFolderInTheWay(const std::string &path)
{
    RemoveFolder(path);
}

// A link planted at the trace name, to a device that takes every open: it
// is not followed.
std::string LinkToTheFullDevice(const std::string &path)
{
#ifdef _WIN32
    (void)path;
    return "no /dev/full on Windows";
#else
    std::remove(path.c_str());
    if (access("/dev/full", W_OK) != 0) return "no writable /dev/full";
    if (symlink("/dev/full", path.c_str()) != 0) return "cannot link " + path + " to /dev/full";
    return std::string();
#endif
}

void RemoveLink(const std::string &path)
{
    std::remove(path.c_str());
}

#ifndef _WIN32
struct rlimit sizeLimitBefore;
void (*sizeSignalBefore)(int) = SIG_DFL;
#endif

// A full disk: the file opens, and every write is refused. The process's
// limit on the size of files, set to nothing, fails a write as a full disk
// does (with EFBIG for ENOSPC).
std::string FullDisk(const std::string &path)
{
#ifdef _WIN32
    (void)path;
    return "no limit on the size of files on Windows";
#else
    std::remove(path.c_str());
    std::ofstream create(path, std::ios::binary);
    if (!create) return "cannot create " + path;
    create.close();
    if (getrlimit(RLIMIT_FSIZE, &sizeLimitBefore) != 0) return "no limit on the size of files";
    struct rlimit none = sizeLimitBefore;
    none.rlim_cur = 0;
    sizeSignalBefore = std::signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &none) != 0) return "cannot limit the size of files";
    return std::string();
#endif
}

void RemoveFullDisk(const std::string &path)
{
#ifndef _WIN32
    setrlimit(RLIMIT_FSIZE, &sizeLimitBefore);
    std::signal(SIGXFSZ, sizeSignalBefore);
#endif
    std::remove(path.c_str());
}

// A trace file without write permission; the super-user writes to it
// anyway.
std::string ReadOnlyFile(const std::string &path)
{
    if (FILE *f = std::fopen(path.c_str(), "wb")) std::fclose(f);
    chmod(path.c_str(), 0444);
    if (FILE *f = std::fopen(path.c_str(), "ab")) {
        std::fclose(f);
        chmod(path.c_str(), 0644);
        std::remove(path.c_str());
        return "this user writes to read-only files (root)";
    }
    return std::string();
}

void RemoveReadOnlyFile(const std::string &path)
{
    chmod(path.c_str(), 0644);
    std::remove(path.c_str());
}

TEST(TraceFaults, EveryWayTheFileFails)
{
    const std::string goodName = "FAULTS";
    std::remove(TracePath(goodName, 8).c_str());
    const Outcome clean = RunCase(HotelDay);
    const std::string written = ReadFile(TracePath(goodName, 8));
    std::remove(TracePath(goodName, 8).c_str());
    ASSERT_EQ(CountStarting(clean.shown(), kTraceFailed), 0u);
    // The last lines are the loss report of the pass that ends the run and
    // the end line, which the fake host leaves out of its transcript; the
    // others each have their operator line when the file fails.
    const std::string lastLines = "09:07:08 Detektiran je prekid komunikacije\r\n"
                                  "09:07:08 Kraj komunikacije: zaustavljeno na zahtjev (IsStopRequested 1), "
                                  "nakon 121000 ms\r\n";
    ASSERT_EQ(written.substr(written.size() - std::min(written.size(), lastLines.size())), lastLines);
    const size_t traceLines = CountCrLf(written) - 2;
    ASSERT_GT(traceLines, 10u);

    const TraceFault faults[] = {
        {"FolderInTheWay", "FAULTS-DIR", &FolderInTheWay, &RemoveFolderInTheWay},
        {"FullDisk", "FAULTS-FULL", &FullDisk, &RemoveFullDisk},
        {"LinkToTheFullDevice", "FAULTS-LINK", &LinkToTheFullDevice, &RemoveLink},
        {"ReadOnlyFile", "FAULTS-RO", &ReadOnlyFile, &RemoveReadOnlyFile},
    };
    int survived = 0;
    for (const TraceFault &f : faults) {
        SCOPED_TRACE(f.name);
        const std::string path = TracePath(f.driverName, 8);
        // Prepared once the module has been reset (which writes a trace of
        // its own), just before the run.
        std::string why;
        const Outcome o = RunCase([&](FakeHost &host) {
            HotelDay(host);
            host.driverName = f.driverName;
            why = f.prepare(path);
        });
        f.cleanUp(path);
        if (!why.empty()) {
            std::printf("[ SKIPPED  ] TraceFaults %s: %s\n", f.name, why.c_str());
            continue;
        }
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.leakedTexts, 0);
        // The failure is said once, at the first line, with the file and
        // the system's reason; the run's other lines are counted, not
        // shown (the run lasts two minutes, so no hourly count falls in
        // it).
        const std::string failedPrefix = std::string(kTraceFailed) + " " + path + ": ";
        EXPECT_EQ(CountStarting(o.shown(), kTraceFailed), 1u);
        ASSERT_EQ(CountStarting(o.shown(), failedPrefix), 1u);
        const std::string said = *std::find_if(o.shown().begin(), o.shown().end(), [&](const std::string &l) {
            return l.compare(0, failedPrefix.size(), failedPrefix) == 0;
        });
        EXPECT_GT(said.size(), failedPrefix.size() + 4) << "no reason given: " << said;
        // Apart from that line, the host sees exactly what it sees when the
        // file works.
        Lines calls;
        for (const std::string &l : o.calls()) {
            if (l.find(kTraceFailed) == std::string::npos) calls.push_back(l);
        }
        EXPECT_EQ(calls, clean.calls());
        // The next line written says how many were lost: every line of the
        // run, the two the transcript leaves out included.
        const Lines again = ResetModule(Module());
        EXPECT_EQ(Count(again, "TRACE datoteka " + TracePath("FAULTS-RESET", 2) +
                                   " ponovo se zapisuje; nije zapisano " + std::to_string(CountCrLf(written)) +
                                   " redaka"),
                  1u);
        ++survived;
    }
    // A folder in the way fails everywhere, a full disk and a link to the
    // full device on Linux; a read-only file only for a user other than
    // root. (A driverName naming a missing or read-only folder is no longer
    // a way: it is refused.)
#ifdef _WIN32
    EXPECT_GE(survived, 1);
#else
    EXPECT_GE(survived, 3);
#endif
    std::printf("faults: the trace file failed in %d ways\n", survived);
}

}  // namespace
