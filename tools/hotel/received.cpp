#include "received.h"

#include <utility>
#include <vector>

#include "cp1250.h"
#include "driver_lines.h"
#include "wire_text.h"

namespace {

// The driver's lines that the host follows, in UTF-8 as the host converts
// the driver's lines: a message received, the one handled, one that it
// acknowledged but could not take, and one that it refused.
struct FollowedLines {
    std::string received = Cp1250ToUtf8(pbxtext::kPacketReceived);
    std::string handling = Cp1250ToUtf8(pbxtext::kHandling);
    std::string notTaken = Cp1250ToUtf8(pbxtext::kNotTaken);
    std::string refused = Cp1250ToUtf8(pbxtext::kRefusedWithNul);
};

const FollowedLines &Followed()
{
    static const FollowedLines lines;
    return lines;
}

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
    const FollowedLines &followed = Followed();
    std::vector<std::string> values;
    if (MatchLine(line, followed.received, &values)) {
        if (waiting_.size() >= kMostWaiting) waiting_.pop_front();
        waiting_.push_back(std::move(values[0]));
        return false;
    }
    if (MatchLine(line, followed.handling, &values)) {
        // Messages are handled in the order they came; those passed over
        // were answers that a wait took.
        const std::string &command = values[0];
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
    const bool refused = MatchLine(line, followed.refused, &values);
    if (!refused && !MatchLine(line, followed.notTaken, &values)) return false;
    notTaken->refused = refused;
    notTaken->message = values.back();
    // The reason: what the line says before the ": " of the message.
    notTaken->reason = line.substr(0, line.size() - notTaken->message.size() - (notTaken->message.empty() ? 0 : 2));
    return true;
}

void ReceivedMessages::Clear()
{
    waiting_.clear();
    current_.clear();
}
