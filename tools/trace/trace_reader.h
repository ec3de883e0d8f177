// pbx_trace: a reader of the driver's daily trace files.
//
// A trace file holds three kinds of line, each ending in CR LF and beginning
// with the local time: link events ("HH:MM:SS text"), frames received
// ("HH:MM:SS RX: text (hex)") and messages sent ("HH:MM:SS TX: text (hex)",
// split in two by the message's own line feed). The scanner turns the bytes
// into records, the analysis reads the messages in them, pairs every message
// with its acknowledgement and keeps the figures of the day.
#ifndef PBX_TOOLS_TRACE_READER_H
#define PBX_TOOLS_TRACE_READER_H

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "wire_text.h"

// ---- Records -------------------------------------------------------------

struct TraceRecord {
    enum Kind { kEvent, kReceived, kSent, kDamaged };
    Kind kind = kDamaged;
    int seconds = -1;      // time of day; -1 when the line has none
    std::string text;      // Windows-1250 bytes as written (the hex dump's bytes where the two differ)
    std::string note;      // what was wrong with the line, empty when nothing
    uint64_t line = 0;     // number of the physical line where the record begins
};

// Longest text a message line may carry; its line is four times as long.
constexpr size_t kMaxRecordText = 1 << 20;

// Cuts a stream of trace bytes into records. Feed it in pieces of any size;
// it holds at most one record's lines.
class TraceScanner {
public:
    using Sink = std::function<void(const TraceRecord &)>;
    explicit TraceScanner(Sink sink) : sink_(std::move(sink)) {}
    void Feed(const char *data, size_t size);
    void Finish();  // end of the file: a record still open was cut
    uint64_t Lines() const { return lineNumber_; }

private:
    void Line(const std::string &line);
    void StartRecord(const std::string &line);
    bool TryComplete();
    void EmitCut();
    void Emit(TraceRecord::Kind kind, int seconds, std::string text, std::string note, uint64_t line);

    Sink sink_;
    std::string line_;          // the physical line being read
    bool lineTooLong_ = false;  // its bytes past the limit are being skipped
    uint64_t lineBytes_ = 0;
    uint64_t lineNumber_ = 0;

    bool pending_ = false;      // a message line waits for the rest of its text or dump
    TraceRecord::Kind pendingKind_ = TraceRecord::kDamaged;
    int pendingSeconds_ = -1;
    uint64_t pendingLine_ = 0;
    std::string pendingRaw_;    // after "RX: " or "TX: ", physical lines joined by LF
};

// Time of day at the start of a line ("HH:MM:SS "), or -1.
int LineTime(const std::string &line);

// ---- Messages ------------------------------------------------------------

struct MessageField {
    std::string name, value, type;
};

struct Message {
    std::string command;       // as written, entity references decoded
    std::string sequenceText;
    long sequence = 0;         // leading digits of the Sequence, as the driver reads it
    std::vector<MessageField> fields;
    bool IsAcknowledgement() const;
    // The value of the last field of that name (letter case ignored).
    std::string Field(const char *name) const;
    bool Has(const char *name) const;
};

// Reads one message text: the Msg start tag with Command and Sequence, its
// Data elements. False when the text holds no readable start tag; *problem
// then says why (and it says what was odd in a message that was read).
bool ParseMessage(const std::string &text, Message *out, std::string *problem);

// Windows-1250 as UTF-8 for display; control characters as \xNN.
std::string DisplayText(const std::string &cp1250);
// The message on one line: "callInfo #12 exten=101 dst=0981 ...".
std::string DescribeMessage(const Message &m);

// ---- Analysis ------------------------------------------------------------

struct TraceOptions {
    int64_t from = -1;  // seconds since the first day's midnight (or of the named day)
    int64_t to = -1;
    std::vector<std::string> extensions;
    std::vector<std::string> commands;
    bool problemsOnly = false;
    bool quiet = false;  // no event lines wanted: the summary or the picture alone
    // One of the files read shows a jump of the clock (ClockSetBackScan):
    // where the protocol does not go on (a sequence number skipped, an
    // answer to another message), the trace's order is taken as broken by
    // the jump, as the jump itself is, and what cannot be paired is said,
    // not counted as a problem.
    bool clockSetBack = false;
    // The day that the reading is made, numbered as BeginFile's days of
    // dated files (-1 unknown): a run still going at the end of the file of
    // an earlier day ended without its end line, while one at the end of
    // today's file may still be running.
    int64_t today = -1;
};

// Kinds of the picture and of the per-minute counts.
enum MinuteKind { kMinCalls, kMinRoom, kMinWake, kMinDnd, kMinKeepAlive, kMinCommands, kMinOther, kMinuteKinds };

class TraceAnalysis {
public:
    using Out = std::function<void(const std::string &line)>;
    TraceAnalysis(TraceOptions options, Out out);

    // A new file; `day` is its day number (days since 1970-01-01, or any
    // running number), `label` its name as printed.
    void BeginFile(int64_t day, const std::string &label, const std::string &dateText);
    void Record(const TraceRecord &record);
    void Finish();

    void WriteSummary(std::ostream &out) const;
    void WriteSvg(std::ostream &out) const;

    // Figures, for the tests.
    struct KindStats {
        uint64_t count = 0, acknowledged = 0, refused = 0, unanswered = 0;
    };
    struct CallStats {
        uint64_t calls = 0, repeats = 0;
        int64_t billsec = 0;
        double price = 0.0;
    };
    struct Outage {
        int64_t from = 0, to = -1;  // to -1: still down at the end
        std::string end;            // how it ended
    };
    struct Unanswered {
        int64_t time = 0;
        std::string what, why;
    };
    const std::map<std::string, KindStats> &Kinds() const { return kinds_; }
    const std::map<std::string, CallStats> &Calls() const { return calls_; }
    const std::vector<Outage> &Outages() const { return outages_; }
    const std::vector<Unanswered> &UnansweredList() const { return unanswered_; }
    const std::map<std::string, uint64_t> &Problems() const { return problems_; }
    uint64_t Damaged() const { return damaged_; }
    uint64_t EndsWithoutEndLine() const { return endsMissing_; }
    bool RunningAtEnd() const { return running_; }
    uint64_t ClockJumps() const { return clockJumps_; }
    // Messages whose answer, and answers whose message, are not in what was
    // read: around a clock jump the trace's order is not the order of the
    // day, and the other part may lie in a file not read.
    uint64_t UnpairedAcrossJumps() const { return unpairedAcross_; }
    int64_t NotRunningSeconds() const { return notRunning_; }

    // One day's panel of the picture (WriteSvg).
    struct DayPicture {
        std::string label, date;
        int64_t day = 0;
        std::vector<std::array<uint32_t, kMinuteKinds>> minutes;  // 1440
        std::vector<std::pair<int64_t, int>> states;  // (time, 0 unknown, 1 up, 2 down), in order
        std::vector<std::pair<int64_t, int>> marks;   // (time, 1 start, 2 command timeout, 3 keep-alive timeout)
    };

private:
    struct Pending {
        int64_t time = 0;
        Message message;
        bool unreadable = false;
        bool relevant = true;
        bool sent = false;
        bool repeat = false;  // the same event as one received shortly before
        std::string Text() const { return unreadable ? std::string("(unreadable) #0") : DescribeMessage(message); }
    };

    void FollowLinkState(int64_t t, const TraceRecord &r);
    // The driver's event lines (trace_events.cpp).
    void Event(int64_t t, const TraceRecord &r);
    void DriverStarted(int64_t t);
    void LinkLost(int64_t t);
    void LinkRecovered(int64_t t);
    void Timeout(int64_t t, const std::string &text);
    void DriverEnded(int64_t t, const std::string &text);
    void EndedWithoutEndLine(int64_t t, int64_t last, const std::string &how);
    bool InRun() const;
    bool JumpsKnown() const;
    void OrderBroken(int64_t t);
    void WaitAcross(int64_t t, const Pending &p);
    void DriverAnswered(int64_t t, const Pending &p, const Message &ack);
    void ExchangeAnswered(int64_t t, const Pending &p, const Message &ack);
    void EndOutage(int64_t t, const char *how);
    void Received(int64_t t, const TraceRecord &r);
    void Sent(int64_t t, const TraceRecord &r);
    void ReceivedMessage(int64_t t, const std::string &text);
    void ReceivedAcknowledgement(int64_t t, const Message &m, bool relevant);
    void ReceivedSequence(int64_t t, const Message &m, bool relevant);
    bool Repeats(int64_t t, const Message &m, bool relevant);
    void SentAcknowledgement(int64_t t, const Message &m, bool relevant);
    void SentSequence(int64_t t, const Message &m, bool relevant);
    void ResetProtocol(int64_t t, const char *why);
    void AwaitedUnanswered(int64_t t, const char *why);
    void Unacknowledged(int64_t t, const Pending &p, const std::string &why);
    bool InRange(int64_t t) const;
    bool ExtensionMatches(const Message &m) const;
    bool CommandMatches(const Message &m) const;
    bool Relevant(const Message &m) const;
    bool AckRelevant(const Message &ack, const Message &answered) const;
    bool Printing(int64_t t, bool problem, bool relevant) const;
    void Print(int64_t t, const std::string &text, bool problem, bool relevant);
    void Problem(int64_t t, const char *kind, const std::string &text, bool relevant = true);
    void CountMessage(int64_t t, bool sent, const Message &m);
    void LinkState(int64_t t, int state);
    void Mark(int64_t t, int mark);
    std::string Clock(int64_t t) const;
    KindStats &Kind(bool sent, const std::string &command);
    DayPicture *Picture(int64_t t);
    // Where the clock jumped (trace_clock.cpp).
    void CheckTime(int64_t t, const TraceRecord &r);
    void CheckRunOrder(int64_t t, const TraceRecord &r);
    void ListUnpaired(int64_t t);
    // The summary's parts (trace_summary.cpp).
    void WriteKinds(std::ostream &out) const;
    void WriteHours(std::ostream &out) const;
    void WriteRuns(std::ostream &out) const;
    void WriteOutages(std::ostream &out) const;
    void WriteUnanswered(std::ostream &out) const;
    void WriteCalls(std::ostream &out) const;
    void WriteProblems(std::ostream &out) const;

    TraceOptions options_;
    Out out_;
    int64_t day_ = 0;
    int64_t firstDay_ = 0;
    bool anyFile_ = false;
    bool multiDay_ = false;
    bool dated_ = false;  // the file being read has a date in its name
    bool fileBegun_ = false;     // a line of the file being read has been read
    bool jumpInFile_ = false;    // the clock went back inside the file being read
    bool jumpInLastFile_ = false;
    bool begunInsideRun_ = false;  // the trace began without a start line, and no end line came yet
    // Where the clock jumped, the trace's order is not the day's: the
    // message awaited and those received then wait here for an answer that
    // may come in another part, and answers to nothing yet read wait for
    // their message, each by its sequence number.
    bool orderBroken_ = false;
    std::multimap<long, Pending> acrossTx_, acrossRx_;
    std::multimap<long, Message> answersRx_, answersTx_;
    uint64_t clockJumps_ = 0, fileBreaks_ = 0, forwardBreaks_ = 0, afterEnd_ = 0, unpairedAcross_ = 0;
    int64_t lastTime_ = 0;
    int64_t previousTime_ = 0;  // the time of the line before the current one

    // The driver's state as the trace shows it.
    std::string rxBuffer_;
    bool awaiting_ = false;
    Pending awaited_;
    std::deque<Pending> received_;  // the exchange's messages not yet acknowledged by the driver
    long lastRxSequence_ = -1;
    long expectedTx_ = -1;          // the driver's next sequence number; -1 unknown
    bool down_ = false;
    bool running_ = false;      // a start line without its end line yet
    int64_t endedAt_ = -1;      // the last end line's time while the driver is not running
    std::deque<std::pair<uint64_t, int64_t>> recent_;  // (hash of an event, time) for repeats
    struct Seen {
        int64_t time = 0;
        bool acknowledged = false;
    };
    std::map<uint64_t, Seen> recentIndex_;

    // Figures.
    std::map<std::string, KindStats> kinds_;
    std::map<int64_t, std::array<uint64_t, 3>> hours_;  // hour number: received, sent, problems
    std::vector<Outage> outages_;
    uint64_t outagesMore_ = 0;
    std::vector<Unanswered> unanswered_;
    uint64_t unansweredMore_ = 0;
    std::map<std::string, CallStats> calls_;
    std::map<std::string, uint64_t> problems_;
    uint64_t commandTimeouts_ = 0, keepAliveTimeouts_ = 0, starts_ = 0, ends_ = 0, endsMissing_ = 0;
    int64_t notRunning_ = 0;
    uint64_t damaged_ = 0, records_ = 0;
    std::vector<DayPicture> pictures_;
};

// Whether a day's file shows a jump of the clock while the driver wrote it:
// the times of its lines go back, or it begins inside a run more than two
// and a half minutes after its midnight (the driver writes a line every two
// minutes while the link is up). Read fast from the lines' first bytes; fed
// in pieces of any size.
class ClockSetBackScan {
public:
    void Feed(const char *data, size_t size);
    bool SetBack() const { return setBack_; }
    bool BeginsInsideRun() const { return beginsInsideRun_; }  // its first line is no start line
    bool EndsWithEndLine() const { return endsWithEndLine_; }  // its last line is the end line of Run
private:
    void Head();
    std::string head_;       // the start of the current line
    bool lineStart_ = true;  // the next byte begins a line
    bool timed_ = false;     // a line with a time has been read
    int last_ = -1;          // the last line's time of day, seconds
    bool setBack_ = false, beginsInsideRun_ = false, endsWithEndLine_ = false;
};
// Scans a whole file; false when it cannot be read.
bool ScanFileClock(const std::string &path, ClockSetBackScan *scan);
// Whether the scans of consecutive days' files (none where a day has no
// file) show a jump of the clock: one of them does, or a day ends with the
// end line of Run and the next begins inside a run.
bool ClockJumpsAcross(const std::vector<const ClockSetBackScan *> &days);


// Days since 1970-01-01 of "YYYYMMDD" at the start of a file's name; false
// when the name does not begin so.
bool DayOfFileName(const std::string &path, int64_t *day, std::string *date);

// Reads one file through the scanner into the analysis. False with a line on
// `error` when it cannot be opened.
bool ReadTraceFile(const std::string &path, TraceAnalysis *analysis, std::string *error);

#endif
