// What the exchange reports, as the hotel keeps it: call records, room and
// wake-up events, records the driver could not take (unbillable), the
// link's events, and the repeats of any of them.
//
// The exchange may send an event again when it missed the acknowledgement:
// a repeat is recognised (for a call record by its extension, dialled
// number, start, billed seconds and price), counted in the repeats table and
// not stored again. Each event is one write of DurableWrites, with the
// operator lines shown for it, so a crash loses no record once its call has
// returned.
#ifndef PBX_HOST_EVENT_STORE_H
#define PBX_HOST_EVENT_STORE_H

#include <cstdint>
#include <string>

#include "sqlite_store.h"

class DurableWrites;

// A call record as the driver handed it over, with what the host found of
// it in the message as received.
struct CallRecord {
    std::string extension, dialled;  // UTF-8
    std::string startedAt;           // "YYYY-MM-DD HH:MM:SS"; empty: the start could not be read
    std::string startReceived;       // the start as the exchange wrote it (empty when unknown)
    int64_t billedSeconds = 0;
    double price = 0;
    std::string priceReceived;  // the price as the exchange wrote it (empty when unknown)
    std::string message;        // the whole message as received (empty when unknown)
    std::string billsecReceived;  // the billed seconds as the exchange wrote them (empty when unknown)
    // Where the message ended early, at an end tag inside a comment or a
    // value (see CutInside): empty when it ended as a message ends.
    std::string cutInside;
};

// What became of an event handed to the database.
enum class Stored { kNew, kRepeat, kNot };

class EventStore {
public:
    EventStore(SqliteStore *store, DurableWrites *writes) : store_(store), writes_(writes) {}
    EventStore(const EventStore &) = delete;
    EventStore &operator=(const EventStore &) = delete;

    // What the driver hands over, its texts converted to UTF-8; date-times
    // "YYYY-MM-DD HH:MM:SS" (empty: invalid). Each is written together with
    // the operator lines held since the last write. A write that fails is
    // tried again (see DurableWrites::KeepTrying); kNot only when a stop
    // came first.
    //
    // A call record is kept whatever it holds: a start that could not be
    // read is kept (and keys the call's repeats) as the exchange wrote it; a
    // price that is no finite amount below a million is kept as written,
    // with no amount; billed seconds that are not the number the driver
    // handed over (beyond its 32 bits, or no whole number) are kept as
    // written beside it and key the call's repeats; all of them, and a
    // negative price or duration, are flagged.
    // A call that cannot be charged (no amount, a room the hotel does not
    // know) is also listed in `unbillable` with its reason and message.
    Stored AddCallRecord(const CallRecord &call);
    // Why the call record stored last is not billed, with its operator line
    // ("host: the call of ... is not billed (...); as received: ..."), which
    // went to the operator log with it; empty when it is billed.
    const std::string &Unbilled() const { return unbilled_; }
    std::string UnbilledLine(const CallRecord &call) const;
    Stored AddCallRecord(const std::string &extension, const std::string &dialled, const std::string &startedAt,
                         int64_t billedSeconds, double price);
    // A record acknowledged to the exchange that the hotel cannot use (the
    // driver could not take it), with its reason and the message as
    // received; the same again is counted, not listed twice.
    Stored AddUnbillable(const std::string &kind, const std::string &extension, const std::string &reason,
                         const std::string &message);
    Stored AddRoomEvent(const std::string &code, const std::string &extension, const std::string &fixed,
                        const std::string &statusCode);
    // A wake-up time that could not be read (wakeTime empty) is kept as the
    // exchange wrote it (wakeText), which then tells a set from the last.
    Stored AddWakeUpEvent(const std::string &code, const std::string &extension, const std::string &wakeTime,
                          const std::string &status, const std::string &wakeText = std::string());
    void AddLinkEvent(const std::string &event);

private:
    SqliteStore *store_;
    DurableWrites *writes_;
    std::string unbilled_;

    // The unbillable row of a call just stored as `id`, when it needs one.
    bool Unbillable(const CallRecord &call, bool amount, const std::string &priceAsSent, int64_t id);
    // The extension's last event in `table` when it is the same as the one
    // that came (`same`: a condition on its columns, with `values` bound to
    // it): that event's id; 0 when it is another or there is none; -1 on an
    // error.
    int64_t SameAsLast(const std::string &table, const std::string &extension, const std::string &same,
                       Params values);
    // A repeat of the stored event `id` of `kind` ("call", "room", "wakeup").
    bool RecordRepeat(const char *kind, int64_t id, const std::string &at);
};

#endif
