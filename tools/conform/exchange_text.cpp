/*
 * Cuts messages out of a raw byte stream and parses each into elements and attributes, recording
 * what is irregular as notes or faults for the caller to judge. FrameReader::Feed strips the
 * framing byte by byte and gathers payload, Cut examines that payload as it grows and emits notes,
 * and Take hands them over. ReadRawMessage then parses the text of one message with ReadTag, which
 * passes attribute values through DecodeReferences. The payload outlives the end of a frame, so a
 * message may be spread over several frames.
 */
#include "exchange_text.h"

#include <cctype>
#include <cstring>
#include <cstdlib>

#include "wire_text.h"

// ---------------------------------------------------------------- Words

std::string Lower(const std::string &text)
{
    std::string out = text;
    // tolower needs a value that fits an unsigned char; a plain char above 0x7F can be negative,
    // which is undefined there, so the byte is cast first.
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string ShowBytes(const std::string &bytes)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        // A line feed comes out as 0A in angle brackets. A '<' is itself printable and stays bare,
        // so the result is for reading and cannot always be turned back into the bytes.
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += '<';
            out += kHex[c >> 4];
            out += kHex[c & 15];
            out += '>';
        }
    }
    return out;
}

// ---------------------------------------------------------------- Frames

namespace {

// length must be the length of tail, because the last length bytes of text are compared with the
// whole of tail. The size test comes first so that the start of the substr cannot wrap below zero.
bool EndsWithNoCase(const std::string &text, const char *tail, size_t length)
{
    return text.size() >= length && EqualNoCase(text.substr(text.size() - length), tail);
}

}  // namespace

void FrameReader::Reset()
{
    // offset_ and the notes not yet taken are kept, so offsets go on counting from the reader's
    // first byte across a reset.
    state_ = kOut;
    payload_.clear();
    skipLineFeed_ = false;
}

std::vector<FrameNote> FrameReader::Take()
{
    std::vector<FrameNote> out;
    // The swap leaves notes_ empty, so a note is handed out once.
    out.swap(notes_);
    return out;
}

void FrameReader::Feed(unsigned char byte)
{
    // Framing bytes count too, so an offset is a position in the stream and not in the payload.
    const size_t at = offset_++;
    // The two bytes after STX are header bytes whatever they are, as the
    // driver reads them; STX and ETX among them are noted.
    if (state_ == kHeader1 || state_ == kHeader2) {
        if (byte == 2 || byte == 3) notes_.push_back({FrameNote::kHeaderByte, at, std::string(1, static_cast<char>(byte))});
        state_ = state_ == kHeader1 ? kHeader2 : kPayload;
        return;
    }
    if (byte == 2) {
        // STX counts as a restart only in an open frame. The payload gathered so far is kept, so a
        // message begun before the restart can still be completed by the new frame.
        if (state_ != kOut) notes_.push_back({FrameNote::kRestart, at, std::string()});
        state_ = kHeader1;
        return;
    }
    if (state_ == kOut) {
        notes_.push_back({FrameNote::kOutside, at, std::string(1, static_cast<char>(byte))});
        return;
    }
    // ETX ends the frame but leaves payload_ alone: a message whose first half came in this frame
    // goes on with the payload of the next.
    if (byte == 3) {
        state_ = kOut;
        return;
    }
    // Concerns the first payload byte after a message, even when it comes in a later frame. A
    // second line feed goes on to Cut and is noted as stray text.
    if (skipLineFeed_) {
        skipLineFeed_ = false;
        if (byte == '\n') return;
    }
    if (payload_.empty()) payloadStart_ = at;
    payload_ += static_cast<char>(byte);
    Cut();
}

// The payload is either text before a message start (all of it stray) or
// one message in part from its start on.
void FrameReader::Cut()
{
    // Taken before anything is erased: it tells whether the text in front of a new start was
    // itself a message, which is then broken off.
    const bool inMessage = payload_.size() >= 5 && EqualNoCase(payload_.substr(0, 5), "<Msg ");
    if (EndsWithNoCase(payload_, "<Msg ", 5)) {
        const size_t start = payload_.size() - 5;
        if (start > 0) {
            const std::string before = payload_.substr(0, start);
            notes_.push_back({inMessage ? FrameNote::kBrokenOff : FrameNote::kStrayText, payloadStart_, before});
            payload_.erase(0, start);
            payloadStart_ += start;
        }
        return;
    }
    if (!inMessage) {
        // Text that can no longer become a start is stray: only the
        // longest tail that begins "<Msg " stays.
        size_t keep = 0;
        // Tries the longest tail first, at most 4 bytes, since all 5 would be a full start. With
        // '<M<' gathered, the tails of 3 and 2 bytes fail and the last '<' fits, so 1 byte is kept
        // and 2 are stray.
        for (size_t n = payload_.size() < 4 ? payload_.size() : 4; n > 0 && keep == 0; --n) {
            if (EqualNoCase(payload_.substr(payload_.size() - n), std::string("<Msg ").substr(0, n))) keep = n;
        }
        const size_t stray = payload_.size() - keep;
        if (stray > 0) {
            // Because this runs for every payload byte, a run of stray text comes out as many
            // small notes, and whoever counts them must join them.
            notes_.push_back({FrameNote::kStrayText, payloadStart_, payload_.substr(0, stray)});
            payload_.erase(0, stray);
            payloadStart_ += stray;
        }
        return;
    }
    // Reached only inside a message, so an end tag without a start before it is stray text.
    if (EndsWithNoCase(payload_, "</Msg>", 6)) {
        notes_.push_back({FrameNote::kMessage, payloadStart_, payload_});
        payload_.clear();
        skipLineFeed_ = true;
        return;
    }
    // Only the first 64 bytes go into the note. What follows of the message has lost its start and
    // is noted as stray text until the next start.
    if (payload_.size() > kLongest) {
        notes_.push_back({FrameNote::kTooLong, payloadStart_, payload_.substr(0, 64)});
        payload_.clear();
    }
}

// ---------------------------------------------------------------- References

std::string DecodeReferences(const std::string &raw, std::vector<std::string> *stray)
{
    static const char *const kNamed[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
    // Without stray the scan is skipped. The returned text does not depend on it, as it comes from
    // DecodeEntities alone.
    for (size_t i = raw.find('&'); stray && i != std::string::npos; i = raw.find('&', i + 1)) {
        bool known = false;
        for (const char *named : kNamed) known = known || raw.compare(i, std::strlen(named), named) == 0;
        const size_t semi = raw.find(';', i);
        if (!known && semi != std::string::npos && raw.compare(i, 2, "&#") == 0) {
            const bool hex = raw.compare(i, 3, "&#x") == 0;
            const std::string digits = raw.substr(i + (hex ? 3 : 2), semi - i - (hex ? 3 : 2));
            const char *allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
            const long code = std::strtol(digits.c_str(), nullptr, hex ? 16 : 10);
            // The limit of 6 digits keeps strtol far from overflow. The number 65 passes and 300
            // is out of range; with a capital X the reference is read as decimal, and the X is
            // then no allowed digit.
            known = !digits.empty() && digits.size() <= 6 && digits.find_first_not_of(allowed) == std::string::npos &&
                    code > 0 && code < 256;
        }
        // The excerpt runs to the semicolon when that is at most 12 bytes on, otherwise it is 8
        // bytes, so a bare '&' in a long value stays short in the report.
        if (!known) stray->push_back(raw.substr(i, semi == std::string::npos || semi - i > 12 ? 8 : semi - i + 1));
    }
    return DecodeEntities(raw);
}

// ---------------------------------------------------------------- Messages

const RawAttribute *RawElement::Find(const std::string &attribute) const
{
    const RawAttribute *found = nullptr;
    for (const RawAttribute &a : attributes) {
        if (EqualNoCase(a.name, attribute)) found = &a;
    }
    // The pointer refers into attributes and holds only while the element is neither changed nor
    // destroyed.
    return found;
}

std::string RawMessage::Command() const
{
    const RawAttribute *a = msg.Find("Command");
    return a ? a->value : std::string();
}

std::string RawMessage::SequenceText() const
{
    const RawAttribute *a = msg.Find("Sequence");
    return a ? a->value : std::string();
}

std::string RawMessage::Field(const std::string &name, bool *present) const
{
    std::string value;
    bool found = false;
    for (const RawElement &d : data) {
        const RawAttribute *f = d.Find("Field");
        if (f == nullptr || !EqualNoCase(f->value, name)) continue;
        const RawAttribute *v = d.Find("Value");
        // A later element of the same name overwrites an earlier one, and one without a Value
        // attribute counts as present with an empty value.
        value = v ? v->value : std::string();
        found = true;
    }
    if (present) *present = found;
    return value;
}

namespace {

bool IsNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ':' || c == '.';
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads one tag from text[*at] ('<' there); *closing for "</name>",
// *empty for ".../>". False with a fault added when the tag is broken.
bool ReadTag(const std::string &text, size_t *at, RawElement *element, bool *closing, bool *empty, RawMessage *m)
{
    // Works on a copy of the position: *at moves past the '>' only when the whole tag was read,
    // and stays at the '<' on failure.
    size_t i = *at + 1;
    *closing = i < text.size() && text[i] == '/';
    if (*closing) ++i;
    const size_t nameStart = i;
    while (i < text.size() && IsNameChar(text[i])) ++i;
    element->name = text.substr(nameStart, i - nameStart);
    if (element->name.empty()) {
        m->faults.push_back("a tag without a name at byte " + std::to_string(*at));
        return false;
    }
    *empty = false;
    for (;;) {
        while (i < text.size() && IsBlank(text[i])) ++i;
        if (i >= text.size()) {
            m->faults.push_back("the tag <" + element->name + " is not closed");
            return false;
        }
        if (text[i] == '>') break;
        if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '>') {
            *empty = true;
            ++i;
            break;
        }
        const size_t attrStart = i;
        while (i < text.size() && IsNameChar(text[i])) ++i;
        RawAttribute a;
        a.name = text.substr(attrStart, i - attrStart);
        while (i < text.size() && IsBlank(text[i])) ++i;
        if (a.name.empty() || i >= text.size() || text[i] != '=') {
            m->faults.push_back("a broken attribute in <" + element->name + " at byte " + std::to_string(attrStart));
            return false;
        }
        ++i;
        while (i < text.size() && IsBlank(text[i])) ++i;
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) {
            m->faults.push_back("the value of " + a.name + " is not quoted");
            return false;
        }
        a.quote = text[i];
        // The value ends at the kind of quote that opened it, so an apostrophe may stand inside
        // double quotes.
        const size_t end = text.find(a.quote, i + 1);
        if (end == std::string::npos) {
            m->faults.push_back("the value of " + a.name + " has no closing quote");
            return false;
        }
        a.raw = text.substr(i + 1, end - i - 1);
        // This is a fault, but reading goes on, since the quotes still tell where the value ends.
        if (a.raw.find('<') != std::string::npos) m->faults.push_back("a '<' inside the value of " + a.name);
        a.value = DecodeReferences(a.raw, &m->strayReferences);
        element->attributes.push_back(a);
        i = end + 1;
    }
    *at = i + 1;
    return true;
}

}  // namespace

RawMessage ReadRawMessage(const std::string &text)
{
    RawMessage m;
    if (text.find('\0') != std::string::npos) m.faults.push_back("a NUL byte in the message");
    size_t at = 0;
    bool closing = false, empty = false;
    if (text.empty() || text[0] != '<' || !ReadTag(text, &at, &m.msg, &closing, &empty, &m)) {
        // A failed ReadTag has already added its own fault; this one is for a text that is empty
        // or does not begin with '<'.
        if (m.faults.empty()) m.faults.push_back("no Msg start tag");
        return m;
    }
    if (closing || !EqualNoCase(m.msg.name, "Msg")) m.faults.push_back("the first element is not Msg");
    if (empty) return m;
    for (;;) {
        while (at < text.size() && text[at] != '<') {
            if (!IsBlank(text[at])) {
                // One fault for each stretch of text, however long: the rest up to the next '<' is
                // skipped.
                m.faults.push_back("text between the elements at byte " + std::to_string(at));
                while (at < text.size() && text[at] != '<') ++at;
                break;
            }
            ++at;
        }
        if (at >= text.size()) {
            m.faults.push_back("the message has no </Msg>");
            return m;
        }
        RawElement element;
        // The end of a broken tag is unknown, so reading stops here and returns the elements
        // gathered so far together with the fault.
        if (!ReadTag(text, &at, &element, &closing, &empty, &m)) return m;
        // A closing tag seen at this point ends the reading whatever its name; the one that
        // belongs to an empty Data pair is consumed further down.
        if (closing) {
            if (!EqualNoCase(element.name, "Msg")) m.faults.push_back("</" + element.name + "> closes nothing");
            if (at < text.size()) m.faults.push_back("text after </Msg>");
            return m;
        }
        if (!EqualNoCase(element.name, "Data")) {
            m.faults.push_back("an element <" + element.name + "> inside Msg");
        } else if (!empty) {
            // <Data ...></Data> is read the same; anything inside is not.
            const size_t close = text.find('<', at);
            // The closing tag must start right at the current position, so even a blank between
            // the two tags counts as content.
            if (close == std::string::npos || close != at || text.compare(close, 2, "</") != 0) {
                m.faults.push_back("a Data element with content");
            } else {
                RawElement end;
                if (!ReadTag(text, &at, &end, &closing, &empty, &m)) return m;
            }
        }
        m.data.push_back(element);
    }
}
