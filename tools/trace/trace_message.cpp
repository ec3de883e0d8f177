// Messages read from the texts of the trace lines, and shown in UTF-8.
#include <cstdio>
#include <cstdlib>

#include "cp1250.h"
#include "trace_reader.h"

namespace {

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWithNoCase(const std::string &text, size_t at, const char *word)
{
    for (size_t i = 0; word[i]; ++i) {
        if (at + i >= text.size() || Lower(text[at + i]) != Lower(word[i])) return false;
    }
    return true;
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// "&amp;" and the other four, "&#NN;" and "&#xHH;" (Windows-1250 bytes only).
std::string Decode(const std::string &value)
{
    if (value.find('&') == std::string::npos) return value;
    static const struct {
        const char *name;
        char c;
    } kNamed[] = {{"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '&') {
            out += value[i];
            continue;
        }
        bool done = false;
        for (const auto &n : kNamed) {
            if (value.compare(i + 1, std::char_traits<char>::length(n.name), n.name) == 0) {
                out += n.c;
                i += std::char_traits<char>::length(n.name);
                done = true;
                break;
            }
        }
        if (!done && i + 2 < value.size() && value[i + 1] == '#') {
            const size_t semi = value.find(';', i);
            if (semi != std::string::npos && semi - i < 12) {
                const bool hex = value[i + 2] == 'x' || value[i + 2] == 'X';
                const std::string digits = value.substr(i + (hex ? 3 : 2), semi - i - (hex ? 3 : 2));
                char *end = nullptr;
                const long code = std::strtol(digits.c_str(), &end, hex ? 16 : 10);
                if (!digits.empty() && *end == 0 && code > 0 && code < 256) {
                    out += static_cast<char>(code);
                    i = semi;
                    done = true;
                }
            }
        }
        if (!done) out += '&';
    }
    return out;
}

// Attributes of a tag from `at` (after its name) to its '>'; *at ends after it.
bool ReadAttributes(const std::string &text, size_t *at, std::vector<std::pair<std::string, std::string>> *attributes,
                    bool *empty, std::string *problem)
{
    size_t i = *at;
    *empty = false;
    for (;;) {
        while (i < text.size() && IsSpace(text[i])) ++i;
        if (i >= text.size()) {
            *problem = "tag without its end";
            return false;
        }
        if (text[i] == '>') {
            *at = i + 1;
            return true;
        }
        if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '>') {
            *empty = true;
            *at = i + 2;
            return true;
        }
        const size_t name = i;
        while (i < text.size() && !IsSpace(text[i]) && text[i] != '=' && text[i] != '>' && text[i] != '/') ++i;
        if (i == name) {
            *problem = "stray character in a tag";
            return false;
        }
        const std::string attribute = text.substr(name, i - name);
        while (i < text.size() && IsSpace(text[i])) ++i;
        if (i >= text.size() || text[i] != '=') {
            *problem = "attribute " + attribute + " without a value";
            return false;
        }
        ++i;
        while (i < text.size() && IsSpace(text[i])) ++i;
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) {
            *problem = "attribute " + attribute + " without quotes";
            return false;
        }
        const char quote = text[i++];
        const size_t close = text.find(quote, i);
        if (close == std::string::npos) {
            *problem = "attribute " + attribute + " without its closing quote";
            return false;
        }
        if (attributes->size() < 64) attributes->emplace_back(attribute, Decode(text.substr(i, close - i)));
        i = close + 1;
    }
}

const std::string *Attribute(const std::vector<std::pair<std::string, std::string>> &attributes, const char *name)
{
    for (const auto &a : attributes) {
        if (a.first == name) return &a.second;
    }
    return nullptr;
}

bool NeedsQuotes(const std::string &value)
{
    if (value.empty()) return true;
    for (char c : value) {
        if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) return true;
    }
    return false;
}

}  // namespace

bool SameWordNoCase(const std::string &a, const char *b)
{
    return a.size() == std::char_traits<char>::length(b) && StartsWithNoCase(a, 0, b);
}

bool Message::IsAcknowledgement() const
{
    return SameWordNoCase(command, "*Acknowledgement*");
}

std::string Message::Field(const char *name) const
{
    for (size_t i = fields.size(); i-- > 0;) {
        if (SameWordNoCase(fields[i].name, name)) return fields[i].value;
    }
    return std::string();
}

bool Message::Has(const char *name) const
{
    for (const MessageField &f : fields) {
        if (SameWordNoCase(f.name, name)) return true;
    }
    return false;
}

bool ParseMessage(const std::string &text, Message *out, std::string *problem)
{
    *out = Message();
    problem->clear();
    size_t at = 0;
    for (;; ++at) {
        at = text.find('<', at);
        if (at == std::string::npos) {
            *problem = "no <Msg element";
            return false;
        }
        if (StartsWithNoCase(text, at, "<Msg") && at + 4 < text.size() &&
            (IsSpace(text[at + 4]) || text[at + 4] == '>' || text[at + 4] == '/')) {
            break;
        }
    }
    at += 4;
    std::vector<std::pair<std::string, std::string>> attributes;
    attributes.reserve(4);
    out->fields.reserve(8);
    bool empty = false;
    if (!ReadAttributes(text, &at, &attributes, &empty, problem)) {
        *problem = "start tag unreadable: " + *problem;
        return false;
    }
    const std::string *command = Attribute(attributes, "Command");
    const std::string *sequence = Attribute(attributes, "Sequence");
    if (command) out->command = *command;
    if (sequence) {
        out->sequenceText = *sequence;
        out->sequence = std::atol(sequence->c_str());
    }
    if (!command) *problem = "no Command attribute";
    else if (!sequence) *problem = "no Sequence attribute";
    else if (sequence->empty() || sequence->find_first_not_of("0123456789") != std::string::npos)
        *problem = "Sequence \"" + *sequence + "\" is not a number";
    if (empty) return true;
    // The Data elements up to </Msg>.
    for (;;) {
        at = text.find('<', at);
        if (at == std::string::npos) {
            if (problem->empty()) *problem = "no </Msg>";
            return true;
        }
        if (StartsWithNoCase(text, at, "</Msg")) return true;
        if (text.compare(at, 5, "<Data") == 0 && at + 5 < text.size() && (IsSpace(text[at + 5]) || text[at + 5] == '/')) {
            at += 5;
            std::vector<std::pair<std::string, std::string>> data;
            data.reserve(3);
            std::string why;
            if (!ReadAttributes(text, &at, &data, &empty, &why)) {
                if (problem->empty()) *problem = "Data element unreadable: " + why;
                return true;
            }
            MessageField f;
            if (const std::string *v = Attribute(data, "Field")) f.name = *v;
            if (const std::string *v = Attribute(data, "Value")) f.value = *v;
            if (const std::string *v = Attribute(data, "Type")) f.type = *v;
            if (out->fields.size() < 256) out->fields.push_back(std::move(f));
            continue;
        }
        ++at;
    }
}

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
        if (SameWordNoCase(success, "true")) {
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
