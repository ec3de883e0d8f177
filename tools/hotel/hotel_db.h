// The hotel's data in SQLite: the queue of commands for the exchange, the
// guests, the rooms as the front desk sees them, and what the exchange
// reported (call records, room events, wake-up events, the operator log).
// One connection in four parts, each a user takes as it needs it:
//
//   store   the connection (sqlite_store.h): statements, typed parameters
//   writes  durable writes (durable_writes.h): retrying, storage trouble,
//           the reserve, group commit, the run lock, held operator lines
//   desk    the front desk's store (front_desk_store.h): guests, rooms,
//           the queue of commands, the reports' reading, the archive
//   events  the event store (event_store.h): call records, room and
//           wake-up events, unbillable records, repeats
//
// The schema is created on first use and brought up to date on every
// opening (user_version counts the steps). The database runs in WAL mode.
#ifndef PBX_HOST_HOTEL_DB_H
#define PBX_HOST_HOTEL_DB_H

#include <string>

#include "durable_writes.h"
#include "event_store.h"
#include "front_desk_store.h"
#include "sqlite_store.h"

class HotelDb {
public:
    SqliteStore store;
    DurableWrites writes{&store};
    FrontDeskStore desk{&store, &writes};
    EventStore events{&store, &writes};

    // Opens (creating when missing) the database and its schema, the file
    // and its journals for their owner only. A database that is up to date
    // is opened without a write, so that reading it works while another
    // connection holds a write. Returns false with *error set when that
    // fails.
    bool Open(const std::string &path, std::string *error);
};

#endif
