// The exchange's side of the wire: reading the driver's messages and
// building the exchange's own.
#ifndef PBX_SIMULATOR_WIRE_H
#define PBX_SIMULATOR_WIRE_H

#include <string>
#include <utility>
#include <vector>

#include "wire_text.h"

struct WireField {
    std::string name;
    std::string value;
    std::string type;
};

struct WireMessage {
    std::string command;
    int sequence = 0;
    std::vector<WireField> fields;

    // The value of the last field of that name (compared without regard to
    // letter case), or the empty text.
    std::string Field(const std::string &name) const;
};

// Reads one message text (<Msg ...>...</Msg>). Returns false when the text
// holds no Msg start tag ("<Msg " in any letter case); attribute values have
// their entities decoded, and of two attributes of one name the first
// counts. A tag that breaks off ends the reading: what was read before it
// is kept.
bool ParseWireMessage(const std::string &text, WireMessage *message);

// The message text with its values escaped, without framing.
std::string BuildWireMessage(const WireMessage &message);

// STX, two header bytes, the text, ETX: a frame as the exchange sends it.
std::string FrameWireText(const std::string &text);

// The exchange's acknowledgement of a driver message.
std::string BuildAcknowledgement(int sequence, bool success, int code, const std::string &text);

// Cuts complete messages out of the bytes received so far: each runs from
// "<Msg " to "</Msg>" in any letter case (FindWireMessage); line feeds, framing bytes and any text between
// messages are dropped. What is left over stays in *pending.
std::vector<std::string> CutWireMessages(std::string *pending);

#endif
