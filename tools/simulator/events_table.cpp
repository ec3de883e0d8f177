/*
 * Holds the fixed list of events with their fields, and checks instruction lines against it. A
 * line is cut into words by SplitWords; CheckInstruction then decides by the first word whether
 * the rest is an event, free text after send, or another instruction whose operands it leaves
 * alone. Event words go on to CheckEventFields, which turns aliases into real field names in the
 * caller's words. The same table supplies the type of a field and the help text, so a new event in
 * the table reaches all of these.
 */
#include "events_table.h"

#include <algorithm>
#include <cstring>

#include "wire_text.h"

namespace {

const char kString[] = "String";
const char kNumerical[] = "Numerical";
const char kBoolean[] = "Boolean";

// Instruction words other than the event words. A new instruction of the
// simulator is added here too, or scenarios that use it are refused.
const char *const kOtherInstructions[] = {
    "send", "repeat", "ack", "ack-next", "byte-delay", "drop", "drop-on", "wait-connect",
    "wait-for", "wait-acks", "sleep", "echo", "dump", "help", "quit",
};

// The one alias kept from earlier scenarios: callInfo's `date`.
struct Alias {
    const char *event;
    const char *alias;
    const char *field;
};
const Alias kAliases[] = {{"callInfo", "date", "callDate"}};

std::string FieldList(const EventSpec &event)
{
    // Joins the names for a refusal line, as in "exten, flag"; an event without fields gives
    // "none".
    std::string list;
    for (const EventFieldSpec &f : event.fields) list += (list.empty() ? "" : ", ") + std::string(f.name);
    return list.empty() ? "none" : list;
}

bool IsNumber(const std::string &word)
{
    // Digits only, so a sign, a point or an empty word fails, while "0" and "007" pass. The size
    // of the number is not limited here.
    return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
}

// An event word written in another letter case, for the refusal line.
const EventSpec *FindEventNoCase(const std::string &word)
{
    for (const EventSpec &e : EventTable()) {
        if (EqualNoCase(word, e.word)) return &e;
    }
    return nullptr;
}

// The event at words[at] and its fields; aliases are written out in place.
bool CheckEventWords(std::vector<std::string> *words, size_t at, std::string *error)
{
    const std::string &word = (*words)[at];
    const EventSpec *event = FindEvent(word);
    if (event == nullptr) {
        // Looked up only after the exact search has failed, and used only for the hint: "callinfo"
        // is still refused, but the line names callInfo.
        const EventSpec *near = FindEventNoCase(word);
        *error = "unknown event \"" + word + "\"" +
                 (near ? " (the event word is " + std::string(near->word) + ")" : "") +
                 "; the events are callInfo, roomStatus, doNotDisturb, alarmSet, alarmUnset, alarmStatus, "
                 "keepAlive, and \"send WORD ...\" sends any other";
        return false;
    }
    // The fields are checked in a copy, so a refusal leaves the caller's words untouched even if
    // an alias was already replaced. CheckEventFields keeps the number of words, which is why the
    // copy back fits exactly.
    std::vector<std::string> args(words->begin() + static_cast<long>(at) + 1, words->end());
    if (!CheckEventFields(*event, &args, error)) return false;
    std::copy(args.begin(), args.end(), words->begin() + static_cast<long>(at) + 1);
    return true;
}

}  // namespace

const std::vector<EventSpec> &EventTable()
{
    // Built on the first call and kept until the program ends, so the pointers that FindEvent
    // hands out stay valid. The order here is the order of the help text.
    static const std::vector<EventSpec> table = {
        {"callInfo",
         {{"exten", kString, "the extension that called (required)"},
          {"dst", kString, "the dialled number"},
          {"callDate", kString, "the call's start, YYYY-MM-DD HH:MM:SS (alias: date)"},
          {"billsec", kNumerical, "billed seconds"},
          {"price", kNumerical, "the charge, with a point or a comma"}}},
        {"roomStatus",
         {{"exten", kString, "the room's extension (required)"},
          {"statusCode", kString, "the room's status code (required)"}}},
        {"doNotDisturb",
         {{"exten", kString, "the extension (required)"}, {"flag", kBoolean, "TRUE or FALSE (required)"}}},
        {"alarmSet",
         {{"exten", kString, "the extension (required)"},
          {"timestamp", kString, "the wake-up time, YYYY-MM-DD HH:MM:SS (required)"}}},
        {"alarmUnset", {{"exten", kString, "the extension (required)"}}},
        {"alarmStatus",
         {{"exten", kString, "the extension (required)"}, {"status", kString, "the wake-up call's status (required)"}}},
        {"keepAlive", {{"timestamp", kString, "the exchange's time (the current one when left out)"}}},
    };
    return table;
}

const EventSpec *FindEvent(const std::string &word)
{
    for (const EventSpec &e : EventTable()) {
        if (word == e.word) return &e;
    }
    return nullptr;
}

bool CheckEventFields(const EventSpec &event, std::vector<std::string> *args, std::string *error)
{
    for (std::string &arg : *args) {
        // The first "=" ends the name, so a value may itself contain "=". "exten=" passes with an
        // empty value, while "exten" and "=5" are refused. Values are not compared with the
        // field's type, and neither repeated nor absent fields are noticed.
        const size_t eq = arg.find('=');
        std::string name = arg.substr(0, eq);
        if (eq == std::string::npos || name.empty()) {
            *error = std::string(event.word) + ": \"" + arg + "\" is not field=value (an empty value: " +
                     (name.empty() ? "field" : name) + "=); fields: " + FieldList(event);
            return false;
        }
        for (const Alias &a : kAliases) {
            // An alias counts only for its own event. "date=2024-05-01 10:00:00" becomes
            // "callDate=2024-05-01 10:00:00", since substr(eq) keeps the "=" and all that follows;
            // for another event "date" goes on to be refused as unknown.
            if (name == a.alias && std::strcmp(event.word, a.event) == 0) {
                name = a.field;
                arg = name + arg.substr(eq);
            }
        }
        bool known = false;
        for (const EventFieldSpec &f : event.fields) known = known || name == f.name;
        if (!known) {
            std::string near;
            // A name that differs only in letter case is still refused; this loop just finds the
            // right spelling for the message.
            for (const EventFieldSpec &f : event.fields) {
                if (EqualNoCase(name, f.name)) near = std::string(" (the field is ") + f.name + ")";
            }
            *error = std::string(event.word) + " has no field \"" + name + "\"" + near + "; fields: " +
                     FieldList(event) + "; \"send " + event.word + " ...\" sends it anyway";
            return false;
        }
    }
    return true;
}

std::string FieldType(const std::string &command, const std::string &field)
{
    if (const EventSpec *event = FindEvent(command)) {
        for (const EventFieldSpec &f : event->fields) {
            if (field == f.name) return f.type;
        }
    }
    // Reached for a command outside the table and also for a known event given a field it does not
    // list. Thus price sent with roomStatus is still Numerical, and a name not recognised here is
    // a String.
    if (field == "billsec" || field == "price") return kNumerical;
    if (field == "flag") return kBoolean;
    return kString;
}

bool CheckInstruction(std::vector<std::string> *words, std::string *error)
{
    const std::vector<std::string> &w = *words;
    // A quoted empty first word is not a blank line: its [0] reads as the terminating zero, so it
    // goes on and is refused as unknown.
    if (w.empty() || w[0][0] == '#') return true;
    if (FindEvent(w[0])) return CheckEventWords(words, 0, error);
    if (w[0] == "send") {
        if (w.size() < 2) {
            *error = "send needs a command word: send WORD [field=value...]";
            return false;
        }
        return true;
    }
    if (w[0] == "repeat") {
        // The count is words[1], so the event starts at index 2: in "repeat 3 callInfo exten=101"
        // the fields checked begin at index 3. Only an event or send can be repeated; "repeat 3
        // sleep" is refused as an unknown event.
        if (w.size() < 3 || !IsNumber(w[1])) {
            *error = "repeat needs a count and an event: repeat N EVENT [field=value...]";
            return false;
        }
        if (w[2] == "send") {
            if (w.size() < 4) {
                *error = "repeat N send needs a command word";
                return false;
            }
            return true;
        }
        return CheckEventWords(words, 2, error);
    }
    // Just the instruction word is checked here; its operands pass unread.
    for (const char *other : kOtherInstructions) {
        if (w[0] == other) return true;
    }
    const EventSpec *near = FindEventNoCase(w[0]);
    *error = "unknown instruction \"" + w[0] + "\"" +
             (near ? " (the event word is " + std::string(near->word) + ")" : "") + "; see --help-commands";
    return false;
}

std::string EventsHelp()
{
    std::string text = "events and their fields (names exactly as written here):\n";
    for (const EventSpec &e : EventTable()) {
        text += "  " + std::string(e.word) + "\n";
        for (const EventFieldSpec &f : e.fields) {
            std::string name = f.name;
            // resize pads a short name but cuts a long one, so a field name of 12 letters or more
            // needs a wider column. The longest now, statusCode, has 10.
            name.resize(12, ' ');
            std::string type = f.type;
            type.resize(10, ' ');
            text += "      " + name + type + f.meaning + "\n";
        }
    }
    text += "  a field may be left out or empty: the driver acknowledges such an event and,\n"
            "  when a required field is missing, does nothing else with it; an unknown field\n"
            "  or event word is refused; send WORD field=value... sends anything as written\n";
    return text;
}

std::vector<std::string> SplitWords(const std::string &line)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    // Tells a word that is present but empty from no word at all: two quotes with nothing between
    // them yield an empty word, while a run of blanks yields none.
    bool any = false;
    for (char c : line) {
        // A quote may open in the middle of a word: dst="1 2" becomes the single word dst=1 2.
        // There is no escape for a quote, and one left open takes in the rest of the line.
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    // The last word has no blank after it to close it.
    if (any) words.push_back(word);
    return words;
}
