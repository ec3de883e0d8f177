// The exchange message protocol: the message format and its builders, the
// outgoing sequence numbers, the send step and the driver's
// acknowledgements.
//
// A message is one line of XML, with nothing between the elements:
//   <Msg Command="checkIn" Sequence="12"><Data Field="exten" Value="101" Type="String"/>...</Msg>\n
#ifndef PBX_PROTOCOL_PROTOCOL_H
#define PBX_PROTOCOL_PROTOCOL_H

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "pbxdriver.h"

// The highest sequence number; the counter then starts again at 0.
constexpr int32_t kLastSequence = 16380;

// The number for the next message the driver originates: the counter's
// value, which then advances (16380 is followed by 0).
int32_t NextSequence();

// A message is built in *out (storage the caller keeps, so that building
// costs no allocation once it is large enough): the start tag
// <Msg Command="c" Sequence="n">, each Data element, then "</Msg>" and one
// line feed.
//
// A Data element: <Data Field="f" Value="v" Type="t"/>. The value is
// converted by its type word, compared without regard to case: "String"
// replaces the Croatian letters (š to s, Đ to Dj, ...), "Numerical" turns
// commas into points, any other type leaves it; then the five XML special
// characters are written as entity references. Field and type are written
// unchanged.
void BeginMsgElement(std::string *out, std::string_view command, int32_t sequence);
void AppendDataElement(std::string *out, std::string_view field, std::string_view value,
                       std::string_view type);
void EndMsgElement(std::string *out);

// Hands the text to SendData and, once sent, writes it to the trace file.
// Returns kOk (sent), kSendFailed (after the operator line "Neuspjelo slanje
// paketa") or kLinkGone (SendData said kHostLinkGone; nothing shown).
Result SendMessageText(const DriverContext *context, const std::string &text);

// The driver's acknowledgement of a message the exchange originated, with
// that message's own sequence number: Success TRUE, ErrorCode 0, ErrorMsg OK,
// or Success FALSE with the given code and text. Results as SendMessageText.
Result SendAckSuccess(const DriverContext *context, int32_t sequence);
Result SendAckFailure(const DriverContext *context, int32_t sequence, int32_t errorCode,
                       const std::string &errorText);

#endif
