// The simulator's texts that are not on the wire: how it is told to
// acknowledge, the words of its journal, the JSON of its state, the times
// that scenario values stand for, and one line describing a message.
#ifndef PBX_SIMULATOR_EXCHANGE_TEXT_H
#define PBX_SIMULATOR_EXCHANGE_TEXT_H

#include <string>

#include "wire.h"

// How the exchange answers one driver message.
struct AckMode {
    enum Kind { kPositive, kNegative, kSilent, kOtherSequence, kLate } kind = kPositive;
    int code = 0;
    std::string text;
    int lateSeconds = 0;
};

// "positive", "negative:CODE:TEXT", "silent", "other-seq", "late:SECONDS".
// False, with a line naming the modes in *error, for any other word.
bool ParseAckMode(const std::string &word, AckMode *mode, std::string *error);

// The mode as the exchange's log line says it ("late by 3 s").
std::string AckModeText(const AckMode &mode);

// A word of the journal: bytes outside the printable ASCII letters, and
// '%' and '=', as %XX; the empty text as "%". FromJournalText reads it back.
std::string JournalText(const std::string &text);
std::string FromJournalText(const std::string &word);

// A JSON string (quotes included) of a Windows-1250 text, written as UTF-8.
std::string JsonText(const std::string &cp1250);

// One event as a JSON object: its sequence, command, fields and answer.
std::string MessageJson(const WireMessage &message, const std::string &answer);

// "COMMAND SEQUENCE name=value ...": a message in one line of the log.
std::string Describe(const WireMessage &m);

// The local time offsetSeconds from now, "YYYY-MM-DD HH:MM:SS".
std::string LocalTimeText(long long offsetSeconds);

// A scenario value with its time words expanded: "now", "now+SECONDS" and
// "now-SECONDS" stand for the local time; "today HH:MM:SS" and
// "tomorrow HH:MM:SS" for that time of the day. Any other value as it is.
std::string ExpandValue(const std::string &value);

#endif
