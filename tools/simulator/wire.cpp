#include "wire.h"

#include <cctype>
#include <cstdlib>

bool EqualNoCase(const std::string &a, const std::string &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string WireMessage::Field(const std::string &name) const
{
    std::string found;
    for (const WireField &f : fields) {
        if (EqualNoCase(f.name, name)) found = f.value;
    }
    return found;
}

namespace {

std::string DecodeEntities(const std::string &text)
{
    static const struct {
        const char *name;
        char value;
    } kNamed[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t semi = text[i] == '&' ? text.find(';', i) : std::string::npos;
        if (semi == std::string::npos || semi - i > 8) {
            out += text[i];
            continue;
        }
        const std::string name = text.substr(i + 1, semi - i - 1);
        bool done = false;
        for (const auto &entity : kNamed) {
            if (name == entity.name) {
                out += entity.value;
                done = true;
            }
        }
        if (!done && name.size() > 1 && name[0] == '#') {
            const long code = name[1] == 'x' ? std::strtol(name.c_str() + 2, nullptr, 16)
                                             : std::strtol(name.c_str() + 1, nullptr, 10);
            if (code > 0 && code < 256) {
                out += static_cast<char>(code);
                done = true;
            }
        }
        if (done) {
            i = semi;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string Escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// The attributes of the tag whose name starts at `at` (just after '<'),
// up to its closing '>'; *end is set past that '>'.
std::vector<std::pair<std::string, std::string>> ReadAttributes(const std::string &text, size_t at, size_t *end)
{
    std::vector<std::pair<std::string, std::string>> attributes;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at])) && text[at] != '>' &&
           text[at] != '/')
        ++at;
    while (at < text.size() && text[at] != '>') {
        if (std::isspace(static_cast<unsigned char>(text[at])) || text[at] == '/') {
            ++at;
            continue;
        }
        const size_t eq = text.find('=', at);
        if (eq == std::string::npos) break;
        std::string name = text.substr(at, eq - at);
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
        size_t open = eq + 1;
        while (open < text.size() && std::isspace(static_cast<unsigned char>(text[open]))) ++open;
        if (open >= text.size() || (text[open] != '"' && text[open] != '\'')) break;
        const size_t close = text.find(text[open], open + 1);
        if (close == std::string::npos) break;
        attributes.emplace_back(name, DecodeEntities(text.substr(open + 1, close - open - 1)));
        at = close + 1;
    }
    *end = at < text.size() ? at + 1 : text.size();
    return attributes;
}

}  // namespace

bool ParseWireMessage(const std::string &text, WireMessage *message)
{
    *message = WireMessage();
    const size_t start = text.find("<Msg");
    if (start == std::string::npos) return false;
    size_t at = 0;
    for (const auto &a : ReadAttributes(text, start + 1, &at)) {
        if (a.first == "Command") message->command = a.second;
        if (a.first == "Sequence") message->sequence = std::atoi(a.second.c_str());
    }
    for (size_t data = text.find("<Data", at); data != std::string::npos; data = text.find("<Data", at)) {
        WireField field;
        for (const auto &a : ReadAttributes(text, data + 1, &at)) {
            if (a.first == "Field") field.name = a.second;
            if (a.first == "Value") field.value = a.second;
            if (a.first == "Type") field.type = a.second;
        }
        message->fields.push_back(field);
    }
    return true;
}

std::string BuildWireMessage(const WireMessage &message)
{
    std::string text = "<Msg Command=\"" + Escape(message.command) + "\" Sequence=\"" +
                       std::to_string(message.sequence) + "\">";
    for (const WireField &f : message.fields) {
        text += "<Data Field=\"" + Escape(f.name) + "\" Value=\"" + Escape(f.value) + "\" Type=\"" +
                Escape(f.type.empty() ? "String" : f.type) + "\"/>";
    }
    return text + "</Msg>";
}

std::string FrameWireText(const std::string &text)
{
    return std::string("\x02" "00") + text + "\x03";
}

std::string BuildAcknowledgement(int sequence, bool success, int code, const std::string &text)
{
    WireMessage ack;
    ack.command = "*Acknowledgement*";
    ack.sequence = sequence;
    ack.fields = {{"Success", success ? "TRUE" : "FALSE", "Boolean"},
                  {"ErrorCode", std::to_string(code), "Numerical"},
                  {"ErrorMsg", text, "String"}};
    return BuildWireMessage(ack);
}

std::vector<std::string> CutWireMessages(std::string *pending)
{
    std::vector<std::string> messages;
    for (;;) {
        const size_t start = pending->find("<Msg");
        if (start == std::string::npos) {
            // Keep a tail that may be the beginning of a start tag.
            const size_t lt = pending->rfind('<');
            *pending = lt == std::string::npos ? std::string() : pending->substr(lt);
            return messages;
        }
        const size_t end = pending->find("</Msg>", start);
        if (end == std::string::npos) {
            pending->erase(0, start);
            return messages;
        }
        messages.push_back(pending->substr(start, end + 6 - start));
        pending->erase(0, end + 6);
    }
}
