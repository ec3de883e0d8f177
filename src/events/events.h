// Exchange events to the hotel: the incoming message dispatcher, the event
// handlers and the field readers they share.
#ifndef PBX_EVENTS_EVENTS_H
#define PBX_EVENTS_EVENTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pbxdriver.h"
#include "xml/xml_document.h"

// Handles one complete message that the exchange originated: reports a gap
// in its sequence numbers, shows its command, routes it to its handler and
// then acknowledges it with its own sequence number, so that the exchange
// sees an event acknowledged only once the host has taken it. Returns kOk
// for the commands the driver knows, whatever the handler found (the
// acknowledgement's own result is not consulted); for any other command the
// result of the negative acknowledgement (kSent, kSendFailed, kLinkGone).
// Never kNoAnswer.
int32_t ProcessIncoming(const DriverContext *context, const std::string &text);

// The Value of the last Data child of the current element (Msg) whose Field
// equals each wanted name, compared without regard to ASCII case; an empty
// text for a name that does not occur. values[i] answers names[i]; each is
// assigned in place, so that storage the caller keeps is used again.
void ReadDataFields(CXmlDocument *document, const char *const *names, std::string *values,
                    size_t count);

// The same values without copies where they need none: values[i] is a view
// of the document's own text (valid until its next Parse), or of
// decoded[i], which holds a value that had to be decoded. The views are not
// zero-terminated.
void ReadDataFieldViews(CXmlDocument *document, const char *const *names, std::string_view *values,
                        std::string *decoded, size_t count);

// A time text of the exchange, "YYYY-MM-DD HH:MM:SS", read by character
// positions only (the separators are not examined; missing positions read
// as 0). Numbers that form no real date and time, or a year outside 100 to
// 9999, give day count 0 with the invalid status.
DateTimeValue ParseExchangeTime(std::string_view text);

// The text shown in an operator line in place of a date-time that is invalid.
extern const char kInvalidDateText[];

// The handlers. Each runs before the message is acknowledged (positively,
// whatever the handler finds), with Msg current in the document; each ends
// silently when a field it needs is empty.
void HandleCallInfo(const DriverContext *context, CXmlDocument *document,
                    const DateTimeValue &arrivedAt, const std::string &text);
void HandleRoomStatus(const DriverContext *context, CXmlDocument *document);
void HandleDoNotDisturb(const DriverContext *context, CXmlDocument *document);
void HandleAlarmSet(const DriverContext *context, CXmlDocument *document);
void HandleAlarmUnset(const DriverContext *context, CXmlDocument *document);
void HandleAlarmStatus(const DriverContext *context, CXmlDocument *document);
void HandleKeepAlive(const DriverContext *context, CXmlDocument *document);

// Numbers as the exchange writes them, read without the C locale: leading
// blanks and a sign, then digits. Empty or non-numeric text gives 0; values
// beyond the 32-bit range are held at its ends.
int32_t ReadInteger(std::string_view text);

// A decimal number written with '.' or ',' as its separator (and an optional
// exponent); reading stops at the first character that cannot continue it.
double ReadDecimal(std::string_view text);

// Appends "%10.2f" with ',' as the decimal separator, whatever the C locale.
void AppendPrice(std::string *out, double price);

#endif
