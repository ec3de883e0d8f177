// The examples of docs/protocol.md, checked against the driver through Run.
//
// Each example in the document is a fenced block after a marker line
//   <!-- example CASE ROLE -->
// ROLE is "driver" (a message the driver sends, without its final line
// feed), "exchange" (a message text the exchange sends, framed here with
// STX, "00" and ETX), "frame" (the bytes the exchange sends, in hex) or
// "operator" (lines the operator sees, in UTF-8). The cases run as two
// sessions, in the order of the tables below: every driver block must be
// exactly the message the driver sent at that point, and the operator lines
// of all cases must appear in that order among the lines shown.
#include <map>
#include <set>

#include "calendar.h"
#include "doc_vectors.h"
#include "run_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// The document's UTF-8 as the driver's Windows-1250: the Croatian letters
// are all the operator lines hold beyond ASCII.
std::string ToCp1250(const std::string &utf8)
{
    static const std::map<std::string, char> letters = {
        {"\xC5\xA1", '\x9A'}, {"\xC5\xA0", '\x8A'}, {"\xC4\x91", '\xF0'}, {"\xC4\x90", '\xD0'},
        {"\xC4\x8D", '\xE8'}, {"\xC4\x8C", '\xC8'}, {"\xC4\x87", '\xE6'}, {"\xC4\x86", '\xC6'},
        {"\xC5\xBE", '\x9E'}, {"\xC5\xBD", '\x8E'},
    };
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        if (static_cast<unsigned char>(utf8[i]) < 0x80) {
            out += utf8[i];
            continue;
        }
        const auto found = letters.find(utf8.substr(i, 2));
        if (found == letters.end()) {
            ADD_FAILURE() << "a character the test cannot convert in: " << utf8;
            return out;
        }
        out += found->second;
        ++i;
    }
    return out;
}

std::string FromHex(const std::string &hex)
{
    std::string bytes;
    std::istringstream in(hex);
    std::string pair;
    while (in >> pair) {
        EXPECT_EQ(pair.size(), 2u) << pair;
        bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
    }
    return bytes;
}

Lines SplitLines(const std::string &text)
{
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The messages in the bytes the driver sent: each ends with a line feed.
Lines SentMessages(const std::string &sent)
{
    Lines messages;
    size_t from = 0;
    for (size_t end = sent.find('\n'); end != std::string::npos; end = sent.find('\n', from)) {
        messages.push_back(sent.substr(from, end - from));
        from = end + 1;
    }
    EXPECT_EQ(from, sent.size()) << "a message without its line feed";
    return messages;
}

DateTimeValue Day(int year, int month, int day, double hours = 0)
{
    return DateTimeValue{static_cast<double>(TestDaysFromCivil(year, month, day) + 25569) + hours / 24, 0};
}

// The hotel's commands, in the order of section 5; the first case is the
// keep-alive of the recovery, which has no command.
struct CommandCase {
    const char *name;
    PendingCommand command;
};

std::vector<CommandCase> CommandCases()
{
    PendingCommand wake = Command("64", "205");
    wake.wakeDate = Day(2026, 12, 24, 15.25);  // only its date counts
    wake.wakeTime = Day(2001, 1, 1, 6.5);       // only its time of day counts
    PendingCommand dnd = Command("53", "205");
    dnd.dndOn = 1;
    return {{"keepAlive", {}},
            {"checkIn", Command("76", "101")},
            {"checkOut", Command("77", "102")},
            {"roomChange", Command("51", "205", "101")},
            {"setAlarm", wake},
            {"unsetAlarm", Command("65", "205")},
            {"doNotDisturb", dnd}};
}

// The exchange's events, in the order of sections 1 and 6, and whether each
// reaches the hotel through one of its Post callbacks.
struct EventCase {
    const char *name;
    bool posted;
};

const EventCase kEventCases[] = {
    {"frame", false},     {"callInfo", true},      {"roomStatus", true},     {"doNotDisturbEvent", false},
    {"alarmSet", true},   {"alarmUnset", true},    {"alarmStatus", true},    {"keepAliveEvent", false},
    {"unknown", false},   {"gap", true},           {"zeros", false},         {"exponent", true},
    {"header", false},    {"newNumber", true},     {"again", true},
};

class ProtocolDocument : public RunTest {
protected:
    void SetUp() override
    {
        RunTest::SetUp();
        DrivenClockSetLocal(2026, 12, 23, 14, 5, 0);
        const std::string text = ReadFile(ProgramFolder() + "protocol.md");
        ASSERT_FALSE(text.empty()) << "protocol.md is not beside the test program";
        doc = ReadDocExamples(text);
        for (const std::string &error : doc.errors) ADD_FAILURE() << "protocol.md " << error;
    }

    const DocBlock *Find(const std::string &name, const std::string &role) const
    {
        const auto c = doc.cases.find(name);
        if (c == doc.cases.end()) return nullptr;
        const auto r = c->second.find(role);
        return r == c->second.end() ? nullptr : &r->second;
    }

    // The operator blocks of the named cases, in order, in Windows-1250.
    Lines OperatorLines(const std::vector<std::string> &names) const
    {
        Lines lines;
        for (const std::string &name : names) {
            if (const DocBlock *b = Find(name, "operator")) {
                for (const std::string &line : SplitLines(b->text)) lines.push_back(ToCp1250(line));
            }
        }
        return lines;
    }

    // Every expected line among the shown ones, in order (a shown call line
    // ends with its newline character, which a block cannot show).
    void ExpectShownInOrder(const Lines &expected) const
    {
        size_t at = 0;
        for (const std::string &line : expected) {
            while (at < host.shown.size() && host.shown[at] != line && host.shown[at] != line + "\n") ++at;
            if (at == host.shown.size()) {
                std::string all;
                for (const std::string &s : host.shown) all += "\n  " + s;
                ADD_FAILURE() << "not shown (in this order): " << line << "\nshown:" << all;
                return;
            }
            ++at;
        }
    }

    void ExpectDriverBlocks(const std::vector<std::string> &names, const Lines &sent) const
    {
        ASSERT_EQ(sent.size(), names.size()) << "one driver message a case";
        for (size_t i = 0; i < names.size(); ++i) {
            const DocBlock *b = Find(names[i], "driver");
            ASSERT_NE(b, nullptr) << names[i];
            EXPECT_EQ(b->text, sent[i]) << "protocol.md line " << b->line << ", example " << names[i] << " driver";
        }
    }

    DocExamples doc;
};

// The published test vectors are the document's examples, as
// pbx_conform --vectors docs/protocol.md writes them.
TEST_F(ProtocolDocument, VectorsFileIsTheDocumentsExamples)
{
    const std::string vectors = ReadFile(ProgramFolder() + "protocol-vectors.json");
    ASSERT_FALSE(vectors.empty()) << "protocol-vectors.json is not beside the test program";
    EXPECT_EQ(vectors, VectorsJson(doc))
        << "docs/protocol-vectors.json is out of date: pbx_conform --vectors docs/protocol.md > docs/protocol-vectors.json";
}

TEST_F(ProtocolDocument, HoldsExactlyTheCheckedExamples)
{
    std::map<std::string, std::set<std::string>> allowed;
    for (const CommandCase &c : CommandCases()) allowed[c.name] = {"driver", "exchange", "operator"};
    for (const EventCase &c : kEventCases) allowed[c.name] = {"driver", "exchange", "frame", "operator"};
    for (const auto &c : doc.cases) {
        ASSERT_TRUE(allowed.count(c.first)) << "an example no test checks: " << c.first;
        for (const auto &r : c.second) {
            EXPECT_TRUE(allowed[c.first].count(r.first)) << "line " << r.second.line << ": role " << r.first;
        }
    }
    for (const auto &c : allowed) {
        EXPECT_NE(Find(c.first, "driver"), nullptr) << "no driver example for " << c.first;
    }
    for (const EventCase &c : kEventCases) {
        EXPECT_NE(Find(c.name, "exchange") == nullptr, Find(c.name, "frame") == nullptr)
            << c.name << ": one exchange or frame example";
    }
}

TEST_F(ProtocolDocument, CommandExamplesAreWhatTheDriverSends)
{
    const std::vector<CommandCase> cases = CommandCases();
    std::vector<std::string> names;
    for (const CommandCase &c : cases) {
        names.push_back(c.name);
        if (!c.command.code.empty()) host.commands.push_back(c.command);
    }
    host.guests["101"] = Guest{"\x8Aime", "\xD0uri\xE6", "hrvatski"};
    host.linkStates = {1};
    // The exchange answers the driver's k-th message with the document's
    // answer for case k, or positively.
    size_t k = 0;
    host.exchange = [&](const std::string &message) -> std::string {
        const size_t at = message.find("Sequence=\"");
        const int32_t sequence = std::atoi(message.c_str() + at + 10);
        const DocBlock *answer = k < names.size() ? Find(names[k], "exchange") : nullptr;
        ++k;
        return answer ? FakeHost::Frame(answer->text) : FakeHost::AckFrame(sequence);
    };
    host.stopAfterPasses = static_cast<int>(cases.size()) + 1;
    RunDriver();
    ExpectDriverBlocks(names, SentMessages(host.sent));
    ExpectShownInOrder(OperatorLines(names));
}

TEST_F(ProtocolDocument, EventExamplesAreAnsweredAsShown)
{
    std::vector<std::string> names;
    for (const EventCase &c : kEventCases) {
        names.push_back(c.name);
        if (const DocBlock *frame = Find(c.name, "frame")) {
            host.QueueBytes(FromHex(frame->text));
        } else if (const DocBlock *text = Find(c.name, "exchange")) {
            host.QueueFrame(text->text);
        }
    }
    host.stopAfterPasses = static_cast<int>(names.size()) + 1;
    RunDriver();
    ExpectDriverBlocks(names, SentMessages(host.sent));
    ExpectShownInOrder(OperatorLines(names));

    // Section 4: each event reaches the hotel before its acknowledgement
    // leaves.
    std::vector<int> postedBeforeAck;
    int posted = 0;
    for (const std::string &call : host.calls) {
        if (call.rfind("Post", 0) == 0) ++posted;
        if (call.rfind("SendData", 0) == 0) postedBeforeAck.push_back(posted);
    }
    std::vector<int> expected;
    posted = 0;
    for (const EventCase &c : kEventCases) expected.push_back(posted += c.posted);
    EXPECT_EQ(postedBeforeAck, expected);
}

}  // namespace
