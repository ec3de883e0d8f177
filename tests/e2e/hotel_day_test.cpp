// A whole hotel day through Run against an exchange that acknowledges
// everything: check-in, wake-up call, do-not-disturb, room change, the
// wake-up call cancelled and check-out, with the exchange's own events
// arriving between the commands and during one of the waits.
#include "run_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// Every line the driver sent that is not an acknowledgement.
Lines Originated(const std::string &sent)
{
    Lines found;
    size_t from = 0;
    // Each step moves from past the line feed before searching again. Text after the last line
    // feed is not returned.
    for (size_t end = sent.find('\n'); end != std::string::npos; from = end + 1, end = sent.find('\n', from)) {
        const std::string line = sent.substr(from, end - from);
        if (line.find("*Acknowledgement*") == std::string::npos) found.push_back(line);
    }
    return found;
}

// The clock, the queued events and the answers are all driven from the two host callbacks below,
// so the order and the time stamps of every expected line follow from the poll number. The clock
// reads 09:05:07 at the start and each poll adds 30 s: poll 1 is 09:05:37, poll 2 is 09:06:07 and
// poll 4 is 09:07:07.
TEST_F(RunTest, AHotelDay)
{
    PendingCommand wake = Command("64", "101");
    wake.wakeDate = DateTimeValue{39878.0, 0};      // 2009-03-06
    // Day 39877 is 5 March, one less than wakeDate. The message must join the day of the one value
    // with the time of the other, giving 2009-03-06 07:00:00.
    wake.wakeTime = DateTimeValue{39877.0 + 7.0 / 24, 0};  // 07:00 (of another day)
    PendingCommand dnd = Command("53", "101");
    dnd.dndOn = 1;
    dnd.lookupKey = 5;
    // For code 51 the first extension is the new room and the second the old one: 101 moves to
    // 205. The cancelled wake-up call and the check-out after it therefore name 205.
    host.commands = {Command("76", "101"), wake, dnd, Command("51", "205", "101"), Command("65", "205"),
                     Command("77", "205")};
    // The names are in Windows-1250. The check-in message carries them in plain letters, as Ziga
    // Djuric, and hrvatski as HR, while the operator line keeps the original bytes.
    host.guests["101"] = Guest{"\x8Eiga", "\xD0uri\xE6", "hrvatski"};
    host.guests["205"] = Guest{"\x8Eiga", "\xD0uri\xE6", "hrvatski"};

    // The exchange acknowledges every message; while the wake-up call waits
    // for its answer it reports the call set first.
    host.exchange = [](const std::string &message) -> std::string {
        // The driver's own acknowledgements get no answer; otherwise the exchange would
        // acknowledge an acknowledgement.
        if (message.find("*Acknowledgement*") != std::string::npos) return std::string();
        // The 10 is the length of Sequence=" with its quote, so atoi starts at the first digit and
        // stops at the closing quote.
        const int sequence = std::atoi(message.c_str() + message.find("Sequence=\"") + 10);
        std::string answer;
        if (message.find("Command=\"setAlarm\"") != std::string::npos) {
            // This frame goes ahead of the acknowledgement in the same answer, so the driver meets
            // the event while it still waits. That is why PostWakeUpEvent comes before CommandDone
            // 64 in the expected calls.
            answer = FakeHost::Frame("<Msg Command=\"alarmSet\" Sequence=\"101\"><Data Field=\"exten\" Value=\"101\"/>"
                                     "<Data Field=\"timestamp\" Value=\"2009-03-06 07:00:00\"/></Msg>");
        }
        return answer + FakeHost::AckFrame(sequence);
    };
    host.beforeLinkPoll = [this](int poll) {
        DrivenClockAdvanceMs(30000);
        // The call is queued in the poll before the wake-up command is sent, so its record is
        // posted ahead of the wake-up event. The price has a decimal comma and is posted as
        // 3.2000; the number 0038512345 loses one leading zero.
        if (poll == 2) {
            host.QueueFrame("<Msg Command=\"callInfo\" Sequence=\"100\"><Data Field=\"exten\" Value=\"101\"/>"
                            "<Data Field=\"dst\" Value=\"0038512345\"/><Data Field=\"billsec\" Value=\"125\"/>"
                            "<Data Field=\"price\" Value=\"3,20\"/><Data Field=\"callDate\" Value=\"2009-03-05 09:01:00\"/></Msg>");
        }
        if (poll == 4) {
            host.QueueFrame("<Msg Command=\"roomStatus\" Sequence=\"102\"><Data Field=\"exten\" Value=\"205\"/>"
                            "<Data Field=\"statusCode\" Value=\"1\"/></Msg>");
        }
    };
    host.stopAfterPasses = 8;
    RunDriver();

    // The driver numbers its own messages from 0 without a gap, and the keep-alive takes a number
    // from the same series, which leaves 6 for the check-out.
    EXPECT_EQ(Originated(host.sent),
              (Lines{
                  "<Msg Command=\"checkIn\" Sequence=\"0\"><Data Field=\"exten\" Value=\"101\" Type=\"String\"/>"
                  "<Data Field=\"guestName\" Value=\"Ziga Djuric\" Type=\"String\"/>"
                  "<Data Field=\"guestLang\" Value=\"HR\" Type=\"String\"/></Msg>",
                  "<Msg Command=\"setAlarm\" Sequence=\"1\"><Data Field=\"exten\" Value=\"101\" Type=\"String\"/>"
                  "<Data Field=\"timestamp\" Value=\"2009-03-06 07:00:00\" Type=\"String\"/></Msg>",
                  "<Msg Command=\"doNotDisturb\" Sequence=\"2\"><Data Field=\"exten\" Value=\"101\" Type=\"String\"/>"
                  "<Data Field=\"flag\" Value=\"TRUE\" Type=\"Boolean\"/></Msg>",
                  "<Msg Command=\"roomChange\" Sequence=\"3\"><Data Field=\"oldexten\" Value=\"101\" Type=\"String\"/>"
                  "<Data Field=\"newexten\" Value=\"205\" Type=\"String\"/></Msg>",
                  "<Msg Command=\"unsetAlarm\" Sequence=\"4\"><Data Field=\"exten\" Value=\"205\" Type=\"String\"/>"
                  "<Data Field=\"timestamp\" Value=\"NULL\" Type=\"String\"/></Msg>",
                  // Events read during the waits do not count as activity: after 150 s
                  // the silence has passed 120 s and a keep-alive goes out.
                  "<Msg Command=\"keepAlive\" Sequence=\"5\"><Data Field=\"timestamp\" Value=\"2009-03-05 09:07:37\" "
                  "Type=\"String\"/></Msg>",
                  "<Msg Command=\"checkOut\" Sequence=\"6\"><Data Field=\"exten\" Value=\"205\" Type=\"String\"/></Msg>",
              }));
    // One list holds commands and events together, so it checks their interleaving as well as
    // their content. An event taken in the wrong pass would change its place here or its time
    // stamp.
    EXPECT_EQ(Calls({"CommandDone", "CommandError", "PostCallRecord", "PostRoomEvent", "PostWakeUpEvent"}),
              (Lines{
                  "CommandDone 76 101",
                  "PostCallRecord 105 2009-03-05 09:01:00 | 2009-03-05 09:01:00 separate | 125s/0 | 101 | 0 | 3.2000 | 038512345",
                  "PostWakeUpEvent 14 2009-03-05 09:06:07 | 2009-03-06 07:00:00 separate | 101 | 4=6 | ",
                  "CommandDone 64 101",
                  "CommandDone 53 101",
                  "PostRoomEvent 21 2009-03-05 09:07:07 | 2009-03-05 09:07:07 separate | 205 | 0001 | 1",
                  "CommandDone 51 205",
                  "CommandDone 65 205",
                  "CommandDone 77 205",
              }));
    // Each event acknowledged with its own number.
    for (int sequence : {100, 101, 102}) {
        // The exchange's numbers 100 to 102 lie far from the driver's own 0 to 6, so a match can
        // only be the answer to that event.
        EXPECT_NE(host.sent.find("<Msg Command=\"*Acknowledgement*\" Sequence=\"" + std::to_string(sequence) + "\">"
                                 "<Data Field=\"Success\" Value=\"TRUE\""),
                  std::string::npos)
            << sequence;
    }
    // Waits that were answered and a silence bridged by the keep-alive must not be reported as a
    // fault.
    EXPECT_TRUE(host.CallsStartingWith("SetLinkFault 1").empty());
    EXPECT_EQ(host.CallsStartingWith("ShowMessage 2009-03-05 09:05:37 Poslano je: Prijava za  \x8Eiga \xD0uri\xE6, za telefon 101").size(), 1u);
}

}  // namespace
