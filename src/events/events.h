// Exchange events to the hotel: the incoming message dispatcher and the
// event handlers.
#ifndef PBX_EVENTS_EVENTS_H
#define PBX_EVENTS_EVENTS_H

#include <cstddef>
#include <cstdint>
#include <string>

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

#endif
