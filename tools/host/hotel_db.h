// The hotel's data in SQLite: the queue of commands for the exchange, the
// guests, the rooms as the front desk sees them, and what the exchange
// reported (call records, room events, wake-up events, the operator log).
//
// The schema is created on first use; the database runs in WAL mode and
// every write is one transaction, so a crash loses no record once its call
// has returned.
#ifndef PBX_HOST_HOTEL_DB_H
#define PBX_HOST_HOTEL_DB_H

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// One command in the queue. Names are Windows-1250; the rest is ASCII.
struct QueuedCommand {
    int64_t id = 0;
    std::string code;            // "76" check-in, "77" check-out, "51", "64", "65", "53"
    std::string extension;       // room change: the room moved to
    std::string otherExtension;  // room change: the room left
    std::string wakeAt;          // "YYYY-MM-DD HH:MM:SS" for "64"
    bool dndOn = false;
    // The guest the command concerns, as the front desk knew them when the
    // command was queued.
    std::string namePart1, namePart2, language;
};

struct Guest {
    std::string extension, namePart1, namePart2, language;  // Windows-1250
};

class HotelDb {
public:
    HotelDb() = default;
    HotelDb(const HotelDb &) = delete;
    HotelDb &operator=(const HotelDb &) = delete;
    ~HotelDb();

    // Opens (creating when missing) the database and its schema. Returns
    // false with *error set when that fails.
    bool Open(const std::string &path, std::string *error);

    // The front desk. Each is one transaction: the command is queued and the
    // front desk's view changed together, or nothing is written. They
    // return false with *error set (an occupied or empty room, a database
    // failure).
    bool CheckIn(const Guest &guest, std::string *error);
    bool CheckOut(const std::string &extension, std::string *error);
    bool RoomChange(const std::string &from, const std::string &to, std::string *error);
    bool WakeUp(const std::string &extension, const std::string &wakeAt, std::string *error);
    bool WakeUpCancel(const std::string &extension, std::string *error);
    bool DoNotDisturb(const std::string &extension, bool on, std::string *error);

    bool FindGuest(const std::string &extension, Guest *guest);

    // The queue: the oldest command stays at the head until CommandDone
    // removes it into the command log.
    bool PeekCommand(QueuedCommand *command);
    void CommandError(int64_t id, const std::string &resultCode);
    void CommandDone(int64_t id);
    int PendingCommands();

    // What the driver hands over, its texts converted to UTF-8; date-times
    // "YYYY-MM-DD HH:MM:SS" (empty: invalid).
    void AddCallRecord(const std::string &extension, const std::string &dialled, const std::string &startedAt,
                       int64_t billedSeconds, double price);
    void AddRoomEvent(const std::string &code, const std::string &extension, const std::string &fixed,
                      const std::string &statusCode);
    void AddWakeUpEvent(const std::string &code, const std::string &extension, const std::string &wakeTime,
                        const std::string &status);
    void AddOperatorLine(const std::string &at, const std::string &line);
    void AddLinkEvent(const std::string &event);

    // Rows of a query as texts (NULL as ""), for reports and tests.
    std::vector<std::vector<std::string>> Rows(const std::string &sql);

    const std::string &LastError() const { return lastError_; }

private:
    sqlite3 *db_ = nullptr;
    std::string lastError_;
    sqlite3_stmt *dataVersion_ = nullptr;  // "PRAGMA data_version", prepared once
    int64_t emptyQueueVersion_ = -1;       // the data version at which the queue was found empty; -1: unknown

    // Changes whenever another connection has committed a write; -1 on failure.
    int64_t DataVersion();

    bool Exec(const std::string &sql);
    // Runs the statement with its parameters (texts; bound as BLOB when
    // marked so by a leading '\x01'); returns false on failure.
    bool Run(const std::string &sql, const std::vector<std::string> &params);
    bool Begin();
    bool Commit();
    void Rollback();
    bool Queue(const QueuedCommand &command);
    bool Fail(std::string *error, const std::string &why);
};

// The local date and time now, "YYYY-MM-DD HH:MM:SS".
std::string NowText();

#endif
