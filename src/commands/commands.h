// Hotel commands to the exchange: the host command dispatcher and the
// command senders, the keep-alive among them.
//
// Every sender takes a fresh sequence number first, builds its message,
// sends it once and waits for the exchange's acknowledgement. Results:
// 0 acknowledged; 1 not acknowledged (a stop, another sequence number, no
// Msg, the time limit); 2 negative acknowledgement; 3 the host could not
// send; -1 the link is gone. Nothing is retried.
#ifndef PBX_COMMANDS_COMMANDS_H
#define PBX_COMMANDS_COMMANDS_H

#include <cstdint>
#include <string>

#include "pbxdriver.h"

// Results of the wait for an acknowledgement (and of the command senders).
enum AcknowledgementResult {
    kAcknowledged = 0,
    kNoAcknowledgement = 1,        // a stop, another sequence number, no Msg, or the time limit
    kNegativeAcknowledgement = 2,
    // -1 (kLinkGone): the time limit passed and the last poll found the link gone
};

// Takes at most one pending hotel command from the host, shows it, sends it
// and reports it back with CommandDone. A command the exchange did not
// positively acknowledge also gets CommandError after CommandDone: "0001"
// for a wake-up call set, "0002" for every other known command. An unknown
// code gets "0003" before CommandDone and is not sent.
// 0: nothing pending, acknowledged, or an unknown code; -1: a stop was
// requested (the command just fetched is dropped) or the link is gone;
// 1, 2, 3: the sender's result.
int32_t ProcessHotelCommand(const DriverContext *context);

// "checkIn": exten, guestName (the two name parts joined by a blank, "*"
// when both are empty), guestLang ("HR" for hrvatski, "IT" for talijanski,
// otherwise "EN").
int32_t SendCheckIn(const DriverContext *context, const std::string &extension, const GuestInfo &guest);
// "checkOut": exten.
int32_t SendCheckOut(const DriverContext *context, const std::string &extension);
// "roomChange": oldexten (left), newexten (moved to).
int32_t SendRoomChange(const DriverContext *context, const std::string &movedTo, const std::string &left);
// "setAlarm": exten, timestamp "YYYY-MM-DD HH:MM:SS".
int32_t SendSetAlarm(const DriverContext *context, const std::string &extension, DateTimeValue wakeUp);
// "unsetAlarm": exten, timestamp "NULL".
int32_t SendUnsetAlarm(const DriverContext *context, const std::string &extension);
// "doNotDisturb": exten, flag TRUE (non-zero) or FALSE.
int32_t SendDoNotDisturb(const DriverContext *context, const std::string &extension, uint8_t on);
// "keepAlive": timestamp of now. Shows "Šaljem keepAlive" first, and its own
// lines when sending fails.
int32_t SendKeepAlive(const DriverContext *context);

// Waits for the exchange's acknowledgement of the message just sent with
// `sequence`, handing every other message that arrives meanwhile to the
// incoming dispatcher. Returns kAcknowledged ("Primljen je ACK" shown),
// kNegativeAcknowledgement (the error code and text shown),
// kNoAcknowledgement, or kLinkGone when the time limit passed with the link
// reported gone. The time limit is tested only after empty polls: the wait
// ends at the first one after 16 whole seconds.
int32_t WaitForResponse(const DriverContext *context, int32_t sequence);

#endif
