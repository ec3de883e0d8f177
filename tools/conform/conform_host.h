// The hotel's side of a conformance run: the real driver module, loaded
// and run on a thread of its own as a hotel system runs it, on a throw-away
// database, over a link that the kit owns. Every byte is written to the
// wire log, and the kit can make the hotel misbehave on purpose: withhold,
// delay, duplicate, refuse or misnumber its acknowledgements, cut the link
// at a chosen byte in either direction, fall silent, restart.
#ifndef PBX_CONFORM_CONFORM_HOST_H
#define PBX_CONFORM_CONFORM_HOST_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "exchange_text.h"
#include "pbxdriver.h"
#include "wire_log.h"

class EventStore;

struct LinkChoice {
    enum Mode { kConnect, kListen, kSerial } mode = kConnect;
    std::string host = "127.0.0.1";
    int port = 0;
    std::string device;
    int baud = 9600;
};

// One hotel command as the front desk hands it to the driver.
struct ScriptedCommand {
    std::string name;  // for the reports: "check-in 101 (Croatian letters)"
    std::string code, extension, otherExtension;
    std::string namePart1, namePart2, language;  // Windows-1250
    std::string wakeAt;                          // "YYYY-MM-DD HH:MM:SS"; empty: an invalid date-time
    bool dndOn = false;
    bool expectRefusal = false;  // the exchange should refuse it
};

// What became of one scripted command.
struct CommandOutcome {
    ScriptedCommand command;
    bool done = false;
    std::string resultCode;  // of CommandError; empty: confirmed
};

// How the hotel treats its next acknowledgements of the exchange's events.
enum class AckFault { kNone, kWithhold, kDelay, kDuplicate, kRefuse, kMisnumber };

// What the kit knows live about the exchange's messages, for pacing a run.
struct LiveCounts {
    int connections = 0;
    bool up = false;
    int events = 0;       // exchange messages other than acknowledgements, handed to the driver
    int answers = 0;      // acknowledgements from the exchange
    int hotelMessages = 0;  // messages the driver originated
    double oldestUnanswered = -1;  // when the oldest unanswered hotel message was sent; -1: none
    int faultsLeft = 0;   // acknowledgements still to be treated by the armed fault
    bool cutPending = false;
    int commandsLeft = 0;
    bool running = false;
    int bulkLeft = 0;             // commands of the bulk still to be fetched
    long lastHotelSequence = -1;  // the number of the driver's last message
    bool hotelWrapped = false;    // the driver's numbers went from 16380 to 0 on one connection
    int unansweredWaits = 0;      // the driver's messages that got no answer within its wait
};

class ConformHost {
public:
    ConformHost(const LinkChoice &link, WireLog *log, EventStore *db);
    ~ConformHost();

    // Loads the module and finds Run; false with *error set.
    bool Load(const std::string &path, std::string *error);
    // Opens the listening socket (listen mode); false with *error set.
    bool Prepare(std::string *error);
    // Runs the driver on its thread / asks it to stop and waits for Run
    // to return.
    void Start();
    void Stop();

    void QueueCommands(const std::vector<ScriptedCommand> &commands);
    // `count` more of the same command after the queued ones, not recorded
    // one by one (to drive the driver's numbers to their wrap); 0 drops
    // those not yet fetched.
    void QueueBulk(int count, const ScriptedCommand &command = ScriptedCommand());
    // Forgets the commands not yet fetched.
    void DropCommands();
    std::vector<CommandOutcome> Outcomes() const;

    // The next `count` acknowledgements the driver sends for the
    // exchange's events get the fault (kDelay: by delayMs).
    void ArmAckFault(AckFault fault, int count, int delayMs = 0);
    // The link is closed at byte `byte` (1: the STX) of the next frame from
    // the exchange, or after `byte` bytes of the driver's next message
    // (not an acknowledgement); with a command word, of the next one of
    // that word (a frame whose word is not in the bytes read so far is
    // passed over). Byte 0 disarms.
    void ArmCutFromExchange(int byte, const std::string &word = std::string());
    void ArmCutToExchange(int byte, const std::string &word = std::string());
    // Nothing is read from the link until `seconds` have passed.
    void Silence(double seconds);
    // Closes the link (the driver sees it gone and reconnects): at the
    // driver's next call, or at once while the driver is stopped.
    void DropLink();

    LiveCounts Counts() const;
    std::vector<std::string> OperatorLines() const;

    // Each message from the exchange that was handed to the driver whole,
    // with what the hotel did with it.
    struct Handed {
        std::string text;
        int connection = 0;
        long sequence = 0;
        double at = 0;
        std::string stored;  // "stored", "repeat", "not stored" or "" (no record for the hotel)
        std::string ack;     // "positive", "negative", "withheld", "delayed", "duplicated", "refused",
                             // "misnumbered", or "" (none sent)
        bool ackOnWire = false;  // a positive acknowledgement with its number reached the exchange
        double ackAt = -1;       // when that acknowledgement went
    };
    std::vector<Handed> HandedMessages() const;

private:
    struct Delayed {
        double due;
        int connection;
        std::string bytes;
        size_t handed;  // the message it acknowledges
    };

    LinkChoice choice_;
    WireLog *log_;
    EventStore *db_;
    void *module_ = nullptr;
    RunFn run_ = nullptr;
    DriverContext context_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};

    mutable std::mutex mutex_;
    Listener listener_;
    Channel channel_;
    bool justOpened_ = false;
    bool dropRequested_ = false;
    double nextAttempt_ = 0;
    int connections_ = 0;
    // Bytes read from the link and not yet handed to the driver: while the
    // hotel is silent the kit still reads (and logs) what arrives, so that
    // the wire log has every byte at the moment the exchange sent it.
    std::string received_;
    size_t receivedAt_ = 0;
    FrameReader live_;
    LiveCounts counts_;
    // When the driver began to wait for an answer (its last message, not
    // answered yet); -1: not waiting. A lost link does not end the
    // driver's wait, so neither does it end this.
    double waitingSince_ = -1;

    std::deque<ScriptedCommand> commands_;
    std::vector<CommandOutcome> outcomes_;
    bool fetched_ = false;
    ScriptedCommand current_;
    int bulkLeft_ = 0;
    bool fetchedBulk_ = false;
    ScriptedCommand bulk_;
    int bulkShown_ = 0;  // operator lines of the bulk, counted, not logged

    AckFault ackFault_ = AckFault::kNone;
    int ackFaultCount_ = 0;
    int ackDelayMs_ = 0;
    std::vector<Delayed> delayed_;
    int cutRxAt_ = 0;     // 0: none
    int cutRxSeen_ = -1;  // bytes of the frame being counted; -1: waiting for its STX
    int cutTxAt_ = 0;
    std::string cutRxWord_, cutTxWord_;
    std::string cutRxFrameWord_;  // of the frame being counted
    double silentUntil_ = 0;
    std::vector<std::string> operatorLines_;
    std::vector<Handed> handed_;

    friend struct HostCallbacks;

    // Callbacks' work, under the mutex.
    int32_t LinkState();
    void ResetLink();
    int32_t ReadByte(unsigned char *value);
    int32_t SendData(const char *bytes, int32_t length);
    int32_t PendingCommand(HotelCommand *command);
    void GuestFor(const std::string &extension, GuestInfo *guest);
    void CommandDone();
    void CommandError(const std::string &code);
    void Show(const std::string &line);

    bool Open();
    void DrainLine();
    void RefuseSecondConnection();
    std::string FrameAheadWord() const;
    void Close(const std::string &why);
    // Reads what the link holds into received_; false when it ended.
    bool Receive(int waitMs);
    bool WriteAll(const std::string &bytes);
    void SendDelayed();
    void NoteExchangeByte(unsigned char byte);
    // The driver's acknowledgement as the armed fault makes it; returns
    // the bytes to write now (maybe none).
    std::string TreatAcknowledgement(const std::string &message);
    // The message the driver handles now: the oldest on this connection it
    // has not answered yet (it answers each after handling it).
    Handed *Handling();
    void Stored(const std::string &how);
};

#endif
