#include "received.h"

#include <vector>

#include "wire_text.h"

namespace {

const char kReceived[] = "Primljen je paket: ";
const char kHandling[] = "Primljena je poruka s '";
// The driver's lines for a message it acknowledged but could not take, and
// for one it refused (UTF-8, as the host converts the driver's lines).
const char kNotTaken[] = "Poruka nije preuzeta";
const char kRefused[] = "Poruka je odbijena";
constexpr size_t kMostWaiting = 64;

// The value of the attribute `name` (any letter case) of the tag whose '<'
// is at `at`, element name and all; empty when there is none.
std::string Attribute(const std::string &text, size_t at, const char *name)
{
    size_t after = at + 1;
    while (after < text.size() && !IsWireBlank(text[after]) && text[after] != '>' && text[after] != '/') ++after;
    std::vector<WireAttribute> attributes;
    bool selfClosing = false;
    std::string problem;
    ReadWireAttributes(text, &after, &attributes, &selfClosing, &problem);
    for (const WireAttribute &a : attributes) {
        if (EqualNoCase(a.name, name)) return a.value;
    }
    return std::string();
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
    std::string found;
    for (size_t at = FindNoCase(message, "<data"); at != std::string::npos; at = FindNoCase(message, "<data", at + 1)) {
        if (EqualNoCase(Attribute(message, at, "field"), field)) found = Attribute(message, at, "value");
    }
    return found;
}

std::string ReceivedCommand(const std::string &message)
{
    const size_t at = FindNoCase(message, "<msg");
    return at == std::string::npos ? std::string() : Attribute(message, at, "command");
}

bool ReceivedMessages::Follow(const std::string &line, NotTaken *notTaken)
{
    if (line.compare(0, sizeof kReceived - 1, kReceived) == 0) {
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
                waiting_.erase(waiting_.begin(), m + 1);
                return false;
            }
        }
        current_.clear();
        return false;
    }
    const bool refused = line.compare(0, sizeof kRefused - 1, kRefused) == 0;
    if (!refused && line.compare(0, sizeof kNotTaken - 1, kNotTaken) != 0) return false;
    notTaken->refused = refused;
    notTaken->message = AfterColon(line);
    notTaken->reason = line.substr(0, line.size() - notTaken->message.size() - (notTaken->message.empty() ? 0 : 2));
    return true;
}

void ReceivedMessages::Clear()
{
    waiting_.clear();
    current_.clear();
}
