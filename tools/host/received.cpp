/*
 * Follows the driver's lines and picks values out of the tagged messages they carry. Follow queues
 * the text of each received message, makes the matching one current when a line says its command
 * is being handled, and splits a line about a message not taken into reason and message.
 * ReceivedField and ReceivedCommand find tags by plain text search, not with a full parser. Follow
 * keeps state between calls, so it needs the lines in the order they were written.
 */
#include "received.h"

#include <cctype>
#include <cstdlib>

namespace {

const char kReceived[] = "Primljen je paket: ";
const char kHandling[] = "Primljena je poruka s '";
// The driver's lines for a message it acknowledged but could not take, and
// for one it refused (UTF-8, as the host converts the driver's lines).
const char kNotTaken[] = "Poruka nije preuzeta";
const char kRefused[] = "Poruka je odbijena";
// Bounds the queue when received messages are never followed by a line that handles them.
constexpr size_t kMostWaiting = 64;

// The cast to unsigned char is needed: tolower is undefined for negative values, which bytes above
// 127 may be.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool Starts(const std::string &text, size_t at, const char *word)
{
    for (size_t i = 0; word[i] != 0; ++i) {
        if (at + i >= text.size() || Lower(text[at + i]) != Lower(word[i])) return false;
    }
    return true;
}

size_t FindNoCase(const std::string &text, const char *word, size_t from)
{
    for (size_t at = from; at < text.size(); ++at) {
        if (Starts(text, at, word)) return at;
    }
    return std::string::npos;
}

bool EqualNoCase(const std::string &a, const std::string &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

std::string Decoded(const std::string &text)
{
    static const struct {
        const char *name;
        char value;
    } kNamed[] = {{"&lt;", '<'}, {"&amp;", '&'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        bool done = false;
        for (const auto &n : kNamed) {
            // done stops a second match at the same place. The output is not decoded again, so
            // "&amp;lt;" becomes "&lt;" and not "<".
            if (!done && text.compare(i, std::char_traits<char>::length(n.name), n.name) == 0) {
                out += n.value;
                i += std::char_traits<char>::length(n.name) - 1;
                done = true;
            }
        }
        const size_t semi = text.find(';', i);
        // The semicolon must be near, so that a stray "&#" does not take one from far on. "&#x41;"
        // and "&#65;" both give "A"; a code outside 1 to 255 does not fit one byte, and its text
        // stays as it is.
        if (!done && text.compare(i, 2, "&#") == 0 && semi != std::string::npos && semi - i <= 10) {
            const bool hex = i + 2 < text.size() && text[i + 2] == 'x';
            const long code = std::strtol(text.c_str() + i + (hex ? 3 : 2), nullptr, hex ? 16 : 10);
            if (code > 0 && code < 256) {
                out += static_cast<char>(code);
                i = semi;
                done = true;
            }
        }
        if (!done) out += text[i];
    }
    return out;
}

// The value of the attribute `name` in the tag that starts at `at` (its
// '<'), up to the tag's '>'; false when there is none.
bool Attribute(const std::string &text, size_t at, const char *name, std::string *value)
{
    const size_t end = text.find('>', at);
    for (size_t i = at; i < end && i < text.size(); ++i) {
        // The name must follow white space and, as checked below, be followed by "=", so "field"
        // does not match inside "subfield" or "fields".
        if (!std::isspace(static_cast<unsigned char>(text[i])) || !Starts(text, i + 1, name)) continue;
        size_t j = i + 1 + std::char_traits<char>::length(name);
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        if (j >= text.size() || text[j] != '=') continue;
        ++j;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        if (j >= text.size() || (text[j] != '"' && text[j] != '\'')) continue;
        const size_t close = text.find(text[j], j + 1);
        // A value without its closing quote counts as no attribute; *value is then left alone.
        if (close == std::string::npos) return false;
        *value = Decoded(text.substr(j + 1, close - j - 1));
        return true;
    }
    return false;
}

// What follows the first ": " of a line that begins with `prefix`.
std::string AfterColon(const std::string &line)
{
    const size_t colon = line.find(": ");
    return colon == std::string::npos ? std::string() : line.substr(colon + 2);
}

}  // namespace

std::string ReceivedField(const std::string &message, const std::string &field)
{
    std::string found, name, value;
    // Looks at every data tag without stopping at the first match: when a field is repeated the
    // last one counts, and if that one has no value the result is empty.
    for (size_t at = FindNoCase(message, "<data", 0); at != std::string::npos; at = FindNoCase(message, "<data", at + 1)) {
        if (Attribute(message, at, "field", &name) && EqualNoCase(name, field))
            found = Attribute(message, at, "value", &value) ? value : std::string();
    }
    return found;
}

std::string ReceivedCommand(const std::string &message)
{
    std::string command;
    const size_t at = FindNoCase(message, "<msg", 0);
    if (at != std::string::npos) Attribute(message, at, "command", &command);
    return command;
}

bool ReceivedMessages::Follow(const std::string &line, NotTaken *notTaken)
{
    if (line.compare(0, sizeof kReceived - 1, kReceived) == 0) {
        // Drops the oldest message to make room for the new one.
        if (waiting_.size() >= kMostWaiting) waiting_.pop_front();
        waiting_.push_back(line.substr(sizeof kReceived - 1));
        return false;
    }
    if (line.compare(0, sizeof kHandling - 1, kHandling) == 0) {
        // Messages are handled in the order they came; those passed over
        // were answers that a wait took.
        const std::string command = line.substr(sizeof kHandling - 1, line.size() - sizeof kHandling);
        for (auto m = waiting_.begin(); m != waiting_.end(); ++m) {
            if (ReceivedCommand(*m) == command) {
                current_ = *m;
                // The match goes together with those before it: with A, B, C waiting and B
                // handled, only C stays.
                waiting_.erase(waiting_.begin(), m + 1);
                return false;
            }
        }
        // Nothing waiting fits: the previous message must not pass for this one. The queue is left
        // as it is.
        current_.clear();
        return false;
    }
    const bool refused = line.compare(0, sizeof kRefused - 1, kRefused) == 0;
    if (!refused && line.compare(0, sizeof kNotTaken - 1, kNotTaken) != 0) return false;
    notTaken->refused = refused;
    notTaken->message = AfterColon(line);
    // Takes off the message and the ": " before it: "Poruka je odbijena: X" has 21 characters,
    // less 1 and 2 leaves the 18 of the reason. Without a message the whole line is the reason.
    notTaken->reason = line.substr(0, line.size() - notTaken->message.size() - (notTaken->message.empty() ? 0 : 2));
    return true;
}

void ReceivedMessages::Clear()
{
    waiting_.clear();
    current_.clear();
}
