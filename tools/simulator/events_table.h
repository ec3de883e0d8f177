// The events the simulated exchange can originate, with the fields of each,
// and the check of scenario instructions against them: an event word or a
// field that the driver does not know is refused, never sent, never renamed
// behind the user's back. `send WORD field=value...` stays the way to send
// anything else on purpose.
#ifndef PBX_SIMULATOR_EVENTS_TABLE_H
#define PBX_SIMULATOR_EVENTS_TABLE_H

#include <string>
#include <vector>

struct EventFieldSpec {
    const char *name;
    const char *type;     // "String", "Numerical" or "Boolean", as sent
    const char *meaning;
};

struct EventSpec {
    const char *word;
    std::vector<EventFieldSpec> fields;
};

// Every event word, in the order of the help text.
const std::vector<EventSpec> &EventTable();

// The event of that word, written exactly; nullptr for any other word.
const EventSpec *FindEvent(const std::string &word);

// Checks the field=value words of an event and writes each field under its
// own name (the one documented alias: `date` for callInfo's callDate).
// False, with a line that names the fault and the fields the event has, for
// an unknown field or a word without "=".
bool CheckEventFields(const EventSpec &event, std::vector<std::string> *args, std::string *error);

// The Type word the exchange writes for a field: from the table, and for
// fields outside it (sent with `send`) by the field's usual name.
std::string FieldType(const std::string &command, const std::string &field);

// Checks the words of one instruction line: the instruction word, and for
// an event (alone, or after `repeat N`) its word and fields, writing an
// alias out as the field's own name. Blank lines and comments pass. False
// with a line saying what is wrong.
bool CheckInstruction(std::vector<std::string> *words, std::string *error);

// The event words and their fields, for --help-commands.
std::string EventsHelp();

// The words of a line, split at blanks; double quotes group and are
// dropped.
std::vector<std::string> SplitWords(const std::string &line);

#endif
