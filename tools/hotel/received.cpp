#include "received.h"

#include <utility>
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

// The value of the first attribute named `name` (any letter case); null
// when there is none.
const std::string *AttributeNoCase(const std::vector<WireAttribute> &attributes, std::string_view name)
{
    for (const WireAttribute &a : attributes) {
        if (EqualNoCase(a.name, name)) return &a.value;
    }
    return nullptr;
}

// Reads the attributes of the tag whose '<' is at `at`, element name and
// all, into *attributes (those before a fault, when the tag has one).
void ReadTagAttributes(const std::string &text, size_t at, std::vector<WireAttribute> *attributes)
{
    size_t after = at + 1;
    while (after < text.size() && !IsWireBlank(text[after]) && text[after] != '>' && text[after] != '/') ++after;
    attributes->clear();
    bool selfClosing = false;
    std::string problem;
    ReadWireAttributes(text, &after, attributes, &selfClosing, &problem);
}

// What follows the first ": " of a line that begins with `prefix`.
std::string AfterColon(const std::string &line)
{
    const size_t colon = line.find(": ");
    return colon == std::string::npos ? std::string() : line.substr(colon + 2);
}

}  // namespace

std::vector<std::string> ReceivedFields(const std::string &message, std::initializer_list<std::string_view> fields)
{
    std::vector<std::string> found(fields.size());
    std::vector<WireAttribute> attributes;
    for (size_t at = FindNoCase(message, "<data"); at != std::string::npos; at = FindNoCase(message, "<data", at + 1)) {
        ReadTagAttributes(message, at, &attributes);
        const std::string *field = AttributeNoCase(attributes, "field");
        const std::string *value = AttributeNoCase(attributes, "value");
        const std::string_view name = field != nullptr ? std::string_view(*field) : std::string_view();
        size_t i = 0;
        for (std::string_view wanted : fields) {
            if (EqualNoCase(name, wanted)) found[i] = value != nullptr ? *value : std::string();
            ++i;
        }
    }
    return found;
}

std::string ReceivedField(const std::string &message, const std::string &field)
{
    return ReceivedFields(message, {field})[0];
}

std::string ReceivedCommand(const std::string &message)
{
    const size_t at = FindNoCase(message, "<msg");
    if (at == std::string::npos) return std::string();
    std::vector<WireAttribute> attributes;
    ReadTagAttributes(message, at, &attributes);
    const std::string *command = AttributeNoCase(attributes, "command");
    return command != nullptr ? *command : std::string();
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
                current_ = std::move(*m);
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
