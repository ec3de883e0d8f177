// Hotel commands to the exchange: the host command dispatcher and the
// command senders, the keep-alive among them.
//
// Every sender takes a fresh sequence number first, builds its message,
// sends it once and waits for the exchange's acknowledgement. Results
// (common/result.h): kOk acknowledged; kNoAnswer not acknowledged (a stop,
// another sequence number, no Msg, the time limit); kNegativeAcknowledgement;
// kSendFailed; kLinkGone. Nothing is retried.
#ifndef PBX_COMMANDS_COMMANDS_H
#define PBX_COMMANDS_COMMANDS_H

#include <cstdint>
#include <string>

#include "common/result.h"
#include "pbxdriver.h"

// A stop request noticed inside a command is answered as an exchange that
// did not answer: the loop then resets the link and sets the fault before
// Run returns, so a stopped driver leaves the link as after a timeout. A
// stop noticed after the fetch or an unknown code gives kLinkGone, one
// noticed while waiting for an acknowledgement kNoAnswer.

// Takes at most one pending hotel command from the host, shows it, sends it
// and reports it back with CommandDone. A command the exchange did not
// positively acknowledge also gets CommandError after CommandDone: "0001"
// for a wake-up call set, "0002" for every other known command. An unknown
// code gets "0003" before CommandDone and is not sent.
// kOk: nothing pending, acknowledged, or an unknown code; kLinkGone: a
// stop was requested (the command just fetched is dropped); otherwise the
// sender's result.
Result ProcessHotelCommand(const DriverContext *context);

// "checkIn": exten, guestName (the two name parts joined by a blank, "*"
// when both are empty), guestLang ("HR" for hrvatski, "IT" for talijanski,
// otherwise "EN").
Result SendCheckIn(const DriverContext *context, const std::string &extension, const GuestInfo &guest);
// "checkOut": exten.
Result SendCheckOut(const DriverContext *context, const std::string &extension);
// "roomChange": oldexten (left), newexten (moved to).
Result SendRoomChange(const DriverContext *context, const std::string &movedTo, const std::string &left);
// "setAlarm": exten, timestamp "YYYY-MM-DD HH:MM:SS".
Result SendSetAlarm(const DriverContext *context, const std::string &extension, DateTimeValue wakeUp);
// "unsetAlarm": exten, timestamp "NULL".
Result SendUnsetAlarm(const DriverContext *context, const std::string &extension);
// "doNotDisturb": exten, flag TRUE (non-zero) or FALSE.
Result SendDoNotDisturb(const DriverContext *context, const std::string &extension, uint8_t on);
// "keepAlive": timestamp of now. Shows "Šaljem keepAlive" first, and its own
// lines when sending fails.
Result SendKeepAlive(const DriverContext *context);

// Waits for the exchange's acknowledgement of the message just sent with
// `sequence`, handing every other message that arrives meanwhile to the
// incoming dispatcher. Returns kOk ("Primljen je ACK" shown),
// kNegativeAcknowledgement (the error code and text shown), kNoAnswer (a
// text without Msg, another sequence number, a stop, or the time
// limit), or kLinkGone when the time limit passed with the link reported
// gone. The time limit is tested only after empty polls: the wait ends at
// the first one after 16 whole seconds.
Result WaitForResponse(const DriverContext *context, int32_t sequence);

#endif
