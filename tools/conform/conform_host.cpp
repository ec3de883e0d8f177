/*
 * Runs a loaded driver module as the hotel end of a link to an exchange, while the kit queues
 * commands and arms faults from outside. The driver's thread calls back through a C table for the
 * link's state, bytes and commands, and each callback finds its ConformHost through the handle.
 * The link, the armed faults, the command queue and the record of handed messages are kept under
 * one mutex. Load and Prepare come first, then Start and Stop, which may repeat. The views at the
 * end return copies, so they can be read while the driver runs.
 */
#include "conform_host.h"

#include <chrono>
#include <cstring>

#include "cp1250.h"
#include "wire_text.h"
#include "driver_host.h"
#include "event_store.h"
#include "os.h"

namespace {

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The command word and the Sequence text of a message the driver sent.
std::string AttributeOf(const std::string &message, const char *name)
{
    // The key takes in the equals sign and the opening quote, so the value starts right behind it:
    // Sequence="12" gives 12. A missing attribute gives an empty text, which atol later reads as
    // 0, and a value with no closing quote runs to the end of the message.
    const std::string key = std::string(name) + "=\"";
    const size_t at = message.find(key);
    if (at == std::string::npos) return std::string();
    const size_t end = message.find('"', at + key.size());
    return message.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

bool IsAcknowledgement(const std::string &message)
{
    return AttributeOf(message, "Command") == "*Acknowledgement*";
}

// Takes the place of everything from the first <Data of an acknowledgement when the kit refuses an
// event; TreatAcknowledgement adds the closing tag itself.
const char kNegativeFields[] =
    "<Data Field=\"Success\" Value=\"FALSE\" Type=\"Boolean\"/><Data Field=\"ErrorCode\" Value=\"255\" "
    "Type=\"Numerical\"/><Data Field=\"ErrorMsg\" Value=\"Unsupported command\" Type=\"String\"/>";

}  // namespace

// ---------------------------------------------------------------- Callbacks

struct HostCallbacks {
    // The handle must be exactly the ConformHost pointer that the constructor put in
    // context_.hostHandle, since the cast checks nothing.
    static ConformHost *Of(PbxHostHandle handle) { return static_cast<ConformHost *>(handle); }

    static void PBX_CALL GetGuestInfo(PbxHostHandle handle, PbxText extension, GuestInfo *guest)
    {
        // The text is ours to release, so it is copied first and only the copy is used afterwards.
        const std::string room = extension;
        PbxTextRelease(extension);
        Of(handle)->GuestFor(room, guest);
    }
    static int32_t PBX_CALL GetPendingCommand(PbxHostHandle handle, HotelCommand *command)
    {
        return Of(handle)->PendingCommand(command);
    }
    static void PBX_CALL CommandDone(PbxHostHandle handle, HotelCommand *) { Of(handle)->CommandDone(); }
    static void PBX_CALL CommandError(PbxHostHandle handle, const char *code, HotelCommand *)
    {
        Of(handle)->CommandError(code);
    }
    static int32_t PBX_CALL ReadByte(PbxHostHandle handle, unsigned char *value) { return Of(handle)->ReadByte(value); }
    static int32_t PBX_CALL SendData(PbxHostHandle handle, const char *bytes, int32_t length)
    {
        return Of(handle)->SendData(bytes, length);
    }
    // Reads an atomic without the mutex, so a stop is seen even while another call holds the lock.
    static int32_t PBX_CALL IsStopRequested(PbxHostHandle handle) { return Of(handle)->stop_.load() ? 1 : 0; }
    static void PBX_CALL PostCallRecord(PbxHostHandle handle, int32_t, const DateTimeValue *start,
                                        const DateTimeValue *, const TimeSpanValue *duration, const char *extension,
                                        int32_t, double price, const char *dialled)
    {
        ConformHost *host = Of(handle);
        // The duration comes in days, and the added half second rounds it: 90 s is about 0.0010417
        // days, which may multiply back to 89.9999 and would be cut to 89 without it. A duration
        // whose status is not 0 counts as 0 seconds.
        const int64_t seconds = duration->status == 0 ? static_cast<int64_t>(duration->days * 86400.0 + 0.5) : 0;
        // In these callbacks Stored alone is the event store's result type, while host->Stored is
        // the method that marks the message. The database is written before the host's mutex is
        // taken, so a slow write does not hold up the kit's own calls.
        const Stored result = host->db_->AddCallRecord(Cp1250ToUtf8(extension), Cp1250ToUtf8(dialled),
                                                       TextFromDateTime(*start), seconds, price);
        host->Stored(result == Stored::kNew ? "stored" : result == Stored::kRepeat ? "repeat" : "not stored");
    }
    static void PBX_CALL PostRoomEvent(PbxHostHandle handle, const char *code, const DateTimeValue *,
                                       const DateTimeValue *, const char *extension, const char *fixed,
                                       const char *statusCode)
    {
        ConformHost *host = Of(handle);
        const Stored result = host->db_->AddRoomEvent(code, Cp1250ToUtf8(extension), Cp1250ToUtf8(fixed),
                                                      Cp1250ToUtf8(statusCode));
        host->Stored(result == Stored::kNew ? "stored" : result == Stored::kRepeat ? "repeat" : "not stored");
    }
    static void PBX_CALL PostWakeUpEvent(PbxHostHandle handle, const char *code, const DateTimeValue *,
                                         const DateTimeValue *wakeTime, const char *extension, const DateTimeValue *,
                                         const char *status)
    {
        ConformHost *host = Of(handle);
        const Stored result = host->db_->AddWakeUpEvent(code, Cp1250ToUtf8(extension), TextFromDateTime(*wakeTime),
                                                        Cp1250ToUtf8(status));
        host->Stored(result == Stored::kNew ? "stored" : result == Stored::kRepeat ? "repeat" : "not stored");
    }
    static void PBX_CALL ShowMessage(PbxHostHandle handle, const DateTimeValue *, const char *line)
    {
        Of(handle)->Show(line);
    }
    static void PBX_CALL SetLinkFault(PbxHostHandle handle, int32_t fault)
    {
        Of(handle)->log_->Note(fault ? "hotel: link fault raised" : "hotel: link fault cleared");
    }
    static int32_t PBX_CALL GetLinkState(PbxHostHandle handle) { return Of(handle)->LinkState(); }
    static void PBX_CALL ResetLink(PbxHostHandle handle) { Of(handle)->ResetLink(); }
};

// ---------------------------------------------------------------- Set-up

ConformHost::ConformHost(const LinkChoice &link, WireLog *log, EventStore *db) : choice_(link), log_(log), db_(db)
{
    // Zeroed first, so that an entry of the table that is not set below reads as null or 0. The
    // table holds this object's address, so the object must stay where it is while the driver can
    // use it.
    std::memset(&context_, 0, sizeof context_);
    context_.hostHandle = this;
    context_.GetGuestInfo = HostCallbacks::GetGuestInfo;
    context_.GetPendingCommand = HostCallbacks::GetPendingCommand;
    context_.CommandDone = HostCallbacks::CommandDone;
    context_.CommandError = HostCallbacks::CommandError;
    context_.ReadByte = HostCallbacks::ReadByte;
    context_.SendData = HostCallbacks::SendData;
    context_.IsStopRequested = HostCallbacks::IsStopRequested;
    context_.PostCallRecord = HostCallbacks::PostCallRecord;
    context_.PostRoomEvent = HostCallbacks::PostRoomEvent;
    context_.PostWakeUpEvent = HostCallbacks::PostWakeUpEvent;
    context_.ShowMessage = HostCallbacks::ShowMessage;
    context_.SetLinkFault = HostCallbacks::SetLinkFault;
    context_.GetLinkState = HostCallbacks::GetLinkState;
    context_.ResetLink = HostCallbacks::ResetLink;
    context_.driverName = "CONFORM";
    context_.driverNumber = 1;
}

ConformHost::~ConformHost()
{
    // The order matters: the driver's thread uses the channel and runs the module's code, so it is
    // joined before the link is closed, and the module goes last.
    Stop();
    channel_.Close();
    listener_.Close();
    if (module_ != nullptr) UnloadModule(module_);
}

bool ConformHost::Load(const std::string &path, std::string *error)
{
    module_ = LoadModule(path, error);
    if (module_ == nullptr) return false;
    using AnyFn = void (*)(void);
    // The cast goes by way of a plain void function type, the form that compilers accept without a
    // warning about mismatched function types. When Run is missing, the module stays loaded until
    // the destructor unloads it.
    run_ = reinterpret_cast<RunFn>(reinterpret_cast<AnyFn>(ModuleSymbol(module_, "Run")));
    if (run_ == nullptr) {
        *error = "no Run in " + path;
        return false;
    }
    return true;
}

bool ConformHost::Prepare(std::string *error)
{
    // Only listening needs something set up ahead. The other modes open their link later, when the
    // driver first asks for its state.
    if (choice_.mode != LinkChoice::kListen) return true;
    if (!listener_.Listen(choice_.host, choice_.port, error)) return false;
    log_->Note("hotel: listening on " + choice_.host + ":" + std::to_string(listener_.Port()));
    return true;
}

void ConformHost::Start()
{
    if (running_.load()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fetched_ = false;  // a command fetched just before a stop is offered again
        waitingSince_ = -1;
    }
    // Both flags are set before the thread exists: a stop_ left from the last run would tell the
    // new driver to end at once, and DropLink looks at running_ to decide who may close the link.
    stop_ = false;
    running_ = true;
    log_->Note("hotel: the driver starts");
    thread_ = std::thread([this] {
        run_(&context_);
        running_ = false;
    });
}

void ConformHost::Stop()
{
    // A thread whose Run returned by itself is still joinable, so it is joined here too, and Start
    // can then assign a new one. The join waits for the driver to notice stop_, so the mutex must
    // not be held by the caller.
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    log_->Note("hotel: the driver has stopped");
}

// ---------------------------------------------------------------- Link

bool ConformHost::Open()
{
    std::string error;
    bool ok = false;
    std::string where;
    if (choice_.mode == LinkChoice::kConnect) {
        ok = channel_.ConnectTcp(choice_.host, choice_.port, 500, &error);
        where = "connected to " + choice_.host + ":" + std::to_string(choice_.port);
    } else if (choice_.mode == LinkChoice::kSerial) {
        ok = channel_.OpenSerial(choice_.device, choice_.baud, &error);
        where = "opened " + choice_.device;
    } else {
        // A short wait for a connection, with the mutex held by LinkState; when none comes, the
        // driver is told the link is down and asks again.
        IoWait ready;
        ready.Wait(&listener_, nullptr, false, false, 50);
        ok = ready.accept && listener_.Accept(&channel_);
        where = "accepted a connection";
    }
    if (!ok) return false;
    // Must run before the connection number goes up, because the log files bytes under the number
    // last set with SetConnection.
    if (choice_.mode == LinkChoice::kSerial) DrainLine();
    ++connections_;
    counts_.connections = connections_;
    counts_.up = true;
    log_->SetConnection(connections_);
    log_->Note("hotel: " + where + " (connection " + std::to_string(connections_) + ")");
    justOpened_ = true;
    // A frame cut off by the last close must not be joined to the first bytes of the new link, so
    // the frame reader and the read-ahead buffer both start empty.
    live_.Reset();
    received_.clear();
    receivedAt_ = 0;
    return true;
}

// Bytes that waited on a serial line while the hotel had its port closed
// were sent to a hotel that was not there: a real line loses them. They
// are logged as the earlier connection's, and not handed to the driver.
void ConformHost::DrainLine()
{
    size_t dropped = 0;
    unsigned char buffer[4096];
    while (channel_.WaitReadable(0)) {
        std::string error;
        const int n = channel_.Read(buffer, sizeof buffer, &error);
        if (n <= 0) break;
        log_->FromExchange(std::string(reinterpret_cast<char *>(buffer), static_cast<size_t>(n)));
        dropped += static_cast<size_t>(n);
    }
    if (dropped > 0) log_->Note("hotel: " + std::to_string(dropped) + " byte(s) that waited on the line while it was closed dropped");
}

void ConformHost::Close(const std::string &why)
{
    // A second close does nothing, so the reason logged is the first one. Bytes read ahead but not
    // yet handed over are lost with the link, and the next attempt to open waits 0.1 s, so the
    // exchange can see the break.
    if (!channel_.IsOpen()) return;
    channel_.Close();
    counts_.up = false;
    received_.clear();
    receivedAt_ = 0;
    cutRxSeen_ = -1;
    log_->Note("hotel: link closed: " + why);
    nextAttempt_ = log_->Now() + 0.1;
}

// Called on the driver's thread, and the place where the link is opened. It reports CAME_UP once
// for each opening and UP after that. The pause on the way out comes after the unlock, so a driver
// that polls a dead link neither spins nor keeps the kit out.
int32_t ConformHost::LinkState()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (dropRequested_) {
        dropRequested_ = false;
        Close("the kit drops it");
    }
    if (channel_.IsOpen()) {
        if (choice_.mode == LinkChoice::kListen) RefuseSecondConnection();
        if (!justOpened_) return PBX_LINK_UP;
        justOpened_ = false;
        return PBX_LINK_CAME_UP;
    }
    if (log_->Now() >= nextAttempt_ && Open()) {
        justOpened_ = false;
        return PBX_LINK_CAME_UP;
    }
    // A failed attempt puts the next one off by 0.2 s, counted from now and not from when the
    // attempt began, as connecting may itself have taken time.
    if (log_->Now() >= nextAttempt_) nextAttempt_ = log_->Now() + 0.2;
    lock.unlock();
    Pause(20);
    return PBX_LINK_DOWN;
}

// One connection at a time: the exchange's second one, while the first
// is open, is closed at once and noted.
void ConformHost::RefuseSecondConnection()
{
    IoWait ready;
    // A wait of 0 only polls, since this runs at each state check while the link is up.
    ready.Wait(&listener_, nullptr, false, false, 0);
    Channel second;
    if (!ready.accept || !listener_.Accept(&second)) return;
    second.Close();
    log_->Note("hotel: a second connection from the exchange while connection " + std::to_string(connections_) +
               " is open: refused");
}

void ConformHost::ResetLink()
{
    std::lock_guard<std::mutex> lock(mutex_);
    Close("the driver resets it");
}

void ConformHost::DropLink()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // While the driver runs, only its own thread closes the channel: ReadByte waits on it without
    // the mutex, and a close from here could pull it away in the middle of that wait. So a flag is
    // left for LinkState or ReadByte to act on.
    if (running_.load()) {
        dropRequested_ = true;
    } else {
        Close("the kit drops it");
    }
}

bool ConformHost::WriteAll(const std::string &bytes)
{
    size_t done = 0;
    // One limit for the whole message, looked at only when a write takes nothing. The caller holds
    // the mutex, so the kit's calls may wait that long too.
    const double deadline = log_->Now() + 2;
    while (done < bytes.size()) {
        std::string error;
        const int n = channel_.Write(bytes.data() + done, bytes.size() - done, &error);
        if (n < 0) {
            Close("writing failed: " + error);
            return false;
        }
        if (n > 0) {
            // Logs the bytes the channel took and not the whole message, so after a cut or a
            // failure the log shows what really left.
            log_->ToExchange(bytes.substr(done, static_cast<size_t>(n)));
            done += static_cast<size_t>(n);
            continue;
        }
        if (log_->Now() > deadline) return false;
        channel_.WaitWritable(100);
    }
    return true;
}

// Runs at the start of each ReadByte, so the due time is the earliest moment and not an exact one.
// An entry that is due is removed whether or not it was sent: one from an earlier connection is
// dropped, as its number means nothing on the new link.
void ConformHost::SendDelayed()
{
    const double now = log_->Now();
    // The index moves on only past entries that are kept, because erasing brings the next one into
    // the same place.
    for (size_t i = 0; i < delayed_.size();) {
        if (delayed_[i].due > now) {
            ++i;
            continue;
        }
        if (delayed_[i].connection == connections_ && channel_.IsOpen() && WriteAll(delayed_[i].bytes)) {
            log_->Note("hotel: the delayed acknowledgement goes now");
            handed_[delayed_[i].handed].ackOnWire = true;
            handed_[delayed_[i].handed].ackAt = now;
        }
        delayed_.erase(delayed_.begin() + static_cast<long>(i));
    }
}

// Fed with bytes as the driver gets them, not as they arrive, so handed_ lists what the driver has
// seen. An event is entered before ReadByte returns the byte that completes it, and therefore
// before the driver can store or acknowledge it. An acknowledgement is no event: it ends the wait
// for the hotel's last message.
void ConformHost::NoteExchangeByte(unsigned char byte)
{
    live_.Feed(byte);
    for (const FrameNote &note : live_.Take()) {
        if (note.kind != FrameNote::kMessage) continue;
        const RawMessage m = ReadRawMessage(note.text);
        if (EqualNoCase(m.Command(), "*Acknowledgement*")) {
            ++counts_.answers;
            waitingSince_ = -1;
            continue;
        }
        ++counts_.events;
        Handed h;
        h.text = note.text;
        h.connection = connections_;
        h.sequence = std::atol(m.SequenceText().c_str());
        h.at = log_->Now();
        handed_.push_back(h);
    }
}

// Returns false only when the link was closed here; true also covers the case where nothing came.
// The caller tells the two apart by whether received_ has grown past receivedAt_.
bool ConformHost::Receive(int waitMs)
{
    if (!channel_.WaitReadable(waitMs) || !channel_.IsOpen()) return true;
    unsigned char buffer[4096];
    std::string error;
    const int n = channel_.Read(buffer, sizeof buffer, &error);
    if (n == 0) return true;
    if (n < 0) {
        Close(error.empty() ? "closed by the exchange" : error);
        return false;
    }
    // The buffer is emptied only when all of it has been handed over. Otherwise new bytes go
    // behind the unread ones, as happens during a silence.
    if (receivedAt_ == received_.size()) {
        received_.clear();
        receivedAt_ = 0;
    }
    const std::string bytes(reinterpret_cast<char *>(buffer), static_cast<size_t>(n));
    log_->FromExchange(bytes);
    received_ += bytes;
    return true;
}

int32_t ConformHost::ReadByte(unsigned char *value)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Before the checks below, so a delayed acknowledgement also goes out while the hotel is
    // silent.
    SendDelayed();
    if (dropRequested_) {
        dropRequested_ = false;
        Close("the kit drops it");
        return PBX_HOST_LINK_GONE;
    }
    if (!channel_.IsOpen()) {
        lock.unlock();
        Pause(20);
        return PBX_HOST_LINK_GONE;
    }
    // The bytes gathered here stay in received_, and the driver gets them in order once the
    // silence is over.
    if (log_->Now() < silentUntil_) {
        // Silent: nothing for the driver, but what arrives is taken off the
        // link and logged now.
        const bool open = Receive(0);
        lock.unlock();
        Pause(20);
        return open ? PBX_HOST_NOT_NOW : PBX_HOST_LINK_GONE;
    }
    if (receivedAt_ == received_.size()) {
        // Between the bulk's commands the driver's passes need not wait.
        const int wait = bulkLeft_ > 0 && waitingSince_ < 0 ? 0 : 20;
        // The wait is done without the mutex, so the kit can queue, arm and count meanwhile. The
        // state may have changed by the time it is taken again, hence the second look at IsOpen.
        lock.unlock();
        const bool readable = channel_.WaitReadable(wait);
        lock.lock();
        if (!readable || !channel_.IsOpen()) return PBX_HOST_NOT_NOW;
        if (!Receive(0)) return PBX_HOST_LINK_GONE;
        if (receivedAt_ == received_.size()) return PBX_HOST_NOT_NOW;
    }
    const unsigned char byte = static_cast<unsigned char>(received_[receivedAt_++]);
    if (cutRxAt_ > 0) {
        // A byte of value 2 starts a frame and restarts the count, so a frame shorter than the cut
        // leaves it armed for a later one. A frame with another command word sets -1, and its
        // bytes are not counted.
        if (byte == 2) {
            cutRxFrameWord_ = FrameAheadWord();
            cutRxSeen_ = cutRxWord_.empty() || EqualNoCase(cutRxFrameWord_, cutRxWord_) ? 0 : -1;
        }
        // The starting byte counts as 1. With a cut at 10 the driver gets nine bytes of the frame,
        // and the tenth is taken but neither handed over nor fed to the frame reader.
        if (cutRxSeen_ >= 0 && ++cutRxSeen_ == cutRxAt_) {
            cutRxAt_ = 0;
            counts_.cutPending = false;
            Close("the kit cuts it at byte " + std::to_string(cutRxSeen_) + " of the exchange's frame" +
                  (cutRxFrameWord_.empty() ? std::string() : " (" + cutRxFrameWord_ + ")"));
            return PBX_HOST_LINK_GONE;
        }
    }
    NoteExchangeByte(byte);
    *value = byte;
    return PBX_HOST_DONE;
}

// The oldest message on this connection that has no acknowledgement yet. This relies on the driver
// finishing with one message before it acknowledges it, because a filled ack moves the search on
// to the next.
ConformHost::Handed *ConformHost::Handling()
{
    for (Handed &h : handed_) {
        if (h.connection == connections_ && h.ack.empty()) return &h;
    }
    return nullptr;
}

// Returns the text to send in place of the driver's acknowledgement; empty means send nothing, and
// SendData then still tells the driver it was done. The caller holds the mutex.
std::string ConformHost::TreatAcknowledgement(const std::string &message)
{
    // The message it answers: the oldest unanswered one on this connection
    // with its number.
    const long number = std::atol(AttributeOf(message, "Sequence").c_str());
    Handed *h = nullptr;
    for (Handed &each : handed_) {
        if (each.connection == connections_ && each.ack.empty() && each.sequence == number) {
            h = &each;
            break;
        }
    }
    const bool positive = message.find("Value=\"TRUE\"") != std::string::npos;
    // A fault is used up only on an acknowledgement that matches a waiting message. One that
    // matches none goes out as it is, and the count stays.
    if (ackFaultCount_ <= 0 || h == nullptr) {
        if (h) {
            h->ack = positive ? "positive" : "negative";
            h->ackOnWire = positive;
            h->ackAt = log_->Now();
        }
        return message;
    }
    --ackFaultCount_;
    const std::string sequence = AttributeOf(message, "Sequence");
    switch (ackFault_) {
    case AckFault::kWithhold:
        h->ack = "withheld";
        log_->Note("hotel: fault: the acknowledgement of " + sequence + " is withheld");
        return std::string();
    case AckFault::kDelay:
        h->ack = "delayed";
        log_->Note("hotel: fault: the acknowledgement of " + sequence + " is delayed by " +
                   std::to_string(ackDelayMs_) + " ms");
        // Keeps an index and not the pointer, because handed_ may move its entries when it grows
        // before the message is due. Entries are only ever added at its end, so the index stays
        // right. A delay of 1500 ms is due 1.5 s from now.
        delayed_.push_back({log_->Now() + ackDelayMs_ / 1000.0, connections_, message,
                            static_cast<size_t>(h - handed_.data())});
        return std::string();
    case AckFault::kDuplicate:
        h->ack = "duplicated";
        h->ackOnWire = positive;
        h->ackAt = log_->Now();
        log_->Note("hotel: fault: the acknowledgement of " + sequence + " goes twice");
        return message + message;
    case AckFault::kRefuse: {
        h->ack = "refused";
        log_->Note("hotel: fault: the event " + sequence + " is refused");
        const size_t fields = message.find("<Data");
        return message.substr(0, fields) + kNegativeFields + "</Msg>\n";
    }
    case AckFault::kMisnumber: {
        h->ack = "misnumbered";
        // The remainder keeps the wrong number within 0 to 16380, the range in which the hotel's
        // numbers wrap: 5 becomes 1005, and 16000 becomes 17000 - 16381 = 619.
        const std::string other = std::to_string((std::atol(sequence.c_str()) + 1000) % 16381);
        log_->Note("hotel: fault: the acknowledgement of " + sequence + " carries " + other);
        std::string out = message;
        const size_t at = out.find("Sequence=\"");
        out.replace(at + 10, sequence.size(), other);
        return out;
    }
    case AckFault::kNone: break;
    }
    return message;
}

// Acknowledgements leave by their own path, so they do not start a wait for an answer, count as
// hotel messages or meet the cut below.
int32_t ConformHost::SendData(const char *bytes, int32_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!channel_.IsOpen()) return PBX_HOST_LINK_GONE;
    std::string message(bytes, static_cast<size_t>(length));
    if (IsAcknowledgement(message)) {
        message = TreatAcknowledgement(message);
        if (message.empty()) return PBX_HOST_DONE;
        return WriteAll(message) ? PBX_HOST_DONE : PBX_HOST_LINK_GONE;
    }
    ++counts_.hotelMessages;
    // A wait still open means that the hotel's previous message was not answered before this one
    // went. The clock then starts again for the new message.
    if (waitingSince_ >= 0) ++counts_.unansweredWaits;
    waitingSince_ = log_->Now();
    const long sequence = std::atol(AttributeOf(message, "Sequence").c_str());
    if (counts_.lastHotelSequence == 16380 && sequence == 0 && !justOpened_) counts_.hotelWrapped = true;
    counts_.lastHotelSequence = sequence;
    // The cut must fall inside the message: at 20, a message of 80 bytes loses its last 60, while
    // one of 20 bytes or fewer goes out whole and leaves the cut armed. An empty word matches any
    // command.
    if (cutTxAt_ > 0 && static_cast<size_t>(cutTxAt_) < message.size() &&
        (cutTxWord_.empty() || EqualNoCase(AttributeOf(message, "Command"), cutTxWord_))) {
        // Copied and cleared before the link closes, so the cut happens once and the note can
        // still name the byte.
        const int at = cutTxAt_;
        cutTxAt_ = 0;
        counts_.cutPending = false;
        WriteAll(message.substr(0, static_cast<size_t>(at)));
        Close("the kit cuts it after byte " + std::to_string(at) + " of the hotel's " +
              AttributeOf(message, "Command") + " " + AttributeOf(message, "Sequence"));
        return PBX_HOST_LINK_GONE;
    }
    return WriteAll(message) ? PBX_HOST_DONE : PBX_HOST_LINK_GONE;
}

// ---------------------------------------------------------------- Faults

void ConformHost::ArmAckFault(AckFault fault, int count, int delayMs)
{
    // Replaces whatever was armed before, but acknowledgements already delayed keep their own due
    // times.
    std::lock_guard<std::mutex> lock(mutex_);
    ackFault_ = fault;
    ackFaultCount_ = count;
    ackDelayMs_ = delayMs;
}

// The command word of the frame that starts at the byte just taken, as far
// as the bytes read ahead show it; empty when they do not.
std::string ConformHost::FrameAheadWord() const
{
    const std::string ahead = received_.substr(receivedAt_);
    // The search stops at the frame's end byte, so the command of a following frame is not taken
    // for this one. When the frame has come only in part the word may be empty, and then only a
    // cut armed without a word applies.
    const size_t at = FindNoCase(ahead.substr(0, ahead.find('\x03')), "Command=\"");
    if (at == std::string::npos) return std::string();
    const size_t end = ahead.find('"', at + 9);
    return end == std::string::npos ? std::string() : ahead.substr(at + 9, end - at - 9);
}

// Takes effect at the next frame that starts, even when the driver is in the middle of one now. A
// byte of 0 or less disarms it.
void ConformHost::ArmCutFromExchange(int byte, const std::string &word)
{
    std::lock_guard<std::mutex> lock(mutex_);
    cutRxAt_ = byte;
    cutRxWord_ = word;
    cutRxSeen_ = -1;
    counts_.cutPending = byte > 0;
}

void ConformHost::ArmCutToExchange(int byte, const std::string &word)
{
    std::lock_guard<std::mutex> lock(mutex_);
    cutTxAt_ = byte;
    cutTxWord_ = word;
    counts_.cutPending = byte > 0;
}

// A new silence replaces the one under way, and its end is counted from now. The note keeps five
// characters of the number, so 2.5 is shown as 2.500.
void ConformHost::Silence(double seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    silentUntil_ = log_->Now() + seconds;
    log_->Note("hotel: falls silent for " + std::to_string(seconds).substr(0, 5) + " s");
}

// ---------------------------------------------------------------- Commands and events

void ConformHost::QueueCommands(const std::vector<ScriptedCommand> &commands)
{
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.insert(commands_.end(), commands.begin(), commands.end());
}

// A command the driver has already fetched stays at the front, because CommandDone will take it
// off the queue; with five queued and one fetched, one is left. The bulk is not touched.
void ConformHost::DropCommands()
{
    std::lock_guard<std::mutex> lock(mutex_);
    while (commands_.size() > (fetched_ ? 1u : 0u)) commands_.pop_back();
}

// Sets the number left, replacing that of an earlier bulk. Scripted commands go before it, so they
// can be slipped in while it runs.
void ConformHost::QueueBulk(int count, const ScriptedCommand &command)
{
    std::lock_guard<std::mutex> lock(mutex_);
    bulkLeft_ = count;
    bulk_ = command;
}

// Returns 0 with a command filled in, or 1 when there is none. The command stays in the queue
// until CommandDone, which is why a driver stopped in between is offered it again after Start.
int32_t ConformHost::PendingCommand(HotelCommand *command)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (commands_.empty() && bulkLeft_ <= 0) return 1;
    if (commands_.empty()) {
        current_ = bulk_;
        fetchedBulk_ = true;
    } else {
        current_ = commands_.front();
    }
    fetched_ = true;
    PbxTextAssign(&command->code, current_.code.c_str());
    PbxTextAssign(&command->extension, current_.extension.c_str());
    PbxTextAssign(&command->otherExtension, current_.otherExtension.c_str());
    command->dndOn = current_.dndOn ? 1 : 0;
    // One more than the outcomes so far: after three finished scripted commands the next has key
    // 4. Bulk commands add no outcome, so they do not move it on.
    command->lookupKey = static_cast<int32_t>(outcomes_.size() + 1);
    if (current_.code == "64") {
        const DateTimeValue when = DateTimeFromText(current_.wakeAt);
        command->wakeDate = when;
        command->wakeTime = when;
    }
    if (!fetchedBulk_) log_->SetLabel("command: " + current_.name);
    return 0;
}

// Answers only for the extensions of the command now fetched; for any other, the driver's guest
// record is left as it came.
void ConformHost::GuestFor(const std::string &extension, GuestInfo *guest)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fetched_ || (extension != current_.extension && extension != current_.otherExtension)) return;
    PbxTextAssign(&guest->namePart1, current_.namePart1.c_str());
    PbxTextAssign(&guest->namePart2, current_.namePart2.c_str());
    PbxTextAssign(&guest->language, current_.language.c_str());
}

void ConformHost::CommandDone()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A second report for the same command is ignored, as it would otherwise take the next one off
    // the queue.
    if (!fetched_) return;
    fetched_ = false;
    if (fetchedBulk_) {
        fetchedBulk_ = false;
        if (bulkLeft_ > 0) --bulkLeft_;
        return;
    }
    CommandOutcome outcome;
    outcome.command = current_;
    outcome.done = true;
    outcomes_.push_back(outcome);
    if (!commands_.empty()) commands_.pop_front();
}

// The code is added to the last outcome, so it counts only after CommandDone has made that outcome
// and before the next command is fetched. Codes for the bulk's command are not kept.
void ConformHost::CommandError(const std::string &code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (bulk_.code.empty() || current_.name != bulk_.name) {
        if (!outcomes_.empty() && !fetched_) outcomes_.back().resultCode = code;
    }
}

// Must come before the driver acknowledges the message, since Handling passes over those that
// already have an ack.
void ConformHost::Stored(const std::string &how)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (Handed *h = Handling()) h->stored = how;
}

void ConformHost::Show(const std::string &line)
{
    // Converted and trimmed before the lock, as this needs nothing shared.
    std::string text = Cp1250ToUtf8(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::lock_guard<std::mutex> lock(mutex_);
    // The bulk's lines are many and all alike: counted, not kept.
    if (fetchedBulk_ || (bulkLeft_ > 0 && commands_.empty())) {
        ++bulkShown_;
        return;
    }
    log_->Note("operator: " + text);
    operatorLines_.push_back(text);
}

// ---------------------------------------------------------------- Views

LiveCounts ConformHost::Counts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    LiveCounts c = counts_;
    c.oldestUnanswered = waitingSince_;
    // Delayed acknowledgements still count as faults to come: two armed and one waiting give 3, so
    // 0 means that none is still to be sent.
    c.faultsLeft = ackFaultCount_ + static_cast<int>(delayed_.size());
    c.commandsLeft = static_cast<int>(commands_.size());
    c.bulkLeft = bulkLeft_;
    c.running = running_.load();
    return c;
}

std::vector<CommandOutcome> ConformHost::Outcomes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_;
}

std::vector<std::string> ConformHost::OperatorLines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return operatorLines_;
}

// A copy, because the driver's thread goes on adding entries and filling in their ack and stored
// fields.
std::vector<ConformHost::Handed> ConformHost::HandedMessages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return handed_;
}
