/*
 * Matches the driver's lines about its messages to the messages themselves, and reads fields out
 * of them with the driver's own parsing. Follow queues a message when its text is shown; when a
 * later line names the command being handled, it parses the queued messages until one has that
 * command. That one becomes current_, its parse kept in document_ for one call of CurrentFields.
 * documentHolds_ says whether document_ still stands for current_, so the two must change
 * together. The free functions keep no state: the field readers parse the given message anew, and
 * CutInside scans its raw text.
 */
#include "received.h"

#include <cstring>
#include <utility>
#include <vector>

#include "driver_lines.h"
#include "protocol/fields.h"
#include "protocol/received_text.h"
#include "xml/xml_document.h"

namespace {

// Bounds the queue when no handling line empties it: a 65th message pushes out the oldest.
constexpr size_t kMostWaiting = 64;

// The message in a document as the driver parses it, with Msg current.
void ParseAsTheDriver(CXmlDocument *document, const std::string &message)
{
    ParseReceived(document, message, HoldsNul(message));
    document->FindElement("Msg");
}

// Whether `text` at `at` begins with `what`.
bool At(const std::string &text, size_t at, const char *what)
{
    return text.compare(at, std::strlen(what), what) == 0;
}

// The fields of a message already read into `document`.
std::vector<std::string> FieldsOf(CXmlDocument *document, std::initializer_list<const char *> fields)
{
    const std::vector<const char *> names(fields);
    std::vector<std::string> values(names.size());
    ReadDataFields(document, names.data(), values.data(), names.size());
    return values;
}

}  // namespace

std::vector<std::string> ReceivedFields(const std::string &message, std::initializer_list<const char *> fields)
{
    CXmlDocument document;
    ParseAsTheDriver(&document, message);
    return FieldsOf(&document, fields);
}

std::string ReceivedField(const std::string &message, const char *field)
{
    return ReceivedFields(message, {field})[0];
}

std::string ReceivedCommand(const std::string &message)
{
    CXmlDocument document;
    ParseAsTheDriver(&document, message);
    return document.GetAttribute("Command");
}

// Goes from one '<' to the next, jumping over whole spans and tags. With a 5-byte start tag, 7
// bytes of an unclosed comment and the 6-byte end tag, the size is 18 and `end` is 12: the scan
// passes the tag, finds the comment at 5, finds no closing mark and names the comment.
std::string CutInside(const std::string &message)
{
    // The message without its end tag: what that tag would have closed.
    const size_t end = message.size() >= 6 ? message.size() - 6 : 0;
    struct Span {
        const char *open, *close, *name;
    };
    static const Span kSpans[] = {{"<!--", "-->", "a comment"},
                                  {"<![CDATA[", "]]>", "a CDATA section"},
                                  {"<?", "?>", "a processing instruction"}};
    size_t at = 0;
    while (at < end) {
        const size_t lt = message.find('<', at);
        if (lt == std::string::npos || lt >= end) return std::string();
        const Span *span = nullptr;
        for (const Span &s : kSpans) {
            if (At(message, lt, s.open)) span = &s;
        }
        if (span != nullptr) {
            const size_t close = message.find(span->close, lt + std::strlen(span->open));
            if (close == std::string::npos || close + std::strlen(span->close) > end) return span->name;
            at = close + std::strlen(span->close);
            continue;
        }
        // A tag: its quoted values may hold '<' and '>'.
        size_t p = lt + 1;
        // Zero outside quotes, else the quote that opened the value. Only the same one closes it,
        // so an apostrophe inside double quotes is plain text.
        char quote = 0;
        for (; p < end; ++p) {
            const char c = message[p];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>' || c == '<') {
                break;
            }
        }
        if (quote != 0) return "the value of an attribute";
        // A '<' that stopped the scan is looked at again as the start of new markup; p is already
        // past lt, so the loop still advances.
        at = p < end && message[p] == '>' ? p + 1 : p;
    }
    return std::string();
}

bool ReceivedMessages::Follow(const std::string &line, NotTaken *notTaken)
{
    std::vector<std::string> values;
    if (MatchLine(line, pbxtext::kPacketReceived, &values)) {
        if (waiting_.size() >= kMostWaiting) waiting_.pop_front();
        waiting_.push_back(std::move(values[0]));
        return false;
    }
    if (MatchLine(line, pbxtext::kHandling, &values)) {
        // Messages are handled in the order they came; those passed over
        // were answers that a wait took.
        const std::string &command = values[0];
        // Oldest first: with A, B and C waiting, a line for B removes A and B and leaves C.
        for (auto m = waiting_.begin(); m != waiting_.end(); ++m) {
            ParseAsTheDriver(&document_, *m);
            if (document_.GetAttribute("Command") == command) {
                current_ = std::move(*m);
                documentHolds_ = true;
                waiting_.erase(waiting_.begin(), m + 1);
                return false;
            }
        }
        // document_ may now hold the last message tried, which is no match, so the flag must go
        // down too. The queue stays as it was.
        current_.clear();
        documentHolds_ = false;
        return false;
    }
    const bool refused = MatchLine(line, pbxtext::kRefusedWithNul, &values);
    if (!refused && !MatchLine(line, pbxtext::kNotTaken, &values)) return false;
    notTaken->refused = refused;
    // When the message is empty no separator is cut off, and the whole line becomes the reason.
    notTaken->message = values.back();
    // The reason: what the line says before the ": " of the message.
    notTaken->reason = line.substr(0, line.size() - notTaken->message.size() - (notTaken->message.empty() ? 0 : 2));
    return true;
}

std::vector<std::string> ReceivedMessages::CurrentFields(std::initializer_list<const char *> fields)
{
    if (!documentHolds_) return ReceivedFields(current_, fields);
    // The reading's cursor ends past the fields: read once.
    documentHolds_ = false;
    return FieldsOf(&document_, fields);
}

void ReceivedMessages::Clear()
{
    waiting_.clear();
    current_.clear();
    documentHolds_ = false;
}
