// The exchange's messages of every kind, framed on the link, through Run:
// each is acknowledged with its own sequence number on the wire and its
// event reaches the host.
#include "run_fixture.h"

namespace {

// The complete acknowledgement as the driver must send it, byte for byte. A positive one carries
// code 0 and "OK", a negative one 255 and "Unsupported command"; the number is that of the message
// being answered.
std::string AckFor(int sequence, bool positive)
{
    return "<Msg Command=\"*Acknowledgement*\" Sequence=\"" + std::to_string(sequence) + "\">" +
           (positive ? "<Data Field=\"Success\" Value=\"TRUE\" Type=\"Boolean\"/>"
                       "<Data Field=\"ErrorCode\" Value=\"0\" Type=\"Numerical\"/>"
                       "<Data Field=\"ErrorMsg\" Value=\"OK\" Type=\"String\"/>"
                     : "<Data Field=\"Success\" Value=\"FALSE\" Type=\"Boolean\"/>"
                       "<Data Field=\"ErrorCode\" Value=\"255\" Type=\"Numerical\"/>"
                       "<Data Field=\"ErrorMsg\" Value=\"Unsupported command\" Type=\"String\"/>") +
           "</Msg>\n";
}

TEST_F(RunTest, EveryKindOfExchangeMessageIsAcknowledgedAndDelivered)
{
    host.QueueFrame(Msg("callInfo", 1,
                        Data("exten", "21") + Data("dst", "0981") + Data("billsec", "65") + Data("price", "1.50") +
                            Data("callDate", "2025-03-07 06:30:15")));
    // Two messages in one frame, and one split over two frames.
    host.QueueFrame(Msg("roomStatus", 2, Data("exten", "101") + Data("statusCode", "3")) + "\n" +
                    Msg("doNotDisturb", 3, Data("exten", "101") + Data("flag", "TRUE")));
    // Neither part is a whole message, so the driver has to keep the first 25 bytes until the next
    // frame completes them. One acknowledgement for number 4 is expected, not two.
    const std::string alarm = Msg("alarmSet", 4, Data("exten", "102") + Data("timestamp", "2025-03-08 06:30:00"));
    host.QueueFrame(alarm.substr(0, 25));
    host.QueueFrame(alarm.substr(25));
    host.QueueFrame(Msg("alarmUnset", 5, Data("exten", "102")));
    // Number 6 is skipped on purpose. The message is still acknowledged and delivered; the jump
    // just adds a warning.
    host.QueueFrame(Msg("alarmStatus", 7, Data("exten", "102") + Data("status", "2")));
    host.QueueFrame(Msg("keepAlive", 8, Data("timestamp", "2025-03-07 07:00:00")));
    // A kind the driver does not know is answered too, but negatively, and it produces no event.
    host.QueueFrame(Msg("unknownThing", 9, ""));
    host.stopAfterPasses = 12;
    RunDriver();

    // The order of arrival is kept, and each of the eight messages gets exactly one answer.
    EXPECT_EQ(host.sent, AckFor(1, true) + AckFor(2, true) + AckFor(3, true) + AckFor(4, true) + AckFor(5, true) +
                             AckFor(7, true) + AckFor(8, true) + AckFor(9, false));
    const std::string now = "2009-03-05 09:05:07";
    // Five of the eight messages post an event; doNotDisturb, keepAlive and the unknown kind add
    // none. The dialled "0981" is posted as 981. The alarm that carries a timestamp keeps it,
    // while the two without one get the current time.
    EXPECT_EQ(Calls({"PostCallRecord", "PostRoomEvent", "PostWakeUpEvent"}),
              (std::vector<std::string>{
                  "PostCallRecord 105 2025-03-07 06:30:15 | 2025-03-07 06:30:15 separate | 65s/0 | 21 | 0 | 1.5000 | 981",
                  "PostRoomEvent 21 " + now + " | " + now + " separate | 101 | 0001 | 3",
                  "PostWakeUpEvent 14 " + now + " | 2025-03-08 06:30:00 separate | 102 | 4=6 | ",
                  "PostWakeUpEvent 15 " + now + " | " + now + " separate | 102 | 4=6 | ",
                  "PostWakeUpEvent 22 " + now + " | " + now + " separate | 102 | 4=6 | 2",
              }));
    // The gap between 5 and 7 is reported.
    EXPECT_EQ(host.CallsStartingWith("ShowMessage " + now + " Upozorenje").size(), 1u);
    // The operator's line writes the same call with the day first and a decimal comma: 1.50
    // becomes "1,50".
    EXPECT_EQ(host.CallsStartingWith("ShowMessage " + now + " Razgovor 21: 981 07.03.2025 06:30:15       1,50\n").size(), 1u);
    // Every acknowledgement is in the trace file as sent.
    const std::string trace = TraceText();
    size_t sentLines = 0;
    // Searching on from one past the last hit moves the scan forward, so each " TX: " is counted
    // once.
    for (size_t at = trace.find(" TX: "); at != std::string::npos; at = trace.find(" TX: ", at + 1)) ++sentLines;
    EXPECT_EQ(sentLines, 8u);
}

}  // namespace
