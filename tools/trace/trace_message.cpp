// Messages read from the texts of the trace lines, and shown in UTF-8.
#include <cstdio>
#include <cstdlib>

#include "cp1250.h"
#include "trace_reader.h"

namespace {

// Decides on the raw value whether DescribeMessage must quote it, so that its name=value pairs,
// parted by spaces, can still be told apart: an empty value and "a b" get quotes, "12" does not.
bool NeedsQuotes(const std::string &value)
{
    if (value.empty()) return true;
    for (char c : value) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and each
        // accented letter would force quotes.
        if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) return true;
    }
    return false;
}

}  // namespace

bool Message::IsAcknowledgement() const
{
    return EqualNoCase(command, "*Acknowledgement*");
}

std::string Message::Field(const char *name) const
{
    // Searches from the back, so the last of several fields with the same name wins. The test
    // comes before the decrement, which ends the loop at index 0 and skips it when there are no
    // fields.
    for (size_t i = fields.size(); i-- > 0;) {
        if (EqualNoCase(fields[i].name, name)) return fields[i].value;
    }
    // A missing field and an empty one look the same here; Has tells them apart.
    return std::string();
}

bool Message::Has(const char *name) const
{
    for (const MessageField &f : fields) {
        if (EqualNoCase(f.name, name)) return true;
    }
    return false;
}

namespace {

// The offset just past "<Msg" of the text's first Msg start tag, or npos.
size_t MsgStart(const std::string &text)
{
    for (size_t at = 0;; ++at) {
        at = text.find('<', at);
        if (at == std::string::npos) return at;
        // The character after the name must end it, so "<MsgList" does not match, nor does a text
        // cut off right after "<Msg".
        if (StartsWithNoCase(text, at, "<Msg") && at + 4 < text.size() &&
            (IsWireBlank(text[at + 4]) || text[at + 4] == '>' || text[at + 4] == '/')) {
            return at + 4;
        }
    }
}

// Command and Sequence from the start tag's attributes; *problem says which
// is missing or not a number.
void ReadHeader(const std::vector<WireAttribute> &attributes, Message *out, std::string *problem)
{
    const std::string *command = FindWireAttribute(attributes, "Command");
    const std::string *sequence = FindWireAttribute(attributes, "Sequence");
    if (command) out->command = *command;
    if (sequence) {
        out->sequenceText = *sequence;
        // atol stops at the first character that is no digit: "12a" gives 12, while sequenceText
        // keeps the full text and the check below reports it.
        out->sequence = std::atol(sequence->c_str());
    }
    if (!command) *problem = "no Command attribute";
    else if (!sequence) *problem = "no Sequence attribute";
    else if (sequence->empty() || sequence->find_first_not_of("0123456789") != std::string::npos)
        *problem = "Sequence \"" + *sequence + "\" is not a number";
}

// The Data elements from AT up to </Msg>; *problem, when it is still empty,
// says what ended them before it.
void ReadFields(const std::string &text, size_t at, Message *out, std::string *problem)
{
    for (;;) {
        at = text.find('<', at);
        if (at == std::string::npos) {
            if (problem->empty()) *problem = "no </Msg>";
            return;
        }
        if (StartsWithNoCase(text, at, "</Msg")) return;
        // Unlike Msg, Data must match in case. Other tags, and a "<Data>" without attributes, are
        // passed over.
        if (text.compare(at, 5, "<Data") == 0 && at + 5 < text.size() && (IsWireBlank(text[at + 5]) || text[at + 5] == '/')) {
            at += 5;
            std::vector<WireAttribute> data;
            data.reserve(3);
            std::string why;
            bool empty = false;
            if (!ReadWireAttributes(text, &at, &data, &empty, &why)) {
                if (problem->empty()) *problem = "Data element unreadable: " + why;
                return;
            }
            MessageField f;
            if (const std::string *v = FindWireAttribute(data, "Field")) f.name = *v;
            if (const std::string *v = FindWireAttribute(data, "Value")) f.value = *v;
            if (const std::string *v = FindWireAttribute(data, "Type")) f.type = *v;
            // Past 256 fields the elements are still parsed, so that a broken one or a missing
            // </Msg> is still reported, but they are no longer stored.
            if (out->fields.size() < 256) out->fields.push_back(std::move(f));
            continue;
        }
        // Steps past this '<', which find would otherwise return again without end.
        ++at;
    }
}

}  // namespace

// Returns false only when no Msg start tag can be read. True with a text in *problem means a
// message read in part, so callers need to look at both. A header problem is kept over a later one
// in the fields.
bool ParseMessage(const std::string &text, Message *out, std::string *problem)
{
    *out = Message();
    problem->clear();
    size_t at = MsgStart(text);
    if (at == std::string::npos) {
        *problem = "no <Msg element";
        return false;
    }
    std::vector<WireAttribute> attributes;
    attributes.reserve(4);
    out->fields.reserve(8);
    bool empty = false;
    if (!ReadWireAttributes(text, &at, &attributes, &empty, problem)) {
        *problem = "start tag unreadable: " + *problem;
        return false;
    }
    ReadHeader(attributes, out, problem);
    // A self-closed Msg has no content and no end tag; reading on would report a missing </Msg>.
    if (!empty) ReadFields(text, at, out, problem);
    return true;
}

// Control characters are escaped before the conversion, so the result stays on one line: a tab
// becomes \x09. Backslashes already in the text are left alone, so the escapes cannot be reversed
// with certainty.
std::string DisplayText(const std::string &cp1250)
{
    std::string clean;
    clean.reserve(cp1250.size());
    for (char c : cp1250) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char esc[8];
            if (c == '\n') std::snprintf(esc, sizeof esc, "\\n");
            else if (c == '\r') std::snprintf(esc, sizeof esc, "\\r");
            else std::snprintf(esc, sizeof esc, "\\x%02X", u);
            clean += esc;
        } else {
            clean += c;
        }
    }
    return Cp1250ToUtf8(clean);
}

std::string DescribeMessage(const Message &m)
{
    std::string line;
    if (m.IsAcknowledgement()) {
        line = "ack #" + DisplayText(m.sequenceText);
        const std::string success = m.Field("Success");
        // Only "true", in any case, counts as positive; a missing or empty Success is shown as
        // NEGATIVE.
        if (EqualNoCase(success, "true")) {
            line += " positive";
        } else {
            line += " NEGATIVE " + DisplayText(m.Field("ErrorCode")) + ":" + DisplayText(m.Field("ErrorMsg"));
            if (!m.Has("Success")) line += " (no Success field)";
        }
        return line;
    }
    line = m.command.empty() ? std::string("(no command)") : DisplayText(m.command);
    line += " #" + DisplayText(m.sequenceText);
    for (const MessageField &f : m.fields) {
        line += ' ';
        line += DisplayText(f.name);
        line += '=';
        if (NeedsQuotes(f.value)) {
            line += '"';
            // Quotes are escaped after the conversion, which is sound because no multi-byte UTF-8
            // character contains the byte of '"'.
            for (char c : DisplayText(f.value)) {
                if (c == '"') line += '\\';
                line += c;
            }
            line += '"';
        } else {
            line += DisplayText(f.value);
        }
    }
    return line;
}
