// Exchange events to the hotel: the incoming message dispatcher and the
// event handlers.
#ifndef PBX_EVENTS_EVENTS_H
#define PBX_EVENTS_EVENTS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "pbxdriver.h"
#include "xml/xml_document.h"

// Handles one complete message that the exchange originated: reports a gap
// in its sequence numbers, shows its command, routes it to its handler and
// then acknowledges it with its own sequence number, so that the exchange
// sees an event acknowledged only once the host has taken it. An event that
// its handler could not take (a required field empty) is acknowledged too,
// and shown to the operator whole ("Poruka nije preuzeta, prazno polje
// NAME: " and the message), so that an acknowledged event is either with
// the host or on the operator's console. Names are read without regard to
// letter case (ParseReceived). A message that holds a NUL byte is
// not well-formed: shown ("Poruka je odbijena, sadr\x9Ei NUL: " and the
// message, each NUL as <00>) and refused with the negative acknowledgement
// 254 "Not well-formed" (an acknowledgement holding one is dropped). Returns
// kOk for the commands the driver knows, whatever the handler found (the
// acknowledgement's own result is not consulted); for any other command, and
// for a message refused, the result of the negative acknowledgement (kOk,
// kSendFailed, kLinkGone). Never kNoAnswer.
Result ProcessIncoming(const DriverContext *context, const std::string &text);

// The handlers. Each runs before the message is acknowledged (positively,
// whatever the handler finds), with Msg current in the document. Each
// returns null when it took the event (shown, and handed to the host where
// the event goes to the host), or the name of the first required field that
// is empty, having done nothing: the dispatcher then shows the message to
// the operator (see ProcessIncoming).
const char *HandleCallInfo(const DriverContext *context, CXmlDocument *document,
                           const DateTimeValue &arrivedAt, const std::string &text);
const char *HandleRoomStatus(const DriverContext *context, CXmlDocument *document);
const char *HandleDoNotDisturb(const DriverContext *context, CXmlDocument *document);
const char *HandleAlarmSet(const DriverContext *context, CXmlDocument *document);
const char *HandleAlarmUnset(const DriverContext *context, CXmlDocument *document);
const char *HandleAlarmStatus(const DriverContext *context, CXmlDocument *document);
const char *HandleKeepAlive(const DriverContext *context, CXmlDocument *document);

#endif
