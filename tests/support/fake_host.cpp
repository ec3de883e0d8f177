/*
 * Plays the host's side of the driver's callback table: the callbacks find their FakeHost through
 * the handle, take the next scripted answer and log the call through Record. Input reaches the
 * driver through the reads queue, which a test fills directly or with QueueFrame, and which
 * SendData extends with the replies of exchange. Texts for the driver pass through Assign, which
 * keeps a second reference in held_ for LeakedTexts to check. Set the script first, hand the
 * result of Context to the driver, and call LeakedTexts after the driver has released its records.
 */
#include "fake_host.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calendar.h"
#include "driven_clock.h"

namespace {

std::string Hex(unsigned char byte)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

std::string Span(const TimeSpanValue *span)
{
    // The cast truncates toward zero, so half a second is added away from zero to round to the
    // nearest second: a span computed as 89.9999 s becomes 90.4999 and gives 90, and -89.9999 s
    // gives -90.
    const long long seconds = static_cast<long long>(span->days * 86400.0 + (span->days >= 0 ? 0.5 : -0.5));
    return std::to_string(seconds) + "s/" + std::to_string(span->status);
}

// Four decimals with '.', whatever locale a test has set.
std::string Price(double price)
{
    char text[64];
    const auto done = std::to_chars(text, text + sizeof text, price, std::chars_format::fixed, 4);
    return std::string(text, done.ptr);
}

}  // namespace

FakeHost::FakeHost()
{
    // Clears the whole record, as the name and number are filled in only by Context.
    std::memset(&context_, 0, sizeof context_);
    context_.hostHandle = this;
    context_.GetGuestInfo = &FakeHost::GetGuestInfo;
    context_.GetPendingCommand = &FakeHost::GetPendingCommand;
    context_.CommandDone = &FakeHost::CommandDone;
    context_.CommandError = &FakeHost::CommandError;
    context_.ReadByte = &FakeHost::ReadByte;
    context_.SendData = &FakeHost::SendData;
    context_.IsStopRequested = &FakeHost::IsStopRequested;
    context_.PostCallRecord = &FakeHost::PostCallRecord;
    context_.PostRoomEvent = &FakeHost::PostRoomEvent;
    context_.PostWakeUpEvent = &FakeHost::PostWakeUpEvent;
    context_.ShowMessage = &FakeHost::ShowMessage;
    context_.SetLinkFault = &FakeHost::SetLinkFault;
    context_.GetLinkState = &FakeHost::GetLinkState;
    context_.ResetLink = &FakeHost::ResetLink;
}

FakeHost::~FakeHost()
{
    // Releases what LeakedTexts has not; that method empties held_, so no reference is released
    // twice.
    for (PbxText text : held_) PbxTextRelease(text);
}

void FakeHost::Record(std::string line)
{
    // A driver that loops without end must fail the test, not hang it.
    if (calls.size() > 5000000) {
        std::fprintf(stderr, "FakeHost: more than 5 000 000 callbacks; the driver does not stop\n");
        std::abort();
    }
    if (!finishing_) calls.push_back(std::move(line));
}

void FakeHost::Assign(PbxText *field, const std::string &value)
{
    PbxText text = PbxTextCreate(value.c_str());
    // The shared empty text is not held, so it counts neither in LeakedTexts nor in
    // TextsHandedOver. The field's previous text is released below, so the field must already hold
    // a valid one.
    if (text != PbxTextEmpty()) held_.push_back(PbxTextAddRef(text));
    PbxTextRelease(*field);
    *field = text;
}

int FakeHost::LeakedTexts()
{
    int leaked = 0;
    for (PbxText text : held_) {
        // The count must be read before the release, which may free the text. 1 means only the
        // host's reference is left; a driver that kept one as well shows 2.
        if (PbxTextHeaderOf(text)->refs != 1) ++leaked;
        PbxTextRelease(text);
    }
    held_.clear();
    return leaked;
}

std::string FakeHost::Frame(const std::string &text)
{
    // Frame("A") gives the bytes 02 30 30 41 03. The text goes in unescaped, so it must not
    // contain an ETX byte itself.
    return std::string("\x02\x30\x30", 3) + text + "\x03";
}

std::string FakeHost::AckFrame(int32_t sequence, bool positive)
{
    return Frame("<Msg Command=\"*Acknowledgement*\" Sequence=\"" + std::to_string(sequence) +
                 "\"><Data Field=\"Success\" Value=\"" + (positive ? "TRUE" : "FALSE") +
                 "\" Type=\"Boolean\"/><Data Field=\"ErrorCode\" Value=\"" + (positive ? "0" : "7") +
                 "\" Type=\"Numerical\"/><Data Field=\"ErrorMsg\" Value=\"" + (positive ? "OK" : "busy") +
                 "\" Type=\"String\"/></Msg>");
}

void FakeHost::AcknowledgeEverything()
{
    exchange = [](const std::string &message) -> std::string {
        // An acknowledgement gets no answer; otherwise the two sides would acknowledge each other
        // without end.
        if (message.find("Command=\"*Acknowledgement*\"") != std::string::npos) return std::string();
        const size_t at = message.find("Sequence=\"");
        if (at == std::string::npos) return std::string();
        // 10 is the length of Sequence=" with its quote, and atoi stops at the closing quote:
        // Sequence="42" is answered with 42.
        return AckFrame(std::atoi(message.c_str() + at + 10));
    };
}

const DriverContext *FakeHost::Context()
{
    // The record points into name_, a copy, so a test may change driverName without disturbing a
    // pointer already handed out. Such a change, or one to driverNumber, takes effect at the next
    // call of Context; the other script fields are read live by the callbacks.
    name_ = driverName;
    context_.driverName = name_.c_str();
    context_.driverNumber = driverNumber;
    return &context_;
}

void FakeHost::QueueBytes(const std::string &bytes)
{
    // The bytes go behind reads already queued. Taking them as unsigned char keeps values from
    // 0x80 up intact.
    for (unsigned char c : bytes) reads.push_back(ScriptedRead{0, c});
}

void FakeHost::QueueFrame(const std::string &text)
{
    QueueBytes(Frame(text));
}

std::vector<std::string> FakeHost::CallsStartingWith(const std::string &prefix) const
{
    std::vector<std::string> found;
    for (const std::string &line : calls) {
        if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    }
    return found;
}

void PBX_CALL FakeHost::GetGuestInfo(PbxHostHandle handle, PbxText extension, GuestInfo *guest)
{
    FakeHost *host = Self(handle);
    const std::string ext = extension;
    host->Record("GetGuestInfo " + ext + " " + std::to_string(guest->lookupKey));
    // Both the text and its count are read before the release below, which may free it.
    host->extensionRefs.push_back(PbxTextHeaderOf(extension)->refs);
    PbxTextRelease(extension);  // the callee owns the reference it received
    auto found = host->guests.find(ext);
    // An unknown extension is no error: the record keeps whatever the driver put in it.
    if (found == host->guests.end()) return;
    host->Assign(&guest->namePart1, found->second.namePart1);
    host->Assign(&guest->namePart2, found->second.namePart2);
    host->Assign(&guest->language, found->second.language);
}

int32_t PBX_CALL FakeHost::GetPendingCommand(PbxHostHandle handle, HotelCommand *command)
{
    FakeHost *host = Self(handle);
    // 1 tells the driver that nothing is pending, and the record stays untouched; 0 means it was
    // filled from the front of the queue.
    if (host->commands.empty()) {
        host->Record("GetPendingCommand 1");
        return 1;
    }
    const PendingCommand next = host->commands.front();
    host->commands.pop_front();
    host->Assign(&command->code, next.code);
    host->Assign(&command->extension, next.extension);
    host->Assign(&command->otherExtension, next.otherExtension);
    command->lookupKey = next.lookupKey;
    command->dndOn = next.dndOn;
    command->wakeDate = next.wakeDate;
    command->wakeTime = next.wakeTime;
    host->Record("GetPendingCommand 0");
    return 0;
}

void PBX_CALL FakeHost::CommandDone(PbxHostHandle handle, HotelCommand *command)
{
    // Only reads the texts; their references stay with the driver, which has to release them.
    Self(handle)->Record(std::string("CommandDone ") + command->code + " " + command->extension);
}

void PBX_CALL FakeHost::CommandError(PbxHostHandle handle, const char *result, HotelCommand *command)
{
    Self(handle)->Record(std::string("CommandError ") + result + " " + command->code + " " +
                                  command->extension);
}

int32_t PBX_CALL FakeHost::ReadByte(PbxHostHandle handle, unsigned char *out)
{
    FakeHost *host = Self(handle);
    // Starts as the answer for an exhausted queue. With readAfter set to 0 that would be an
    // endless run of zero bytes.
    ScriptedRead next{host->readAfter, 0};
    if (!host->reads.empty()) {
        next = host->reads.front();
        host->reads.pop_front();
    }
    if (next.result == 0) {
        *out = next.byte;
        host->Record("ReadByte 0 " + Hex(next.byte));
    } else {
        host->Record("ReadByte " + std::to_string(next.result));
        {
            // A queued step replaces emptyReadMs for one read and is not added to it: with steps
            // 50 and 0 and emptyReadMs 10, empty reads advance the clock by 50, 0, 10, 10 and so
            // on. Any non-zero result counts as an empty read, and a step of 0 does not touch the
            // driven clock.
            uint64_t step = host->emptyReadMs;
            if (!host->emptyReadSteps.empty()) {
                step = host->emptyReadSteps.front();
                host->emptyReadSteps.pop_front();
            }
            if (step > 0) DrivenClockAdvanceMs(step);
        }
    }
    return next.result;
}

int32_t PBX_CALL FakeHost::SendData(PbxHostHandle handle, const char *bytes, int32_t length)
{
    FakeHost *host = Self(handle);
    int32_t result = 0;
    if (!host->sendResults.empty()) {
        result = host->sendResults.front();
        host->sendResults.pop_front();
    }
    const std::string data(bytes, static_cast<size_t>(length));
    host->Record("SendData " + std::to_string(result) + " " + data);
    // A send with a non-zero result appears in the transcript only: its bytes do not join sent and
    // the exchange does not see them. A reply is queued behind the bytes still waiting in reads.
    if (result == 0) {
        host->sent += data;
        if (host->exchange) host->QueueBytes(host->exchange(data));
    }
    return result;
}

int32_t PBX_CALL FakeHost::IsStopRequested(PbxHostHandle handle)
{
    FakeHost *host = Self(handle);
    ++host->stopQueries;
    // With stopAfterPasses set, the count of queries plays no part and GetLinkState decides
    // through finishing_. Otherwise stopAtQuery 3 answers 0, 0, 1, 1 and so on, and 0 never stops.
    const int32_t stop = host->stopAfterPasses > 0
                             ? host->finishing_
                             : host->stopAtQuery > 0 && host->stopQueries >= host->stopAtQuery;
    host->Record("IsStopRequested " + std::to_string(stop));
    return stop;
}

void PBX_CALL FakeHost::PostCallRecord(PbxHostHandle handle, int32_t kind, const DateTimeValue *start,
                                       const DateTimeValue *startAgain, const TimeSpanValue *duration,
                                       const char *extension, int32_t zero, double price,
                                       const char *dialled)
{
    // "same" compares the two pointers, not the dates: it shows whether the driver passed one
    // variable twice or two variables, even if their values are equal.
    Self(handle)->Record("PostCallRecord " + std::to_string(kind) + " " + OleDateText(*start) +
                                  " | " + OleDateText(*startAgain) + (start == startAgain ? " same" : " separate") +
                                  " | " + Span(duration) + " | " + extension + " | " +
                                  std::to_string(zero) + " | " + Price(price) + " | " + dialled);
}

void PBX_CALL FakeHost::PostRoomEvent(PbxHostHandle handle, const char *code, const DateTimeValue *when,
                                      const DateTimeValue *whenAgain, const char *extension,
                                      const char *fixed, const char *status)
{
    Self(handle)->Record(std::string("PostRoomEvent ") + code + " " + OleDateText(*when) + " | " +
                                  OleDateText(*whenAgain) + (when == whenAgain ? " same" : " separate") +
                                  " | " + extension + " | " + fixed + " | " + status);
}

void PBX_CALL FakeHost::PostWakeUpEvent(PbxHostHandle handle, const char *code, const DateTimeValue *when,
                                        const DateTimeValue *wake, const char *extension,
                                        const DateTimeValue *wakeAgain, const char *status)
{
    // "4=6" means that the fourth and sixth parameters, counting the handle, are the same pointer.
    // The value of wakeAgain is not written, so a "4!=6" line does not show whether its date
    // differs.
    Self(handle)->Record(std::string("PostWakeUpEvent ") + code + " " + OleDateText(*when) +
                                  " | " + OleDateText(*wake) + (when == wake ? " same" : " separate") +
                                  " | " + extension + " | " + (wake == wakeAgain ? "4=6" : "4!=6") +
                                  " | " + status);
}

void PBX_CALL FakeHost::ShowMessage(PbxHostHandle handle, const DateTimeValue *when, const char *line)
{
    FakeHost *host = Self(handle);
    // shown is filled without going through Record, so it needs its own check to leave out the
    // last pass.
    if (!host->finishing_) host->shown.push_back(line);
    host->Record("ShowMessage " + OleDateText(*when) + " " + line);
}

void PBX_CALL FakeHost::SetLinkFault(PbxHostHandle handle, int32_t fault)
{
    Self(handle)->Record("SetLinkFault " + std::to_string(fault));
}

int32_t PBX_CALL FakeHost::GetLinkState(PbxHostHandle handle)
{
    FakeHost *host = Self(handle);
    ++host->linkPolls;
    // With stopAfterPasses 2, polls 1 and 2 follow the script and poll 3 ends the run, leaving
    // linkPolls at 3. That poll returns before beforeLinkPoll is called or a state is taken.
    // finishing_ is never cleared, so a further run needs a new FakeHost.
    if (host->stopAfterPasses > 0 && host->linkPolls > host->stopAfterPasses) {
        host->finishing_ = true;
        return -1;
    }
    // Runs before the queue is looked at, so the hook can still push the state that this very poll
    // returns.
    if (host->beforeLinkPoll) host->beforeLinkPoll(host->linkPolls);
    int32_t state = host->linkStateAfter;
    if (!host->linkStates.empty()) {
        state = host->linkStates.front();
        host->linkStates.pop_front();
    }
    host->Record("GetLinkState " + std::to_string(state));
    return state;
}

void PBX_CALL FakeHost::ResetLink(PbxHostHandle handle)
{
    Self(handle)->Record("ResetLink");
}
