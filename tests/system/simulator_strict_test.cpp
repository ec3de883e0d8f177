// The simulator's check of its instructions: every event word has its own
// fields, an unknown field or event word is refused (in a scenario file with
// its line number, before anything runs), and nothing is renamed except the
// documented alias. Every scenario that ships with the simulator passes.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events_table.h"
#include "wire.h"

namespace {

using Words = std::vector<std::string>;

// One row of the table below: an instruction as typed, and what CheckInstruction must make of it.
// `refusal` matters only in refused rows and `written` only in accepted ones.
struct InstructionCase {
    const char *line;
    bool accepted;
    const char *refusal;  // a part of the refusal line
    const char *written;  // the words as carried out, joined by blanks; "" when the same
};

const InstructionCase kInstructions[] = {
    {"callInfo exten=101 dst=0981 callDate=now billsec=65 price=1.50", true, "", ""},
    {"callInfo exten=101 date=now-60", true, "", "callInfo exten=101 callDate=now-60"},
    {"roomStatus exten=101 statusCode=3", true, "", ""},
    {"doNotDisturb exten=101 flag=TRUE", true, "", ""},
    {"alarmSet exten=101 timestamp=\"tomorrow 06:30:00\"", true, "", "alarmSet exten=101 timestamp=tomorrow 06:30:00"},
    {"alarmUnset exten=101", true, "", ""},
    {"alarmStatus exten=101 status=1", true, "", ""},
    {"keepAlive", true, "", ""},
    {"callInfo exten=", true, "", ""},  // an empty value on purpose
    {"callInfo", true, "", ""},         // every field left out on purpose
    {"alarmSet exten=101 tiem=now", false, "alarmSet has no field \"tiem\"; fields: exten, timestamp", ""},
    {"callInfo Exten=101", false, "has no field \"Exten\" (the field is exten)", ""},
    {"roomStatus exten=101 date=now", false, "roomStatus has no field \"date\"", ""},  // the alias is callInfo's
    {"callInfo exten", false, "\"exten\" is not field=value", ""},
    {"callInfo =5", false, "\"=5\" is not field=value", ""},
    {"alarmset exten=101", false, "unknown instruction \"alarmset\" (the event word is alarmSet)", ""},
    {"wakeUp exten=101", false, "unknown instruction \"wakeUp\"", ""},
    {"send wakeUp exten=101", true, "", ""},
    {"send alarmSet tiem=now", true, "", ""},      // a foreign field, on purpose
    {"send callInfo date=now", true, "", ""},      // not renamed when sent as written
    {"send", false, "send needs a command word", ""},
    {"repeat 3 callInfo exten=10{i} date=now", true, "", "repeat 3 callInfo exten=10{i} callDate=now"},
    {"repeat 3 roomStatus exten=10{i} code=1", false, "roomStatus has no field \"code\"", ""},
    {"repeat 3 Callinfo exten=1", false, "unknown event \"Callinfo\" (the event word is callInfo)", ""},
    {"repeat 2 send foo bar=1", true, "", ""},
    {"repeat x callInfo exten=1", false, "repeat needs a count and an event", ""},
    {"wait-for checkOut 1 20", true, "", ""},
    {"ack-next setAlarm negative:7:busy", true, "", ""},
    {"# a comment with alarmSet tiem=now", true, "", ""},
    {"", true, "", ""},
    {"wiat-acks", false, "unknown instruction \"wiat-acks\"", ""},
};

// Quotes are not put back, so a quoted value with a blank in it reads like two words in the
// table's expected text.
std::string Join(const Words &words)
{
    std::string text;
    for (const std::string &w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

TEST(SimulatorInstructions, AreCheckedAgainstTheFieldsOfEachEvent)
{
    for (const InstructionCase &c : kInstructions) {
        // CheckInstruction rewrites the words in place, as when callInfo's date becomes callDate,
        // so the copy taken here is what an unchanged row is compared with.
        Words words = SplitWords(c.line);
        const Words before = words;
        std::string refusal;
        EXPECT_EQ(CheckInstruction(&words, &refusal), c.accepted) << c.line << ": " << refusal;
        if (c.accepted) {
            // An empty `written` means that the words must come out just as SplitWords gave them.
            // For "send callInfo date=now" this proves that date was kept, while the same field
            // without "send" must have become callDate.
            EXPECT_EQ(Join(words), *c.written ? c.written : Join(before)) << c.line;
        } else {
            // Only a part of the refusal is compared, so a row needn't repeat the whole list of
            // fields.
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.line << " gave: " << refusal;
        }
    }
}

TEST(SimulatorInstructions, TypesComeFromTheTable)
{
    EXPECT_EQ(FieldType("callInfo", "billsec"), "Numerical");
    EXPECT_EQ(FieldType("callInfo", "price"), "Numerical");
    EXPECT_EQ(FieldType("callInfo", "callDate"), "String");
    EXPECT_EQ(FieldType("doNotDisturb", "flag"), "Boolean");
    EXPECT_EQ(FieldType("roomStatus", "statusCode"), "String");
    // The event word is unknown here, so the type has to come from the field's name alone; a name
    // that is unknown too, such as note, falls back to String.
    EXPECT_EQ(FieldType("somethingElse", "price"), "Numerical") << "a sent field by its usual name";
    EXPECT_EQ(FieldType("somethingElse", "note"), "String");
}

TEST(SimulatorInstructions, HelpListsEveryEventWithItsFields)
{
    const std::string help = EventsHelp();
    for (const EventSpec &event : EventTable()) {
        // The line break after the word makes the whole name match, not just the start of a longer
        // one. The blank after each field name below does the same, and the search for fields
        // starts at the event's own heading.
        const size_t at = help.find("  " + std::string(event.word) + "\n");
        ASSERT_NE(at, std::string::npos) << event.word;
        for (const EventFieldSpec &f : event.fields) {
            EXPECT_NE(help.find("      " + std::string(f.name) + " ", at), std::string::npos) << event.word << " " << f.name;
        }
    }
}

// Runs the simulator program; its exit status and standard error.
struct Outcome {
    // The program's exit status as the shell passes it on, or -1 when the shell itself did not
    // exit normally.
    int status;
    std::string err;
};

// The arguments go through a shell as they are, so a blank in a path would split it. Standard
// output is dropped. Both file names are fixed, so each run overwrites the files of the one
// before.
Outcome RunSimulator(const std::string &arguments, const std::string &input = "")
{
    const std::string dir = ::testing::TempDir();
    const std::string errPath = dir + "simulator_strict.err";
    const std::string inPath = dir + "simulator_strict.in";
    // The unnamed stream is closed at the end of this statement, so the input is wholly on disk
    // before the command reads it.
    std::ofstream(inPath) << input;
    const std::string command = std::string(PBX_SIMULATOR_PATH) + " " + arguments + " <" + inPath + " >/dev/null 2>" + errPath;
    const int raw = std::system(command.c_str());
    std::ifstream in(errPath);
    std::stringstream err;
    err << in.rdbuf();
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, err.str()};
}

// Replaces a file of that name left by an earlier run, and returns its path for the command line.
std::string WriteScenario(const std::string &name, const std::string &text)
{
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

TEST(SimulatorInstructions, AScenarioWithAMistakeIsRefusedWithItsLineBeforeAnythingRuns)
{
    const std::string path = WriteScenario("strict_bad.scn",
                                           "# a day\n"
                                           "wait-connect 1\n"
                                           "callInfo exten=101 price=1.50\n"
                                           "alarmSet exten=101 tiem=now\n"
                                           "quit\n");
    // The refusal comes before the simulator listens.
    const Outcome o = RunSimulator("--port 0 --scenario " + path);
    // A mistake in a scenario file ends the program with 2; a refused line at the prompt, tested
    // further down, gives 1.
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "pbx_simulator: " + path + " line 4: alarmSet has no field \"tiem\"; fields: exten, timestamp; "
                     "\"send alarmSet ...\" sends it anyway\n");
}

TEST(SimulatorInstructions, CheckOnlyEndsWithoutListening)
{
    // The scenario holds an alias and a made-up command behind "send", both of which the check
    // must let through.
    const std::string good = WriteScenario("strict_good.scn", "callInfo exten=101 date=now\nsend foo x=1\nquit\n");
    EXPECT_EQ(RunSimulator("--port 0 --check --scenario " + good).status, 0);
}

TEST(SimulatorInstructions, ARefusedPromptLineIsNotSentAndCountsAsAFailure)
{
    const std::string state = ::testing::TempDir() + "strict_state.json";
    // A state file left by an earlier run could otherwise satisfy the check at the end.
    std::remove(state.c_str());
    // The prompt's lines come from standard input: the mistaken one first, then a quit, which must
    // still be carried out for the program to end by itself.
    const Outcome o = RunSimulator("--port 0 --quiet --prompt --state " + state, "alarmSet exten=101 tiem=now\nquit\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("refused: alarmSet has no field \"tiem\""), std::string::npos) << o.err;
    std::ifstream in(state);
    std::stringstream json;
    json << in.rdbuf();
    // The list of events must be empty, which shows that the refused line did not become an event.
    // The text is matched with its line break and indent, so a change in the layout of the state
    // file fails here as well.
    EXPECT_NE(json.str().find("\"events\": [\n  ]"), std::string::npos) << json.str();
}

TEST(SimulatorInstructions, EveryShippedScenarioPassesTheCheck)
{
    DIR *dir = opendir(PBX_SCENARIO_DIR);
    ASSERT_NE(dir, nullptr) << PBX_SCENARIO_DIR;
    int scenarios = 0;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The length is tested first, because size() - 4 would wrap round for a short name such as
        // "." and compare would throw.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".scn") != 0) continue;
        ++scenarios;
        std::ifstream file(std::string(PBX_SCENARIO_DIR) + "/" + name);
        int number = 0;
        for (std::string line; std::getline(file, line);) {
            // Counted before the check, so the first line is number 1, as in the simulator's own
            // refusals.
            ++number;
            Words words = SplitWords(line);
            std::string refusal;
            EXPECT_TRUE(CheckInstruction(&words, &refusal)) << name << " line " << number << ": " << refusal;
        }
    }
    closedir(dir);
    // Without this a folder with no scenarios in it would pass, having checked nothing.
    EXPECT_GT(scenarios, 0);
}

// The simulator's fields are those that the exchange's examples of
// docs/protocol.md carry, and those examples are checked against the
// driver by e2e_tests: so the simulator sends what the driver reads.
TEST(SimulatorInstructions, EventFieldsAreThoseOfTheProtocolReference)
{
    std::ifstream doc(PBX_PROTOCOL_DOC);
    ASSERT_TRUE(doc) << PBX_PROTOCOL_DOC;
    std::map<std::string, std::set<std::string>> documented;
    bool inExchangeExample = false;
    for (std::string line; std::getline(doc, line);) {
        // A marker line decides whether the message after it counts: only examples marked as the
        // exchange's are read, and a marker of another kind switches reading off again.
        if (line.rfind("<!-- example ", 0) == 0) {
            inExchangeExample = line.find(" exchange -->") != std::string::npos;
            continue;
        }
        WireMessage m;
        // Lines between the marker and its message, such as a code fence, are passed over with the
        // flag still set.
        if (!inExchangeExample || line.rfind("<Msg ", 0) != 0 || !ParseWireMessage(line, &m)) continue;
        // One marker covers one message, so a later message without its own marker is not taken.
        inExchangeExample = false;
        // Several examples of the same command add up, so a field need appear in only one of them.
        for (const WireField &f : m.fields) documented[m.command].insert(f.name);
    }
    for (const EventSpec &event : EventTable()) {
        std::set<std::string> fields;
        for (const EventFieldSpec &f : event.fields) fields.insert(f.name);
        // The sets must be equal, so a field missing on either side fails. An event with no
        // example gets an empty set from the map and fails if it has fields. Commands that are
        // documented but absent from the simulator's table are not compared.
        EXPECT_EQ(fields, documented[event.word]) << event.word;
    }
}

}  // namespace
