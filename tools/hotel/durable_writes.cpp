#include "durable_writes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "steady_clock.h"
#include "os.h"

namespace {

// The space kept in hand beside the database: given up when the disk is
// full, so that a checkpoint can move the write-ahead log into the
// database and empty it, and the host goes on storing. The log is kept
// within it (checkpointed at three quarters: 768 pages, near SQLite's own
// 1 000): a checkpoint costs two more syncs, and one every ten events (a
// log of 96 pages) took a fifth of the pace of an exchange that waits for
// each acknowledgement.
constexpr size_t kReserveBytes = 4 * 1024 * 1024;
// How often a reserve that was given up is tried again.
constexpr int kReserveRetrySeconds = 5;

long long SecondsBetween(const std::string &from, const std::string &to)
{
    struct tm a{}, b{};
    if (std::sscanf(from.c_str(), "%d-%d-%d %d:%d:%d", &a.tm_year, &a.tm_mon, &a.tm_mday, &a.tm_hour, &a.tm_min,
                    &a.tm_sec) != 6 ||
        std::sscanf(to.c_str(), "%d-%d-%d %d:%d:%d", &b.tm_year, &b.tm_mon, &b.tm_mday, &b.tm_hour, &b.tm_min,
                    &b.tm_sec) != 6)
        return 0;
    for (struct tm *t : {&a, &b}) {
        t->tm_year -= 1900;
        t->tm_mon -= 1;
        t->tm_isdst = -1;
    }
    return static_cast<long long>(difftime(mktime(&b), mktime(&a)));
}

}  // namespace

// ---------------------------------------------------------------- Run lock

bool DurableWrites::TakeRunLock(const std::string &text, std::string *holder, std::string *error)
{
    if (!runLock_.Take(RunLockPath(store_->Path()), holder, error)) return false;
    store_->RunHere();
    runText_ = text;
    runLock_.Tell(runText_);
    return true;
}

// ---------------------------------------------------------------- Retrying

void DurableWrites::KeepTrying(std::function<bool()> stop, std::function<void(const std::string &)> say,
                               std::function<void(const std::string &)> tell)
{
    stop_ = std::move(stop);
    say_ = std::move(say);
    tell_ = std::move(tell);
    store_->Exec("PRAGMA journal_size_limit=" + std::to_string(kReserveBytes));
    // The log is moved into the database before it reaches the limit: a
    // log cut back to the limit after every checkpoint would grow again by
    // every commit, and a commit that grows a file waits for the file
    // system's own journal too (twice the time a commit takes when each
    // event is committed alone). Within the limit the log's blocks are
    // written again in place. Nothing of an open group reaches the log
    // before its commit, which is looked at just before it writes
    // (LookWhileIdle).
    store_->WatchWal(static_cast<int>(kReserveBytes / 4096 * 3 / 4));
    TakeReserve();
}

bool DurableWrites::Write(const std::string &what, const std::function<bool()> &body, bool event)
{
    int attempt = 1, pauseMs = 50;
    // (A write into the open group reaches the log only at the group's
    // commit, which looks at the log first.)
    if (grouping_ && !lost_ && (groupOpen_ || event)) {
        const Joined joined = JoinGroup(body, event);
        if (joined == Joined::kYes) return true;
        // A group that could not be begun (busy) counts as the first attempt.
        if (joined == Joined::kNotBegun) {
            if (!Pause(what, store_->LastError(), &pauseMs)) return false;
            attempt = 2;
        }
    }
    for (;; ++attempt) {
        if (lost_) {
            // Nothing goes into a database that lost what was committed.
            lastWriteDone_ = false;
            if (!Pause(what, detachedWhy_, &pauseMs)) return false;
            continue;
        }
        // A log cut short is seen before anything more is written into it
        // (a write would fill the gap with zeros and hide it).
        if (event && watching_ && !detached_) LookAtLog();
        if (lost_) continue;
        lastWriteDone_ = Attempt(body);
        // An event stored alone is acknowledged when the callback returns:
        // only when it is in the database at the path.
        if (lastWriteDone_ && event && !AtItsPath() && !Reattach()) {
            if (!Pause(what, detachedWhy_, &pauseMs)) return false;
            continue;
        }
        if (lastWriteDone_) {
            if (event) RecordCommitted();
            if (attempt > 1 && say_) say_("stored " + what + " at attempt " + std::to_string(attempt));
            Tend();
            return true;
        }
        const std::string why = store_->LastError();
        const bool full = store_->LastFailedFull();
        if (!stop_) return false;
        ++troubleAttempts_;
        if (full && GiveUpReserve()) {
            // The reserve makes room for the checkpoint that empties the
            // log, and the write is tried again at once.
            store_->Checkpoint();
            Trouble("the disk of the database is full; the host gave up its reserve of " +
                        std::to_string(kReserveBytes / 1024) + " KiB to go on storing: free space on the disk",
                    false);
            continue;
        }
        Trouble("cannot store " + what + " (" + why +
                    "); the exchange's events wait unacknowledged until storing works again",
                true);
        if (!Pause(what, why, &pauseMs)) return false;
        if (full) store_->Checkpoint();
    }
}

bool DurableWrites::Attempt(const std::function<bool()> &body)
{
    if (store_->Begin() && WriteLines() && body() && store_->Commit()) {
        lines_.clear();
        troubles_.clear();
        return true;
    }
    store_->Rollback();
    return false;
}

bool DurableWrites::WriteLines()
{
    for (const auto &line : lines_) {
        if (!store_->RunTexts("INSERT INTO operator_log (at, line) VALUES (?, ?)", {line.first, line.second}))
            return false;
    }
    for (const auto &t : troubles_) {
        if (!store_->Run("INSERT INTO storage_trouble (began, ended, reason, attempts) VALUES (?, ?, ?, ?)", t))
            return false;
    }
    return true;
}

bool DurableWrites::Pause(const std::string &what, const std::string &why, int *pauseMs)
{
    if (!stop_) return false;
    if (stop_()) {
        if (say_) say_("cannot store " + what + " (" + why + "); stopping without it");
        return false;
    }
    if (say_) say_("cannot store " + what + " (" + why + "); trying again in " + std::to_string(*pauseMs) + " ms");
    // The pause is cut short by a stop.
    for (int waited = 0; waited < *pauseMs && !stop_(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    *pauseMs = std::min(*pauseMs * 2, 2000);
    return true;
}

void DurableWrites::AddOperatorLine(std::string at, std::string line)
{
    lines_.emplace_back(std::move(at), std::move(line));
}

bool DurableWrites::FlushLines()
{
    if (lines_.empty()) return true;
    return Write("the operator lines", [] { return true; });
}

// ---------------------------------------------------------------- Storage trouble

void DurableWrites::Trouble(const std::string &why, bool stopped)
{
    const std::string now = NowText();
    std::string line;
    if (troubleSince_.empty()) {
        troubleSince_ = now;
        troubleAttempts_ = 1;  // the attempt that failed, counted before it is known to begin a trouble
        troubleReason_ = why;
        stoppedTold_ = stopped;
        line = "host: STORAGE TROUBLE: " + why;
    } else if (stopped && !stoppedTold_) {
        // It began with storing from the reserve; now storing stops.
        stoppedTold_ = true;
        troubleReason_ = why;
        line = "host: STORAGE TROUBLE, storing stopped: " + why;
    } else {
        return;
    }
    runLock_.Tell(runText_ + "; storage trouble since " + troubleSince_ + ": " + why);
    AddOperatorLine(now, line);
    if (tell_) tell_(line);
    // The line now when storing works; else with the next write that is
    // done.
    if (!stopped && !groupOpen_) Attempt([] { return true; });
}

void DurableWrites::Tend()
{
    if (troubleSince_.empty() || !lastWriteDone_) return;
    if (!reserveHeld_ && time(nullptr) - lastReserveTry_ >= kReserveRetrySeconds) TakeReserve();
    if (!reserveHeld_) return;
    // Storing works and the reserve is back in hand: the trouble is over.
    const std::string now = NowText();
    const std::string line = "host: storage works again (trouble since " + troubleSince_.substr(11) + ", " +
                             std::to_string(SecondsBetween(troubleSince_, now)) + " s, " +
                             std::to_string(troubleAttempts_) + " failed attempt(s)): " + troubleReason_;
    troubles_.push_back({troubleSince_, now, troubleReason_, std::to_string(troubleAttempts_)});
    troubleSince_.clear();
    runLock_.Tell(runText_);
    AddOperatorLine(now, line);
    if (tell_) tell_(line);
    // The line and the record now (or with the open group); else with the
    // next write.
    if (!groupOpen_) Attempt([] { return true; });
}

std::string DurableWrites::ReservePath() const { return store_->Path() + "-reserve"; }

bool DurableWrites::TakeReserve()
{
    lastReserveTry_ = time(nullptr);
    std::string error;
    reserveHeld_ = WriteOwnFile(ReservePath(), kReserveBytes, &error);
    return reserveHeld_;
}

bool DurableWrites::GiveUpReserve()
{
    if (!reserveHeld_) return false;
    reserveHeld_ = false;
    lastReserveTry_ = time(nullptr);
    std::remove(ReservePath().c_str());
    return true;
}

// ---------------------------------------------------------------- Group commit

void DurableWrites::GroupEvents(std::function<void(bool committed)> ended)
{
    grouping_ = true;
    groupEnded_ = std::move(ended);
}

long long DurableWrites::GroupAgeMs() const { return groupOpen_ ? SteadyMs() - groupBeganMs_ : 0; }

// kNotBegun: the group could not be begun (busy: the write alone waits and
// tries again); kTakenOut: the write failed and was taken out (the group is
// committed first, so that the write alone finds none open).
DurableWrites::Joined DurableWrites::JoinGroup(const std::function<bool()> &body, bool event)
{
    if (!groupOpen_) {
        if (!store_->Begin()) {
            store_->Rollback();
            return Joined::kNotBegun;
        }
        groupOpen_ = true;
        groupEvents_ = 0;
        groupBeganMs_ = SteadyMs();
    }
    if (store_->Run("SAVEPOINT one_write", {}) && WriteLines() && body() && store_->Run("RELEASE one_write", {})) {
        lines_.clear();
        troubles_.clear();
        if (event) ++groupEvents_;
        return Joined::kYes;
    }
    const std::string why = store_->LastError();
    // An I/O error may have ended the whole transaction: then there is no
    // savepoint to go back to, and the commit below reports the group lost.
    if (store_->InTransaction()) {
        store_->Exec("ROLLBACK TO one_write");
        store_->Exec("RELEASE one_write");
    }
    if (say_) say_("a write failed inside a group (" + why + "); the group is committed without it");
    CommitGroup();
    return Joined::kTakenOut;
}

void DurableWrites::CommitGroup()
{
    if (!groupOpen_) return;
    groupOpen_ = false;
    const size_t events = groupEvents_;
    groupEvents_ = 0;
    // A log cut short while the group was open is seen before the commit
    // writes into it (which would fill the gap and hide it); nothing of the
    // group is in the log before (the connection does not spill its cache).
    if (watching_ && !detached_) LookAtLog();
    bool committed = !lost_ && store_->InTransaction() && store_->Run("COMMIT", {});
    lastWriteDone_ = committed;
    if (committed && !AtItsPath() && !Reattach()) {
        // Committed into a file that is no longer the database at the path:
        // its acknowledgements are dropped, and the exchange sends the
        // events again once the database is back.
        if (groupEnded_) groupEnded_(false);
        return;
    }
    if (!committed) {
        const std::string why = lost_                      ? detachedWhy_
                                : !store_->InTransaction() ? std::string("rolled back")
                                                           : store_->LastError();
        const bool full = store_->LastFailedFull();
        store_->Rollback();
        if (say_) say_("cannot commit a group of " + std::to_string(events) + " event(s) (" + why + "); they are not stored");
        ++troubleAttempts_;
        if (full && GiveUpReserve()) store_->Checkpoint();
        Trouble("cannot commit a group of " + std::to_string(events) + " event(s) (" + why +
                    "); they stay unacknowledged, and the exchange sends them again",
                true);
    }
    // The acknowledgements go first; the record of the commit (for the
    // check at the next start) after them, off the exchange's wait.
    if (committed) recordDue_ = true;
    if (groupEnded_) groupEnded_(committed);
    RecordIfDue();
    if (committed) Tend();
}

void DurableWrites::RecordIfDue()
{
    // Not inside a group (another may have begun with the acknowledgements'
    // send): its numbers are not committed yet.
    if (recordDue_ && !groupOpen_) RecordCommitted();
}

void DurableWrites::LookAtLog()
{
    // The log as this connection left it (the same file, not shorter):
    // one look at one file. Anything else takes the whole look, which says
    // what is wrong.
    FileId now;
    const bool wal = PathFileId(store_->Path() + "-wal", &now);
    if (wal == walKnown_ && (!wal || (now.SameFile(walId_) &&
                                      static_cast<int64_t>(now.size) >= store_->WalBytesNeeded())))
        return;
    AtItsPath();
}

// ---------------------------------------------------------------- The files at the path

namespace {

std::string Stamp()
{
    std::string text = NowText();
    for (char &c : text) {
        if (c == ' ' || c == ':') c = c == ' ' ? '-' : '.';
    }
    return text;
}

}  // namespace

std::string DurableWrites::CommittedText()
{
    // Every event stored (a call record, a repeat, an unbillable record, a
    // room or wake-up event) and the operator lines with it take a number
    // of an AUTOINCREMENT table: the numbers given out only grow.
    TextRows rows;
    if (!store_->Query("SELECT name, seq FROM sqlite_sequence ORDER BY name", {}, &rows)) return std::string();
    std::string text = "pbx_host: the last numbers the database had given out at the last commit\n";
    for (const auto &r : rows) text += r[0] + " " + r[1] + "\n";
    return text;
}

void DurableWrites::RecordCommitted()
{
    recordDue_ = false;
    if (!watching_ || detached_) return;
    const std::string text = CommittedText();
    if (!text.empty() && committed_.Rewrite(text)) lastRecord_ = text;
}

bool DurableWrites::Watch(std::string *error)
{
    const std::string &path = store_->Path();
    if (!PathFileId(path, &dbId_)) {
        *error = "the database " + path + " is not at its path";
        return false;
    }
    walKnown_ = PathFileId(path + "-wal", &walId_);
    watching_ = true;
    detached_ = false;
    reattachAtMs_ = 0;
    return committed_.IsOpen() || committed_.Open(path + "-committed", error);
}

bool DurableWrites::Lacks(SqliteStore *store, const std::string &recorded, std::string *lacks)
{
    lacks->clear();
    size_t at = recorded.find('\n');
    while (at != std::string::npos && at + 1 < recorded.size()) {
        const size_t end = recorded.find('\n', at + 1);
        const std::string line = recorded.substr(at + 1, end - at - 1);
        at = end;
        const size_t blank = line.find(' ');
        if (blank == std::string::npos || line.find_first_not_of(' ') == std::string::npos) continue;
        const std::string table = line.substr(0, blank);
        const long long wanted = std::atoll(line.c_str() + blank + 1);
        TextRows held;
        if (!store->Query("SELECT seq FROM sqlite_sequence WHERE name = ?", {table}, &held)) return false;
        const long long has = held.empty() ? 0 : std::atoll(held[0][0].c_str());
        if (has < wanted)
            *lacks += (lacks->empty() ? "" : ", ") + table + " up to " + std::to_string(wanted) + " (it holds up to " +
                      std::to_string(has) + ")";
    }
    return true;
}

bool DurableWrites::CheckAtStart(std::string *error)
{
    const std::string &path = store_->Path();
    const TextRows check = store_->Rows("PRAGMA quick_check");
    if (store_->ReadFailed() || check.empty() || check[0][0] != "ok") {
        std::string found = store_->ReadFailed() ? store_->LastError() : std::string();
        for (size_t i = 0; i < check.size() && i < 3; ++i) found += (found.empty() ? "" : "; ") + check[i][0];
        for (char &c : found) {
            if (c == '\n') c = ' ';  // one line
        }
        *error = "the database " + path + " is damaged (" + found +
                 "); the host writes nothing into it and does not start: restore it from a backup (the exchange"
                 " keeps its events meanwhile)";
        return false;
    }
    // What this host committed last: the database must hold at least that.
    std::string recorded;
    ReadWholeFile(path + "-committed", &recorded);
    std::string lacks;
    if (!Lacks(store_, recorded, &lacks)) {
        *error = "cannot read the database " + path + ": " + store_->LastError();
        return false;
    }
    if (!lacks.empty()) {
        *error = "the database " + path + " lacks what this host committed last: " + lacks +
                 ". Its write-ahead log lost frames (a damaged disk, a torn write) or an older copy was put in its"
                 " place; acknowledged events are missing. Nothing was written: keep the files as they are to"
                 " recover them; to start on the database as it is, move " + path + "-committed aside";
        return false;
    }
    if (!Watch(error)) return false;
    RecordCommitted();
    return true;
}

std::string DurableWrites::Misplaced()
{
    const std::string &path = store_->Path();
    FileId now;
    if (!PathFileId(path, &now)) return path + " is gone from its path (deleted, or moved by another program)";
    if (!now.SameFile(dbId_)) return path + " is another file now (put in its place by another program)";
    const bool wal = PathFileId(path + "-wal", &now);
    if (!walKnown_ && wal) {
        walId_ = now;  // made since the opening
        walKnown_ = true;
    }
    if (walKnown_ && !wal) return path + "-wal, the database's write-ahead log, is gone (deleted or moved)";
    if (walKnown_ && !now.SameFile(walId_)) return path + "-wal is another file now";
    const int64_t needed = store_->WalBytesNeeded();
    if (wal && static_cast<int64_t>(now.size) < needed) {
        // Shorter than this connection left it: another connection's
        // checkpoint (an archive, a compact) moved it into the database and
        // began it again, or it was cut. A connection of its own, with no
        // pages cached, tells which.
        if (!FreshReadHoldsLastCommit()) {
            lost_ = true;  // cannot be mended: a person must look
            return path + "-wal is cut short (" + std::to_string(now.size) + " bytes of the " +
                   std::to_string(needed) + " the host wrote); what it held is lost to the database";
        }
        store_->ForgetWalFrames();
    }
    return std::string();
}

bool DurableWrites::FreshReadHoldsLastCommit()
{
    const std::string held = CommittedText();  // as this connection sees it, its last commit included
    SqliteStore fresh;
    std::string error, lacks;
    return !held.empty() && fresh.Open(store_->Path(), &error, SqliteStore::Mode::kRead) &&
           Lacks(&fresh, held, &lacks) && lacks.empty();
}

void DurableWrites::LookWhileIdle()
{
    if (groupOpen_) return;  // looked at before its commit
    RecordIfDue();
    const long long nowMs = SteadyMs();
    if (nowMs < idleLookAtMs_) return;
    idleLookAtMs_ = nowMs + kIdleLookMs;
    if (!AtItsPath()) Reattach();
}

bool DurableWrites::AtItsPath()
{
    if (!watching_) return true;
    if (detached_) return false;
    const std::string why = Misplaced();
    if (why.empty()) return true;
    RecordIfDue();  // what this connection committed, for the checks that follow
    detached_ = true;
    detachedWhy_ = why;
    Trouble(why + "; acknowledgements are held and the link is down until the database is back", true);
    return false;
}

void DurableWrites::MoveAside(const std::string &path, const std::string &stamp, std::vector<std::string> *moved)
{
    FileId id;
    if (!PathFileId(path, &id)) return;
    const std::string to = path + "-" + stamp + ".aside";
    std::string error;
    if (MoveNoReplace(path, to, &error)) moved->push_back(to);
}

bool DurableWrites::Reattach()
{
    if (!detached_) return true;
    if (lost_) return false;  // a person must look
    // Tried again a second after a failed try, however often asked.
    const long long nowMs = SteadyMs();
    if (nowMs < reattachAtMs_) return false;
    reattachAtMs_ = nowMs + 1000;
    const std::string &path = store_->Path();
    const std::string stamp = Stamp();
    FileId now;
    const bool dbHere = PathFileId(path, &now);
    std::string error, told;
    std::vector<std::string> moved;
    if (dbHere && !now.SameFile(dbId_)) {
        // Another file in its place (a restore?): not this host's to touch.
        if (savedAside_) return false;
        const std::string saved = path + "-" + stamp + ".saved";
        savedAside_ = store_->CopyTo(saved, &error);
        told = savedAside_ ? "host: " + path + " is another file now; what this host had stored is saved in " + saved +
                                 ". The host stays detached: start it again to go on with the database now at " + path
                           : "host: " + path + " is another file now, and what this host had stored could not be saved"
                                               " beside it (" + error + ")";
        AddOperatorLine(NowText(), told);
        if (tell_) tell_(told);
        return false;
    }
    // All this connection holds goes into its database file first.
    const bool movedIn = store_->CheckpointAll();
    if (dbHere) {
        const std::string why = Misplaced();
        if (why.empty()) {
            // Put back as it was, log and all.
            detached_ = false;
            told = "host: " + path + " is back at its path";
            AddOperatorLine(NowText(), told);
            if (tell_) tell_(told);
            RecordCommitted();
            return true;
        }
        // The database is in place, its log is not: a log cut short cannot
        // be mended; one gone or replaced is begun again once all of it is
        // in the database.
        if (why.find("cut short") != std::string::npos || !movedIn) return false;
        MoveAside(path + "-wal", stamp, &moved);
        MoveAside(path + "-shm", stamp, &moved);
        told = "host: the write-ahead log of " + path + " was moved into the database and begun again";
    } else {
        const std::string copy = path + "-restoring";
        std::remove(copy.c_str());
        if (!store_->CopyTo(copy, &error)) {
            std::remove(copy.c_str());
            return false;
        }
        // The log and index of the file that was there belong to it alone.
        MoveAside(path + "-wal", stamp, &moved);
        MoveAside(path + "-shm", stamp, &moved);
        if (!MoveNoReplace(copy, path, &error)) {
            std::remove(copy.c_str());
            return false;
        }
        told = "host: " + path + " was gone from its path; the host wrote it there again from its open copy, with"
               " everything it had stored";
    }
    if (!store_->Reopen(&error) || !Watch(&error)) {
        told += "; but it cannot be opened again (" + error + ")";
        if (tell_) tell_(told);
        detached_ = true;
        return false;
    }
    // Another connection may have begun a log of its own before the host
    // came back (it then no longer saw its own): what the host committed
    // must be there.
    std::string lacks;
    if (!Lacks(store_, lastRecord_, &lacks) || !lacks.empty()) {
        lost_ = detached_ = true;
        told += "; but the database at " + path + " lacks what this host committed last: " +
                (lacks.empty() ? store_->LastError() : lacks) +
                "; acknowledged events are missing. The host stays detached: stop it and look (started again, it"
                " says what the database lacks)";
        AddOperatorLine(NowText(), told);
        if (tell_) tell_(told);
        runLock_.Tell(runText_ + "; storage trouble since " + troubleSince_ + ": " + told);
        return false;
    }
    for (const std::string &m : moved) told += (m == moved.front() ? "; kept aside: " : ", ") + m;
    AddOperatorLine(NowText(), told);
    if (tell_) tell_(told);
    RecordCommitted();
    return true;
}
