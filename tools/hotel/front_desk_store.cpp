/*
 * Keeps the hotel's guests, rooms and the queue of commands for the exchange in one SQLite
 * database, and trims its old history. Each desk action opens a transaction, checks the guest
 * table where occupancy matters, changes the tables and queues a matching command, so the tables
 * and the queue change together or not at all. On the driver's side PeekCommand shows the oldest
 * command, CommandError records a result, and CommandDone moves the command to the log, from which
 * Retry can queue a copy. The two sides share `emptyQueueVersion_`, which lets PeekCommand skip
 * reading an empty queue and which has to be reset after a queue write on this connection. MoveOut
 * and Compact manage their own transactions or need none open, so they stand apart from the desk
 * actions.
 */
#include "front_desk_store.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "durable_writes.h"
#include "steady_clock.h"

// ---------------------------------------------------------------- Front desk

bool FrontDeskStore::Fail(std::string *error, const std::string &why)
{
    // Callers leave through here with a transaction possibly half done; the rollback undoes the
    // table changes and any queued command together. It also runs when Begin itself failed.
    store_->Rollback();
    *error = why;
    return false;
}

// Runs inside the caller's open transaction and does not commit, so a command becomes visible to
// the driver's connection only with the table changes it belongs to.
bool FrontDeskStore::Queue(const QueuedCommand &c)
{
    emptyQueueVersion_ = -1;  // this connection's own writes leave the data version as it is
    // The names and the language are bound as blobs, so their bytes need not be valid UTF-8. The
    // id is left to the database; PeekCommand later serves commands in its order.
    return store_->Run(
        "INSERT INTO commands (code, extension, other_extension, wake_at, dnd_on, name_part1, name_part2,"
        " language, queued_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {c.code, c.extension, c.otherExtension, c.wakeAt, c.dndOn ? "1" : "0", Param::Blob(c.namePart1),
         Param::Blob(c.namePart2), Param::Blob(c.language), NowText()});
}

// False means either no guest or a failed read; `store_->ReadFailed()` tells the two apart.
// `guest` is written only on success.
bool FrontDeskStore::FindGuest(const std::string &extension, Guest *guest)
{
    TextRows rows;
    if (!store_->Query("SELECT name_part1, name_part2, language FROM guests WHERE extension = ?", {extension}, &rows) ||
        rows.empty())
        return false;
    guest->extension = extension;
    guest->namePart1 = rows[0][0];
    guest->namePart2 = rows[0][1];
    guest->language = rows[0][2];
    return true;
}

// The occupancy check is made inside the transaction that inserts the guest, so a refusal leaves
// nothing behind.
bool FrontDeskStore::CheckIn(const Guest &guest, std::string *error)
{
    if (!store_->Begin()) return Fail(error, store_->LastError());
    Guest present;
    if (FindGuest(guest.extension, &present)) return Fail(error, "room " + guest.extension + " is occupied");
    // Without this, a failed read would pass for a free room.
    if (store_->ReadFailed()) return Fail(error, store_->LastError());
    QueuedCommand c;
    c.code = "76";
    c.extension = guest.extension;
    c.namePart1 = guest.namePart1;
    c.namePart2 = guest.namePart2;
    c.language = guest.language;
    // The values go in by position, so they must follow the column order of `guests`. The REPLACE
    // on `rooms` drops an existing row and starts a new one with the column defaults, so the last
    // guest's settings do not carry over.
    if (!store_->Run("INSERT INTO guests VALUES (?, ?, ?, ?, ?)",
                     {guest.extension, Param::Blob(guest.namePart1), Param::Blob(guest.namePart2),
                      Param::Blob(guest.language), NowText()}) ||
        !store_->Run("INSERT OR REPLACE INTO rooms (extension) VALUES (?)", {guest.extension}) || !Queue(c) ||
        !store_->Commit())
        return Fail(error, store_->LastError());
    return true;
}

bool FrontDeskStore::CheckOut(const std::string &extension, std::string *error)
{
    if (!store_->Begin()) return Fail(error, store_->LastError());
    Guest guest;
    // Read before the delete, because the queued command carries the leaving guest's names and
    // language.
    if (!FindGuest(extension, &guest))
        return Fail(error, store_->ReadFailed() ? store_->LastError() : "room " + extension + " has no guest");
    QueuedCommand c;
    c.code = "77";
    c.extension = extension;
    c.namePart1 = guest.namePart1;
    c.namePart2 = guest.namePart2;
    c.language = guest.language;
    // The room's row stays, with its status; only do-not-disturb and the wake-up time are cleared.
    if (!store_->Run("DELETE FROM guests WHERE extension = ?", {extension}) ||
        !store_->Run("UPDATE rooms SET dnd_on = 0, wake_at = '' WHERE extension = ?", {extension}) || !Queue(c) ||
        !store_->Commit())
        return Fail(error, store_->LastError());
    return true;
}

// Moves the guest's row and the room settings that belong to the guest, then queues one command
// with the new room as `extension` and the old one as `otherExtension`.
bool FrontDeskStore::RoomChange(const std::string &from, const std::string &to, std::string *error)
{
    if (!store_->Begin()) return Fail(error, store_->LastError());
    Guest guest, present;
    if (from == to) return Fail(error, "the guest is already in room " + to);
    if (!FindGuest(from, &guest))
        return Fail(error, store_->ReadFailed() ? store_->LastError() : "room " + from + " has no guest");
    // ReadFailed is not consulted for `to` here; a true result is what refuses the move.
    if (FindGuest(to, &present)) return Fail(error, "room " + to + " is occupied");
    QueuedCommand c;
    c.code = "51";
    c.extension = to;
    c.otherExtension = from;
    c.namePart1 = guest.namePart1;
    c.namePart2 = guest.namePart2;
    c.language = guest.language;
    // The settings are copied to the new room before the old row is cleared; the other way round,
    // blanks would be copied. The new room starts with an empty status, since a status describes
    // the room and not the guest. If the old room has no row in `rooms`, the SELECT yields nothing
    // and the new room's row stays as it was.
    if (!store_->Run("UPDATE guests SET extension = ? WHERE extension = ?", {to, from}) ||
        !store_->Run("INSERT OR REPLACE INTO rooms (extension, dnd_on, wake_at, status_code, status_at)"
                     " SELECT ?, dnd_on, wake_at, '', '' FROM rooms WHERE extension = ?",
                     {to, from}) ||
        !store_->Run("UPDATE rooms SET dnd_on = 0, wake_at = '' WHERE extension = ?", {from}) || !Queue(c) ||
        !store_->Commit())
        return Fail(error, store_->LastError());
    return true;
}

bool FrontDeskStore::WakeUp(const std::string &extension, const std::string &wakeAt, std::string *error)
{
    if (!store_->Begin()) return Fail(error, store_->LastError());
    QueuedCommand c;
    c.code = "64";
    c.extension = extension;
    c.wakeAt = wakeAt;
    // OR IGNORE creates a missing row so that the UPDATE has one to change, and leaves an existing
    // row's other settings alone, which REPLACE would not. No guest is required.
    if (!store_->Run("INSERT OR IGNORE INTO rooms (extension) VALUES (?)", {extension}) ||
        !store_->Run("UPDATE rooms SET wake_at = ? WHERE extension = ?", {wakeAt, extension}) || !Queue(c) ||
        !store_->Commit())
        return Fail(error, store_->LastError());
    return true;
}

// A room without a row is no error: the UPDATE changes nothing and the command is queued all the
// same.
bool FrontDeskStore::WakeUpCancel(const std::string &extension, std::string *error)
{
    if (!store_->Begin()) return Fail(error, store_->LastError());
    QueuedCommand c;
    c.code = "65";
    c.extension = extension;
    if (!store_->Run("UPDATE rooms SET wake_at = '' WHERE extension = ?", {extension}) || !Queue(c) ||
        !store_->Commit())
        return Fail(error, store_->LastError());
    return true;
}

bool FrontDeskStore::DoNotDisturb(const std::string &extension, bool on, std::string *error)
{
    if (!store_->Begin()) return Fail(error, store_->LastError());
    QueuedCommand c;
    c.code = "53";
    c.extension = extension;
    c.dndOn = on;
    Guest guest;
    // A guest is optional here: without one, the command goes out with empty names and language.
    if (FindGuest(extension, &guest)) {
        c.namePart1 = guest.namePart1;
        c.namePart2 = guest.namePart2;
        c.language = guest.language;
    }
    if (!store_->Run("INSERT OR IGNORE INTO rooms (extension) VALUES (?)", {extension}) ||
        !store_->Run("UPDATE rooms SET dnd_on = ? WHERE extension = ?", {on ? "1" : "0", extension}) || !Queue(c) ||
        !store_->Commit())
        return Fail(error, store_->LastError());
    return true;
}

// ---------------------------------------------------------------- Queue

bool FrontDeskStore::PeekCommand(QueuedCommand *command)
{
    // The driver asks at every pass of its loop. While the queue is empty,
    // a pass costs one look at the data version, which changes only when
    // another connection (the front desk) has written: the queue itself is
    // read again only then.
    const int64_t version = store_->DataVersion();
    // A negative version never matches, so the queue is then read. -1 in `emptyQueueVersion_`
    // means the queue is not known to be empty.
    if (version >= 0 && version == emptyQueueVersion_) return false;
    const auto rows = store_->Rows(
        "SELECT id, code, extension, other_extension, wake_at, dnd_on, name_part1, name_part2, language"
        " FROM commands ORDER BY id LIMIT 1");
    if (rows.empty()) {
        // This version was taken before the query. A command committed by another connection
        // between the two changes the version, so the next pass reads the queue again; a version
        // taken afterwards could hide that command.
        emptyQueueVersion_ = version;
        return false;
    }
    emptyQueueVersion_ = -1;
    const auto &r = rows[0];
    // The row stays in the table: the same command is returned again until CommandDone removes it.
    command->id = std::stoll(r[0]);
    command->code = r[1];
    command->extension = r[2];
    command->otherExtension = r[3];
    command->wakeAt = r[4];
    command->dndOn = r[5] == "1";
    command->namePart1 = r[6];
    command->namePart2 = r[7];
    command->language = r[8];
    return true;
}

void FrontDeskStore::CommandError(int64_t id, const std::string &resultCode, const std::string &line)
{
    const std::string key = std::to_string(id);
    if (!line.empty()) writes_->AddOperatorLine(NowText(), line);
    // The driver reports a result code after CommandDone too (a command the
    // exchange did not confirm): the command is in the log then.
    writes_->Write("the result of command " + key, [&] {
        // A command is in one table or the other, so one of these updates normally matches no row,
        // which is not a failure. A code set before CommandDone is carried into the log by its
        // SELECT.
        return store_->Run("UPDATE commands SET error_code = ? WHERE id = ?", {resultCode, key}) &&
               store_->Run("UPDATE command_log SET error_code = ? WHERE id = ?", {resultCode, key});
    });
}

void FrontDeskStore::CommandDone(int64_t id)
{
    const std::string key = std::to_string(id);
    writes_->Write("the end of command " + key, [&] {
        // The copy comes before the delete, which would otherwise leave nothing to copy. For an id
        // no longer in `commands`, the SELECT is empty, so an existing log row is not replaced.
        return store_->Run(
                   "INSERT OR REPLACE INTO command_log (id, code, extension, other_extension, wake_at, dnd_on,"
                   " queued_at, done_at, error_code, name_part1, name_part2, language, retry_of)"
                   " SELECT id, code, extension, other_extension, wake_at, dnd_on, queued_at, ?, error_code,"
                   " name_part1, name_part2, language, retry_of FROM commands WHERE id = ?",
                   {NowText(), key}) &&
               store_->Run("DELETE FROM commands WHERE id = ?", {key});
    });
}

// Queues a copy of a logged command and links both rows. If command 7 is queued again as 12, row
// 12 gets retry_of 7 and row 7 gets retried_as 12; a second retry of 7 is then refused, naming 12.
// `*newId` counts only when the result is true, as it is set before the commit.
bool FrontDeskStore::Retry(int64_t id, int64_t *newId, std::string *error)
{
    const std::string key = std::to_string(id);
    if (!store_->Begin()) return Fail(error, store_->LastError());
    const auto rows = store_->Rows("SELECT error_code, retried_as FROM command_log WHERE id = " + key);
    if (store_->ReadFailed()) return Fail(error, store_->LastError());
    if (rows.empty()) return Fail(error, "no command " + key + " has been sent");
    if (!IsUnconfirmed(rows[0][0]))
        return Fail(error,
                    "command " + key + " did not fail" + (rows[0][0].empty() ? "" : " (result " + rows[0][0] + ")"));
    // "0" marks a command that has not been retried.
    if (rows[0][1] != "0") return Fail(error, "command " + key + " is queued again already as " + rows[0][1]);
    if (!store_->Run(
            "INSERT INTO commands (code, extension, other_extension, wake_at, dnd_on, name_part1, name_part2,"
            " language, queued_at, retry_of)"
            " SELECT code, extension, other_extension, wake_at, dnd_on, name_part1, name_part2, language, ?, id"
            " FROM command_log WHERE id = ?",
            {NowText(), key}))
        return Fail(error, store_->LastError());
    *newId = store_->LastInsertId();
    emptyQueueVersion_ = -1;  // written on this connection: the data version stays
    if (!store_->Run("UPDATE command_log SET retried_as = ? WHERE id = ?", {std::to_string(*newId), key}) ||
        !store_->Commit())
        return Fail(error, store_->LastError());
    return true;
}

// Gives 0 as well when the count could not be read.
int FrontDeskStore::PendingCommands()
{
    const auto rows = store_->Rows("SELECT COUNT(*) FROM commands");
    return rows.empty() ? 0 : std::stoi(rows[0][0]);
}

// ---------------------------------------------------------------- Archive

bool FrontDeskStore::MoveOut(const std::string &table, const std::string &at, const std::string &before, int batch,
                             const std::vector<std::string> &also,
                             const std::function<bool(int64_t, int64_t, int64_t *)> &keep, int64_t *moved,
                             std::string *error)
{
    *moved = 0;
    // The last row to move, found once: the batches then walk the ids up
    // to it.
    int64_t end = 0;
    // MAX yields one row even when nothing is old enough; it then holds NULL, and the loop below
    // is skipped when that reads as 0.
    if (!Each("SELECT MAX(id) FROM " + table + " WHERE " + at + " < ?", {before}, [&end](const DbRow &r) {
            end = r.Int(0);
            return false;
        }, error))
        return false;
    // Finds the id that closes a batch by counting rows, so gaps in the ids do not make batches
    // smaller.
    const std::string last = "SELECT id FROM " + table + " WHERE id > ? AND id <= ? ORDER BY id LIMIT 1 OFFSET " +
                             std::to_string(batch - 1);
    std::vector<std::string> deletes = also;
    // Ids need not follow the dates, so newer rows inside the range are spared by the date test.
    // The statements in `also` get the same three parameters and run first, while the main rows
    // still exist.
    deletes.push_back("DELETE FROM " + table + " WHERE id > ?1 AND id <= ?2 AND " + at + " < ?3");
    // With ids 1 to 250 and a batch of 100, the ranges are 1-100, 101-200 and 201-250; the last
    // finds no hundredth row, so `to` stays at `end`.
    for (int64_t from = 0; from < end;) {
        int64_t to = end;
        if (!Each(last, {Param::Integer(from), Param::Integer(end)}, [&to](const DbRow &r) {
                to = r.Int(0);
                return false;
            }, error))
            return false;
        int64_t count = 0;
        // `keep` must have stored the rows before it returns true, since they are deleted next. No
        // transaction is open yet, so its failure needs no rollback.
        if (!keep(from, to, &count)) return false;
        // The write: short, so that a host storing beside it waits little.
        // A host catching up holds its group open nearly all the time: the
        // archive, which can wait, tries again for a minute before it gives
        // up.
        bool ok = store_->Begin();
        // Only a busy database is tried again, every 20 ms; with any other error `ok` stays false
        // and the deletes are skipped.
        for (const long long giveUp = SteadyMs() + 60000; !ok && store_->LastFailedBusy() && SteadyMs() < giveUp;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ok = store_->Begin();
        }
        const long long began = SteadyMs();
        for (size_t i = 0; ok && i < deletes.size(); ++i)
            ok = store_->Run(deletes[i], {Param::Integer(from), Param::Integer(to), before});
        // The pages are released in the same transaction as the deletes, so a failure here brings
        // this batch's rows back. Batches already committed stay moved, and `*moved` counts just
        // those.
        ok = ok && store_->Exec("PRAGMA incremental_vacuum") && store_->Commit();
        if (!ok) return Fail(error, store_->LastError());
        *moved += count;
        from = to;
        // Then the database is left to others for several times as long.
        const long long held = SteadyMs() - began;
        // A write that held the database for 25 ms is followed by a pause of 100 ms; one of 2 ms
        // by the minimum of 10 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(10LL, 4 * held)));
    }
    return true;
}

bool FrontDeskStore::Compact(std::string *error)
{
    // The order matters: on an existing database without auto-vacuum, SQLite applies the new mode
    // only when VACUUM rebuilds the file. VACUUM cannot run inside a transaction, so none may be
    // open here.
    if (!store_->Exec("PRAGMA auto_vacuum=INCREMENTAL") || !store_->Exec("VACUUM")) {
        *error = store_->LastError();
        return false;
    }
    // The copy VACUUM made is all in the log: moved into the database, the
    // log emptied, or the space would come back only at the next run. (No
    // run holds the database: checked before.)
    if (!store_->CheckpointAll()) {
        *error = "compacted, but the log could not be moved into the database (" + store_->LastError() +
                 "); the next run does it";
        return false;
    }
    return true;
}
