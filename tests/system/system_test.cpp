// The whole chain as it runs in a hotel: the front desk's command line,
// pbx_host with the driver module on a SQLite database, and pbx_simulator
// as the exchange, over loopback TCP and over a pseudo-terminal pair.
//
// The same tests run the Windows programs under Wine (see CMakeLists.txt),
// told by the environment:
//   PBX_SYSTEM_HOST, PBX_SYSTEM_SIMULATOR  the command that runs each, its
//       words separated by '|' (e.g. "wine-run.sh|PREFIX|pbx_host.exe")
//   PBX_SYSTEM_STOP_SIGNAL=INT  the host's stop request is SIGINT (Wine
//       hands it to the program as Ctrl+C), not SIGTERM
//   PBX_SYSTEM_COM_DEVICES  Wine's device folder: the pseudo-terminal is
//       mapped there to COM5 and the host opens COM5
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "hotel_db.h"
#include "processes.h"

namespace {

// The words come back as a fresh vector, to which the callers append their options. The last word
// must be the program itself: the test of a damaged page looks at its ending to tell an .exe.
std::vector<std::string> HostCommand() { return CommandFromEnvironment("PBX_SYSTEM_HOST", PBX_HOST_PATH); }
std::vector<std::string> SimulatorCommand()
{
    return CommandFromEnvironment("PBX_SYSTEM_SIMULATOR", PBX_SIMULATOR_PATH);
}

// The status is what Process::Wait returned, and err is what the command left on its error output.
// The standard output is not carried here; a test that needs it reads desk.out in its folder
// before the next Desk call uses that name again.
struct FrontDeskResult {
    int status;
    std::string err;
};

// One call of an event from the simulator's JSON.
struct SentEvent {
    std::string command;
    std::map<std::string, std::string> fields;
    // One word as the exchange recorded it. CallRecordTest counts "positive" alone as answered.
    std::string answer;
};

// Every test works in a folder of its own that holds the database, the scenario, the port file,
// the state file and the programs' outputs. The usual order is Queue, then StartSimulator, then
// StartHost: the simulator picks its address itself, so the host can only be started once that is
// known. The checks on Room, Events and Rows come after the simulator has ended.
class SystemTest : public ::testing::Test {
protected:
    std::string dir;
    Process simulator, host;

    void SetUp() override
    {
        // mkdtemp writes the folder's name over the six X's in place, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/pbx_system_XXXXXX";
        dir = mkdtemp(pattern);
    }

    void TearDown() override
    {
        // This has to come before the folder is removed, since both programs write their output
        // into files there.
        if (HasFailure()) {
            std::printf("--- simulator output\n%s%s--- host output\n%s%s", simulator.Out().c_str(),
                        simulator.Err().c_str(), host.Out().c_str(), host.Err().c_str());
        }
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    // The host's side files are named by adding to this path, as in hotel.db-wal, hotel.db-run,
    // hotel.db-reserve and hotel.db-committed, so the tests build their names from it too.
    std::string Db() const { return dir + "/hotel.db"; }

    // Runs one front desk command to its end and hands back its status and error text without
    // judging them, because many tests expect a refusal. When db is left empty the command works
    // on the test's own database.
    FrontDeskResult Desk(const std::vector<std::string> &args, const std::string &db = "")
    {
        Process p;
        std::vector<std::string> all = HostCommand();
        // The option --db stands before the command word, which comes first in args, so args can
        // hold the command exactly as the front desk would type it.
        all.insert(all.end(), {"--db", db.empty() ? Db() : db});
        all.insert(all.end(), args.begin(), args.end());
        p.Start(all, dir + "/desk.out", dir + "/desk.err");
        const int status = p.Wait(5);
        return {status, p.Err()};
    }

    // Puts commands in the queue through the real command line, in the order given. It returns
    // void because the ASSERT macros need that. A failed one leaves only this function: the
    // failure is recorded, but the calling test goes on.
    void Queue(const std::vector<std::vector<std::string>> &commands)
    {
        // The front desk commands refuse to make a database, so it has to be created first. A
        // database that a test has already made or altered is kept.
        if (!Exists(Db())) {
            ASSERT_EQ(Desk({"create"}).status, 0);
        }
        for (const auto &c : commands) {
            const FrontDeskResult r = Desk(c);
            ASSERT_EQ(r.status, 0) << c[0] << ": " << r.err;
        }
    }

    // Starts the simulator with the scenario and waits for its port (or the
    // pseudo-terminal's path).
    std::string StartSimulator(const std::string &scenario, const std::vector<std::string> &options = {})
    {
        // The stream is a temporary and closes at the end of this statement, so the whole scenario
        // is on disk before the simulator starts to read it.
        std::ofstream(dir + "/scenario") << scenario;
        std::vector<std::string> args = SimulatorCommand();
        args.insert(args.end(), {"--scenario", dir + "/scenario", "--state", dir + "/state.json", "--port-file",
                                 dir + "/port"});
        bool pty = false;
        // With --pty the simulator opens a pseudo-terminal and gets no port option. Otherwise it
        // is given port 0, which lets the system choose a free one, and the port file tells which.
        for (const std::string &o : options) pty = pty || o == "--pty";
        if (!pty) args.insert(args.end(), {"--port", "0"});
        args.insert(args.end(), options.begin(), options.end());
        simulator.Start(args, dir + "/sim.out", dir + "/sim.err");
        // The empty string is the only sign that the simulator did not come up in time, so a
        // caller that needs the address checks for it.
        if (!WaitUntil([&] { return Exists(dir + "/port"); }, 5)) return std::string();
        std::string where = ReadFile(dir + "/port");
        while (!where.empty() && where.back() == '\n') where.pop_back();
        return where;
    }

    // Returns once the process is started, without waiting for a connection. Callers find out what
    // happened from the simulator's end or from the host's output. The link argument is the
    // transport with its settings, such as --tcp with an address or --serial with a device and a
    // baud rate.
    void StartHost(const std::vector<std::string> &link)
    {
        std::vector<std::string> args = HostCommand();
        args.insert(args.end(), {"--db", Db(), "run", "--name", "SYSTEST"});
        args.insert(args.end(), link.begin(), link.end());
        host.Start(args, dir + "/host.out", dir + "/host.err");
    }

    // Runs the scenario to its end over TCP with the host running, then
    // stops the host; returns the simulator's exit status.
    int RunDay(const std::string &scenario, const std::vector<std::string> &options = {})
    {
        const std::string port = StartSimulator(scenario, options);
        // This is an EXPECT because a fatal assertion cannot stand in a function that returns a
        // value. After a failure the run goes on and ends by its time limits.
        EXPECT_FALSE(port.empty()) << "the simulator did not start";
        StartHost({"--tcp", "127.0.0.1:" + port});
        // The simulator ends by itself when its scenario reaches quit, so the scenario decides how
        // long the day lasts. The 60 seconds only bound a scenario that waits for something that
        // does not come.
        const int status = simulator.Wait(60);
        // The exchange's last answer may still be on its way to the driver:
        // a stop now would end the command unconfirmed.
        WaitUntil([&] { return Rows("SELECT COUNT(*) FROM commands") == std::vector<std::vector<std::string>>{{"0"}}; },
                  5);
        EXPECT_EQ(host.Stop(5), 0) << "the host did not stop cleanly on SIGTERM";
        return status;
    }

    std::string State() const { return ReadFile(dir + "/state.json"); }

    // The exchange's view of one extension, as its JSON object text.
    std::string Room(const std::string &extension) const
    {
        // The search text includes the start of the object, as in "101": {"guest". The bare number
        // also turns up as a field value in the events and would lead to the wrong place. The
        // object is cut at the first closing brace, which holds as long as a room contains no
        // nested object and no name with a brace in it.
        const std::string state = State();
        const size_t at = state.find("\"" + extension + "\": {\"guest\"");
        if (at == std::string::npos) return "(absent)";
        const size_t from = state.find('{', at);
        // The length is closing brace minus opening brace plus one, so both braces are in the
        // result and it can be compared with a complete object text.
        return state.substr(from, state.find('}', from) - from + 1);
    }

    // Reads the events out of the state file with regular expressions and keeps their order. There
    // is no JSON parser behind it: an event written with other spacing or another order of keys
    // would not match and would be left out without a word.
    std::vector<SentEvent> Events() const
    {
        std::vector<SentEvent> events;
        const std::string state = State();
        // An event that is still unanswered is listed under "unacknowledged" as well. Cutting the
        // text there keeps it from being counted twice. Were the name absent, find would give npos
        // and the whole text would be taken.
        const std::string list = state.substr(0, state.find("\"unacknowledged\""));
        // The groups are the command, the inside of the fields object and the answer. The fields
        // group stops at the first closing brace, and the answer must be a single word.
        const std::regex line(R"re(\{"sequence": \d+, "command": "([^"]*)", "fields": \{([^}]*)\}, "answer": "(\w+)"\})re");
        const std::regex field(R"re("([^"]*)": "([^"]*)")re");
        for (auto m = std::sregex_iterator(list.begin(), list.end(), line); m != std::sregex_iterator(); ++m) {
            SentEvent e;
            e.command = (*m)[1];
            e.answer = (*m)[3];
            // This copy needs a name of its own: the iterator in the next loop points into the
            // string, so a temporary would be gone while the loop still reads it.
            const std::string fields = (*m)[2];
            for (auto f = std::sregex_iterator(fields.begin(), fields.end(), field); f != std::sregex_iterator(); ++f)
                e.fields[(*f)[1]] = (*f)[2];
            events.push_back(e);
        }
        return events;
    }

    // Opens the database anew for every query, so each call sees what the host has committed by
    // then, also while the host is running. If it cannot be opened, a failure is recorded and no
    // rows come back; the test goes on from there. All values are compared as text.
    std::vector<std::vector<std::string>> Rows(const std::string &sql)
    {
        HotelDb db;
        std::string error;
        if (!db.Open(Db(), &error)) {
            ADD_FAILURE() << error;
            return {};
        }
        return db.store.Rows(sql);
    }

    // Joins the operator's lines in the order they were written. The text is UTF-8, as the
    // expectations show, whereas the names in the guests table are kept in Windows-1250.
    std::string Console()
    {
        std::string text;
        for (const auto &r : Rows("SELECT line FROM operator_log ORDER BY id")) text += r[0] + "\n";
        return text;
    }
};

// The front desk refuses a wake-up time that has passed. A time today would fail at some hours of
// the day, while 06:30 on tomorrow's date is still ahead whenever the test runs. The date is a
// local one, in the form the command line takes, as 2031-01-02.
std::string Tomorrow()
{
    const time_t t = time(nullptr) + 86400;
    struct tm fields;
    localtime_r(&t, &fields);
    // The date takes ten characters and the closing null, so 16 is enough for a year of four
    // digits.
    char text[16];
    strftime(text, sizeof text, "%Y-%m-%d", &fields);
    return text;
}

// ---------------------------------------------------------------- Commands

TEST_F(SystemTest, EveryFrontDeskCommandReachesTheExchangesView)
{
    // Worked out once and used for both the commands and the expected result, so that a midnight
    // in the middle of the test cannot make the two differ.
    const std::string day = Tomorrow();
    // Some literals are split because a hex escape takes in every hex digit that follows: without
    // the break, the e of "eljka" or the a after \x8C would become part of the escape. The
    // commands are chosen to depend on each other: guest 103 moves to 205, and the later wake-up
    // and its cancelling go to the new room.
    Queue({{"check-in", "101", "\xC5\xA0ime", "\xC4\x90uri\xC4\x87", "hrvatski"},
           {"check-in", "102", "\xC5\xBD" "eljka", "\xC4\x8C" "a\xC4\x8Di\xC4\x87", "talijanski"},
           {"check-in", "103", "Ana", "M\xC3\xBCller", "engleski"},
           {"wake-up", "101", "06:30", day},
           {"dnd", "101", "on"},
           {"room-change", "103", "205"},
           {"wake-up", "205", "07:15", day},
           {"wake-up-cancel", "205"},
           {"check-out", "102"}});
    // The check-out was queued last, so by the time it arrives the eight commands before it have
    // arrived too, and the scenario need not wait for each of them.
    EXPECT_EQ(RunDay("wait-for checkOut 1 10\nquit\n"), 0) << simulator.Err();

    // This one guest shows several conversions: the S loses its caron, the D with a stroke becomes
    // Dj, the accented c becomes a plain c, "hrvatski" arrives as HR, and the wake-up time gains
    // its seconds.
    EXPECT_EQ(Room("101"), "{\"guest\": \"Sime Djuric\", \"language\": \"HR\", \"doNotDisturb\": true, \"wakeUp\": \"" +
                               day + " 06:30:00\"}");
    // Two different ways to disappear: 102 checked out, and 103 moved to 205, which must not leave
    // the old room behind.
    EXPECT_EQ(Room("102"), "(absent)");
    EXPECT_EQ(Room("103"), "(absent)");
    // Only the Croatian letters lose their accents; the others stay.
    EXPECT_EQ(Room("205"), "{\"guest\": \"Ana M\xC3\xBCller\", \"language\": \"EN\", \"doNotDisturb\": false, \"wakeUp\": \"\"}");
    // The counts add up to ten: the nine queued commands and one keep-alive. Both wake-ups count
    // as setAlarm, also the one for 205 that was cancelled afterwards, and the cancelling is a
    // message of its own, unsetAlarm.
    EXPECT_NE(State().find("\"received\": {\"checkIn\": 3, \"checkOut\": 1, \"doNotDisturb\": 1, \"keepAlive\": 1, "
                           "\"roomChange\": 1, \"setAlarm\": 2, \"unsetAlarm\": 1}"),
              std::string::npos)
        << State();

    EXPECT_EQ(Rows("SELECT COUNT(*) FROM commands"), (std::vector<std::vector<std::string>>{{"0"}}));
    // The log must show the commands in the order they were queued, and an empty error code means
    // that none was reported. In the row of the room change, code 51, extension holds the new room
    // 205 and other_extension the old one, 103.
    EXPECT_EQ(Rows("SELECT code, extension, other_extension, error_code FROM command_log ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"76", "101", "", ""},
                                                     {"76", "102", "", ""},
                                                     {"76", "103", "", ""},
                                                     {"64", "101", "", ""},
                                                     {"53", "101", "", ""},
                                                     {"51", "205", "103", ""},
                                                     {"64", "205", "", ""},
                                                     {"65", "205", "", ""},
                                                     {"77", "102", "", ""}}));
    const std::string console = Console();
    // The comparison is byte by byte, so the two blanks after "za" belong to the expected text,
    // here and in the line for the room change.
    EXPECT_NE(console.find("Poslano je: Prijava za  \xC5\xA0ime \xC4\x90uri\xC4\x87, za telefon 101"), std::string::npos);
    // The check-out and the room change name the guest they concern, though
    // the front desk has moved on by the time they are sent.
    EXPECT_NE(console.find("Poslano je: Odjava \xC5\xBD" "eljka \xC4\x8C" "a\xC4\x8Di\xC4\x87, za telefon 102"),
              std::string::npos);
    EXPECT_NE(console.find("Poslano je: Promjena sobe za  Ana M\xC3\xBCller, za telefon 205"), std::string::npos);
}

// ---------------------------------------------------------------- Call records

struct CallCase {
    // Also becomes the name of the test, so it may hold only letters, digits and underscores and
    // must be unique among the cases.
    const char *name;
    const char *scenario;
    // How many connections the exchange must have counted by the end. The cases drop the link
    // once, which makes two.
    int connections;
    bool resends;  // the drop comes while calls await their acknowledgement
    std::vector<std::string> options = {};
};

class CallRecordTest : public SystemTest, public ::testing::WithParamInterface<CallCase> {};

// Compares three collections of calls: those the exchange sent, those it holds a positive answer
// for, and those in the database. A call is known by its dialled number and its billed seconds,
// which the scenarios keep distinct.
TEST_P(CallRecordTest, EveryAcknowledgedCallIsInTheDatabaseExactlyOnce)
{
    const CallCase &c = GetParam();
    // The exchange keeps what was not acknowledged and sends it again after
    // the reconnect: in the end every call is answered.
    EXPECT_EQ(RunDay(c.scenario, c.options), 0) << simulator.Err();

    // These are multisets because a call stored twice must stay visible as two entries. In a plain
    // set the copies would merge, and the very fault this test looks for would pass.
    std::multiset<std::pair<std::string, std::string>> answered, sent;
    for (const SentEvent &e : Events()) {
        if (e.command != "callInfo") continue;
        // The driver drops the leading 0 of the dialled number.
        const std::string dialled = e.fields.at("dst").substr(1);
        // For example, the fourth call of a burst with dst=02{i} and billsec=10{i} has the number
        // 024 and 104 seconds, and is kept as the pair 24 and 104. The database must hold that
        // same pair.
        sent.insert({dialled, e.fields.at("billsec")});
        if (e.answer == "positive") answered.insert({dialled, e.fields.at("billsec")});
    }
    std::multiset<std::pair<std::string, std::string>> stored;
    for (const auto &r : Rows("SELECT dialled, billed_seconds FROM call_records")) stored.insert({r[0], r[1]});

    // Without this check a run in which nothing was sent would pass, since three empty collections
    // are equal.
    ASSERT_FALSE(answered.empty());
    // The two loops name the single call that is missing, doubled or unknown. The two comparisons
    // after them make the full claim: stored equals answered, and answered equals sent.
    for (const auto &call : answered) EXPECT_EQ(stored.count(call), 1u) << call.first << " " << call.second;
    for (const auto &call : stored) EXPECT_EQ(sent.count(call), 1u) << "never sent: " << call.first;
    EXPECT_EQ(stored, answered);
    EXPECT_EQ(answered, sent);
    // The resend cases depend on timing: if the link dropped after the last acknowledgement, the
    // rest of the test would pass without having tried a resend. The simulator's own words prove
    // that the drop caught calls in flight.
    if (c.resends) {
        EXPECT_NE(simulator.Out().find("sent again"), std::string::npos) << "the drop came too late to catch any call";
    }
    EXPECT_NE(State().find("\"connections\": " + std::to_string(c.connections)), std::string::npos) << State();
}

// Where the drop follows wait-acks, nothing is outstanding and no resend is expected. Where it
// should cut a burst, byte-delay slows the frames so that the burst is still going on half a
// second later, and the delay is taken off again before the reconnect. With --resend new a
// repeated call carries another sequence number, so that number alone cannot show that the call is
// a repeat. Each burst has its own number prefix, so no two calls share a pair.
INSTANTIATE_TEST_SUITE_P(
    AcrossALinkDrop, CallRecordTest,
    ::testing::Values(
        CallCase{"DropBetweenBursts",
                 "wait-connect\n"
                 "repeat 5 callInfo exten=101 dst=01{i} date=now billsec={i} price=1.{i}0\n"
                 "wait-acks 30\n"
                 "drop\n"
                 "wait-connect\n"
                 "repeat 20 callInfo exten=102 dst=02{i} date=now billsec=10{i} price=0,{i}\n"
                 "wait-acks 30\n"
                 "quit\n",
                 2, false},
        CallCase{"DropInTheMiddleOfABurst",
                 "wait-connect\n"
                 "wait-for keepAlive\n"
                 "byte-delay 1\n"
                 "repeat 12 callInfo exten=101 dst=01{i} date=now billsec={i} price=2\n"
                 "sleep 0.5\n"
                 "drop\n"
                 "byte-delay 0\n"
                 "wait-connect\n"
                 "repeat 12 callInfo exten=102 dst=02{i} date=now billsec=10{i} price=3\n"
                 "wait-acks 30\n"
                 "quit\n",
                 2, true},
        CallCase{"DropInTheMiddleWithNewSequenceNumbers",
                 "wait-connect\n"
                 "wait-for keepAlive\n"
                 "byte-delay 1\n"
                 "repeat 12 callInfo exten=101 dst=01{i} date=now billsec={i} price=2\n"
                 "sleep 0.5\n"
                 "drop\n"
                 "byte-delay 0\n"
                 "wait-connect\n"
                 "wait-acks 30\n"
                 "quit\n",
                 2, true, {"--resend", "new"}},
        CallCase{"ByteByByteAfterTheRecovery",
                 "wait-connect\n"
                 "repeat 3 callInfo exten=103 dst=03{i} date=now billsec={i}5 price=0.5\n"
                 "wait-acks 30\n"
                 "drop\n"
                 "wait-connect\n"
                 "byte-delay 1\n"
                 "repeat 6 callInfo exten=104 dst=04{i} date=now billsec={i}7 price=1,25\n"
                 "wait-acks 30\n"
                 "quit\n",
                 2, false}),
    [](const ::testing::TestParamInfo<CallCase> &p) { return std::string(p.param.name); });

TEST_F(SystemTest, TheExchangesBufferHasABound)
{
    // No driver: everything stays in the buffer, which holds three.
    StartSimulator("repeat 5 callInfo exten=101 dst=01{i} date=now billsec={i} price=2\nquit\n", {"--buffer", "3"});
    // Calls 011, 012 and 013 fill the three places, then 014 and 015 find no room. The simulator
    // goes on through its scenario to quit, but reports the loss in its exit status.
    EXPECT_EQ(simulator.Wait(10), 1);
    const std::string err = simulator.Err();
    // The refused calls are named by a number that counts from 0, so the fourth call, 014, is
    // callInfo 3 and the fifth is callInfo 4. The blank at the end of the search text keeps 3 from
    // matching a longer number.
    EXPECT_NE(err.find("the buffer holds 3 unacknowledged event(s), its limit: callInfo 3 "), std::string::npos) << err;
    EXPECT_NE(err.find("the buffer holds 3 unacknowledged event(s), its limit: callInfo 4 "), std::string::npos) << err;
    const std::string state = State();
    // Only the part from this name on is searched, so that a call listed among the events further
    // up cannot decide the result. Were the name missing, substr would throw and the test would
    // fail.
    const std::string unacknowledged = state.substr(state.find("\"unacknowledged\""));
    EXPECT_NE(unacknowledged.find("\"dst\": \"013\""), std::string::npos) << state;
    EXPECT_EQ(unacknowledged.find("\"dst\": \"014\""), std::string::npos) << state;
}

// ---------------------------------------------------------------- Exchange's answers

struct AnswerCase {
    const char *name;
    std::vector<std::string> simulatorOptions;
    std::vector<std::vector<std::string>> commands;
    const char *scenario;
    std::vector<std::vector<std::string>> commandLog;  // code, error code
    // Pieces of text that must each turn up somewhere in the operator's console. Their order is
    // not checked.
    std::vector<std::string> consoleHas;
    // Pieces that must not turn up at all, chiefly the timeout line in cases where the answer did
    // come.
    std::vector<std::string> consoleLacks;
    // The complete object text that Room gives for 101, or "(absent)" where the exchange must not
    // know the room.
    std::string room101;
};

class AnswerTest : public SystemTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, TheHostSeesWhatTheExchangeAnswered)
{
    const AnswerCase &c = GetParam();
    Queue(c.commands);
    RunDay(c.scenario, c.simulatorOptions);
    // The whole log is compared, so a command missing, logged twice or out of order fails as
    // surely as a wrong error code.
    EXPECT_EQ(Rows("SELECT code, error_code FROM command_log ORDER BY id"), c.commandLog);
    const std::string console = Console();
    for (const std::string &line : c.consoleHas) EXPECT_NE(console.find(line), std::string::npos) << line;
    for (const std::string &line : c.consoleLacks) EXPECT_EQ(console.find(line), std::string::npos) << line;
    EXPECT_EQ(Room("101"), c.room101);
}

// The operator's line for a command that got no answer. The case with a foreign sequence number
// must show it, and the other three must not, which tells a late or negative answer from a missing
// one.
const char kTimeout[] = "Istek vremena za odgovor: Telefonska Centrala se ne odaziva";

// A negative answer is logged as 0001 and a missing one as 0002. The late check-in is still a
// success, with an empty code and no timeout line. After the 0002 the next command must go through
// on a new connection, so one lost answer does not block the queue. In the last case the dialled
// 0981 appears on the console as 981, although the frames come in one byte at a time.
INSTANTIATE_TEST_SUITE_P(
    Modes, AnswerTest,
    ::testing::Values(
        AnswerCase{"NegativeWakeUp",
                   {"--ack", "setAlarm=negative:7:busy"},
                   {{"wake-up", "101", "06:30", "2031-01-02"}},
                   "wait-for setAlarm\nwait-connect\nquit\n",
                   {{"64", "0001"}},
                   {"Primljen je odgovor gre\xC5\xA1ke 7:busy",
                    "Nije primljena potvrda postavljanja bu\xC4\x91" "enja za 101"},
                   {kTimeout},
                   "(absent)"},
        AnswerCase{"LateCheckIn",
                   {"--ack", "checkIn=late:1"},
                   {{"check-in", "101", "Ivan", "Horvat", "hrvatski"}, {"dnd", "101", "on"}},
                   "wait-for doNotDisturb\nquit\n",
                   {{"76", ""}, {"53", ""}},
                   {"Primljen je ACK"},
                   {kTimeout},
                   "{\"guest\": \"Ivan Horvat\", \"language\": \"HR\", \"doNotDisturb\": true, \"wakeUp\": \"\"}"},
        AnswerCase{"AcknowledgementOfAnotherSequence",
                   {"--ack", "checkIn=other-seq"},
                   {{"check-in", "101", "Ivan", "Horvat"}, {"check-out", "101"}},
                   // The driver gives up on the check-in and resets the link;
                   // the host connects again and the check-out goes through.
                   "wait-for checkOut\nquit\n",
                   {{"76", "0002"}, {"77", ""}},
                   {kTimeout, "Ponovo je uspostavljena veza sa telefonskom centralom"},
                   {},
                   "(absent)"},
        AnswerCase{"FramesByteByByte",
                   {"--byte-delay", "2"},
                   {{"check-in", "101", "Ivan", "Horvat"}},
                   "wait-for checkIn\n"
                   "callInfo exten=101 dst=0981 date=now billsec=65 price=1.50\n"
                   "wait-acks\nquit\n",
                   {{"76", ""}},
                   {"Razgovor 101: 981 "},
                   {kTimeout},
                   "{\"guest\": \"Ivan Horvat\", \"language\": \"EN\", \"doNotDisturb\": false, \"wakeUp\": \"\"}"}),
    [](const ::testing::TestParamInfo<AnswerCase> &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- Link

TEST_F(SystemTest, TheSerialPathThroughAPseudoTerminal)
{
    Queue({{"check-in", "101", "\xC5\xA0ime", "\xC4\x90uri\xC4\x87", "hrvatski"}});
    const std::string line = StartSimulator("wait-connect\n"
                                            "wait-for checkIn\n"
                                            "callInfo exten=101 dst=0385123 date=now billsec=125 price=3,20\n"
                                            "roomStatus exten=101 statusCode=5\n"
                                            "alarmSet exten=101 timestamp=\"2031-01-02 06:30:00\"\n"
                                            "wait-acks\nquit\n",
                                            {"--pty"});
    // Makes sure that the port file held a device path, and neither a port number nor nothing,
    // before the path is used as a link target or given to the host.
    ASSERT_EQ(line.compare(0, 5, "/dev/"), 0) << line;
    std::string device = line;
    // Set only when the host runs under Wine, which finds serial ports as links in its device
    // folder. Without it the host opens the pseudo-terminal by its own path.
    const char *comDevices = std::getenv("PBX_SYSTEM_COM_DEVICES");
    if (comDevices && *comDevices) {
        const std::string link = std::string(comDevices) + "/com5";
        // symlink fails when the name exists, so a link left by an earlier run is taken out first.
        // That there may be none is no error, and the result is not looked at.
        unlink(link.c_str());
        ASSERT_EQ(symlink(line.c_str(), link.c_str()), 0) << link;
        device = "COM5";
    }
    StartHost({"--serial", device, "--baud", "19200"});
    // The scenario waits for the acknowledgements before it quits, so a status of 0 means that the
    // host has answered all three events, and the tables can be checked below.
    EXPECT_EQ(simulator.Wait(10), 0) << simulator.Err();
    // The line is gone with the simulator; the host keeps trying until told
    // to stop.
    EXPECT_EQ(host.Stop(5), 0);

    EXPECT_EQ(Room("101"), "{\"guest\": \"Sime Djuric\", \"language\": \"HR\", \"doNotDisturb\": false, \"wakeUp\": \"\"}");
    // The number loses its leading 0, and the price sent as 3,20 is read with the comma as decimal
    // point and comes back as 3.2.
    EXPECT_EQ(Rows("SELECT extension, dialled, billed_seconds, price FROM call_records"),
              (std::vector<std::vector<std::string>>{{"101", "385123", "125", "3.2"}}));
    EXPECT_EQ(Rows("SELECT code, extension, status_code FROM room_events"),
              (std::vector<std::vector<std::string>>{{"21", "101", "5"}}));
    EXPECT_EQ(Rows("SELECT code, extension, wake_time FROM wakeup_events"),
              (std::vector<std::vector<std::string>>{{"14", "101", "2031-01-02 06:30:00"}}));
}

TEST_F(SystemTest, QueuedCommandsWaitForAnExchangeThatComesLate)
{
    // The host starts first here and needs the port at once. StartSimulator cannot serve, since it
    // lets the simulator choose a port and tells it only afterwards; the simulator is therefore
    // started by hand further down.
    const int port = FreePort();
    Queue({{"check-in", "101", "Ivan", "Horvat"}});
    StartHost({"--tcp", "127.0.0.1:" + std::to_string(port)});
    // Waits until the host has really failed to connect at least once. Without this the simulator
    // might be up before the first attempt, and the late arrival would not be tested.
    ASSERT_TRUE(WaitUntil([&] { return host.Out().find("cannot open 127.0.0.1") != std::string::npos; }, 5));
    // The failed attempt must not use up the command: it is still the one row in the queue, and it
    // leaves only when the exchange has answered.
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM commands"), (std::vector<std::vector<std::string>>{{"1"}}));

    std::ofstream(dir + "/scenario") << "wait-for checkIn\nquit\n";
    std::vector<std::string> args = SimulatorCommand();
    args.insert(args.end(), {"--port", std::to_string(port), "--scenario", dir + "/scenario", "--state",
                             dir + "/state.json"});
    simulator.Start(args, dir + "/sim.out", dir + "/sim.err");
    EXPECT_EQ(simulator.Wait(10), 0) << simulator.Err();
    EXPECT_EQ(host.Stop(5), 0);
    EXPECT_EQ(Room("101"), "{\"guest\": \"Ivan Horvat\", \"language\": \"EN\", \"doNotDisturb\": false, \"wakeUp\": \"\"}");
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM commands"), (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST_F(SystemTest, TheSimulatorListensOnTheAddressItIsGiven)
{
    Queue({{"check-in", "101", "Ivan", "Horvat"}});
    // Another loopback address than the default: a simulator that took
    // 127.0.0.1 anyway would leave the host refused and the wait unmet.
    const std::string port = StartSimulator("wait-for checkIn\nquit\n", {"--listen", "127.0.0.2"});
    ASSERT_FALSE(port.empty()) << simulator.Err();
    StartHost({"--tcp", "127.0.0.2:" + port});
    EXPECT_EQ(simulator.Wait(10), 0) << simulator.Err();
    EXPECT_EQ(host.Stop(5), 0);
    // Checks the simulator's own report as well, so the address it prints is the one it was given
    // along with the port from the port file.
    EXPECT_NE(simulator.Out().find("listening on 127.0.0.2:" + port), std::string::npos) << simulator.Out();
    EXPECT_EQ(Room("101"), "{\"guest\": \"Ivan Horvat\", \"language\": \"EN\", \"doNotDisturb\": false, \"wakeUp\": \"\"}");

    // A process of its own, so that the output of the first simulator stays available to TearDown
    // if something fails.
    Process refused;
    std::vector<std::string> args = SimulatorCommand();
    // The last part of the address is one above 255, the largest value an IPv4 address can hold
    // there. The simulator must end with an error and not fall back to its default address.
    args.insert(args.end(), {"--listen", "127.0.0.256", "--port", "0"});
    refused.Start(args, dir + "/bad.out", dir + "/bad.err");
    EXPECT_EQ(refused.Wait(10), 2);
    EXPECT_NE(refused.Err().find("bad listen address 127.0.0.256"), std::string::npos) << refused.Err();
}

// ---------------------------------------------------------------- Front desk

struct BadInput {
    const char *name;
    std::vector<std::string> args;
    // Without the "pbx_host: " in front and the line end behind, which the test adds before it
    // compares the whole error output.
    const char *message;
    // The message of a Windows host, where it differs: its command line
    // arrives as wide characters, a byte that is not UTF-8 as U+FFFD.
    const char *windowsMessage = nullptr;
};

// Judges by the variable being set at all and not by its value: a host command given from outside
// is taken to be the Windows program.
bool HostIsWindows() { return std::getenv("PBX_SYSTEM_HOST") != nullptr; }

class BadInputTest : public SystemTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, IsRefusedInOneLineAndWritesNothing)
{
    const BadInput &c = GetParam();
    // Against a fresh database: not even the file is made.
    const FrontDeskResult fresh = Desk(c.args);
    EXPECT_EQ(fresh.status, 2);
    // The Windows text is used only where a case has one; the others leave it null and expect the
    // same message from both hosts.
    const char *message = HostIsWindows() && c.windowsMessage ? c.windowsMessage : c.message;
    // An exact comparison of the whole error output, so a second line, a usage text or a library's
    // message would fail the test.
    EXPECT_EQ(fresh.err, std::string("pbx_host: ") + message + "\n");
    EXPECT_FALSE(Exists(Db()));

    // Against one in use: the queue and the guests stay as they were.
    Queue({{"check-in", "101", "Ivan", "Horvat"}});
    // The same bad input a second time, now with a guest and a queued command in the database.
    // Both tables must afterwards hold only the rows of the good check-in.
    const FrontDeskResult used = Desk(c.args);
    EXPECT_EQ(used.status, 2);
    EXPECT_EQ(Rows("SELECT code, extension FROM commands"), (std::vector<std::vector<std::string>>{{"76", "101"}}));
    EXPECT_EQ(Rows("SELECT extension FROM guests"), (std::vector<std::vector<std::string>>{{"101"}}));
}

// The extension counts as an argument, so a check-in with the extension alone has 1 of its 3 to 4.
// The year 2031 is not a leap year, so its 29 February does not exist. The byte E1 in "Horv\xE1t"
// opens a UTF-8 sequence of three bytes, but a plain t follows, so the name is not valid UTF-8; a
// Windows host sees the replacement character in its place.
INSTANTIATE_TEST_SUITE_P(
    FrontDesk, BadInputTest,
    ::testing::Values(
        BadInput{"UnknownCommand", {"chek-in", "102", "Ana", "Horvat"},
                 "unknown command \"chek-in\" (run pbx_host --help)"},
        BadInput{"ExtensionWithASpace", {"check-in", "1 02", "Ana", "Horvat"}, "bad extension \"1 02\": use 1 to 8 digits"},
        BadInput{"ExtensionWithLetters", {"dnd", "10a", "on"}, "bad extension \"10a\": use 1 to 8 digits"},
        BadInput{"HourTooLarge", {"wake-up", "101", "25:00"}, "impossible wake-up time \"25:00\": use HH:MM, 00:00 to 23:59"},
        BadInput{"MinuteTooLarge", {"wake-up", "101", "07:60"}, "impossible wake-up time \"07:60\": use HH:MM, 00:00 to 23:59"},
        BadInput{"NoSuchDay", {"wake-up", "101", "07:00", "2031-02-29"},
                 "impossible wake-up date \"2031-02-29\": use YYYY-MM-DD, a day that exists"},
        BadInput{"PastTime", {"wake-up", "101", "07:00", "2001-01-01"}, "the wake-up time 2001-01-01 07:00 has passed"},
        BadInput{"NameOutsideTheCodePage", {"check-in", "102", "\xE6\x9D\x8E", "Wang"},
                 "the first name \"\xE6\x9D\x8E\" cannot be written in Windows-1250 (\"\xE6\x9D\x8E\")"},
        BadInput{"NameNotUtf8", {"check-in", "102", "Ana", "Horv\xE1t"}, "the last name is not valid UTF-8",
                 "the last name \"Horv\xEF\xBF\xBDt\" cannot be written in Windows-1250 (\"\xEF\xBF\xBD\")"},
        BadInput{"MissingName", {"check-in", "102"}, "check-in takes 3 to 4 argument(s), not 1 (run pbx_host --help)"},
        BadInput{"DndWord", {"dnd", "101", "yes"}, "dnd takes on or off, not \"yes\""}),
    [](const ::testing::TestParamInfo<BadInput> &p) { return std::string(p.param.name); });

TEST_F(SystemTest, TheFrontDeskRefusesImpossibleRoomMoves)
{
    // The last letter of the second name takes two bytes in UTF-8, C4 8D, but one in Windows-1250,
    // E8, which is what the guests table must show at the end.
    Queue({{"check-in", "101", "Ivan", "Horvat"}, {"check-in", "102", "Ana", "Kova\xC4\x8D"}});
    const struct {
        std::vector<std::string> args;
        const char *message;
    } kCases[] = {
        {{"check-in", "101", "Marko", "Mari\xC4\x87"}, "pbx_host: room 101 is occupied\n"},
        {{"room-change", "101", "102"}, "pbx_host: room 102 is occupied\n"},
        {{"room-change", "105", "106"}, "pbx_host: room 105 has no guest\n"},
        {{"check-out", "105"}, "pbx_host: room 105 has no guest\n"},
    };
    // The cases share one database. That works only because a refusal changes nothing, so each of
    // them finds the same two guests in 101 and 102.
    for (const auto &c : kCases) {
        const FrontDeskResult r = Desk(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.err, c.message);
    }
    // The two check-ins are still the only commands, so no refused move has reached the queue.
    EXPECT_EQ(Rows("SELECT code, extension FROM commands ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"76", "101"}, {"76", "102"}}));
    // The names are kept as the driver receives them, in Windows-1250.
    EXPECT_EQ(Rows("SELECT name_part2 FROM guests WHERE extension = '102'"),
              (std::vector<std::vector<std::string>>{{"Kova\xE8"}}));
}

// ---------------------------------------------------------------- Opening the database

struct OpeningCase {
    const char *name;
    std::vector<std::string> args;
};

class FrontDeskOpeningTest : public SystemTest, public ::testing::WithParamInterface<OpeningCase> {};

// The front desk makes no database, and leaves a log whose database was
// moved away as it is (the database moved back finds it).
TEST_P(FrontDeskOpeningTest, RefusesAMissingDatabaseMakesNoneAndLeavesALogAlone)
{
    const OpeningCase &c = GetParam();
    const FrontDeskResult missing = Desk(c.args);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "pbx_host: there is no database " + Db() +
                               " (pbx_host run makes it when it starts; the front desk never does): check --db or"
                               " PBX_HOST_DB\n");
    // The empty suffix is the database file itself; the others are the files that SQLite keeps
    // beside a database.
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(Exists(Db() + suffix)) << suffix;

    // The length is given because the text contains a null byte, at which a plain conversion would
    // stop: 35 characters, the null and two more bytes make 38. Those bytes would show a log that
    // had been read as text and written back.
    const std::string log = std::string("a log whose database was moved away\0\x01\x02", 38);
    std::ofstream(Db() + "-wal", std::ios::binary) << log;
    // The same command again, now with a log but no database. It must be refused as before, make
    // no database, and leave the log the same to the byte.
    const FrontDeskResult orphan = Desk(c.args);
    EXPECT_EQ(orphan.status, 2);
    EXPECT_FALSE(Exists(Db()));
    EXPECT_EQ(ReadFile(Db() + "-wal"), log);
}

INSTANTIATE_TEST_SUITE_P(
    FrontDesk, FrontDeskOpeningTest,
    ::testing::Values(OpeningCase{"Report", {"report"}}, OpeningCase{"Console", {"console"}},
                      OpeningCase{"CheckIn", {"check-in", "101", "Ana", "Horvat"}},
                      OpeningCase{"CheckOut", {"check-out", "101"}}, OpeningCase{"RoomChange", {"room-change", "101", "102"}},
                      OpeningCase{"WakeUp", {"wake-up", "101", "06:30"}}, OpeningCase{"WakeUpCancel", {"wake-up-cancel", "101"}},
                      OpeningCase{"DoNotDisturb", {"dnd", "101", "on"}}, OpeningCase{"Retry", {"retry", "1"}},
                      OpeningCase{"ArchiveConsole", {"archive-console", "2026-01-01", "archive.txt"}}),
    [](const ::testing::TestParamInfo<OpeningCase> &p) { return std::string(p.param.name); });

TEST_F(SystemTest, CreateMakesADatabaseOnlyWhereNothingOfOneIs)
{
    std::ofstream(Db() + "-wal", std::ios::binary) << "a log whose database was moved away";
    FrontDeskResult r = Desk({"create"});
    EXPECT_EQ(r.status, 2);
    // Only part of the message is compared here; what matters is that it names the log, so the
    // operator knows which file stands in the way.
    EXPECT_NE(r.err.find("a write-ahead log " + Db() + "-wal lies there without its database"), std::string::npos)
        << r.err;
    EXPECT_FALSE(Exists(Db()));
    EXPECT_EQ(ReadFile(Db() + "-wal"), "a log whose database was moved away");
    // Clears the way for the next step, which needs a place with neither a database nor a log.
    std::remove((Db() + "-wal").c_str());

    // The record of an earlier database's last commit goes aside: the new
    // one would be taken for it, lacking all.
    std::ofstream(Db() + "-committed") << "call_records 2000\n";
    r = Desk({"create"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Exists(Db()));
    EXPECT_FALSE(Exists(Db() + "-committed"));
    // The name the record is kept under continues after the last hyphen with something the test
    // does not know, so only its beginning is checked, in the output of the create command.
    EXPECT_NE(ReadFile(dir + "/desk.out").find("the record of an earlier database's last commit is kept aside as " +
                                              Db() + "-committed-"),
              std::string::npos);
    // An empty queue also shows that the new file is a usable database with its tables made, and
    // not only a name in the folder.
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM commands"), (std::vector<std::vector<std::string>>{{"0"}}));
    r = Desk({"create"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "pbx_host: there is a database " + Db() + " already; create makes one only where there is none\n");
}

// A page of the database that cannot be read ends the report or the
// console with an error, never a short one; the running host does not
// start on such a database; neither writes into it.
TEST_F(SystemTest, ADamagedPageIsAnErrorNeverAShortReportAndTheHostDoesNotStartOnIt)
{
    ASSERT_EQ(Desk({"create"}).status, 0);
    sqlite3 *handle = nullptr;
    ASSERT_EQ(sqlite3_open(Db().c_str(), &handle), SQLITE_OK);
    // Three thousand rows spread each table over many pages, so there is a middle one to damage.
    // The checkpoint moves everything out of the write-ahead log into the main file and empties
    // the log; otherwise SQLite could read the intact copy of the page from the log and the damage
    // would not show.
    ASSERT_EQ(sqlite3_exec(handle,
                           "BEGIN;"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                           " INSERT INTO call_records (extension, dialled, started_at, billed_seconds, price, received_at)"
                           " SELECT '101', '0981' || i, '2026-12-23 09:00:00', i, 1.5, '2026-12-23 09:00:01' FROM n;"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                           " INSERT INTO operator_log (at, line) SELECT '2026-12-23 09:00:00', 'Razgovor ' || i FROM n;"
                           "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The middle leaf of each table: the report reads every call record,
    // the console every operator line.
    const auto middleLeaf = [&](const char *table) {
        // Asks SQLite's dbstat table which leaf pages belong to the given table and takes the
        // middle one, so there are good rows before and after it; of nine pages it is the fifth.
        // dbstat is an optional part of SQLite. Where it is missing, no page is found, the result
        // is 0, and the ASSERT_GT below ends the test.
        sqlite3_stmt *statement = nullptr;
        std::vector<long long> pages;
        sqlite3_prepare_v2(handle, "SELECT pageno FROM dbstat WHERE name = ? AND pagetype = 'leaf' ORDER BY pageno",
                           -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, table, -1, SQLITE_STATIC);
        while (sqlite3_step(statement) == SQLITE_ROW) pages.push_back(sqlite3_column_int64(statement, 0));
        sqlite3_finalize(statement);
        return pages.empty() ? 0 : pages[pages.size() / 2];
    };
    // Both pages are looked up here, before anything is damaged, because the search itself has to
    // read the database.
    const struct {
        const char *command;
        long long page;
    } cases[] = {{"report", middleLeaf("call_records")}, {"console", middleLeaf("operator_log")}};
    sqlite3_close(handle);

    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        // Rules out 0, which means that no page was found, and page 1, which holds the file header
        // and the schema; damage there is another test's matter.
        ASSERT_GT(c.page, 1);
        const int fd = open(Db().c_str(), O_WRONLY);
        const std::string zeros(4096, '\0');
        // SQLite numbers its pages from 1, so page n starts at (n - 1) * 4096, and page 3 at byte
        // 8192. A page of zeros has no valid page type, so SQLite reports it as corrupt when it
        // reads it. The first case's page stays damaged while the second runs.
        ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>((c.page - 1) * 4096)), 4096);
        close(fd);
        // Taken after the damage is done, so that the comparison at the end of the loop shows only
        // what the programs wrote.
        const std::string before = ReadFile(Db());
        const FrontDeskResult r = Desk({c.command});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("pbx_host: cannot read the database " + Db() + " ("), std::string::npos) << r.err;
        const std::string marker = "*** SHORT: the database could not be read from here on; what is above is not the whole " +
                                   std::string(c.command) + " ***\n";
        // The length is checked first, since the subtraction is unsigned and would wrap round to a
        // huge position for a text shorter than the marker.
        const auto endsWithMarker = [&](const std::string &text) {
            return text.size() >= marker.size() && text.compare(text.size() - marker.size(), marker.size(), marker) == 0;
        };
        const std::string inFile = ReadFile(dir + "/desk.out");
        // What was written into the file is taken back; under Wine a file a
        // Linux process opened cannot be cut, and the output ends saying it
        // is short instead.
        const std::string program = HostCommand().back();
        // The name's length is tested before its ending for the same reason. Only a program that
        // ends in .exe may leave output behind, and then only with the marker as its last line.
        if (program.size() < 4 || program.compare(program.size() - 4, 4, ".exe") != 0)
            EXPECT_EQ(inFile, "") << "a short " << c.command << " was printed";
        else
            EXPECT_TRUE(inFile.empty() || endsWithMarker(inFile)) << "a short " << c.command << " was printed: " << inFile;
        // Into a pipe nothing can be taken back: the output ends saying it
        // is short.
        std::string piped;
        {
            std::string line;
            // The line goes through a shell, so each word is put in single quotes to keep blanks
            // inside it together.
            for (const auto &part : HostCommand()) line += "'" + part + "' ";
            line += "--db '" + Db() + "' " + c.command + " 2>/dev/null";
            FILE *pipe = popen(line.c_str(), "r");
            ASSERT_NE(pipe, nullptr);
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) piped.append(buffer, n);
            // pclose returns a wait status and not the exit code, so it has to be taken apart. The
            // code must be 2 here as well: the marker alone would not tell a script that the
            // output is short.
            const int status = pclose(pipe);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        }
        EXPECT_TRUE(endsWithMarker(piped)) << piped;

        // The address only completes the command line. The host has to stop at the damaged
        // database, and its message must speak of that and not of a connection.
        const FrontDeskResult run = Desk({"run", "--tcp", "127.0.0.1:9"});
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("pbx_host: the database " + Db() + " is damaged ("), std::string::npos) << run.err;
        // Covers all three runs on this damage: the command into a file, the command into a pipe,
        // and the host itself.
        EXPECT_EQ(ReadFile(Db()), before) << "written into";
    }
}

// Damage where the database begins (its schema): every command that opens
// it says that it is damaged, and none writes into it.
TEST_F(SystemTest, ADatabaseDamagedAtItsSchemaIsCalledDamagedByEveryCommand)
{
    ASSERT_EQ(Desk({"create"}).status, 0);
    ASSERT_EQ(Desk({"check-in", "101", "Ana", "Horvat"}).status, 0);
    sqlite3 *handle = nullptr;
    ASSERT_EQ(sqlite3_open(Db().c_str(), &handle), SQLITE_OK);
    // As in the test before, the log must be emptied into the main file, or a good copy of the
    // first page could be read from it.
    ASSERT_EQ(sqlite3_exec(handle, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
    const int fd = open(Db().c_str(), O_WRONLY);
    const std::string zeros(4096, '\0');
    // Offset 0 is page 1, which holds the header that marks the file as a SQLite database and the
    // root of its schema.
    ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), 0), 4096);
    close(fd);
    const std::string before = ReadFile(Db());
    // Two commands that read, one that would write, and the running host. All must give the same
    // message, unlike damage deeper in a table, where report and console say only that they cannot
    // read.
    for (const std::vector<std::string> &command :
         std::vector<std::vector<std::string>>{{"report"}, {"console"}, {"check-out", "101"}, {"run", "--tcp", "127.0.0.1:9"}}) {
        SCOPED_TRACE(command[0]);
        const FrontDeskResult r = Desk(command);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("pbx_host: the database " + Db() + " is damaged ("), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(Db()), before) << "written into";
    }
}

// ---------------------------------------------------------------- Files of the hotel's own

mode_t Permissions(const std::string &path)
{
    // A file that cannot be looked up gives 0, which no test expects, so a missing file cannot
    // pass for one with the right permissions. The mask leaves out the bits for the kind of file.
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

bool IsLink(const std::string &path)
{
    // This has to be lstat, which looks at the link itself; stat would follow it and describe the
    // target.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Files that hold guests' names are for their owner alone, narrowed when
// another program left them open to others; and no symbolic link at a file
// the host makes or rewrites is followed (the link's target is not the
// hotel's).
TEST_F(SystemTest, FilesWithGuestsNamesAreTheOwnersAloneAndLinksAreNotFollowed)
{
    if (HostIsWindows()) GTEST_SKIP() << "POSIX permissions and links";
    const std::string outside = dir + "/outside";
    mkdir(outside.c_str(), 0700);
    const std::string kept = "a file that is not the hotel's\n";
    // The links planted below point at these two files. If a program followed a link and wrote,
    // the text would no longer match at the end.
    for (const char *name : {"run", "reserve"}) std::ofstream(outside + "/" + name) << kept;

    ASSERT_EQ(Desk({"create"}).status, 0);
    // Opened to others on purpose. The next front desk command must narrow it again; Queue does
    // not create a database here, as there is one already.
    chmod(Db().c_str(), 0644);
    Queue({{"check-in", "101", "Ana", "Horvat"}});
    EXPECT_EQ(Permissions(Db()), 0600u) << "the database left open to others";

    // A link at the run lock: the host does not start, and says why.
    ASSERT_EQ(symlink((outside + "/run").c_str(), (Db() + "-run").c_str()), 0);
    // Both links are in place for the first start. The one at the run lock stops it; the one at
    // the reserve is left for the second start, which has to replace it.
    ASSERT_EQ(symlink((outside + "/reserve").c_str(), (Db() + "-reserve").c_str()), 0);
    const FrontDeskResult refused = Desk({"run", "--tcp", "127.0.0.1:9"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "pbx_host: " + Db() + "-run is a symbolic link, which is not followed: remove it (its"
                                                 " target is not this host's)\n");
    // This removes the link and not the file it points to, whose text is still compared below.
    std::remove((Db() + "-run").c_str());

    // A link at the reserve: taken out and a file of the host's own made.
    std::ofstream(dir + "/journal") << "";
    // The mode is set after the file is made, because the mode of a new file depends on the umask
    // of whoever runs the test. The same is done for the state file, so the simulator finds both
    // open to others and must narrow them.
    chmod((dir + "/journal").c_str(), 0644);
    std::ofstream(dir + "/state.json") << "{}";
    chmod((dir + "/state.json").c_str(), 0644);
    ASSERT_EQ(RunDay("wait-for checkIn 1 20\ncallInfo exten=101 dst=0981 date=now billsec=5 price=1\nwait-acks\nquit\n",
                     {"--journal", dir + "/journal"}),
              0);
    for (const char *name : {"run", "reserve"}) EXPECT_EQ(ReadFile(outside + "/" + name), kept) << name;
    EXPECT_FALSE(IsLink(Db() + "-reserve"));
    // The reserve is 4 MiB, or 4194304 bytes, at its full size from the start. Together with the
    // check above, this shows a real file that stands where the link was.
    EXPECT_EQ(ReadFile(Db() + "-reserve").size(), 4u * 1024 * 1024);
    // The list covers files made by the front desk, by the running host and by the simulator, both
    // those that were new and those that were found open to others.
    for (const char *file : {"hotel.db", "hotel.db-run", "hotel.db-reserve", "hotel.db-committed", "journal",
                             "state.json"})
        EXPECT_EQ(Permissions(dir + "/" + file), 0600u) << file;
}

}  // namespace
