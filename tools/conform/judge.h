// Judging a run: the wire log replayed into the exchange's messages and the
// hotel's, every chosen check decided from them, and the ledger of the
// exchange's events.
#ifndef PBX_CONFORM_JUDGE_H
#define PBX_CONFORM_JUDGE_H

#include <string>
#include <vector>

#include "checks.h"
#include "conform_host.h"
#include "exchange_text.h"
#include "wire_log.h"

struct RunRecord {
    std::vector<WirePiece> pieces;
    std::vector<ConformHost::Handed> handed;
    double answerWait = 16;  // seconds the hotel waits for an answer
    double ackTimeout = 30;  // seconds an exchange waits before sending an event again
    int window = 256;
    double settle = 5;  // seconds the exchange has to send again what it owes after a reconnect
};

// A message of the exchange as it came on the wire.
struct ExchangeMessage {
    int connection = 0;
    double at = 0;
    size_t offset = 0, length = 0;  // among the bytes from the exchange
    size_t piece = 0;               // the wire log's piece that ended it
    std::string text;
    RawMessage raw;
    bool acknowledgement = false;
    long sequence = -1;  // -1: not a decimal number
    std::string key;     // its word and fields (an event sent again keeps them)
    // The hotel's acknowledgement of it on the wire, matched by Sequence
    // on its connection: when it went (-1: none) and whether positive.
    double ackAt = -1;
    bool ackPositive = false;
};

// A message of the driver as it went on the wire.
struct HotelMessage {
    int connection = 0;
    double at = 0;
    size_t offset = 0, length = 0;  // among the bytes to the exchange
    size_t piece = 0;               // the wire log's piece that began it
    std::string text, word;
    long sequence = 0;
    bool whole = true;  // ends with its line feed
};

// One event of the exchange (its word and fields), however often it came.
struct LedgerRow {
    std::string command;
    std::string fields;  // "name=value; ..."
    std::vector<long> sequences;
    int sent = 0;          // times it came on the wire
    int handed = 0;        // times the driver got it whole
    int acknowledged = 0;  // positive acknowledgements that reached the exchange
    int stored = 0;        // stored by the hotel the first time
    int repeats = 0;       // recognised by the hotel as a repeat
    std::string hotelAnswers;  // what the hotel did each time, in order
    double first = 0, last = 0;
};

std::vector<ExchangeMessage> ExchangeMessages(const std::vector<WirePiece> &pieces,
                                              std::vector<FrameNote> *notes = nullptr,
                                              std::vector<int> *noteConnections = nullptr);
std::vector<HotelMessage> HotelMessages(const std::vector<WirePiece> &pieces);

// Decides every chosen check of *results; fills *ledger.
void Judge(const RunRecord &run, Results *results, std::vector<LedgerRow> *ledger);

// An event's word and its fields, letter case of names aside, in the order
// written. What makes an event the same event (docs/protocol.md section
// 3): on one connection its number (a message with the number of an
// earlier one is that event sent again, and must carry its fields); on a
// later connection its fields, under its old number or a new one. Two
// messages with equal fields and different numbers on one connection are
// two events.
std::string EventKey(const RawMessage &message);

// The hotel's numbers wrap after this one (the driver's 0 to 16380).
const long kLastSequence = 16380;

#endif
