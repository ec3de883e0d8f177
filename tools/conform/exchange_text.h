// The exchange's bytes as the kit reads them: frames cut out of the byte
// stream, messages cut out of the frames' payload, and each message read
// with every name kept as it was written, so that the checks can see the
// letter case, the references and the forms the driver would only
// tolerate.
#ifndef PBX_CONFORM_EXCHANGE_TEXT_H
#define PBX_CONFORM_EXCHANGE_TEXT_H

#include <cstddef>
#include <string>
#include <vector>

// What the frame reader noticed about one byte stream.
struct FrameNote {
    enum Kind {
        kOutside,     // a byte outside any frame
        kRestart,     // STX inside a frame: the frame starts afresh
        kMessage,     // a message text was cut out of the payload
        kBrokenOff,   // a message start followed by another start
        kTooLong,     // an incomplete message grew beyond 64 KiB
        kStrayText,   // payload text outside any message
        kCutOff,      // a frame or a message in part when its connection ended
        kHeaderByte,  // STX or ETX as a header byte (read past, as the driver does)
    } kind;
    size_t offset;  // of the byte (or the message's first byte) in the stream
    std::string text;  // the message, the stray text or the byte
};

// Reads the stream one byte at a time, as the driver does: STX, two header
// bytes (any bytes), payload up to ETX (an STX in it starts a new frame); messages from "<Msg " to "</Msg>" (letter case
// blind), one line feed after "</Msg>" dropped.
class FrameReader {
public:
    // Offsets count from the first byte given to this reader.
    void Feed(unsigned char byte);
    // Notes since the last call.
    std::vector<FrameNote> Take();
    // Forgets a frame and a message in part (a new connection).
    void Reset();
    bool InFrame() const { return state_ != kOut; }
    // A frame or a message begun and not ended.
    bool Pending() const { return state_ != kOut || !payload_.empty(); }

    static const size_t kLongest = 65536;

private:
    enum State { kOut, kHeader1, kHeader2, kPayload } state_ = kOut;
    size_t offset_ = 0;
    std::string payload_;   // gathered, not yet cut
    size_t payloadStart_ = 0;  // stream offset of payload_[0] (approximate across frames)
    bool skipLineFeed_ = false;
    std::vector<FrameNote> notes_;

    void Cut();
};

// One attribute as written: its name, its value before and after the
// references were decoded, and the quote character.
struct RawAttribute {
    std::string name;
    std::string raw;
    std::string value;
    char quote = '"';
};

struct RawElement {
    std::string name;
    std::vector<RawAttribute> attributes;
    // The attribute of that name compared without regard to letter case
    // (the last one), or nullptr.
    const RawAttribute *Find(const std::string &attribute) const;
};

// One message of the exchange, read without forgiving anything.
struct RawMessage {
    RawElement msg;                 // the Msg element
    std::vector<RawElement> data;   // its Data elements
    std::vector<std::string> faults;  // why it is not well-formed (empty: it is)
    // References that the driver leaves as written (no ';', a capital X, a
    // name it does not know, a number outside 1 to 255).
    std::vector<std::string> strayReferences;

    std::string Command() const;
    std::string SequenceText() const;
    // The value of the Data element whose Field is `name` (letter case
    // blind, the last one); *present tells whether there was one.
    std::string Field(const std::string &name, bool *present = nullptr) const;
};

// Reads a message text "<Msg ...>...</Msg>".
RawMessage ReadRawMessage(const std::string &text);

// The value with the five named references and &#N; / &#xN; decoded, as
// the driver decodes it; references it leaves alone are added to *stray.
std::string DecodeReferences(const std::string &raw, std::vector<std::string> *stray);

std::string Lower(const std::string &text);

// Printable ASCII as is, everything else as <XX>.
std::string ShowBytes(const std::string &bytes);

#endif
