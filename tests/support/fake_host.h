// A host for tests: a DriverContext whose callbacks follow a script and
// write every call, with its arguments, to a transcript.
//
// Script:
//   linkStates      results of GetLinkState, in order; then linkStateAfter
//   reads           results of ReadByte (with the byte for result 0); then
//                   readAfter ("no byte" unless changed)
//   sendResults     results of SendData; then 0
//   stopAtQuery     IsStopRequested reports a stop from this query on
//                   (1 = the first query; 0 = never by count)
//   commands        pending hotel commands, handed out one per fetch
//   guests          GetGuestInfo answers, by extension
//   stopAfterPasses when not 0: after that many polls of GetLinkState, the
//                   next poll reports the link down and IsStopRequested a stop;
//                   that last pass is not written to the transcript. So a test
//                   ends after its passes, without a stop noticed by a command.
//                   It replaces stopAtQuery.
//   beforeLinkPoll  called at each GetLinkState with the 1-based poll number,
//                   before the result is taken: the place to move the clock
//   emptyReadMs     the driven clock moves on by this much at every ReadByte
//                   that returns no byte (a link that waits a little)
//   exchange        called with every message the driver sends; returns the
//                   bytes the exchange answers with (see AcknowledgeEverything)
//
// Texts that the host assigns to the driver's records are created with an
// extra reference that the host keeps: once the driver has released its
// own, each must have exactly one left (LeakedTexts).
//
// Transcript lines ("calls"):
//   GetLinkState -1 | IsStopRequested 0 | ResetLink | SetLinkFault 1
//   ShowMessage <YYYY-MM-DD HH:MM:SS> <line>
//   ReadByte <result>[ <hex byte>] | SendData <result> <bytes>
//   GetPendingCommand <result> | CommandDone <code> <ext> | CommandError <result code> <code> <ext>
//   GetGuestInfo <ext> <lookupKey>
//   PostCallRecord ..., PostRoomEvent ..., PostWakeUpEvent ... (all arguments)
#ifndef PBX_TESTS_FAKE_HOST_H
#define PBX_TESTS_FAKE_HOST_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pbxdriver.h"

struct ScriptedRead {
    int32_t result;
    unsigned char byte;
};

struct PendingCommand {
    std::string code;
    std::string extension;
    std::string otherExtension;
    int32_t lookupKey = 0;
    uint8_t dndOn = 0;
    DateTimeValue wakeDate{0.0, 0};
    DateTimeValue wakeTime{0.0, 0};
};

struct Guest {
    std::string namePart1;
    std::string namePart2;
    std::string language;
};

class FakeHost {
public:
    FakeHost();
    FakeHost(const FakeHost &) = delete;
    FakeHost &operator=(const FakeHost &) = delete;

    // The record to hand to Run; hostHandle designates this host.
    const DriverContext *Context();

    // Script.
    std::string driverName = "PBX";
    int32_t driverNumber = 2;
    std::deque<int32_t> linkStates;
    int32_t linkStateAfter = 0;
    std::deque<ScriptedRead> reads;
    int32_t readAfter = 1;
    std::deque<int32_t> sendResults;
    int stopAtQuery = 1;
    std::deque<PendingCommand> commands;
    std::map<std::string, Guest> guests;
    std::function<void(int poll)> beforeLinkPoll;
    int stopAfterPasses = 0;
    uint64_t emptyReadMs = 0;
    std::deque<uint64_t> emptyReadSteps;  // consumed first, one per empty read
    std::function<std::string(const std::string &message)> exchange;

    // The exchange acknowledges every message the driver originates,
    // positively, with the message's own sequence number, in a frame.
    void AcknowledgeEverything();
    // The acknowledgement frame for a sequence number.
    static std::string AckFrame(int32_t sequence, bool positive = true);
    static std::string Frame(const std::string &text);

    // Adds the bytes of one frame from the exchange: STX, two header bytes,
    // the text, ETX.
    void QueueFrame(const std::string &text);
    void QueueBytes(const std::string &bytes);

    // What happened.
    std::vector<std::string> calls;
    std::vector<std::string> shown;  // the ShowMessage lines alone
    std::string sent;                // every byte handed to SendData
    int linkPolls = 0;
    int stopQueries = 0;

    // Lines of `calls` that begin with `prefix`.
    std::vector<std::string> CallsStartingWith(const std::string &prefix) const;

    // Texts the host gave the driver whose reference count is not back to
    // the host's own one; releases the host's references. Call once at the end.
    int LeakedTexts();
    int TextsHandedOver() const { return static_cast<int>(held_.size()); }
    // References the extension had when GetGuestInfo received it (the
    // driver's field and the one handed over): one entry per look-up.
    std::vector<int32_t> extensionRefs;

    ~FakeHost();

private:
    void Record(std::string line);
    void Assign(PbxText *field, const std::string &value);
    bool finishing_ = false;
    std::vector<PbxText> held_;

    DriverContext context_;
    std::string name_;

    static FakeHost *Self(PbxHostHandle handle) { return static_cast<FakeHost *>(handle); }
    static void PBX_CALL GetGuestInfo(PbxHostHandle, PbxText, GuestInfo *);
    static int32_t PBX_CALL GetPendingCommand(PbxHostHandle, HotelCommand *);
    static void PBX_CALL CommandDone(PbxHostHandle, HotelCommand *);
    static void PBX_CALL CommandError(PbxHostHandle, const char *, HotelCommand *);
    static int32_t PBX_CALL ReadByte(PbxHostHandle, unsigned char *);
    static int32_t PBX_CALL SendData(PbxHostHandle, const char *, int32_t);
    static int32_t PBX_CALL IsStopRequested(PbxHostHandle);
    static void PBX_CALL PostCallRecord(PbxHostHandle, int32_t, const DateTimeValue *,
                                        const DateTimeValue *, const TimeSpanValue *,
                                        const char *, int32_t, double, const char *);
    static void PBX_CALL PostRoomEvent(PbxHostHandle, const char *, const DateTimeValue *,
                                       const DateTimeValue *, const char *, const char *,
                                       const char *);
    static void PBX_CALL PostWakeUpEvent(PbxHostHandle, const char *, const DateTimeValue *,
                                         const DateTimeValue *, const char *,
                                         const DateTimeValue *, const char *);
    static void PBX_CALL ShowMessage(PbxHostHandle, const DateTimeValue *, const char *);
    static void PBX_CALL SetLinkFault(PbxHostHandle, int32_t);
    static int32_t PBX_CALL GetLinkState(PbxHostHandle);
    static void PBX_CALL ResetLink(PbxHostHandle);
};

#endif
