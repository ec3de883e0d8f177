#include "driver_host.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <utility>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "civil_date.h"
#include "cp1250.h"
#include "hotel_db.h"
#include "os.h"
#include "received.h"
#include "trace_retention.h"

namespace {

// ---------------------------------------------------------------- Date-times

const int64_t kOleEpoch = DaysFromCivil(1899, 12, 30);

// ---------------------------------------------------------------- Host state

struct Host {
    HotelDb *db;
    Link *link;
    bool quiet;
    std::atomic<bool> stop{false};
    bool haveCommand = false;  // the command at the head of the queue was fetched
    QueuedCommand command;
    int64_t lastDone = 0;  // the id of the command that CommandDone ended last
    int fault = -1;
    // An event could not be stored before a stop: nothing more is sent, so
    // that the driver's acknowledgement of it never reaches the exchange,
    // which then sends it again to the next run.
    std::atomic<bool> unstored{false};
    // The messages the driver showed as received, and the one it handles.
    ReceivedMessages received;
    AckHold acks;
    // A crash on purpose, for the tests (PBX_HOST_CRASH, see CrashPoint).
    enum class Crash { kNone, kAfterCommit, kInGroup } crash = Crash::kNone;
    long long crashAt = 0, commits = 0, events = 0;
};

Host *Of(PbxHostHandle handle) { return static_cast<Host *>(handle); }

void Say(Host *host, const std::string &line)
{
    if (!host->quiet) {
        std::printf("%s host: %s\n", NowText().substr(11).c_str(), ShownUtf8(line).c_str());
        std::fflush(stdout);
    }
}

void Assign(PbxText *field, const std::string &value)
{
    // A failed assignment leaves the field empty, which the driver sends
    // as an empty value; there is nothing better to do without memory.
    PbxTextAssign(field, value.c_str());
}

// ---------------------------------------------------------------- Callbacks

void PBX_CALL GetGuestInfo(PbxHostHandle handle, PbxText extension, GuestInfo *guest)
{
    Host *host = Of(handle);
    const std::string room = extension;
    PbxTextRelease(extension);
    Guest found;
    // The command being sent knows its guest even when the front desk has
    // already moved on (a check-out, a room change).
    if (host->haveCommand && host->command.extension == room &&
        !(host->command.namePart1.empty() && host->command.namePart2.empty())) {
        found.namePart1 = host->command.namePart1;
        found.namePart2 = host->command.namePart2;
        found.language = host->command.language;
    } else if (!host->db->desk.FindGuest(room, &found)) {
        return;
    }
    Assign(&guest->namePart1, found.namePart1);
    Assign(&guest->namePart2, found.namePart2);
    Assign(&guest->language, found.language);
}

int32_t PBX_CALL GetPendingCommand(PbxHostHandle handle, HotelCommand *command)
{
    Host *host = Of(handle);
    QueuedCommand c;
    if (!host->db->desk.PeekCommand(&c)) {
        host->haveCommand = false;
        host->lastDone = 0;
        return PBX_HOST_NOT_NOW;
    }
    host->command = c;
    host->haveCommand = true;
    Assign(&command->code, c.code);
    Assign(&command->extension, c.extension);
    Assign(&command->otherExtension, c.otherExtension);
    command->dndOn = c.dndOn ? 1 : 0;
    command->lookupKey = static_cast<int32_t>(c.id);
    if (!c.wakeAt.empty()) {
        const DateTimeValue when = DateTimeFromText(c.wakeAt);
        command->wakeDate = when;
        command->wakeTime = when;
    }
    return PBX_HOST_DONE;
}

void PBX_CALL CommandDone(PbxHostHandle handle, HotelCommand *)
{
    Host *host = Of(handle);
    if (!host->haveCommand) return;
    host->db->desk.CommandDone(host->command.id);
    host->haveCommand = false;
    host->lastDone = host->command.id;
}

// Comes before CommandDone (an unknown code) or right after it (a wake-up
// call that the exchange did not confirm).
void PBX_CALL CommandError(PbxHostHandle handle, const char *resultCode, HotelCommand *)
{
    Host *host = Of(handle);
    if (!host->haveCommand && host->lastDone != host->command.id) return;
    const std::string id = std::to_string(host->command.id);
    const std::string what = "command " + id + " (" + host->command.code + " for " + host->command.extension + ")";
    const std::string code = resultCode;
    // The exchange refused it or never confirmed it: the front desk must
    // see that, and may send it again.
    const bool failed = IsUnconfirmed(code);
    const std::string line =
        failed ? "host: " + what + " FAILED, result " + code + ": the exchange did not confirm it; pbx_host retry " +
                     id + " sends it again"
               : std::string();
    host->db->desk.CommandError(host->command.id, resultCode, line);
    Say(host, what + " ended with result " + resultCode);
}

int32_t PBX_CALL ReadByte(PbxHostHandle handle, unsigned char *value)
{
    Host *host = Of(handle);
    // Bytes already received are read without a look at the group: it is
    // looked at when they run out, and with every acknowledgement.
    if (host->link->TakeBuffered(value)) return PBX_HOST_DONE;
    host->acks.BeforeRead();
    return host->link->ReadByte(value);
}

int32_t PBX_CALL SendData(PbxHostHandle handle, const char *bytes, int32_t length)
{
    Host *host = Of(handle);
    if (host->unstored.load()) return PBX_HOST_LINK_GONE;
    return host->acks.Send(bytes, length);
}

int32_t PBX_CALL IsStopRequested(PbxHostHandle handle)
{
    Host *host = Of(handle);
    // Read first: a stop asked for during what follows is the next call's,
    // so that the driver sees it where it looks for it (at the top of its
    // loop), not just after fetching a command it would then drop.
    const bool stopping = host->stop.load();
    // Operator lines that came without an event (link, keep-alive) are
    // written here, once the driver is back in its loop.
    host->db->writes.FlushLines();
    host->db->writes.Tend();
    // What was acknowledged before stays at the path: a database deleted
    // or moved while the exchange is quiet is written back now, not at the
    // next event (with a group open: just before its commit, and after).
    host->db->writes.LookWhileIdle();
    if (!stopping) return 0;
    // What is held goes out before Run returns.
    host->db->writes.CommitGroup();
    return 1;
}

// A test's crash point, once an event has joined a group that holds
// another one: the host dies with a group half written.
void CrashInGroup(Host *host)
{
    if (host->crash == Host::Crash::kInGroup && ++host->events >= host->crashAt && host->db->writes.GroupSize() >= 2)
        EndAtOnce();
}

// Returning means the event is stored, or held in the open group with its
// acknowledgement (or was stored before: a repeat).
// `what` names the event, built only when a line needs it.
template <typename What>
void Settle(Host *host, Stored result, const What &what)
{
    CrashInGroup(host);
    if (result == Stored::kNew) return;
    if (result == Stored::kRepeat) {
        const std::string line = what() + " came again; stored once, the repeat is not stored again";
        host->db->writes.AddOperatorLine(NowText(), "host: " + line);
        Say(host, line);
    } else if (result == Stored::kNot) {
        host->unstored = true;
        Say(host, what() + " not stored before the stop; nothing more is sent, the exchange keeps it");
    }
}

void PBX_CALL PostCallRecord(PbxHostHandle handle, int32_t, const DateTimeValue *start, const DateTimeValue *,
                             const TimeSpanValue *duration, const char *extension, int32_t, double price,
                             const char *dialled)
{
    Host *host = Of(handle);
    CallRecord call;
    call.billedSeconds = duration->status == 0 ? std::llround(duration->days * 86400.0) : 0;
    call.extension = Cp1250ToUtf8Kept(extension);
    call.dialled = Cp1250ToUtf8Kept(dialled);
    call.startedAt = TextFromDateTime(*start);
    call.price = price;
    // The message the driver is handling: what the exchange wrote, where the
    // values handed over cannot say it, read as the driver read it.
    const std::string &message = host->received.Current();
    call.message = Cp1250ToUtf8Kept(message);
    if (!message.empty()) {
        const std::vector<std::string> received = host->received.CurrentFields({"callDate", "price", "billsec"});
        call.startReceived = Cp1250ToUtf8Kept(received[0]);
        call.priceReceived = Cp1250ToUtf8Kept(received[1]);
        call.billsecReceived = Cp1250ToUtf8Kept(received[2]);
        call.cutInside = CutInside(message);
    }
    Settle(host, host->db->events.AddCallRecord(call), [&call] {
        const std::string at = call.startedAt.empty() ? "(start \"" + call.startReceived + "\")" : call.startedAt;
        return "the call record " + call.extension + " to " + call.dialled + " at " + at + ", " +
               std::to_string(call.billedSeconds) + " s,";
    });
    if (!host->db->events.Unbilled().empty()) Say(host, host->db->events.UnbilledLine(call).substr(6));
}

void PBX_CALL PostRoomEvent(PbxHostHandle handle, const char *code, const DateTimeValue *, const DateTimeValue *,
                            const char *extension, const char *fixed, const char *statusCode)
{
    Host *host = Of(handle);
    const std::string room = Cp1250ToUtf8Kept(extension), status = Cp1250ToUtf8Kept(statusCode);
    Settle(host, host->db->events.AddRoomEvent(code, room, Cp1250ToUtf8Kept(fixed), status),
           [&] { return "the room status " + status + " of " + room; });
}

void PBX_CALL PostWakeUpEvent(PbxHostHandle handle, const char *code, const DateTimeValue *,
                              const DateTimeValue *wakeTime, const char *extension, const DateTimeValue *,
                              const char *status)
{
    Host *host = Of(handle);
    const std::string room = Cp1250ToUtf8Kept(extension);
    // A time that could not be read is kept as the exchange wrote it.
    const std::string wake = TextFromDateTime(*wakeTime);
    const std::string &message = host->received.Current();
    const std::string asSent = wake.empty() && !message.empty() ? Cp1250ToUtf8Kept(ReceivedField(message, "timestamp"))
                                                                : std::string();
    Settle(host, host->db->events.AddWakeUpEvent(code, room, wake, Cp1250ToUtf8Kept(status), asSent),
           [&] { return std::string("the wake-up event ") + code + " of " + room; });
}

void PBX_CALL ShowMessage(PbxHostHandle handle, const DateTimeValue *when, const char *line)
{
    Host *host = Of(handle);
    // The line is kept whole, bytes that Windows-1250 leaves undefined too,
    // and shown with those as \xNN.
    std::string raw = line;
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
    const std::string text = Cp1250ToUtf8Kept(raw);
    std::string at = TextFromDateTime(*when);
    if (at.empty()) at = NowText();
    if (!host->quiet) {
        std::printf("%s %s\n", at.substr(11).c_str(), ShownUtf8(text).c_str());
        std::fflush(stdout);
    }
    host->db->writes.AddOperatorLine(std::move(at), text);
    NotTaken notTaken;
    if (!host->received.Follow(raw, &notTaken)) return;
    // A message the driver could not take, or refused: the billing office
    // finds it among the unbillable records, stored before the driver
    // answers the exchange.
    const std::string kind = Cp1250ToUtf8Kept(ReceivedCommand(notTaken.message));
    // A message that the driver cut at an end tag inside a comment or a
    // value lacks what the exchange wrote after it: the line's reason (a
    // field missing) is not the whole story.
    const std::string cut = CutInside(notTaken.message);
    const std::string said = Cp1250ToUtf8Kept(notTaken.reason);
    const std::string reason =
        (notTaken.refused ? "refused by the driver (the exchange keeps it): " : "acknowledged, not taken by the driver: ") +
        (cut.empty() ? said
                     : "the message ends at an end tag inside " + cut +
                           ", which ended it early: what the exchange sent after that tag is not in it (" + said + ")");
    Settle(host,
           host->db->events.AddUnbillable(kind.empty() ? "?" : kind,
                                          Cp1250ToUtf8Kept(ReceivedField(notTaken.message, "exten")), reason,
                                          Cp1250ToUtf8Kept(notTaken.message)),
           [] { return std::string("the message the driver did not take"); });
}

void PBX_CALL SetLinkFault(PbxHostHandle handle, int32_t fault)
{
    Host *host = Of(handle);
    if (fault == host->fault) return;
    host->fault = fault;
    host->db->events.AddLinkEvent(fault ? "fault" : "fault cleared");
    Say(host, fault ? "link fault" : "link fault cleared");
}

int32_t PBX_CALL GetLinkState(PbxHostHandle handle)
{
    Host *host = Of(handle);
    // A lost link: what the group holds is stored; its acknowledgements
    // cannot go, and the exchange sends those events again.
    if (!host->link->IsOpen()) host->db->writes.CommitGroup();
    // The database is not at its path: the link stays down until it is
    // back, so that the exchange keeps its events (tried again each second).
    if (host->db->writes.Detached()) {
        host->db->writes.CommitGroup();
        if (!host->db->writes.Reattach()) {
            if (host->link->IsOpen()) host->link->Reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(Link::kRestMs));
            return PBX_LINK_DOWN;
        }
    }
    const int32_t state = host->link->State();
    if (state == PBX_LINK_CAME_UP) host->received.Clear();  // the driver starts afresh
    return state;
}

void PBX_CALL ResetLink(PbxHostHandle handle)
{
    Host *host = Of(handle);
    host->db->writes.CommitGroup();  // the held acknowledgements go before the link closes
    host->link->Reset();
}

// PBX_HOST_CRASH=commit:N ends the host at once after its N-th group
// commit, before the acknowledgements are released; group:N once its N-th
// event has joined a group of two or more, before the commit. For the crash
// tests; without it the host never ends itself.
void CrashPoint(Host *host)
{
    const char *value = std::getenv("PBX_HOST_CRASH");
    if (value == nullptr) return;
    const std::string text = value;
    const size_t colon = text.find(':');
    const long long at = colon == std::string::npos ? 0 : std::atoll(text.c_str() + colon + 1);
    if (at < 1) return;
    const std::string kind = text.substr(0, colon);
    host->crashAt = at;
    if (kind == "commit") host->crash = Host::Crash::kAfterCommit;
    if (kind == "group") host->crash = Host::Crash::kInGroup;
}

// Group commit: events in the open group, their acknowledgements held until
// it is committed.
void HoldAcknowledgements(Host *host, const HostSettings &settings)
{
    AckHold &acks = host->acks;
    acks.limit = static_cast<size_t>(settings.groupLimit);
    acks.boundMs = settings.groupBoundMs;
    acks.groupOpen = [host] { return host->db->writes.GroupOpen(); };
    acks.groupSize = [host] { return host->db->writes.GroupSize(); };
    acks.groupAgeMs = [host] { return host->db->writes.GroupAgeMs(); };
    acks.commitGroup = [host] { host->db->writes.CommitGroup(); };
    acks.send = [host](const char *bytes, int32_t length) { return host->link->Send(bytes, length); };
    acks.byteWaiting = [host] { return host->link->ByteWaiting(); };
    acks.beforeRelease = [host] {
        if (host->crash == Host::Crash::kAfterCommit && ++host->commits >= host->crashAt) EndAtOnce();
    };
    host->db->writes.GroupEvents([host](bool committed) {
        host->acks.GroupEnded(committed);
        // Dropped acknowledgements: the exchange must send those events
        // again, which it does on a new connection.
        if (!committed) host->link->Reset();
    });
}

// The trace retention's own thread: the old files go as the run starts and
// when the day changes (looked at once a minute), until the stop.
class TraceRetention {
public:
    TraceRetention(Host *host, const HostSettings &settings, const std::string &folder)
        : host_(host), settings_(settings), folder_(folder)
    {
        if (settings_.traceDays > 0) thread_ = std::thread([this] { Loop(); });
    }
    ~TraceRetention()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void Loop()
    {
        std::string done;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ended_) {
            const std::string today = NowText().substr(0, 10);
            if (today != done) {
                done = today;
                const std::string day = today.substr(0, 4) + today.substr(5, 2) + today.substr(8, 2);
                std::vector<std::string> failed;
                const auto removed = RemoveOldTraces(folder_, settings_.driverName, settings_.driverNumber,
                                                     settings_.traceDays, day, &failed);
                std::string kept = FirstTraceDayKept(day, settings_.traceDays);
                kept = kept.substr(0, 4) + "-" + kept.substr(4, 2) + "-" + kept.substr(6, 2);
                if (!removed.empty())
                    Say(host_, std::to_string(removed.size()) + " trace file(s) from before " + kept +
                                   " removed (--trace-days " + std::to_string(settings_.traceDays) + ")");
                for (const std::string &path : failed)
                    std::fprintf(stderr, "%s host: cannot remove the old trace file %s\n", NowText().substr(11).c_str(),
                                 path.c_str());
            }
            wake_.wait_for(lock, std::chrono::minutes(1), [this] { return ended_; });
        }
    }

    Host *host_;
    const HostSettings &settings_;
    std::string folder_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool ended_ = false;
    std::thread thread_;
};

// The date-time text of a number of seconds from the OLE epoch.
std::string TextOfSeconds(int64_t total)
{
    int64_t days = total / 86400;
    int64_t seconds = total % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    int64_t year;
    int month, day;
    CivilFromDays(days + kOleEpoch, &year, &month, &day);
    const int s = static_cast<int>(seconds);
    if (year < 0 || year > 9999) {
        char wide[40];
        std::snprintf(wide, sizeof wide, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(year), month, day,
                      s / 3600, s / 60 % 60, s % 60);
        return wide;
    }
    // Written by hand: this runs for every operator line and call record.
    char text[] = "0000-00-00 00:00:00";
    const auto two = [&text](int at, int n) {
        text[at] = static_cast<char>('0' + n / 10);
        text[at + 1] = static_cast<char>('0' + n % 10);
    };
    const int y = static_cast<int>(year);
    two(0, y / 100);
    two(2, y % 100);
    two(5, month);
    two(8, day);
    two(11, s / 3600);
    two(14, s / 60 % 60);
    two(17, s % 60);
    return std::string(text, sizeof text - 1);
}

}  // namespace

// ---------------------------------------------------------------- Public

DateTimeValue DateTimeFromText(const std::string &text)
{
    int y, mo, d, h = 0, mi = 0, s = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) < 3 || tail != 0)
        return DateTimeValue{0.0, PBX_DATETIME_INVALID};
    const double days = static_cast<double>(DaysFromCivil(y, mo, d) - kOleEpoch);
    return DateTimeValue{days + (h * 3600 + mi * 60 + s) / 86400.0, PBX_DATETIME_VALID};
}

std::string TextFromDateTime(const DateTimeValue &value)
{
    if (value.status != PBX_DATETIME_VALID) return std::string();
    const int64_t total = std::llround(value.value * 86400.0);
    // The lines of an event, and its call's start, fall mostly in one
    // second: its text is written once.
    thread_local int64_t lastTotal = -1;
    thread_local std::string lastText;
    if (total == lastTotal) return lastText;
    lastText = TextOfSeconds(total);
    lastTotal = total;
    return lastText;
}


int RunDriverHost(HotelDb *db, const HostSettings &settings, std::string *error)
{
    const std::string path = settings.driverPath.empty() ? ExecutableFolder() + kDriverModuleName : settings.driverPath;
    void *module = LoadModule(path, error);
    if (module == nullptr) return 1;
    using AnyFn = void (*)(void);
    const RunFn run = reinterpret_cast<RunFn>(reinterpret_cast<AnyFn>(ModuleSymbol(module, "Run")));
    if (run == nullptr) {
        *error = "no Run in " + path;
        UnloadModule(module);
        return 1;
    }

    Link link(settings.link);
    Host host;
    host.db = db;
    host.link = &link;
    host.quiet = settings.quiet;
    // A write that waits for the database is reported even with --quiet:
    // an event held back is something to see. Storage trouble is shown
    // with the operator lines too.
    db->writes.KeepTrying(
        [&host] { return host.stop.load(); },
        [](const std::string &line) { std::fprintf(stderr, "%s host: %s\n", NowText().substr(11).c_str(), line.c_str()); },
        [&host](const std::string &line) {
            std::fprintf(stderr, "%s %s\n", NowText().substr(11).c_str(), line.c_str());
            if (!host.quiet) {
                std::printf("%s %s\n", NowText().substr(11).c_str(), line.c_str());
                std::fflush(stdout);
            }
        });
    CrashPoint(&host);
    HoldAcknowledgements(&host, settings);
    link.onEvent = [&host](const std::string &event) {
        host.db->events.AddLinkEvent(event);
        Say(&host, event);
    };

    DriverContext context;
    std::memset(&context, 0, sizeof context);
    context.hostHandle = &host;
    context.GetGuestInfo = GetGuestInfo;
    context.GetPendingCommand = GetPendingCommand;
    context.CommandDone = CommandDone;
    context.CommandError = CommandError;
    context.ReadByte = ReadByte;
    context.SendData = SendData;
    context.IsStopRequested = IsStopRequested;
    context.PostCallRecord = PostCallRecord;
    context.PostRoomEvent = PostRoomEvent;
    context.PostWakeUpEvent = PostWakeUpEvent;
    context.ShowMessage = ShowMessage;
    context.SetLinkFault = SetLinkFault;
    context.GetLinkState = GetLinkState;
    context.ResetLink = ResetLink;
    context.driverName = settings.driverName.c_str();
    context.driverNumber = settings.driverNumber;

    // The stop requests are taken by this thread alone; the driver's
    // thread never sees them.
    WatchStopRequests();

    Say(&host, "driver " + path + " on " +
                   (settings.link.serial ? settings.link.device
                                         : settings.link.host + ":" + std::to_string(settings.link.port)));
    // The driver writes its trace beside the program (the process's main
    // module), as the folder of this executable.
    TraceRetention retention(&host, settings, ExecutableFolder());
    std::thread driver([&context, run] { run(&context); });
    Say(&host, "stopping on " + AwaitStopRequest());
    host.stop = true;
    driver.join();
    db->writes.CommitGroup();
    db->writes.RecordIfDue();
    if (!db->writes.AtItsPath()) db->writes.Reattach();
    db->writes.FlushLines();
    // The connection leaves its log as it is when it closes: moved into
    // the database here, when the files at the path are this host's.
    if (!db->writes.Detached()) db->store.Checkpoint();
    const int pending = db->desk.PendingCommands();
    Say(&host, "stopped; " + std::to_string(pending) + " command(s) still queued");
    UnloadModule(module);
    StopDone();
    return 0;
}
