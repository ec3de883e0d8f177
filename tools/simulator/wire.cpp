/*
 * Turns message text into WireMessage values and back, and cuts whole messages out of a byte
 * stream. Incoming bytes pass through CutWireMessages, and each text it returns is in the form
 * ParseWireMessage reads. Outgoing messages are built as text first and framed last by
 * FrameWireText. Nothing is remembered between calls here: an unfinished message stays in the
 * caller's pending string.
 */
#include "wire.h"

#include <cstdlib>

std::string WireMessage::Field(const std::string &name) const
{
    // An absent field and one with an empty value both give the empty text, so a caller cannot
    // tell them apart.
    std::string found;
    for (const WireField &f : fields) {
        if (EqualNoCase(f.name, name)) found = f.value;
    }
    return found;
}

bool ParseWireMessage(const std::string &text, WireMessage *message)
{
    *message = WireMessage();
    const size_t start = FindWireMessage(text).start;
    if (start == std::string::npos) return false;
    size_t at = start + 4;  // past "<Msg"
    std::vector<WireAttribute> attributes;
    bool selfClosing = false;
    std::string problem;
    const bool whole = ReadWireAttributes(text, &at, &attributes, &selfClosing, &problem);
    if (const std::string *command = FindWireAttribute(attributes, "Command")) message->command = *command;
    // A missing Sequence leaves 0, and atoi gives 0 as well for text that does not begin with a
    // number.
    if (const std::string *sequence = FindWireAttribute(attributes, "Sequence"))
        message->sequence = std::atoi(sequence->c_str());
    // What follows a start tag that breaks off is not read.
    if (!whole) return true;
    for (size_t data = text.find("<Data", at); data != std::string::npos; data = text.find("<Data", at)) {
        at = data + 5;
        attributes.clear();
        const bool read = ReadWireAttributes(text, &at, &attributes, &selfClosing, &problem);
        WireField field;
        if (const std::string *name = FindWireAttribute(attributes, "Field")) field.name = *name;
        if (const std::string *value = FindWireAttribute(attributes, "Value")) field.value = *value;
        if (const std::string *type = FindWireAttribute(attributes, "Type")) field.type = *type;
        message->fields.push_back(field);
        // The field was stored before this check, so a Data tag that breaks off still contributes
        // the attributes read from it.
        if (!read) break;
    }
    return true;
}

std::string BuildWireMessage(const WireMessage &message)
{
    std::string text = "<Msg Command=\"" + EscapeEntities(message.command) + "\" Sequence=\"" +
                       std::to_string(message.sequence) + "\">";
    for (const WireField &f : message.fields) {
        text += "<Data Field=\"" + EscapeEntities(f.name) + "\" Value=\"" + EscapeEntities(f.value) + "\" Type=\"" +
                EscapeEntities(f.type.empty() ? "String" : f.type) + "\"/>";
    }
    return text + "</Msg>";
}

std::string FrameWireText(const std::string &text)
{
    // The literal is split because a hex escape takes in every hex digit that follows: "\x0200"
    // would be one escape, not STX and two zeros.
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
        const WireMessageSpan span = FindWireMessage(*pending);
        if (span.start == std::string::npos) {
            // Keep a tail that may be the beginning of a start tag.
            const size_t lt = pending->rfind('<');
            *pending = lt == std::string::npos ? std::string() : pending->substr(lt);
            return messages;
        }
        if (span.end == std::string::npos) {
            // The message has begun but not ended: only what precedes it goes.
            pending->erase(0, span.start);
            return messages;
        }
        messages.push_back(pending->substr(span.start, span.end - span.start));
        pending->erase(0, span.end);
    }
}
