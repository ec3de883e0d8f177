// Hotel commands through Run: every command code, the guest look-up, the
// message on the wire, the operator line, and how the command ends with
// each answer of the exchange.
#include "run_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Builds the exact text a test expects on the wire: the fields in the order given, then a closing
// line feed. Values go in as they stand, so a row whose text needs escaping must pass it already
// escaped, such as "1&lt;7" for extension 1<7.
std::string Wire(const std::string &command, int sequence, const Fields &fields)
{
    std::string text = "<Msg Command=\"" + command + "\" Sequence=\"" + std::to_string(sequence) + "\">";
    for (const auto &f : fields) {
        // The type hangs on the field's name alone: "flag" is Boolean, everything else a String. A
        // new command with a numeric field would need its case here.
        const char *type = f.first == "flag" ? "Boolean" : "String";
        text += "<Data Field=\"" + f.first + "\" Value=\"" + f.second + "\" Type=\"" + type + "\"/>";
    }
    return text + "</Msg>\n";
}

// The language is a Croatian word, matched in any letter case, that becomes a code on the wire:
// "hrvatski" gives HR, "TALIJANSKI" gives IT. An empty language, or the code "HR" itself, ends as
// EN.
const Guest kIvan{"Ivan", "Horvat", "hrvatski"};

// One row of the table below: what the host hands over, and what must then be shown, sent and
// called back.
struct CommandCase {
    const char *name;
    PendingCommand command;
    Guest guest;
    // When false the guest is not given to the host, even if the row fills one in: the wake-up
    // rows carry kIvan and still run without him.
    bool hasGuest;
    // Keeps the guest's name in its original bytes, while the wire text has it in plain letters.
    // For an unknown code the line names just its first character: "99" shows as 9, "076" as 0, "
    // 76" as a blank.
    std::string line;    // the operator line before sending, or empty when none is shown
    // Names lose their Croatian letters here: \x8A becomes S, \x9A s, \xD0 Dj and \xE6 c, so
    // "\xD0uri\xE6" is sent as "Djuric". A guest who is not found is sent as "*".
    std::string wire;    // the message sent, or empty when nothing is sent
    // The order counts. An unknown code gets CommandError 0003 before its CommandDone, and no
    // guest look-up although the guest is there. The wake-up commands 64 and 65 do without the
    // look-up too.
    Lines hostCalls;     // GetGuestInfo, CommandDone and CommandError, in order
};

// A wake-up call whose date and time come from two different values, each with a misleading other
// half. The message must join the day of the first with the clock time of the second: 2025-03-07
// 06:30:15.
PendingCommand Wake()
{
    PendingCommand c = Command("64", "101");
    // Day 45723 is 2025-03-07; 13.75 / 24 puts 13:45 beside it, which must not reach the message.
    c.wakeDate = DateTimeValue{45723.0 + 13.75 / 24, 0};  // 2025-03-07 13:45
    // The fraction times 86400 is 23415 seconds, that is 6 h 30 min 15 s. The operator line shows
    // 06:30, the message keeps the seconds.
    c.wakeTime = DateTimeValue{36161.0 + 0.27100694444444, 0};  // 1999-01-01 06:30:15
    return c;
}

// A do-not-disturb command with the raw flag byte. Zero is sent as FALSE, while both 1 and 255 are
// sent as TRUE, so the flag must be tested against zero and not against 1.
PendingCommand Dnd(uint8_t flag)
{
    PendingCommand c = Command("53", "101");
    c.dndOn = flag;
    // Comes back as the second argument of GetGuestInfo ("101 77"); the other rows that look a
    // guest up leave it at 0. This shows that the key is passed through.
    c.lookupKey = 77;
    return c;
}

// Sequence is 0 in every message because each row is a run of its own and the command is the first
// thing numbered. In the room change the command's first extension is the new room and its second
// the old one, so ("51", "205", "101") is sent as oldexten 101, newexten 205.
const CommandCase kCommands[] = {
    {"CheckIn76", Command("76", "101"), kIvan, true, "Poslano je: Prijava za  Ivan Horvat, za telefon 101",
     Wire("checkIn", 0, {{"exten", "101"}, {"guestName", "Ivan Horvat"}, {"guestLang", "HR"}}),
     {"GetGuestInfo 101 0", "CommandDone 76 101"}},
    {"CheckIn66", Command("66", "102"), {"Ana", "Ri\x9A", "TALIJANSKI"}, true,
     "Poslano je: Prijava za  Ana Ri\x9A, za telefon 102",
     Wire("checkIn", 0, {{"exten", "102"}, {"guestName", "Ana Ris"}, {"guestLang", "IT"}}),
     {"GetGuestInfo 102 0", "CommandDone 66 102"}},
    {"CheckInUnknownGuest", Command("76", "103"), {}, false, "Poslano je: Prijava za   , za telefon 103",
     Wire("checkIn", 0, {{"exten", "103"}, {"guestName", "*"}, {"guestLang", "EN"}}),
     {"GetGuestInfo 103 0", "CommandDone 76 103"}},
    {"CheckInSecondPartOnly", Command("76", "104"), {"", "Horvat", "engleski"}, true,
     "Poslano je: Prijava za   Horvat, za telefon 104",
     Wire("checkIn", 0, {{"exten", "104"}, {"guestName", " Horvat"}, {"guestLang", "EN"}}),
     {"GetGuestInfo 104 0", "CommandDone 76 104"}},
    {"CheckInCroatianLetters", Command("76", "105"), {"\x8Aime", "\xD0uri\xE6", "Hrvatski"}, true,
     "Poslano je: Prijava za  \x8Aime \xD0uri\xE6, za telefon 105",
     Wire("checkIn", 0, {{"exten", "105"}, {"guestName", "Sime Djuric"}, {"guestLang", "HR"}}),
     {"GetGuestInfo 105 0", "CommandDone 76 105"}},
    {"CheckInLanguageGivenAsCode", Command("76", "106"), {"A", "B", "HR"}, true,
     "Poslano je: Prijava za  A B, za telefon 106",
     Wire("checkIn", 0, {{"exten", "106"}, {"guestName", "A B"}, {"guestLang", "EN"}}),
     {"GetGuestInfo 106 0", "CommandDone 76 106"}},
    {"CheckInSpecialCharacters", Command("76", "1<7"), {"O'Neil", "&Co", ""}, true,
     "Poslano je: Prijava za  O'Neil &Co, za telefon 1<7",
     Wire("checkIn", 0, {{"exten", "1&lt;7"}, {"guestName", "O&apos;Neil &amp;Co"}, {"guestLang", "EN"}}),
     {"GetGuestInfo 1<7 0", "CommandDone 76 1<7"}},
    {"CheckOut77", Command("77", "101"), kIvan, true, "Poslano je: Odjava Ivan Horvat, za telefon 101",
     Wire("checkOut", 0, {{"exten", "101"}}), {"GetGuestInfo 101 0", "CommandDone 77 101"}},
    {"CheckOut67", Command("67", "101"), kIvan, true, "Poslano je: Odjava Ivan Horvat, za telefon 101",
     Wire("checkOut", 0, {{"exten", "101"}}), {"GetGuestInfo 101 0", "CommandDone 67 101"}},
    {"RoomChange51", Command("51", "205", "101"), kIvan, true, "Poslano je: Promjena sobe za  Ivan Horvat, za telefon 205",
     Wire("roomChange", 0, {{"oldexten", "101"}, {"newexten", "205"}}),
     {"GetGuestInfo 205 0", "CommandDone 51 205"}},
    {"SetAlarm64", Wake(), kIvan, false, "Poslano je: Bu\xF0" "enje za 101 u 06:30",
     Wire("setAlarm", 0, {{"exten", "101"}, {"timestamp", "2025-03-07 06:30:15"}}), {"CommandDone 64 101"}},
    {"UnsetAlarm65", Command("65", "101"), kIvan, false, "Poslano je: Poni\x9A" "tavanje bu\xF0" "enja za 101",
     Wire("unsetAlarm", 0, {{"exten", "101"}, {"timestamp", "NULL"}}), {"CommandDone 65 101"}},
    {"DoNotDisturbOff", Dnd(0), kIvan, true, "Poslano je: Do not disturb za Ivan Horvat, za telefon 101",
     Wire("doNotDisturb", 0, {{"exten", "101"}, {"flag", "FALSE"}}), {"GetGuestInfo 101 77", "CommandDone 53 101"}},
    {"DoNotDisturbOn", Dnd(1), kIvan, true, "Poslano je: Do not disturb za Ivan Horvat, za telefon 101",
     Wire("doNotDisturb", 0, {{"exten", "101"}, {"flag", "TRUE"}}), {"GetGuestInfo 101 77", "CommandDone 53 101"}},
    {"DoNotDisturb255", Dnd(255), kIvan, true, "Poslano je: Do not disturb za Ivan Horvat, za telefon 101",
     Wire("doNotDisturb", 0, {{"exten", "101"}, {"flag", "TRUE"}}), {"GetGuestInfo 101 77", "CommandDone 53 101"}},
    {"Unknown99", Command("99", "101"), kIvan, true, "Nije poslano: Nepoznata komanda 9 za 101", "",
     {"CommandError 0003 99 101", "CommandDone 99 101"}},
    {"UnknownWithLeadingBlank", Command(" 76", "101"), kIvan, true, "Nije poslano: Nepoznata komanda   za 101", "",
     {"CommandError 0003  76 101", "CommandDone  76 101"}},
    {"UnknownWithTrailingBlank", Command("76 ", "101"), kIvan, true, "Nije poslano: Nepoznata komanda 7 za 101", "",
     {"CommandError 0003 76  101", "CommandDone 76  101"}},
    {"Unknown076", Command("076", "101"), kIvan, true, "Nije poslano: Nepoznata komanda 0 za 101", "",
     {"CommandError 0003 076 101", "CommandDone 076 101"}},
    // A command with no code is named in the trace, once and then counted,
    // not shown to the operator at every pass.
    {"UnknownEmpty", Command("", "101"), kIvan, true, "", "",
     {"CommandError 0003  101", "CommandDone  101"}},
};

// GoogleTest finds this by overload and uses it to print a row in its messages; without it a
// failing row would be printed as raw bytes.
void PrintTo(const CommandCase &c, std::ostream *out)
{
    *out << c.name;
}

// RunTest is a plain fixture, so the parameter comes in through WithParamInterface rather than
// TestWithParam.
class Commands : public RunTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(Commands, AreShownSentAndReportedBack)
{
    const CommandCase &c = GetParam();
    host.commands = {c.command};
    // Left out for a row without a guest, so that the look-up finds nobody and the name on the
    // operator line stays blank.
    if (c.hasGuest) host.guests[c.command.extension] = c.guest;
    // A second pass, so that a command sent or reported twice would show in the exact comparisons
    // below.
    host.stopAfterPasses = 2;
    RunDriver();
    // An empty code must leave the operator's screen untouched; the trace warning is then the sign
    // that the command was noticed.
    if (c.line.empty()) {
        EXPECT_TRUE(host.shown.empty()) << host.shown.at(0);
        EXPECT_NE(TraceText().find("Upozorenje: GetPendingCommand je vratio 0, a command->code je prazan"),
                  std::string::npos);
    } else {
        // The first line shown is the command's own; at() throws if nothing was shown, which fails
        // the test instead of reading past the end.
        EXPECT_EQ(host.shown.at(0), c.line);
    }
    // What the driver sent besides acknowledgements of its own: the command.
    EXPECT_EQ(host.sent, c.wire);
    EXPECT_EQ(Calls({"GetGuestInfo", "CommandDone", "CommandError"}), c.hostCalls);
    // The fixture's own exchange confirms what is sent unless a test replaces it, so a command
    // that went out must end with the ACK line. An unknown one has nothing to confirm.
    if (!c.wire.empty()) {
        EXPECT_EQ(host.shown.back(), "Primljen je ACK");
    }
    // Checked with its argument, since 1 is what the loop reports when an answer fails to come.
    EXPECT_TRUE(host.CallsStartingWith("SetLinkFault 1").empty());
}

INSTANTIATE_TEST_SUITE_P(Run, Commands, ::testing::ValuesIn(kCommands),
                         [](const ::testing::TestParamInfo<CommandCase> &row) { return row.param.name; });

// How the loop ends a command that the exchange does not answer.
const Lines kCommandTimeout = {"ShowMessage 2009-03-05 09:05:07 Istek vremena za odgovor: Telefonska Centrala se ne odaziva",
                               "SetLinkFault 1", "ResetLink"};

class CommandAnswers : public RunTest {
protected:
    // Runs one pass with one command against the given exchange. The function is called with
    // whatever the driver sends, its own acknowledgements included, and returns the bytes to be
    // read next; nullptr is an exchange that stays silent.
    void SendOne(const PendingCommand &command, std::function<std::string(const std::string &)> exchange)
    {
        host.commands = {command};
        host.guests["101"] = kIvan;
        host.exchange = std::move(exchange);
        host.stopAfterPasses = 1;
        RunDriver();
    }
    // Operator lines and host calls in one sequence, so the tests can check how they interleave.
    // Tests that compare just the tail skip the "Poslano je" line shown before sending.
    Lines Outcome() const { return Calls({"CommandDone", "CommandError", "SetLinkFault", "ResetLink", "ShowMessage"}); }
};

TEST_F(CommandAnswers, NegativeAcknowledgementOfAWakeUpCall)
{
    SendOne(Wake(), [](const std::string &) { return FakeHost::AckFrame(0, false); });
    const Lines outcome = Outcome();
    // The last four calls: the refusal is shown first, then CommandDone, then the wake-up call's
    // own operator line, then its result code. That code is 0001; the other known commands get
    // 0002.
    const Lines tail(outcome.end() - 4, outcome.end());
    EXPECT_EQ(tail, (Lines{"ShowMessage 2009-03-05 09:05:07 Primljen je odgovor gre\x9Ake 7:busy", "CommandDone 64 101",
                           "ShowMessage 2009-03-05 09:05:07 Nije primljena potvrda postavljanja bu\xF0" "enja za 101",
                           "CommandError 0001 64 101"}));
    EXPECT_TRUE(host.CallsStartingWith("SetLinkFault").empty()) << "a negative answer is an answer";
}

// Any Success that is not TRUE refuses, here "no". The missing code and text are shown as empty,
// which leaves the bare colon between them.
TEST_F(CommandAnswers, NegativeAcknowledgementWithoutCodeAndText)
{
    SendOne(Command("77", "101"), [](const std::string &) {
        return FakeHost::Frame("<Msg Command=\"*Acknowledgement*\" Sequence=\"0\"><Data Field=\"Success\" Value=\"no\"/></Msg>");
    });
    EXPECT_EQ(host.shown.back(), "Primljen je odgovor gre\x9Ake :");
    EXPECT_EQ(Calls({"CommandDone", "CommandError"}), (Lines{"CommandDone 77 101", "CommandError 0002 77 101"}));
}

// Sequence is compared as a number, so "0000" answers command 0; the command word, the field name
// and the value match in any letter case.
TEST_F(CommandAnswers, PositiveInAnyLetterCaseAndSequenceWithLeadingZeros)
{
    SendOne(Command("77", "101"), [](const std::string &) {
        return FakeHost::Frame("<Msg Command=\"*ACKNOWLEDGEMENT*\" Sequence=\"0000\"><Data Field=\"success\" Value=\"true\"/></Msg>");
    });
    EXPECT_EQ(host.shown.back(), "Primljen je ACK");
    EXPECT_TRUE(host.CallsStartingWith("SetLinkFault").empty());
}

// Element and attribute names are mixed in case within one message. "7:busy" proves that code and
// text were both found; had they been missed, the line would end in a bare colon as above.
TEST_F(CommandAnswers, AnAnswerWithItsNamesInCapitalsIsReadWhole)
{
    SendOne(Command("77", "101"), [](const std::string &) {
        return FakeHost::Frame("<MSG COMMAND=\"*Acknowledgement*\" SEQUENCE=\"0\"><DATA FIELD=\"Success\" VALUE=\"FALSE\"/>"
                               "<data field=\"ErrorCode\" value=\"7\"/><Data FIELD=\"ErrorMsg\" Value=\"busy\"/></MSG>");
    });
    EXPECT_EQ(host.shown.back(), "Primljen je odgovor gre\x9Ake 7:busy");
    EXPECT_EQ(Calls({"CommandDone", "CommandError"}), (Lines{"CommandDone 77 101", "CommandError 0002 77 101"}));
}

TEST_F(CommandAnswers, AnAnswerHoldingANulIsNoAnswerAndIsNotAnswered)
{
    SendOne(Command("77", "101"), [](const std::string &) {
        // The length must be given: the NUL is the 78th of the 89 bytes, and a string built from
        // the literal alone would stop before it and hold no NUL to reject.
        return FakeHost::Frame(std::string("<Msg Command=\"*Acknowledgement*\" Sequence=\"0\"><Data Field=\"Success\" "
                                           "Value=\"TR\0UE\"/></Msg>", 89));
    });
    // The rejected message does not confirm the command, so it ends like an unanswered one, with
    // 0002.
    EXPECT_EQ(Calls({"CommandDone", "CommandError"}), (Lines{"CommandDone 77 101", "CommandError 0002 77 101"}));
    // The NUL is made visible as <00> and the line appears exactly once.
    EXPECT_EQ(host.CallsStartingWith("ShowMessage 2009-03-05 09:05:07 Poruka je odbijena, sadr\x9Ei NUL: <Msg "
                                     "Command=\"*Acknowledgement*\" Sequence=\"0\"><Data Field=\"Success\" "
                                     "Value=\"TR<00>UE\"/></Msg>")
                  .size(),
              1u);
    // The driver sent its command and nothing else: an answer is never answered.
    EXPECT_EQ(host.sent.find("*Acknowledgement*"), std::string::npos) << host.sent;
}

TEST_F(CommandAnswers, AcknowledgementOfAnotherSequenceIsNoAnswer)
{
    // The right one follows directly, too late.
    SendOne(Wake(), [](const std::string &) { return FakeHost::AckFrame(11) + FakeHost::AckFrame(0); });
    // The clock still reads 09:05:07: an acknowledgement with number 11 ends the wait at once,
    // without the 16 seconds, and is then handled as a timeout. The matching one behind it no
    // longer helps.
    const Lines outcome = Outcome();
    const Lines tail(outcome.end() - 6, outcome.end());
    EXPECT_EQ(tail, (Lines{"CommandDone 64 101",
                           "ShowMessage 2009-03-05 09:05:07 Nije primljena potvrda postavljanja bu\xF0" "enja za 101",
                           "CommandError 0001 64 101", kCommandTimeout[0], kCommandTimeout[1], kCommandTimeout[2]}));
    EXPECT_NE(TraceText().find(" Timeout: Komunikacija je prekinuta\r\n"), std::string::npos);
}

TEST_F(CommandAnswers, ExchangeEventDuringTheWaitIsHandledAndTheWaitGoesOn)
{
    SendOne(Command("77", "101"), [](const std::string &message) {
        // The driver acknowledges event 40 and that message comes here too. Without this empty
        // reply it would bring the event again, and its acknowledgement another, without end.
        if (message.find("*Acknowledgement*") != std::string::npos) return std::string();
        return FakeHost::Frame("<Msg Command=\"roomStatus\" Sequence=\"40\"><Data Field=\"exten\" Value=\"101\"/>"
                               "<Data Field=\"statusCode\" Value=\"3\"/></Msg>") +
               FakeHost::AckFrame(0);
    });
    // The event is posted before CommandDone, so it was handled inside the wait and not kept for
    // later.
    EXPECT_EQ(Calls({"PostRoomEvent", "CommandDone"}),
              (Lines{"PostRoomEvent 21 2009-03-05 09:05:07 | 2009-03-05 09:05:07 separate | 101 | 0001 | 3",
                     "CommandDone 77 101"}));
    // The event is acknowledged under its own number, 40, not under the 0 of the waiting command.
    EXPECT_NE(host.sent.find("<Msg Command=\"*Acknowledgement*\" Sequence=\"40\">"), std::string::npos);
    EXPECT_EQ(host.shown.back(), "Primljen je ACK");
}

TEST_F(CommandAnswers, TextWithoutMsgEndsTheWait)
{
    // An open quote runs to the end: the text holds no element at all.
    SendOne(Command("77", "101"), [](const std::string &message) {
        // Keeps an acknowledgement from the driver, should it send one, from bringing the same
        // text again.
        if (message.find("*Acknowledgement*") != std::string::npos) return std::string();
        return FakeHost::Frame("<Msg \"></Msg>");
    });
    // Again no time has passed: a text without an element ends the wait straight away, with the
    // same calls as a timeout.
    const Lines outcome = Outcome();
    EXPECT_EQ(Lines(outcome.end() - 5, outcome.end()),
              (Lines{"CommandDone 77 101", "CommandError 0002 77 101", kCommandTimeout[0], kCommandTimeout[1],
                     kCommandTimeout[2]}));
}

TEST_F(CommandAnswers, WaitEndsAtTheFirstEmptyPollAfter16WholeSeconds)
{
    // Milliseconds the clock moves at successive empty reads: 15.9 s, 15.999 s, then exactly 16 s,
    // where the wait must end. The 5000 is there to be left unused; reaching it would mean one
    // poll too many.
    host.emptyReadSteps = {15900, 99, 1, 5000};
    SendOne(Command("77", "101"), nullptr);
    const Lines all = host.calls;
    // Reads made before the command went out are no part of the wait, so counting starts at
    // SendData.
    size_t sentAt = 0;
    while (sentAt < all.size() && all[sentAt].rfind("SendData", 0) != 0) ++sentAt;
    size_t reads = 0;
    for (size_t i = sentAt; i < all.size(); ++i) reads += all[i].rfind("ReadByte", 0) == 0;
    EXPECT_EQ(reads, 3u) << "15.9 s, 15.999 s, then 16.0 s";
    EXPECT_EQ(host.shown.back(), "Istek vremena za odgovor: Telefonska Centrala se ne odaziva");
    // 09:05:07 plus 16 seconds.
    EXPECT_EQ(host.CallsStartingWith("ShowMessage 2009-03-05 09:05:23 Istek vremena").size(), 1u);
}

TEST_F(CommandAnswers, WaitEndingWithTheLinkGone)
{
    // Reads report the link gone, yet the wait is not cut short: at 4 seconds a read it still runs
    // to 09:05:23, and the command ends as for a silent exchange.
    host.readAfter = -99;
    host.emptyReadMs = 4000;
    SendOne(Command("77", "101"), nullptr);
    const Lines outcome = Outcome();
    EXPECT_EQ(Lines(outcome.end() - 5, outcome.end()),
              (Lines{"CommandDone 77 101", "CommandError 0002 77 101",
                     "ShowMessage 2009-03-05 09:05:23 Istek vremena za odgovor: Telefonska Centrala se ne odaziva",
                     "SetLinkFault 1", "ResetLink"}));
}

TEST_F(CommandAnswers, SendFailureIsShownAndTheCommandStillDone)
{
    // An ordinary send failure: it gets its own operator line and the command is closed with its
    // result code, but the link is neither marked at fault nor reset. Compare -99 in the next
    // test.
    host.sendResults = {5};
    SendOne(Wake(), nullptr);
    const Lines outcome = Outcome();
    EXPECT_EQ(Lines(outcome.end() - 4, outcome.end()),
              (Lines{"ShowMessage 2009-03-05 09:05:07 Neuspjelo slanje paketa", "CommandDone 64 101",
                     "ShowMessage 2009-03-05 09:05:07 Nije primljena potvrda postavljanja bu\xF0" "enja za 101",
                     "CommandError 0001 64 101"}));
    EXPECT_TRUE(host.CallsStartingWith("SetLinkFault").empty()) << "3 is not a timeout";
}

TEST_F(CommandAnswers, LinkGoneWhileSending)
{
    // A link gone while sending is treated as a timeout, at once and without the "Neuspjelo" line
    // that other send failures get.
    host.sendResults = {-99};
    SendOne(Command("77", "101"), nullptr);
    const Lines outcome = Outcome();
    EXPECT_EQ(Lines(outcome.end() - 5, outcome.end()),
              (Lines{"CommandDone 77 101", "CommandError 0002 77 101", kCommandTimeout[0], kCommandTimeout[1],
                     kCommandTimeout[2]}));
    EXPECT_TRUE(host.CallsStartingWith("ShowMessage 2009-03-05 09:05:07 Neuspjelo").empty());
}

TEST_F(CommandAnswers, StopDuringTheWait)
{
    host.commands = {Command("77", "101")};
    host.exchange = nullptr;
    host.stopAtQuery = 3;  // the start, after the fetch, in the wait
    RunDriver();
    // A stop ends the wait like a timeout: the command is still closed with CommandDone and 0002
    // before the link is reset.
    const Lines outcome = Outcome();
    EXPECT_EQ(Lines(outcome.end() - 5, outcome.end()),
              (Lines{"CommandDone 77 101", "CommandError 0002 77 101", kCommandTimeout[0], kCommandTimeout[1],
                     kCommandTimeout[2]}));
    // The driver asks once more after the query that told it to stop, and no further.
    EXPECT_EQ(host.stopQueries, 4);
}

// Every known command other than a wake-up call set that the exchange does
// not confirm ends with CommandDone and then CommandError "0002", with no
// operator line of its own; confirmed, it gets no result code.
struct Unconfirmed {
    const char *name;
    // Zero leaves the host's default result in place; 5 is a plain failure and -99 a link that is
    // gone.
    int sendResult;                                          // of the command's SendData
    std::function<std::string(const std::string &)> answer;  // the exchange's answer
    bool confirmed;
};

// One row for each way the wait can turn out; the first is the control that must bring no result
// code.
const Unconfirmed kAnswers[] = {
    {"Positive", 0, [](const std::string &) { return FakeHost::AckFrame(0); }, true},
    {"Negative", 0, [](const std::string &) { return FakeHost::AckFrame(0, false); }, false},
    {"OtherSequence", 0, [](const std::string &) { return FakeHost::AckFrame(3); }, false},
    {"NoAnswer", 0, nullptr, false},
    {"SendFailed", 5, nullptr, false},
    {"LinkGoneOnSend", -99, nullptr, false},
};

// Each command code is run with each answer, 7 times 6, or 42 tests. Code 64 is absent because a
// wake-up call that is not confirmed gets 0001 and an operator line.
class UnconfirmedCommands
    : public RunTest,
      public ::testing::WithParamInterface<std::tuple<const char *, Unconfirmed>> {};

TEST_P(UnconfirmedCommands, GetResultCode0002AfterCommandDone)
{
    const char *code = std::get<0>(GetParam());
    const Unconfirmed &answer = std::get<1>(GetParam());
    // One command serves all codes: the second extension matters to the room change and the flag
    // to do-not-disturb; the others leave them out of their message.
    PendingCommand command = Command(code, "101", "205");
    command.dndOn = 1;
    host.commands = {command};
    host.guests["101"] = kIvan;
    host.guests["205"] = kIvan;
    if (answer.sendResult != 0) host.sendResults = {answer.sendResult};
    host.exchange = answer.answer;
    // Lets the silent rows reach the 16-second limit on the driven clock, one second for each
    // empty read.
    host.emptyReadMs = 1000;
    host.stopAfterPasses = 1;
    RunDriver();
    const std::string done = std::string("CommandDone ") + code + " 101";
    if (answer.confirmed) {
        EXPECT_EQ(Calls({"CommandDone", "CommandError"}), (Lines{done}));
    } else {
        EXPECT_EQ(Calls({"CommandDone", "CommandError"}), (Lines{done, std::string("CommandError 0002 ") + code + " 101"}));
    }
    EXPECT_TRUE(host.CallsStartingWith("ShowMessage 2009-03-05 09:05:07 Nije").empty()) << "no operator line of its own";
}

INSTANTIATE_TEST_SUITE_P(Run, UnconfirmedCommands,
                         ::testing::Combine(::testing::Values("76", "66", "77", "67", "51", "65", "53"),
                                            ::testing::ValuesIn(kAnswers)),
                         [](const ::testing::TestParamInfo<std::tuple<const char *, Unconfirmed>> &row) {
                             // Gives names such as Code76Positive; GoogleTest needs them unique
                             // and made of letters, digits and underscores.
                             return std::string("Code") + std::get<0>(row.param) + std::get<1>(row.param).name;
                         });

TEST_F(CommandAnswers, StopRightAfterTheFetchDropsTheCommand)
{
    host.commands = {Command("76", "101")};
    host.stopAtQuery = 2;
    RunDriver();
    // The command was fetched but gets neither CommandDone nor CommandError; what remains is the
    // timeout line, the link fault and the reset.
    EXPECT_EQ(Outcome(), kCommandTimeout);
    EXPECT_TRUE(host.CallsStartingWith("SendData").empty());
    EXPECT_EQ(host.TextsHandedOver(), 2) << "code and extension were assigned";
}

TEST_F(CommandAnswers, NothingPendingDoesNothingButAsk)
{
    host.stopAfterPasses = 1;
    RunDriver();
    // GetGuestInfo, ShowMessage and SendData are in the filter though none is expected, so any
    // such call would break the comparison.
    EXPECT_EQ(Calls({"GetPendingCommand", "IsStopRequested", "GetGuestInfo", "ShowMessage", "SendData"}),
              (Lines{"IsStopRequested 0", "GetPendingCommand 1", "IsStopRequested 0", "IsStopRequested 0"}));
}

// The keep-alive's own failure lines, at the first check after 121 s.
class KeepAliveAnswers : public RunTest {
protected:
    // Moves the clock 121 seconds before the link is polled, which makes the keep-alive due in the
    // single pass: 09:05:07 becomes 09:07:08. A test must set its send results and exchange before
    // calling this, as the whole run happens here.
    void Silence()
    {
        host.stopAfterPasses = 1;
        host.beforeLinkPoll = [](int) { DrivenClockAdvanceMs(121000); };
        RunDriver();
    }
};

TEST_F(KeepAliveAnswers, LinkGoneWhenSending)
{
    host.sendResults = {-99};
    Silence();
    // A failed send reports SetLinkFault 0, and there is no ResetLink in either send-failure
    // test's expected calls; a missing answer reports 1.
    EXPECT_EQ(Calls({"ShowMessage", "SetLinkFault"}),
              (Lines{"ShowMessage 2009-03-05 09:07:08 \x8A" "aljem keepAlive",
                     "ShowMessage 2009-03-05 09:07:08 Neuspjelo slanje, sistemska gre\x9Aka", "SetLinkFault 0"}));
}

TEST_F(KeepAliveAnswers, SendingFailsAndTheNumberIsNotReused)
{
    host.sendResults = {5};
    host.commands = {};
    Silence();
    EXPECT_EQ(Calls({"ShowMessage", "SetLinkFault"}),
              (Lines{"ShowMessage 2009-03-05 09:07:08 \x8A" "aljem keepAlive",
                     "ShowMessage 2009-03-05 09:07:08 Neuspjelo slanje paketa keepAlive", "SetLinkFault 0"}));
    // The TX trace line belongs to a message that went out, so a failed send must leave none.
    EXPECT_EQ(TraceText().find(" TX: "), std::string::npos) << "nothing sent, nothing traced";
}

TEST_F(KeepAliveAnswers, NoAnswerIsALostExchange)
{
    host.exchange = nullptr;
    host.emptyReadMs = 1000;
    Silence();
    // One empty read of a second puts the sending at 09:07:09, and 16 seconds later the wait is
    // over. ResetLink comes before the operator line and the fault after it, whereas a command's
    // timeout resets the link last.
    EXPECT_EQ(Calls({"ShowMessage", "SetLinkFault", "ResetLink"}),
              (Lines{"ShowMessage 2009-03-05 09:07:09 \x8A" "aljem keepAlive", "ResetLink",
                     "ShowMessage 2009-03-05 09:07:25 Telefonska centrala ne odgovara na poruku keepAlive",
                     "SetLinkFault 1"}));
    EXPECT_NE(TraceText().find(" Timeout:Komunikacija je prekinuta\r\n"), std::string::npos);
}

TEST_F(KeepAliveAnswers, TakesTheNextNumberAfterACommand)
{
    host.commands = {Command("65", "101")};
    host.stopAfterPasses = 2;
    // The silence falls in the second pass, after the command has gone out as number 0. Commands
    // and keep-alives draw on one count, so the keep-alive must be number 1.
    host.beforeLinkPoll = [](int poll) {
        if (poll == 2) DrivenClockAdvanceMs(121000);
    };
    RunDriver();
    EXPECT_NE(host.sent.find("<Msg Command=\"unsetAlarm\" Sequence=\"0\">"), std::string::npos);
    EXPECT_NE(host.sent.find("<Msg Command=\"keepAlive\" Sequence=\"1\"><Data Field=\"timestamp\" "
                             "Value=\"2009-03-05 09:07:08\" Type=\"String\"/></Msg>\n"),
              std::string::npos);
}

}  // namespace
