// Messages the exchange gets slightly wrong, through Run: a NUL byte at
// every position of a call record, and names in another letter case. A
// message is either taken whole or refused, never acknowledged positively
// when only a part of it could be read.
#include <cstdlib>
#include <regex>

#include "run_fixture.h"

namespace {

// The driver's answer to `sequence` on the wire: "TRUE", "FALSE 254" (the
// code of a negative one) or "" for none.
std::string AnswerTo(const std::string &sent, int sequence)
{
    const std::regex answer("Command=\"\\*Acknowledgement\\*\" Sequence=\"" + std::to_string(sequence) +
                            "\"><Data Field=\"Success\" Value=\"(\\w+)\" Type=\"Boolean\"/><Data Field=\"ErrorCode\" "
                            "Value=\"(\\d+)\"");
    std::smatch m;
    if (!std::regex_search(sent, m, answer)) return "";
    return m[1] == "TRUE" ? "TRUE" : "FALSE " + std::string(m[2]);
}

TEST_F(RunTest, ANulAnywhereInAMessageRefusesItAndNothingOfItReachesTheHost)
{
    const std::string call = Data("exten", "21") + Data("dst", "0981") + Data("billsec", "65") + Data("price", "1.50") +
                             Data("callDate", "2025-03-07 06:30:15");
    // The sequence numbers have four digits each: the messages are of one length.
    const std::string message = Msg("callInfo", 1000, call);
    const size_t size = message.size();
    for (size_t at = 0; at <= size; ++at) {
        std::string text = Msg("callInfo", static_cast<int>(1000 + 2 * at), call);
        text.insert(at, 1, '\0');
        host.QueueFrame(text);
        host.QueueFrame(Msg("keepAlive", static_cast<int>(1001 + 2 * at), ""));
    }
    host.stopAfterPasses = static_cast<int>(3 * size + 20);
    RunDriver();

    int delivered = 0;
    for (size_t at = 0; at <= size; ++at) {
        SCOPED_TRACE("a NUL before byte " + std::to_string(at) + " of " + message);
        const int sequence = static_cast<int>(1000 + 2 * at);
        // Where the NUL breaks the start or the end tag, there is no message
        // to answer; before or after it, outside the message, it is dropped
        // with the bytes between messages, and the message is taken.
        const bool inTag = (at >= 1 && at <= 4) || (at >= size - 5 && at < size);
        const bool outside = at == 0 || at == size;
        // Inside the name Sequence or between its digits the NUL breaks the
        // number itself: the refusal carries what could be read of it.
        const size_t name = message.find("Sequence"), digits = name + 10;
        const bool inNumber = (at > name && at < name + 8) || (at > digits && at < digits + 4);
        const std::string answer = AnswerTo(host.sent, sequence);
        if (inTag || inNumber) {
            EXPECT_EQ(answer, "");
        } else if (outside) {
            EXPECT_EQ(answer, "TRUE");
            ++delivered;
        } else {
            EXPECT_EQ(answer, "FALSE 254");
        }
        EXPECT_EQ(AnswerTo(host.sent, sequence + 1), "TRUE") << "the link did not go on";
    }
    // Only the two messages that held no NUL reached the host; every refused
    // one is on the operator's console whole.
    EXPECT_EQ(Calls({"PostCallRecord"}).size(), static_cast<size_t>(delivered));
    const size_t refused = size + 1 - 2 - 4 - 5;
    EXPECT_EQ(host.CallsStartingWith("ShowMessage 2009-03-05 09:05:07 Poruka je odbijena, sadr\x9Ei NUL: <Msg ").size(),
              refused);
    size_t negative = 0;
    for (size_t at = host.sent.find("Value=\"254\""); at != std::string::npos; at = host.sent.find("Value=\"254\"", at + 1))
        ++negative;
    EXPECT_EQ(negative, refused);
    // The NUL right after the start tag (byte 40) is shown where it was.
    EXPECT_EQ(host.CallsStartingWith("ShowMessage 2009-03-05 09:05:07 Poruka je odbijena, sadr\x9Ei NUL: <Msg "
                                     "Command=\"callInfo\" Sequence=\"1080\"><00><Data Field=\"exten\"")
                  .size(),
              1u);
}

TEST_F(RunTest, NamesInAnyLetterCaseAreReadWholeAndAnAnswerInCapitalsEndsTheWait)
{
    host.QueueFrame("<MSG COMMAND=\"callInfo\" SEQUENCE=\"4\"><DATA FIELD=\"exten\" VALUE=\"21\" TYPE=\"String\"/>"
                    "<data field=\"dst\" value=\"0981\"/><Data Field=\"price\" VALUE=\"1.50\"/></msg>");
    host.stopAfterPasses = 4;
    RunDriver();
    EXPECT_EQ(AnswerTo(host.sent, 4), "TRUE");
    const std::vector<std::string> calls = Calls({"PostCallRecord"});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("| 21 | 0 | 1.5000 | 981"), std::string::npos) << calls[0];
}

// The blanks XML allows in the tags: the message is taken and answered as
// any other.
TEST_F(RunTest, BlanksInTheTagsAreReadAndAnswered)
{
    const std::string call = Data("exten", "21") + Data("dst", "0981") + Data("price", "1.50");
    const char *const forms[][2] = {
        {"<Msg\t", "</Msg>"}, {"<Msg\n", "</Msg>"}, {"<Msg\r\n", "</Msg>"},
        {"<Msg ", "</Msg >"}, {"<Msg ", "</Msg\n>"}, {"<Msg\t", "</Msg\r\n\t>"},
    };
    int sequence = 10;
    for (const auto &form : forms) {
        host.QueueFrame(std::string(form[0]) + "Command=\"callInfo\" Sequence=\"" + std::to_string(sequence++) + "\">" +
                        call + form[1]);
    }
    host.stopAfterPasses = 20;
    RunDriver();
    for (int s = 10; s < sequence; ++s) EXPECT_EQ(AnswerTo(host.sent, s), "TRUE") << s;
    EXPECT_EQ(Calls({"PostCallRecord"}).size(), static_cast<size_t>(sequence - 10));
    EXPECT_TRUE(host.CallsStartingWith("ShowMessage 2009-03-05 09:05:07 Primljeno, a nije poruka").empty());
}

// An exchange that sends what is no message again and again, every five
// seconds for an hour: the operator sees its text at once and then a line
// with the count every ten minutes, not a line each time; every time it
// came is counted.
TEST_F(RunTest, TextThatIsNoMessageSentForEverIsSeenAndTheConsoleIsNotFlooded)
{
    const std::string bad = "<Msg>Command=\"callInfo\" Sequence=\"3\"</Msg>";
    constexpr int kPasses = 720;
    host.beforeLinkPoll = [&](int) {
        DrivenClockAdvanceMs(5000);
        host.QueueFrame(bad);
    };
    host.stopAfterPasses = kPasses;
    RunDriver();
    const std::string alone = "Primljeno, a nije poruka: " + bad;
    const std::string summary = "Primljeno, a nije poruka, jo\x9A ";
    unsigned long told = 0;
    int lines = 0;
    for (const std::string &line : host.shown) {
        if (line == alone) {
            ++told;
            ++lines;
        } else if (line.compare(0, summary.size(), summary) == 0) {
            EXPECT_EQ(line.substr(line.find(": ")), ": " + bad + " (" + line.substr(summary.size(), line.find(' ', summary.size()) - summary.size()) + " puta)");
            told += std::strtoul(line.c_str() + summary.size(), nullptr, 10);
            ++lines;
        }
    }
    // An hour of five-second resends in windows of ten minutes: two lines a
    // window. What the last window gathered is said at the end of the run,
    // after the transcript stops.
    EXPECT_LE(lines, 2 * 6 + 2);
    EXPECT_GE(lines, 2 * 5);
    EXPECT_LE(told, static_cast<unsigned long>(kPasses));
    EXPECT_GE(told, static_cast<unsigned long>(kPasses - 10 * 60 / 5));
}

}  // namespace
