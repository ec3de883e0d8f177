// What the host learns from the operator lines the driver shows about
// each received message, read by their patterns in pbxdriver_texts.h: the
// message as received (kPacketReceived, when the driver cuts it out of the
// link's bytes), which of them the driver is handling (kHandling), and the
// lines that say the driver could not take (kNotTaken) or refused
// (kRefusedWithNul) a message. A call record then
// comes with its message, so that the host can keep what the exchange
// wrote where the driver's values say nothing (a start that could not be
// read, a price that is no number, billed seconds beyond the driver's
// number).
//
// The lines are followed as the driver wrote them, in Windows-1250, and the
// message is read with the driver's own reading (its XML engine set up as
// the driver sets it up, its Data field readers): the host and the driver
// never see two different values in one message (a field inside a comment
// or a CDATA section, a field given twice, names in another letter case).
#ifndef PBX_HOST_RECEIVED_H
#define PBX_HOST_RECEIVED_H

#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "xml/xml_document.h"

// The value of each Data field of `fields` as the driver reads it: the last
// Data element of Msg whose Field is that name (names in any letter case,
// references decoded), empty when there is none. In the order of `fields`;
// Windows-1250, as the message.
std::vector<std::string> ReceivedFields(const std::string &message, std::initializer_list<const char *> fields);
std::string ReceivedField(const std::string &message, const char *field);
// The Command attribute of the message's Msg element as the driver reads
// it (empty when none).
std::string ReceivedCommand(const std::string &message);

// Where a message cut at its first end tag ended: inside a comment, a
// CDATA section, a processing instruction or an attribute's value, which
// the end tag did not end (the exchange's text after it was never part of
// the message); empty when it ended as a message ends. In words:
// "a comment", "a CDATA section", "a processing instruction", "the value
// of an attribute".
std::string CutInside(const std::string &message);

// A line from the driver that a message was not taken. The message
// follows the text and ": ".
struct NotTaken {
    std::string reason;   // what the line says
    std::string message;  // the message as shown
    bool refused = false; // answered with the negative acknowledgement
};

class ReceivedMessages {
public:
    // Follows one operator line as the driver wrote it (Windows-1250). True
    // when it is a line that says a message was not taken, with *notTaken
    // filled.
    bool Follow(const std::string &line, NotTaken *notTaken);
    // The message the driver is handling now; empty when unknown.
    const std::string &Current() const { return current_; }
    // ReceivedFields of Current(), taken from the reading that found it
    // (the first time; read again after that).
    std::vector<std::string> CurrentFields(std::initializer_list<const char *> fields);
    // The link came up afresh: the driver drops what it had not handled.
    void Clear();

private:
    std::deque<std::string> waiting_;  // shown as received, not yet handled
    std::string current_;
    // Current() as the driver reads it (read once: a call record's fields
    // are taken from the reading that told its command).
    CXmlDocument document_;
    bool documentHolds_ = false;
};

#endif
