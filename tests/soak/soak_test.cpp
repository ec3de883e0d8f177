// Soak runs through Run against the loaded module: an in-process exchange
// that sends every kind of event with random gaps in the byte stream, a
// stream of hotel commands, and a link that drops every few thousand
// messages; then an idle driver over sixty days of clock.
//
// The exchange keeps up to three events in flight, takes the driver's
// acknowledgement of each by its sequence number, and sends an event again
// only when the link dropped before its acknowledgement came (or, counted
// as a loss, after 30 s without one). The host counts what reaches it by
// the event's own number, so a lost or repeated event shows.
//
// The CTest run uses small sizes; `soak_tests --full` runs the full sizes
// (one million events, a hundred thousand commands) and prints the figures.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "driven_clock.h"
#include "driver_library.h"
#include "pbxdriver.h"

namespace {

// Set by main before the tests start; each traffic test reads it once to choose its sizes.
bool fullSizes = false;

// Resident memory of this process in KiB (0 where it cannot be read).
long ResidentKiB()
{
#ifdef _WIN32
    // With 0 for each reading, the growth check of the full run compares a difference of 0 with
    // its bound.
    return 0;
#else
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    if (!(statm >> size >> resident)) return 0;
    // The second field of statm counts pages, so it is scaled by the page size: 2500 pages of 4096
    // bytes give 2500 * 4 = 10000 KiB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
#endif
}

// A 32-bit xorshift generator. The state must never be 0, because shifts and exclusive-ors of 0
// give 0 again for ever. The same seed gives the same sequence, so a run can be repeated.
struct Random {
    uint32_t state;
    uint32_t Next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // Gives 0 to n - 1; n must not be 0, since the remainder would divide by it.
    uint32_t Below(uint32_t n) { return Next() % n; }
};

// The number in Sequence="..." of a message the driver sent.
int32_t SequenceOf(const std::string &message)
{
    // The searched text is 10 characters long, so at + 10 is the first digit, and atoi stops at
    // the closing quote. The -1 for a message without a number matches no event in flight, whose
    // numbers run from 0 to 16380.
    const size_t at = message.find("Sequence=\"");
    return at == std::string::npos ? -1 : std::atoi(message.c_str() + at + 10);
}

std::string Data(const char *field, const std::string &value)
{
    // The value goes in unescaped, so callers may pass only text without quotes or markup, as the
    // digits, dates and TRUE used here are.
    return "<Data Field=\"" + std::string(field) + "\" Value=\"" + value + "\" Type=\"String\"/>";
}

// The event number `id` as one message of the kind id % 7.
std::string EventText(uint32_t id, int32_t sequence)
{
    // The order of these names must match the cases of the switch below, because the same index
    // picks both: id 9 gives kind 2, an alarmSet with a timestamp.
    static const char *const commands[] = {"roomStatus", "callInfo", "alarmSet", "alarmUnset",
                                           "alarmStatus", "doNotDisturb", "keepAlive"};
    // The event number travels as the extension. The host's callbacks turn it back into a number,
    // which is how a delivery is matched to the event that caused it.
    const std::string ext = std::to_string(id);
    const int kind = static_cast<int>(id % 7);
    std::string data;
    switch (kind) {
    case 0: data = Data("exten", ext) + Data("statusCode", "3"); break;
    case 1:
        data = Data("exten", ext) + Data("dst", "0981234") + Data("billsec", "65") + Data("price", "1.50") +
               Data("callDate", "2009-03-05 09:01:02");
        break;
    case 2: data = Data("exten", ext) + Data("timestamp", "2009-03-06 06:30:00"); break;
    case 3: data = Data("exten", ext); break;
    case 4: data = Data("exten", ext) + Data("status", "2"); break;
    case 5: data = Data("exten", ext) + Data("flag", "TRUE"); break;
    // A keepAlive has no extension field, so its timestamp carries the event number; ShowMessage
    // reads it back from the operator line.
    default: data = Data("timestamp", ext); break;
    }
    return "<Msg Command=\"" + std::string(commands[kind]) + "\" Sequence=\"" + std::to_string(sequence) + "\">" +
           data + "</Msg>";
}

std::string Frame(const std::string &text)
{
    // A frame is byte 2, two header characters, the text and byte 3. The literal is split after
    // \x02 because a hex escape takes in as many hex digits as follow, and the two zeros would
    // become part of it.
    return std::string("\x02" "00") + text + "\x03";
}

struct SoakSizes {
    uint32_t events;
    uint32_t commands;
    uint32_t dropEvery;   // events between link drops
    // Also part of the trace file's name, see TracePath. Only the pointer is passed on to the
    // context, so the text must outlive the run.
    const char *driverName;
};

// The callbacks count most of these as they happen; Finish adds the totals that come from the
// per-event and per-command arrays, and Soak fills in the resident memory at the start.
struct Figures {
    uint64_t eventsAcknowledged = 0;
    uint64_t deliveries = 0;         // events handed to the host, repeats included
    uint64_t lost = 0;               // never acknowledged, or sent again without a drop
    uint64_t duplicated = 0;         // handed to the host more than once
    uint64_t resentAfterDrops = 0;   // unacknowledged at a drop, sent again
    uint64_t strayAcks = 0;          // acknowledgements of no event in flight
    uint64_t commandsDone = 0;
    uint64_t commandsDoneTwice = 0;
    uint64_t commandsReceivedTwice = 0;
    uint64_t drops = 0;
    uint64_t passes = 0;
    uint64_t sends = 0;
    uint64_t rxTraceLines = 0;       // read calls that delivered payload bytes
    uint64_t linkEventLines = 0;     // loss, recovery and timeout lines, and the start line
    uint64_t traceFailures = 0;
    // Read once the driver is loaded but before the host exists; the warm reading follows when a
    // tenth of the events have been produced, the end reading in Finish.
    long residentStartKiB = 0;
    long residentWarmKiB = 0;
    long residentEndKiB = 0;
    uint64_t fetched = 0;
};

// Plays both the host and the telephone exchange behind the link. Run calls the static callbacks,
// which find the object through the host handle. ReadByte feeds the driver and moves the clock,
// SendData takes its acknowledgements and commands, and GetLinkState stages the drops. The state
// has no lock, so callbacks must come one at a time.
class SoakHost {
public:
    explicit SoakHost(const SoakSizes &sizes) : sizes_(sizes)
    {
        std::memset(&context_, 0, sizeof context_);
        // The context holds this object's address, so the host must stay where it is until Run has
        // returned.
        context_.hostHandle = this;
        context_.GetGuestInfo = &GetGuestInfo;
        context_.GetPendingCommand = &GetPendingCommand;
        context_.CommandDone = &CommandDone;
        context_.CommandError = &CommandError;
        context_.ReadByte = &ReadByte;
        context_.SendData = &SendData;
        context_.IsStopRequested = &IsStopRequested;
        context_.PostCallRecord = &PostCallRecord;
        context_.PostRoomEvent = &PostRoomEvent;
        context_.PostWakeUpEvent = &PostWakeUpEvent;
        context_.ShowMessage = &ShowMessage;
        context_.SetLinkFault = &SetLinkFault;
        context_.GetLinkState = &GetLinkState;
        context_.ResetLink = &ResetLink;
        context_.driverName = sizes_.driverName;
        context_.driverNumber = 3;
        // The arrays get their full size here, before the run, so they do not grow between the
        // warm and the final memory reading.
        delivered_.assign(sizes.events, 0);
        acked_.assign(sizes.events, 0);
        commandDone_.assign(sizes.commands, 0);
        commandSeen_.assign(sizes.commands, 0);
    }

    const DriverContext *Context() const { return &context_; }

    // Call it once, after Run has returned: it adds to the running figures, so a second call would
    // count the totals twice. An event that timed out in Produce and was never acknowledged counts
    // twice in lost, once there and once here.
    Figures Finish()
    {
        for (uint32_t id = 0; id < sizes_.events; ++id) {
            if (!acked_[id]) ++figures_.lost;
            if (delivered_[id] > 1) ++figures_.duplicated;
            // acked_ holds 0 or 1, while delivered_ holds a count. An event handed over twice adds
            // 1 to duplicated and 2 to deliveries.
            figures_.eventsAcknowledged += acked_[id];
            figures_.deliveries += delivered_[id];
        }
        for (uint32_t id = 0; id < sizes_.commands; ++id) {
            figures_.commandsDone += commandDone_[id] > 0;
            figures_.commandsDoneTwice += commandDone_[id] > 1;
            figures_.commandsReceivedTwice += commandSeen_[id] > 1;
        }
        figures_.residentEndKiB = ResidentKiB();
        return figures_;
    }

private:
    // Ties an event to the sequence number of its latest sending. The id stays the same when the
    // event is sent again; the sequence number is new each time.
    struct InFlight {
        uint32_t id;
        int32_t sequence;
    };

    static SoakHost *Self(PbxHostHandle h) { return static_cast<SoakHost *>(h); }

    void Deliver(uint32_t id)
    {
        // Numbers out of range are ignored. A negative number read from text turns into a very
        // large unsigned one, -1 into 4294967295, and drops out here too.
        if (id < sizes_.events) ++delivered_[id];
    }

    // The exchange: new events while fewer than three are in flight, now
    // and then two in one frame, and events sent again after a silence.
    void Produce()
    {
        const uint64_t now = DrivenClockMs();
        // The silence is measured on the driven clock from the last acknowledgement, or from the
        // sending that ended an empty window. At exactly 30000 ms the events still count as in
        // flight.
        if (!inFlight_.empty() && now - lastAckMs_ > 30000) {
            // No acknowledgement for 30 s without a drop: the driver lost them.
            figures_.lost += inFlight_.size();
            // Walking forward while pushing to the front reverses the order: 5, 6, 7 in flight are
            // sent again as 7, 6, 5. The tallies go by event number and do not depend on the
            // order.
            for (const InFlight &f : inFlight_) resend_.push_front(f.id);
            inFlight_.clear();
        }
        int frames = 0;
        // At most three events wait for an acknowledgement and at most two frames are queued in
        // one call. Events to be sent again go before new ones.
        while (inFlight_.size() < 3 && (!resend_.empty() || nextEvent_ < sizes_.events) && frames < 2) {
            std::string payload;
            // About one frame in ten may carry two messages. The inner loop checks the window
            // again, so with two events already in flight the second message is left out.
            const int count = rng_.Below(10) == 0 ? 2 : 1;
            for (int i = 0; i < count && inFlight_.size() < 3 && (!resend_.empty() || nextEvent_ < sizes_.events); ++i) {
                uint32_t id;
                if (!resend_.empty()) {
                    id = resend_.front();
                    resend_.pop_front();
                } else {
                    id = nextEvent_++;
                    // Only new events come through here, so the warm reading is taken once: at id
                    // 100000 of a million.
                    if (id == sizes_.events / 10) figures_.residentWarmKiB = ResidentKiB();
                }
                const int32_t sequence = exchangeSequence_;
                // The numbers run from 0 to 16380 and start over. With no more than three events
                // in flight, two of them never share a number.
                exchangeSequence_ = exchangeSequence_ == 16380 ? 0 : exchangeSequence_ + 1;
                if (!payload.empty()) payload += '\n';
                payload += EventText(id, sequence);
                inFlight_.push_back(InFlight{id, sequence});
                // An empty window has no silence to measure, so the clock starts with its first
                // event; otherwise the time since some old acknowledgement could pass for a 30 s
                // silence.
                if (inFlight_.size() == 1) lastAckMs_ = now;
                // Events sent again count here too. The drop is only marked, and GetLinkState
                // carries it out when the driver next asks, so that the driver learns of the loss
                // through its own link check.
                if (++sinceDrop_ >= sizes_.dropEvery) {
                    sinceDrop_ = 0;
                    dropPending_ = true;
                }
            }
            Push(Frame(payload));
            ++frames;
        }
    }

    void Push(const std::string &bytes)
    {
        for (unsigned char c : bytes) link_.push_back(c);
    }

    // The link drops: bytes on their way are lost, the events not yet
    // acknowledged are sent again after the recovery, numbered afresh.
    void Drop()
    {
        ++figures_.drops;
        // This also throws away acknowledgements of the driver's own messages that it has not read
        // yet.
        link_.clear();
        figures_.resentAfterDrops += inFlight_.size();
        // Walking backwards while pushing to the front keeps the order: 5, 6, 7 in flight are sent
        // again as 5, 6, 7, ahead of what already waited.
        for (auto it = inFlight_.rbegin(); it != inFlight_.rend(); ++it) resend_.push_front(it->id);
        inFlight_.clear();
        exchangeSequence_ = 0;
        // Above 0 the link is down: ReadByte and SendData refuse until GetLinkState has counted
        // this to 0.
        downPolls_ = 3;
    }

    bool Finished() const
    {
        // Unread bytes and an open command hold the run open as well; without them Run could be
        // stopped before the driver has read the last acknowledgement or reported its last command
        // done.
        return nextEvent_ >= sizes_.events && inFlight_.empty() && resend_.empty() && link_.empty() &&
               nextCommand_ >= sizes_.commands && !commandOpen_;
    }

    static void PBX_CALL GetGuestInfo(PbxHostHandle, PbxText extension, GuestInfo *guest)
    {
        // The callback receives its own reference to the extension and must release it, or each
        // call would leave one text behind.
        PbxTextRelease(extension);
        // The names contain bytes above 0x7F, so the driver has to handle text that is not plain
        // ASCII.
        PbxTextAssign(&guest->namePart1, "\x8A" "ime");
        PbxTextAssign(&guest->namePart2, "\xD0" "uri\xE6");
        PbxTextAssign(&guest->language, "hrvatski");
    }

    static int32_t PBX_CALL GetPendingCommand(PbxHostHandle h, HotelCommand *command)
    {
        SoakHost *host = Self(h);
        // One command every few passes, while the link is up.
        if (host->nextCommand_ >= host->sizes_.commands || host->rng_.Below(4) != 0) return 1;
        static const char *const codes[] = {"76", "77", "51", "64", "65", "53", "66", "67"};
        // The command's number becomes its extension. SendData finds it in the outgoing message
        // and CommandDone in the finished command, so a repeat shows at either end.
        const uint32_t id = host->nextCommand_++;
        PbxTextAssign(&command->code, codes[id % 8]);
        PbxTextAssign(&command->extension, std::to_string(id).c_str());
        PbxTextAssign(&command->otherExtension, "999");
        command->wakeDate = DateTimeValue{39878.0, 0};
        command->wakeTime = DateTimeValue{36161.25, 0};
        command->dndOn = 1;
        // Keeps Finished false until CommandDone clears it.
        host->commandOpen_ = true;
        ++host->figures_.fetched;
        return 0;
    }

    static void PBX_CALL CommandDone(PbxHostHandle h, HotelCommand *command)
    {
        SoakHost *host = Self(h);
        // The command comes back with the extension that GetPendingCommand gave it, which is the
        // index into commandDone_.
        const uint32_t id = static_cast<uint32_t>(std::atoi(command->extension));
        if (id < host->sizes_.commands) ++host->commandDone_[id];
        host->commandOpen_ = false;
        host->lastProgressMs_ = DrivenClockMs();
    }

    // Counts nothing: a command reported only here stays missing from commandsDone, and the check
    // on that figure shows it.
    static void PBX_CALL CommandError(PbxHostHandle, const char *, HotelCommand *) {}

    // Gives 0 with a byte, 1 when none is ready and -99 while the link is down. The clock of the
    // soak run moves only in this callback, so the driver's timeouts and the 30 s and one-hour
    // limits all depend on its being called.
    static int32_t PBX_CALL ReadByte(PbxHostHandle h, unsigned char *out)
    {
        SoakHost *host = Self(h);
        if (host->downPolls_ > 0) {
            // Time must pass during an outage too, or whatever the driver times by the clock would
            // stand still.
            DrivenClockAdvanceMs(1000);
            host->runOpen_ = false;
            return -99;
        }
        // New traffic is made only when the previous bytes have been read, so the queue stays at a
        // few frames however many events the run has.
        if (host->link_.empty()) host->Produce();
        // Besides an empty queue, about one read in 64 finds a gap, at any position, even inside
        // the header. A frame of 128 bytes is thus cut about twice, and the driver must carry a
        // partial message over to later reads.
        if (host->link_.empty() || host->rng_.Below(64) == 0) {
            // A gap in the byte stream: the link waits a little.
            DrivenClockAdvanceMs(1 + host->rng_.Below(20));
            host->runOpen_ = false;
            return 1;
        }
        const unsigned char byte = host->link_.front();
        host->link_.pop_front();
        // Counts the trace lines to expect, one for each unbroken run of payload bytes. Byte 2
        // announces two header characters, which do not count; byte 3, a gap or an outage ends a
        // run. Byte 2, the header, "ab", a gap, "c" and byte 3 make two lines.
        if (host->headerLeft_ > 0) {
            --host->headerLeft_;
        } else if (byte == 2) {
            host->headerLeft_ = 2;
        } else if (byte == 3) {
            host->runOpen_ = false;
        } else if (!host->runOpen_) {
            host->runOpen_ = true;
            ++host->figures_.rxTraceLines;
        }
        *out = byte;
        return 0;
    }

    static int32_t PBX_CALL SendData(PbxHostHandle h, const char *bytes, int32_t length)
    {
        SoakHost *host = Self(h);
        // A refused message is not counted as sent, so it adds nothing to the expected trace
        // lines.
        if (host->downPolls_ > 0) return -99;
        ++host->figures_.sends;
        const std::string message(bytes, static_cast<size_t>(length));
        const int32_t sequence = SequenceOf(message);
        // The compared prefix is exactly 32 characters long, up to and including the quote after
        // the command name.
        if (message.compare(0, 32, "<Msg Command=\"*Acknowledgement*\"") == 0) {
            auto it = std::find_if(host->inFlight_.begin(), host->inFlight_.end(),
                                   [&](const InFlight &f) { return f.sequence == sequence; });
            if (it == host->inFlight_.end()) {
                ++host->figures_.strayAcks;
            } else {
                // The event must be marked before the erase, which makes the iterator invalid.
                // Leaving the window makes room for Produce to send the next event.
                host->acked_[it->id] = 1;
                host->inFlight_.erase(it);
                host->lastAckMs_ = DrivenClockMs();
                host->lastProgressMs_ = host->lastAckMs_;
            }
        } else {
            // This text is 21 characters long, so at + 21 is the first digit of the extension. A
            // message without the field is not a numbered command, but it is answered like the
            // others.
            const size_t at = message.find("Field=\"exten\" Value=\"");
            if (at != std::string::npos) {
                const uint32_t id = static_cast<uint32_t>(std::atoi(message.c_str() + at + 21));
                if (id < host->sizes_.commands) ++host->commandSeen_[id];
            }
            // The exchange answers every message of the driver's own.
            host->Push(Frame("<Msg Command=\"*Acknowledgement*\" Sequence=\"" + std::to_string(sequence) +
                             "\"><Data Field=\"Success\" Value=\"TRUE\" Type=\"Boolean\"/></Msg>"));
        }
        return 0;
    }

    // The stall limit ends a run that would otherwise go on for ever; the missing events or
    // commands then fail the checks in ExpectNothingLost. An acknowledgement, a finished command
    // and a recovered link count as progress.
    static int32_t PBX_CALL IsStopRequested(PbxHostHandle h)
    {
        SoakHost *host = Self(h);
        // Stuck: nothing moves for a simulated hour.
        return host->Finished() || DrivenClockMs() - host->lastProgressMs_ > 3600000;
    }

    static void PBX_CALL PostCallRecord(PbxHostHandle h, int32_t, const DateTimeValue *, const DateTimeValue *,
                                        const TimeSpanValue *, const char *extension, int32_t, double,
                                        const char *)
    {
        // The extension is the number that EventText wrote, so the record leads straight back to
        // its event.
        Self(h)->Deliver(static_cast<uint32_t>(std::atoi(extension)));
    }

    static void PBX_CALL PostRoomEvent(PbxHostHandle h, const char *, const DateTimeValue *,
                                       const DateTimeValue *, const char *extension, const char *,
                                       const char *)
    {
        Self(h)->Deliver(static_cast<uint32_t>(std::atoi(extension)));
    }

    static void PBX_CALL PostWakeUpEvent(PbxHostHandle h, const char *, const DateTimeValue *,
                                         const DateTimeValue *, const char *extension,
                                         const DateTimeValue *, const char *)
    {
        Self(h)->Deliver(static_cast<uint32_t>(std::atoi(extension)));
    }

    static void PBX_CALL ShowMessage(PbxHostHandle h, const DateTimeValue *, const char *line)
    {
        SoakHost *host = Self(h);
        // Two kinds of event are recognised by the operator line they cause, and the number
        // follows the fixed text. These prefixes must match the driver's wording exactly, or the
        // events would count as not delivered. sizeof includes the closing zero, hence the - 1.
        static const char kDnd[] = "Do Not Disturb: TRUE za ";
        static const char kKeepAlive[] = "Primljena je Keep Alive poruka (";
        if (std::strncmp(line, kDnd, sizeof kDnd - 1) == 0) {
            host->Deliver(static_cast<uint32_t>(std::atoi(line + sizeof kDnd - 1)));
        } else if (std::strncmp(line, kKeepAlive, sizeof kKeepAlive - 1) == 0) {
            host->Deliver(static_cast<uint32_t>(std::atoi(line + sizeof kKeepAlive - 1)));
        } else if (std::strncmp(line, "Nije uspjelo zapisivanje u TRACE datoteku ", 42) == 0) {
            // Only the fixed first 42 characters are compared, so whatever follows them may vary.
            ++host->figures_.traceFailures;
        } else if (std::strcmp(line, "Prekinuta je veza sa telefonskom centralom") == 0 ||
                   std::strcmp(line, "Ponovo je uspostavljena veza sa telefonskom centralom") == 0 ||
                   std::strcmp(line, "Istek vremena za odgovor: Telefonska Centrala se ne odaziva") == 0 ||
                   std::strcmp(line, "Telefonska centrala ne odgovara na poruku keepAlive") == 0) {
            // These lines are compared whole. Each one is expected to have a line of its own in
            // the trace, see TraceLinesMatchTheTraffic.
            ++host->figures_.linkEventLines;
        }
    }

    static void PBX_CALL SetLinkFault(PbxHostHandle, int32_t) {}

    // Gives -1 while the link is down, 1 on the call that finds it up again and 0 otherwise. A
    // drop gives -1 at once and sets downPolls_ to 3; the next calls bring it to 2 and 1, still
    // with -1, and the fourth reaches 0 and gives 1.
    static int32_t PBX_CALL GetLinkState(PbxHostHandle h)
    {
        SoakHost *host = Self(h);
        ++host->figures_.passes;
        if (host->downPolls_ > 0) {
            if (--host->downPolls_ > 0) return -1;
            // The drop may have cut a frame in its header or payload, so the byte tracking starts
            // afresh. The two times are reset because the outage must not count as silence or as a
            // stall.
            host->runOpen_ = false;
            host->headerLeft_ = 0;
            host->lastAckMs_ = DrivenClockMs();
            host->lastProgressMs_ = host->lastAckMs_;
            return 1;  // the link has just come up
        }
        if (host->dropPending_) {
            host->dropPending_ = false;
            // Frames queued since the mark was set may have been read in part; Drop discards the
            // rest.
            host->Drop();
            return -1;
        }
        return 0;
    }

    static void PBX_CALL ResetLink(PbxHostHandle) {}

    SoakSizes sizes_;
    DriverContext context_;
    Figures figures_;
    // A fixed seed that is not 0, so each run draws the same sequence of random numbers.
    Random rng_{0x9E3779B9u};

    std::deque<unsigned char> link_;  // bytes on their way to the driver
    std::deque<InFlight> inFlight_;
    std::deque<uint32_t> resend_;
    uint32_t nextEvent_ = 0;
    int32_t exchangeSequence_ = 0;
    uint32_t sinceDrop_ = 0;
    bool dropPending_ = false;
    int downPolls_ = 0;
    uint64_t lastAckMs_ = 0;
    // Must equal the clock that Soak sets before the run. A smaller value would count time before
    // the start as a stall, and a larger one would make the unsigned difference huge and stop the
    // run at once.
    uint64_t lastProgressMs_ = 1000000;
    bool runOpen_ = false;
    int headerLeft_ = 0;

    uint32_t nextCommand_ = 0;
    bool commandOpen_ = false;

    std::vector<uint8_t> delivered_;
    std::vector<uint8_t> acked_;
    std::vector<uint8_t> commandDone_;
    std::vector<uint8_t> commandSeen_;
};

Figures Soak(const SoakSizes &sizes)
{
    DrivenClockSetMs(1000000);
    DrivenClockSetLocal(2009, 3, 5, 9, 5, 7);
    DriverLibrary driver;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns one.
    EXPECT_TRUE(driver.Load()) << driver.Error();
    // Taken after the load and before the host allocates its arrays, so the module is included and
    // the arrays are not.
    const long start = ResidentKiB();
    SoakHost host(sizes);
    EXPECT_EQ(driver.Run(host.Context()), 0);
    Figures f = host.Finish();
    f.residentStartKiB = start;
    driver.Unload();
    std::printf("soak: %u events, %u commands, %llu link drops, %llu passes\n", sizes.events, sizes.commands,
                static_cast<unsigned long long>(f.drops), static_cast<unsigned long long>(f.passes));
    std::printf("soak: events acknowledged %llu, handed to the host %llu, lost %llu, duplicated %llu, "
                "sent again after drops %llu, stray acknowledgements %llu\n",
                static_cast<unsigned long long>(f.eventsAcknowledged), static_cast<unsigned long long>(f.deliveries),
                static_cast<unsigned long long>(f.lost), static_cast<unsigned long long>(f.duplicated),
                static_cast<unsigned long long>(f.resentAfterDrops), static_cast<unsigned long long>(f.strayAcks));
    std::printf("soak: commands fetched %llu, done %llu, done twice %llu, sent twice %llu\n",
                static_cast<unsigned long long>(f.fetched), static_cast<unsigned long long>(f.commandsDone),
                static_cast<unsigned long long>(f.commandsDoneTwice),
                static_cast<unsigned long long>(f.commandsReceivedTwice));
    std::printf("soak: resident memory %ld KiB at the start, %ld KiB after warm-up, %ld KiB at the end\n",
                f.residentStartKiB, f.residentWarmKiB, f.residentEndKiB);
    return f;
}

void ExpectNothingLost(const Figures &f, const SoakSizes &sizes)
{
    EXPECT_EQ(f.lost, 0u);
    EXPECT_EQ(f.duplicated, 0u);
    EXPECT_EQ(f.eventsAcknowledged, sizes.events);
    EXPECT_EQ(f.deliveries, sizes.events);
    EXPECT_EQ(f.strayAcks, 0u);
    EXPECT_EQ(f.fetched, sizes.commands);
    EXPECT_EQ(f.commandsDone, sizes.commands);
    EXPECT_EQ(f.commandsDoneTwice, 0u);
    EXPECT_EQ(f.commandsReceivedTwice, 0u);
    // Integer division, less one because a marked drop takes place only at the next link check:
    // 20000 events with a drop every 3000 give 6, so at least 5 drops are required.
    EXPECT_GE(f.drops, sizes.events / sizes.dropEvery - 1);
}

std::string TracePath(const char *name, const char *date)
{
    // The 3 is the driver number that SoakHost puts in the context; the two must change together.
    // A name looks like 20090305-SOAK-3.trace.
    return ProgramFolder() + date + "-" + name + "-3.trace";
}

size_t TraceLines()
{
    size_t lines = 0;
    for (const char *date : {"20090305", "20090306", "20090307"}) {
        std::ifstream in(TracePath("SOAK", date), std::ios::binary);
        // Binary mode keeps each \r\n as it stands in the file. A day without a file reads as
        // empty and adds no lines.
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Counts line ends, going on two characters past each: "a\r\nb\r\n" gives 2, and a last
        // line without its end would not count.
        for (size_t at = all.find("\r\n"); at != std::string::npos; at = all.find("\r\n", at + 2)) ++lines;
    }
    return lines;
}

void RemoveTraces()
{
    // The result of remove is ignored, since a day without a trace file is normal.
    for (const char *date : {"20090305", "20090306", "20090307"}) std::remove(TracePath("SOAK", date).c_str());
}

TEST(Soak, EventsAndCommandsThroughDropsAndGaps)
{
    // Tracing fails (a folder stands in each day's file): file I/O would
    // only slow the run.
    const SoakSizes sizes = fullSizes ? SoakSizes{1000000, 100000, 3000, "SOAK-UNTRACED"}
                                      : SoakSizes{20000, 2000, 3000, "SOAK-UNTRACED"};
    // Soak sets the same date again, so the blocked files and the run start from the same day.
    DrivenClockSetLocal(2009, 3, 5, 9, 5, 7);
    const std::vector<std::string> blocked = BlockTraceFiles(sizes.driverName, 3, 10);
    const Figures f = Soak(sizes);
    UnblockTraceFiles(blocked);
    ExpectNothingLost(f, sizes);
    if (fullSizes) {
        // After the first tenth of the events, the other nine tenths may add at most 1 MiB.
        EXPECT_LE(f.residentEndKiB - f.residentWarmKiB, 1024) << "resident memory grows";
    }
}

TEST(Soak, TraceLinesMatchTheTraffic)
{
    // Lines left by an earlier run would be counted with those of this one, so the files go before
    // the run as well as after it.
    RemoveTraces();
    const SoakSizes sizes = fullSizes ? SoakSizes{100000, 10000, 3000, "SOAK"} : SoakSizes{5000, 500, 2000, "SOAK"};
    const Figures f = Soak(sizes);
    ExpectNothingLost(f, sizes);
    const size_t lines = TraceLines();
    RemoveTraces();
    // A line that could not be written would be missing from the count below, so this shows the
    // cause when the totals differ.
    EXPECT_EQ(f.traceFailures, 0u);
    // One line for each read that brought payload bytes, each message sent,
    // each link event, and the start and end lines.
    const uint64_t expected = f.rxTraceLines + f.sends + f.linkEventLines + 2;
    std::printf("soak: trace lines %zu: %llu received, %llu sent, %llu link events, the start and end lines\n", lines,
                static_cast<unsigned long long>(f.rxTraceLines), static_cast<unsigned long long>(f.sends),
                static_cast<unsigned long long>(f.linkEventLines));
    // An exact match: a line too many fails as well as a line too few. With 10 reads, 8 messages
    // and 2 link events the trace must hold 22 lines.
    EXPECT_EQ(lines, expected);
}

// ------------------------------------------------------------------------
// Sixty idle days: the exchange answers every keep-alive at once, the link
// waits a second whenever no byte is there, and the 32-bit millisecond
// counter wraps twice (the clock starts a day before its first wrap).

class IdleHost {
public:
    IdleHost()
    {
        std::memset(&context_, 0, sizeof context_);
        context_.hostHandle = this;
        context_.GetPendingCommand = [](PbxHostHandle, HotelCommand *) -> int32_t { return 1; };
        // Never called on an idle link, but a record without them is refused.
        context_.GetGuestInfo = [](PbxHostHandle, PbxText extension, GuestInfo *) { PbxTextRelease(extension); };
        context_.CommandDone = [](PbxHostHandle, HotelCommand *) {};
        context_.CommandError = [](PbxHostHandle, const char *, HotelCommand *) {};
        context_.PostCallRecord = [](PbxHostHandle, int32_t, const DateTimeValue *, const DateTimeValue *,
                                     const TimeSpanValue *, const char *, int32_t, double, const char *) {};
        context_.PostRoomEvent = [](PbxHostHandle, const char *, const DateTimeValue *, const DateTimeValue *,
                                    const char *, const char *, const char *) {};
        context_.PostWakeUpEvent = [](PbxHostHandle, const char *, const DateTimeValue *, const DateTimeValue *,
                                      const char *, const DateTimeValue *, const char *) {};
        context_.ReadByte = &ReadByte;
        context_.SendData = &SendData;
        // The run ends by the clock alone, which ReadByte moves on.
        context_.IsStopRequested = [](PbxHostHandle h) -> int32_t {
            return DrivenClockMs() >= static_cast<IdleHost *>(h)->endMs_;
        };
        context_.ShowMessage = [](PbxHostHandle, const DateTimeValue *, const char *) {};
        // Adds up the fault values, so the sum stays 0 as long as the driver reports only 0.
        context_.SetLinkFault = [](PbxHostHandle h, int32_t fault) { static_cast<IdleHost *>(h)->faults_ += fault; };
        context_.GetLinkState = [](PbxHostHandle) -> int32_t { return 0; };
        context_.ResetLink = [](PbxHostHandle h) { ++static_cast<IdleHost *>(h)->resets_; };
        context_.driverName = "IDLE-UNTRACED";
        context_.driverNumber = 3;
    }

    const DriverContext *Context(uint64_t endMs)
    {
        // The end must be set before Run gets the context, because the stop check compares the
        // clock with it from its first call.
        endMs_ = endMs;
        return &context_;
    }

    std::vector<uint64_t> keepAlives;  // the driven clock at each keep-alive sent
    int faults_ = 0;
    int resets_ = 0;

private:
    static int32_t PBX_CALL ReadByte(PbxHostHandle h, unsigned char *out)
    {
        IdleHost *host = static_cast<IdleHost *>(h);
        if (host->link_.empty()) {
            // The only place where the clock moves in the idle run. Time therefore passes in whole
            // seconds, and intervals between keep-alives can be checked to the millisecond.
            DrivenClockAdvanceMs(1000);
            return 1;
        }
        *out = static_cast<unsigned char>(host->link_.front());
        host->link_.pop_front();
        return 0;
    }

    static int32_t PBX_CALL SendData(PbxHostHandle h, const char *bytes, int32_t length)
    {
        IdleHost *host = static_cast<IdleHost *>(h);
        const std::string message(bytes, static_cast<size_t>(length));
        // The time is taken before the answer is queued; no clock time passes within this call.
        if (message.find("Command=\"keepAlive\"") != std::string::npos) host->keepAlives.push_back(DrivenClockMs());
        const std::string ack = Frame("<Msg Command=\"*Acknowledgement*\" Sequence=\"" +
                                      std::to_string(SequenceOf(message)) +
                                      "\"><Data Field=\"Success\" Value=\"TRUE\" Type=\"Boolean\"/></Msg>");
        host->link_.insert(host->link_.end(), ack.begin(), ack.end());
        return 0;
    }

    DriverContext context_;
    uint64_t endMs_ = 0;
    std::deque<char> link_;
};

TEST(Soak, IdleSixtyDaysKeepAliveEvery121Seconds)
{
    const uint64_t day = 86400000;
    // 4294967296 - 86400000 = 4208567296. The counter wraps after one day and again 49.7 days
    // later, near day 50.7, so sixty days hold two wraps.
    const uint64_t start = (uint64_t{1} << 32) - day;  // a day before the counter wraps
    DrivenClockSetMs(start);
    DrivenClockSetLocal(2009, 3, 5, 9, 5, 7);
    const std::vector<std::string> blocked = BlockTraceFiles("IDLE-UNTRACED", 3, 62);
    DriverLibrary driver;
    ASSERT_TRUE(driver.Load()) << driver.Error();
    IdleHost host;
    EXPECT_EQ(driver.Run(host.Context(start + 60 * day)), 0);
    driver.Unload();
    UnblockTraceFiles(blocked);

    // ASSERT, because front() below must not be called on an empty list.
    ASSERT_FALSE(host.keepAlives.empty());
    EXPECT_EQ(host.keepAlives.front() - start, 121000u);
    size_t wrong = 0, wraps = 0;
    for (size_t i = 1; i < host.keepAlives.size(); ++i) {
        wrong += host.keepAlives[i] - host.keepAlives[i - 1] != 121000;
        // The upper 32 bits change exactly when the 32-bit counter wraps between two keep-alives.
        wraps += (host.keepAlives[i] >> 32) != (host.keepAlives[i - 1] >> 32);
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(wraps, 2u);
    // 5184000000 / 121000 is 42842 and a remainder, and the interval left unfinished at the end
    // sends nothing.
    EXPECT_EQ(host.keepAlives.size(), 60 * day / 121000);
    EXPECT_EQ(host.faults_, 0);
    EXPECT_EQ(host.resets_, 0);
    std::printf("idle: %zu keep-alives over 60 days, %zu intervals not 121 s, the 32-bit counter wrapped %zu times\n",
                host.keepAlives.size(), wrong, wraps);
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Google Test has already taken its own options out of argv. Other unknown arguments are
    // ignored, and the flag must be set before the tests run, because they choose their sizes from
    // it.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--full") == 0) fullSizes = true;
    }
    return RUN_ALL_TESTS();
}
