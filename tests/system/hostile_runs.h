// Hostile messages from an exchange, sent by a small raw exchange (no
// simulator: it sends bytes exactly as written) to pbx_host with its
// driver, and what the hotel kept of each: for the system tests, and for
// hostile_table, which prints the same for any build of the host.
#ifndef PBX_SYSTEM_HOSTILE_RUNS_H
#define PBX_SYSTEM_HOSTILE_RUNS_H

#include <string>
#include <vector>

// An exchange that sends frames exactly as given and reads the driver's
// bare messages; it answers the driver's own messages (its keep-alive)
// positively as they come.
class RawExchange {
public:
    RawExchange() = default;
    RawExchange(const RawExchange &) = delete;
    RawExchange &operator=(const RawExchange &) = delete;
    ~RawExchange();

    int Listen();  // the port on 127.0.0.1; 0 when that fails
    bool Accept(double seconds);
    void Send(const std::string &text);  // framed: STX, "00", the text, ETX
    // The driver's answer to the exchange's message of that sequence
    // number: "TRUE", "FALSE", or "" when none came in time.
    std::string AwaitAnswer(const std::string &sequence, double seconds);
    // Answers whatever the driver sends meanwhile (its keep-alive).
    void Serve(double seconds) { AwaitAnswer("none", seconds); }

private:
    int listener_ = -1, connection_ = -1;
    std::string pending_;
    void Answer(const std::string &sequence);
};

// A call record as an exchange writes it; "(none)" leaves a field out, '@'
// stands for a NUL byte (see WithSequence), "{seq}" for the sequence.
std::string CallText(const std::string &exten, const std::string &dst, const std::string &date,
                     const std::string &billsec, const std::string &price);
// The text with its sequence number, and its '@' as NUL bytes.
std::string WithSequence(std::string text, const std::string &sequence);
// The message as the operator sees it: every NUL as <00>.
std::string ShownText(const std::string &text);
// The message as the driver cuts it out of the link's bytes: up to its
// first end tag, in any letter case.
std::string CutText(const std::string &text);

enum class Outcome { kStored, kUnbillable, kRefused };
const char *OutcomeName(Outcome outcome);

struct Hostile {
    const char *name;
    const char *input;  // what the row sends, in words, for the table
    std::string text;
    Outcome outcome;
    std::string calls;   // SQL on call_records: the record (or the part of one) this message would make
    std::string marker;  // a text of the message that only it holds
    // kStored: the record as extension, dialled, started_at, start_text,
    // billed_seconds, price, price_text.
    std::vector<std::string> stored = {};
    std::string sequence = "";    // the message's sequence number when it is its own
    std::string answeredAs = "";  // the sequence number the driver answers with, when another
    // The billed seconds as the exchange wrote them, kept beside a number
    // that could not hold them ("" for every other record).
    std::string billsecAsSent = "";
    // kUnbillable: a text that the reason of its unbillable record holds.
    std::string reason = "";
};

const char kHostileDate[] = "2026-12-23 13:58:12";
std::vector<Hostile> HostileRows();

// What became of one row.
struct HostileResult {
    std::string answer;                           // "TRUE", "FALSE", "" (none)
    std::vector<std::vector<std::string>> calls;  // extension, dialled, started_at, billed_seconds, price
    std::vector<std::vector<std::string>> kept;   // extension, ..., price_text of the newer schema (else empty),
                                                  // and billsec_text where the database has it
    std::string reasons;        // the reasons of those unbillable records, one a line
    int unbillable = 0;         // records of the unbillable table holding the marker (0 without the table)
    bool unbillableWhole = false;  // ... one of them with the whole message
    bool onConsole = false;     // an operator line of its own (not the line of every message received)
                                // holds the message whole, its NULs as <00>
    std::string Kept() const;   // in words, for the table
};

// Checks in room 101, runs `host` (its command words; `--db DB run ...` is
// added) against a raw exchange, sends every row followed by a good
// keep-alive, and reads what the database kept. *log gets what went wrong.
std::vector<HostileResult> RunHostileRows(const std::vector<std::string> &host, const std::string &dir,
                                          std::string *log);

#endif
