#include "durable_writes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "steady_clock.h"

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
    // written again in place.
    store_->Exec("PRAGMA wal_autocheckpoint=" + std::to_string(kReserveBytes / 4096 * 3 / 4));
    TakeReserve();
}

bool DurableWrites::Write(const std::string &what, const std::function<bool()> &body, bool event)
{
    int attempt = 1, pauseMs = 50;
    if (grouping_ && (groupOpen_ || event)) {
        const Joined joined = JoinGroup(body, event);
        if (joined == Joined::kYes) return true;
        // A group that could not be begun (busy) counts as the first attempt.
        if (joined == Joined::kNotBegun) {
            if (!Pause(what, store_->LastError(), &pauseMs)) return false;
            attempt = 2;
        }
    }
    for (;; ++attempt) {
        lastWriteDone_ = Attempt(body);
        if (lastWriteDone_) {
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
        troubleAttempts_ = 0;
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
    if (!KeepPrivate(ReservePath(), &error)) return false;
    FILE *file = std::fopen(ReservePath().c_str(), "wb");
    if (file == nullptr) return false;
    static const char kZeros[64 * 1024] = {};
    bool ok = true;
    for (size_t done = 0; ok && done < kReserveBytes; done += sizeof kZeros)
        ok = std::fwrite(kZeros, 1, sizeof kZeros, file) == sizeof kZeros;
    ok = std::fflush(file) == 0 && ok;
    std::fclose(file);
    if (!ok) std::remove(ReservePath().c_str());  // a part of it would only take the space it lacks
    reserveHeld_ = ok;
    return ok;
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
    const bool committed = store_->InTransaction() && store_->Run("COMMIT", {});
    lastWriteDone_ = committed;
    if (!committed) {
        const std::string why = !store_->InTransaction() ? std::string("rolled back") : store_->LastError();
        const bool full = store_->LastFailedFull();
        store_->Rollback();
        if (say_) say_("cannot commit a group of " + std::to_string(events) + " event(s) (" + why + "); they are not stored");
        ++troubleAttempts_;
        if (full && GiveUpReserve()) store_->Checkpoint();
        Trouble("cannot commit a group of " + std::to_string(events) + " event(s) (" + why +
                    "); they stay unacknowledged, and the exchange sends them again",
                true);
    }
    if (groupEnded_) groupEnded_(committed);
    if (committed) Tend();
}
