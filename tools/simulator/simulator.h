// The simulated exchange: its link to the driver (TCP, a pseudo-terminal or
// a serial device), its view of the hotel, the buffer of events it
// originated with their journal, and the instruction language that drives
// it from a scenario file and from its prompt.
//
// Like an exchange, it keeps every event it originated until the driver has
// acknowledged it positively, and sends the ones still waiting again after a
// reconnect, oldest first, with the same fields (and the same or new
// sequence numbers). An event whose acknowledgement does not come within
// the acknowledgement timeout goes again on the same connection, with the
// same sequence number. A second connection while one is open is refused,
// unless nothing was heard on the open one for longer than the hotel's
// keep-alive period (or, when told, always): then it takes the link over;
// both are logged. With a journal the buffer outlives the process: every
// event and every positive acknowledgement is appended to the file as it
// happens, and a simulator started on the same journal sends again what was
// left.
//
// One thread: everything runs from one loop that waits for the link, the
// listening socket and standard input together (tools/common/channel.h).
#ifndef PBX_SIMULATOR_SIMULATOR_H
#define PBX_SIMULATOR_SIMULATOR_H

#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "channel.h"
#include "exchange_text.h"
#include "wire.h"

// Milliseconds of a steady clock.
long long NowMs();

// The instructions and their forms, for "help" and --help-commands.
extern const char kInstructionHelp[];

struct Room {
    std::string guest;     // Windows-1250, as received
    std::string language;
    bool doNotDisturb = false;
    std::string wakeUp;
};

// An event the exchange originated. It stays in the buffer until its
// answer is positive.
struct Event {
    WireMessage message;
    long long id = 0;             // its number in the journal, across restarts
    std::string answer = "none";  // "positive", "negative" or "none" (not answered since it was last sent)
    bool onLink = false;          // sent on the present connection
    int sends = 0;
    long long sentAtMs = 0;       // when it was last sent
};

struct Wait {
    enum Kind { kNone, kConnect, kCommand, kAcks, kSleep } kind = kNone;
    std::string command;
    int count = 0;
    long long deadline = 0;
    std::string line;
};

class Simulator {
public:
    // Settings from the command line.
    std::string listenAddress = "127.0.0.1";
    int port = 5000;
    std::string portFile;
    std::string statePath;
    std::string devicePath;  // a serial device instead of TCP
    int baud = 9600;
    bool usePty = false;
    bool prompt = false;
    bool quiet = false;
    bool checkOnly = false;  // --check: the scenarios are checked, nothing runs
    AckMode defaultAck;
    std::map<std::string, AckMode> commandAck;
    int byteDelayMs = 0;
    bool newSequenceOnResend = false;
    // Faults of an exchange that does not keep the protocol, for trying
    // the conformance kit (--fault): "upper-names" (<MSG COMMAND=...> in
    // its events), "skip-sequence" (every fifth new event skips a number),
    // "no-resend" (what the driver did not acknowledge is never sent again).
    std::set<std::string> faults;
    size_t bufferLimit = 10000;  // events kept unacknowledged at most
    long long ackTimeoutMs = 30000;  // an event unanswered this long goes again; 0: never
    bool replaceConnection = false;  // a second connection takes the link over
    // A second connection takes the link over when the open one has not
    // been heard from for this long (the hotel's keep-alive period and a
    // margin); 0: never.
    long long deadAfterMs = 140000;
    // Events sent on the link and not yet answered, at most: the rest of the
    // buffer waits its turn, oldest first (the protocol's window: 256).
    size_t window = 256;
    std::string journalPath;
    std::deque<std::string> instructions;

    bool Start(std::string *error);
    int Loop();

private:
    // Link.
    Listener listener_;
    Channel link_;
    bool lineLink_ = false;      // pseudo-terminal or serial: no connections
    bool peerHeard_ = false;     // line link: the peer has sent something
    long long lastHeardMs_ = 0;  // when the driver's last bytes came
    long lastDriverSequence_ = -1;  // of the driver's last message
    int connections_ = 0;
    int generation_ = 0;
    std::string received_;
    std::deque<char> out_;
    long long nextByteAt_ = 0;
    struct Delayed {
        long long due;
        int generation;
        std::string frame;
    };
    std::vector<Delayed> delayed_;

    // Exchange.
    std::map<std::string, Room> rooms_;
    std::map<std::string, int> receivedCount_;
    std::map<std::string, AckMode> nextAck_;
    std::string dropOn_;
    int nextSequence_ = 0;
    int originated_ = 0;  // events originated, for the skip-sequence fault
    std::vector<Event> events_;
    std::map<int, int> copiesAwaited_;  // sequence -> answers still due to copies sent again on the link
    // The events on the link awaiting their answer, by sequence number: as
    // the numbers wrap, a number may stand for more than one of them, the
    // oldest answered first.
    std::map<int, std::deque<size_t>> awaiting_;
    size_t inFlight_ = 0;             // events in awaiting_
    std::deque<size_t> unsent_;       // to be sent on this link as the window allows, oldest first
    size_t buffered_ = 0;             // events without a positive answer
    bool resendDue_ = false;          // a new link: send the buffer once the driver speaks
    long long nextId_ = 1;
    std::FILE *journal_ = nullptr;
    std::vector<std::string> failures_;

    // Instructions.
    Wait wait_;
    bool quit_ = false;
    std::string stdinLine_;

    void Say(const std::string &line) const;
    void Warn(const std::string &line);
    void Accept();
    void Drop(const std::string &why);
    void ReadLink();
    void WriteLink();
    void Send(const std::string &text, long long delayMs = 0);
    void OnDriverMessage(const std::string &text);
    void ApplyToView(const WireMessage &m);
    void Originate(const std::string &command, const std::vector<std::string> &args);
    void SendEvent(size_t index);
    void Resend();
    // Sends again, on the same connection, what waited past the timeout;
    // returns the milliseconds until the next event's timeout (or `most`).
    long long ResendOverdue(long long most);
    void Pump();  // sends from unsent_ while the window has room
    void Journal(const std::string &line);
    bool LoadJournal(std::string *error);
    bool Connected() const { return link_.IsOpen() && (!lineLink_ || peerHeard_); }
    void RunInstructions();
    bool Execute(const std::string &line);  // false: blocked on a wait
    bool WaitDone();
    void ReadStdin();
    std::string Json() const;
    void WriteState() const;
    int Finish();

    // The instruction language: each word with the number of words its
    // line may hold (the word itself counted) and what it does. A line
    // whose word is here with another number of words is unknown, as is
    // any word neither here nor an event's.
    using Handler = void (Simulator::*)(const std::vector<std::string> &words);
    struct Instruction {
        const char *word;
        size_t minWords;
        size_t maxWords;
        Handler run;
    };
    static const Instruction kInstructions[];
    void DoSend(const std::vector<std::string> &w);
    void DoRepeat(const std::vector<std::string> &w);
    void DoAck(const std::vector<std::string> &w);
    void DoByteDelay(const std::vector<std::string> &w);
    void DoDrop(const std::vector<std::string> &w);
    void DoDropOn(const std::vector<std::string> &w);
    void DoWaitConnect(const std::vector<std::string> &w);
    void DoWaitFor(const std::vector<std::string> &w);
    void DoWaitAcks(const std::vector<std::string> &w);
    void DoSleep(const std::vector<std::string> &w);
    void DoEcho(const std::vector<std::string> &w);
    void DoDump(const std::vector<std::string> &w);
    void DoHelp(const std::vector<std::string> &w);
    void DoQuit(const std::vector<std::string> &w);
};

#endif
