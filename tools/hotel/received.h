// What the host learns from the operator lines the driver shows about
// each received message, read by their patterns in pbxdriver_texts.h: the
// message as received (kPacketReceived, when the driver cuts it out of the
// link's bytes), which of them the driver is handling (kHandling), and the
// lines that say the driver could not take (kNotTaken) or refused
// (kRefusedWithNul) a message. A call record then
// comes with its message, so that the host can keep what the exchange
// wrote where the driver's values say nothing (a start that could not be
// read, a price that is no number).
#ifndef PBX_HOST_RECEIVED_H
#define PBX_HOST_RECEIVED_H

#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// The value of the last Data element whose Field is `field`, element and
// attribute names and the field compared without regard to ASCII letter
// case, the five named references and numeric ones of a byte decoded; empty
// when there is none.
std::string ReceivedField(const std::string &message, const std::string &field);
// The same for several fields at once, read in one walk of the message:
// the values in the order of `fields`.
std::vector<std::string> ReceivedFields(const std::string &message, std::initializer_list<std::string_view> fields);
// The Command attribute of the message's Msg element (empty when none).
std::string ReceivedCommand(const std::string &message);

// A line from the driver that a message was not taken. The message
// follows the text and ": ".
struct NotTaken {
    std::string reason;   // what the line says
    std::string message;  // the message as shown
    bool refused = false; // answered with the negative acknowledgement
};

class ReceivedMessages {
public:
    // Follows one operator line (UTF-8). True when it is a line that says
    // a message was not taken, with *notTaken filled.
    bool Follow(const std::string &line, NotTaken *notTaken);
    // The message the driver is handling now; empty when unknown.
    const std::string &Current() const { return current_; }
    // The link came up afresh: the driver drops what it had not handled.
    void Clear();

private:
    std::deque<std::string> waiting_;  // shown as received, not yet handled
    std::string current_;
};

#endif
