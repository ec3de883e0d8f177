// The driver's table of texts (pbxdriver_texts.h) against the two that read
// it: the protocol document's list of operator lines, and the tools that
// follow the driver's lines by the table's patterns. Lines are made here
// from the table's patterns, so that a line reworded in the table is
// reworded here too: whoever still reads the old wording fails.
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cp1250.h"
#include "driver_lines.h"
#include "pbxdriver_texts.h"
#include "received.h"

namespace {

// The pattern with each conversion replaced by the next value.
std::string Fill(std::string_view pattern, const std::vector<std::string> &values)
{
    EXPECT_EQ(PatternValues(pattern), values.size()) << pattern;
    return FillLine(pattern, values);
}

// The operator lines the host follows: the table's, as the driver writes
// them (Windows-1250).
std::string Shown(std::string_view pattern, const std::vector<std::string> &values)
{
    return Fill(pattern, values);
}

#ifdef PBX_PROTOCOL_DOC  // the document is read where the Linux build runs the tests
// The lines listed in section 10 of docs/protocol.md, first column, as
// Windows-1250.
std::vector<std::string> DocumentedLines()
{
    std::ifstream doc(PBX_PROTOCOL_DOC);
    EXPECT_TRUE(doc) << PBX_PROTOCOL_DOC;
    std::vector<std::string> lines;
    bool inSection = false;
    for (std::string line; std::getline(doc, line);) {
        if (line.rfind("## ", 0) == 0) inSection = line.rfind("## 10. ", 0) == 0;
        if (!inSection || line.rfind("| \"", 0) != 0) continue;
        const size_t end = line.find("\" |");
        EXPECT_NE(end, std::string::npos) << line;
        std::string text;
        std::string bad;
        EXPECT_TRUE(Utf8ToCp1250(line.substr(3, end - 3), &text, &bad)) << line << ": " << bad;
        lines.push_back(text);
    }
    return lines;
}

bool Seen(int shown)
{
    return shown == PBX_OPERATOR_LINE || shown == PBX_OPERATOR_AND_TRACE_LINE;
}

TEST(DriverTexts, TheDocumentListsEveryLineTheOperatorSeesAndNoOther)
{
    // The document cannot show a line's final line feed.
    std::set<std::string> table;
    for (const pbxtext::Row &row : pbxtext::kRows) {
        std::string text = row.text;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (row.shown != PBX_VALUE_IN_LINE) table.insert(text);
    }
    const std::vector<std::string> documented = DocumentedLines();
    ASSERT_GT(documented.size(), 20u) << "section 10 not found";
    std::set<std::string> listed;
    for (const std::string &line : documented) {
        EXPECT_TRUE(listed.insert(line).second) << "listed twice: " << Cp1250ToUtf8(line);
        EXPECT_EQ(table.count(line), 1u) << "documented, not the driver's: " << Cp1250ToUtf8(line);
    }
    for (const pbxtext::Row &row : pbxtext::kRows) {
        std::string text = row.text;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (!Seen(row.shown)) continue;
        EXPECT_EQ(listed.count(text), 1u) << row.id << " is not documented: " << Cp1250ToUtf8(text);
    }
}
#endif

TEST(DriverTexts, EachRowIsOneLineOfKnownConversions)
{
    std::set<std::string> ids;
    std::set<std::string> texts;
    for (const pbxtext::Row &row : pbxtext::kRows) {
        EXPECT_TRUE(ids.insert(row.id).second) << row.id;
        EXPECT_TRUE(texts.insert(row.text).second) << row.id << " has the text of another row";
        EXPECT_GE(row.shown, PBX_OPERATOR_LINE) << row.id;
        EXPECT_LE(row.shown, PBX_VALUE_IN_LINE) << row.id;
        const std::string_view text = row.text;
        const size_t lineFeed = text.find('\n');
        EXPECT_TRUE(lineFeed == std::string_view::npos || lineFeed + 1 == text.size()) << row.id << ": a line feed only at the end";
        for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at)) {
            const size_t end = pbxtext::ConversionEnd(text, at);
            const std::string conversion(text.substr(at, end - at));
            EXPECT_TRUE(std::set<std::string>({"%s", "%c", "%ld", "%lu", "%lld", "%10.2f"}).count(conversion))
                << row.id << ": " << conversion;
            at = end;
        }
    }
}

// Values that hold none of the bytes that end a value in any pattern; the
// last value of a line may hold anything.
std::string RandomValue(std::mt19937 &random, bool last)
{
    static const std::string inner = "abcXYZ019<>=\"/.-_,&;";
    static const std::string any = inner + " :'()\x9A\xE8";
    const std::string &from = last ? any : inner;
    std::string value;
    for (size_t n = random() % 12; n > 0; --n) value += from[random() % from.size()];
    return value;
}

TEST(DriverTexts, EveryLineIsReadBackWithTheValuesPutInIt)
{
    std::mt19937 random(27);
    for (int round = 0; round < 200; ++round) {
        for (const pbxtext::Row &row : pbxtext::kRows) {
            std::vector<std::string> values;
            const size_t count = PatternValues(row.text);
            for (size_t i = 0; i < count; ++i) values.push_back(RandomValue(random, i + 1 == count));
            const std::string line = Fill(row.text, values);
            std::vector<std::string> read;
            ASSERT_TRUE(MatchLine(line, row.text, &read)) << row.id << ": " << line;
            EXPECT_EQ(read, values) << row.id << ": " << line;
            // Both code pages alike.
            EXPECT_TRUE(MatchLine(Cp1250ToUtf8(line), Cp1250ToUtf8(row.text), &read)) << row.id;
            EXPECT_EQ(read.size(), values.size()) << row.id;
            // A line cut short, or another row's line, is not this row's.
            EXPECT_FALSE(MatchLine(line.substr(0, pbxtext::Prefix(row.text).size() / 2), row.text)) << row.id;
            for (const pbxtext::Row &other : pbxtext::kRows) {
                if (&other != &row && count == 0) {
                    EXPECT_FALSE(MatchLine(line, other.text)) << row.id << " read as " << other.id;
                }
            }
        }
    }
}

const char *const kEventWords[] = {"callInfo", "roomStatus", "doNotDisturb", "alarmSet",
                                   "alarmUnset", "alarmStatus", "keepAlive"};

std::string Message(const std::string &command, int sequence, const std::string &exten)
{
    return "<Msg Command=\"" + command + "\" Sequence=\"" + std::to_string(sequence) +
           "\"><Data Field=\"exten\" Value=\"" + exten + "\" Type=\"String\"/></Msg>";
}

// The host pairs each event the driver handles with the message it showed
// as received: over random days of events, answers that a wait took, events
// not taken and refused, the message handled is the oldest of its command
// shown and not yet handled, read from lines made by the table.
TEST(DriverTexts, TheHostPairsEveryEventWithItsMessageFromTheTablesLines)
{
    std::mt19937 random(1227);
    for (int day = 0; day < 300; ++day) {
        ReceivedMessages received;
        std::vector<std::string> waiting;  // shown, not handled: the model
        NotTaken notTaken;
        for (int step = 0; step < 40; ++step) {
            const std::string exten = std::to_string(100 + random() % 20);
            const int choice = static_cast<int>(random() % 10);
            if (choice < 5 || waiting.empty()) {
                const std::string command = choice == 0 ? "*Acknowledgement*" : kEventWords[random() % 7];
                const std::string message = Message(command, step, exten);
                EXPECT_FALSE(received.Follow(Shown(pbxtext::kPacketReceived, {message}), &notTaken));
                waiting.push_back(message);
                continue;
            }
            if (choice < 8) {
                // The oldest event of a command that waits is handled.
                const std::string command = ReceivedCommand(waiting[random() % waiting.size()]);
                size_t i = 0;
                while (ReceivedCommand(waiting[i]) != command) ++i;
                const std::string expected = waiting[i];
                waiting.erase(waiting.begin(), waiting.begin() + static_cast<long>(i) + 1);
                EXPECT_FALSE(received.Follow(Shown(pbxtext::kHandling, {command}), &notTaken));
                ASSERT_EQ(received.Current(), expected) << "day " << day << " step " << step;
                EXPECT_EQ(ReceivedField(received.Current(), "exten"), ReceivedField(expected, "exten"));
                if (command == "callInfo") {
                    EXPECT_FALSE(received.Follow(Shown(pbxtext::kCallRecord, {exten, "981", "neispravan datum", "1,50"}),
                                                 &notTaken));
                    EXPECT_EQ(received.Current(), expected);
                }
                continue;
            }
            const std::string &message = waiting[random() % waiting.size()];
            const bool refused = choice == 9;
            if (refused) {
                EXPECT_TRUE(received.Follow(Shown(pbxtext::kRefusedWithNul, {message}), &notTaken));
            } else {
                EXPECT_TRUE(received.Follow(Shown(pbxtext::kNotTaken, {"exten", message}), &notTaken));
            }
            EXPECT_EQ(notTaken.refused, refused);
            EXPECT_EQ(notTaken.message, message);
            const std::string shownReason =
                refused ? Shown(pbxtext::kRefusedWithNul, {""}) : Shown(pbxtext::kNotTaken, {"exten", ""});
            EXPECT_EQ(notTaken.reason + ": ", shownReason);
        }
    }
}

}  // namespace
