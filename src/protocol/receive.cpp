// The receive path: bytes from the link, framed by STX and ETX, gathered in
// rxBuffer and cut into complete messages. A message goes into the
// caller's text when nothing waits before it (by exchanging storage when it
// is all rxBuffer holds), into packetQueue otherwise.
//
// A call runs in steps, each of which keeps one bound: the framing step
// reads bytes outside a frame and in its header one at a time; the payload
// step reads a run of payload bytes into a small chunk, up to the room
// before a limit; the chunk step appends the chunk to the frame text and
// holds the frame text and rxBuffer within their limits; the store step
// hands the frame text to rxBuffer (changing storage with it when it is all
// rxBuffer is to hold); the cutting step cuts the messages out of rxBuffer.
//
// A message starts with "<Msg" and one blank (space, tab, CR or LF, as XML
// allows between a name and what follows) and ends with "</Msg", any
// blanks and ">", in any letter case; the XML engine reads both. What
// never becomes part of a message (bytes outside frames, text before,
// between or after messages, a message broken off or too long) is handed
// to the operator as discarded text (protocol/discarded.h).
#include "protocol/receive.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "common/host.h"
#include "common/result.h"
#include "common/state.h"
#include "common/text.h"
#include "common/trace.h"
#include "protocol/discarded.h"
#include "protocol/received_text.h"

namespace {

constexpr unsigned char kStx = 2;
constexpr unsigned char kEtx = 3;
constexpr int kHeaderBytes = 2;  // after STX, read and not interpreted

// The host's ReadByte results (PbxHostResult): PBX_HOST_DONE a byte,
// kHostLinkGone, anything else no byte now (PBX_HOST_NOT_NOW stands for it
// where the driver ends a poll itself).

// "<msg" and a blank; "</msg", blanks and '>'. kStartTagSize: the bytes a
// start tag takes, and one more than the longest tail of rxBuffer that may
// still begin one.
const char kStartName[] = "<msg";
const char kEndName[] = "</msg";
constexpr size_t kStartNameSize = sizeof kStartName - 1;
constexpr size_t kEndNameSize = sizeof kEndName - 1;
constexpr size_t kStartTagSize = kStartNameSize + 1;
constexpr LinePattern kShownLine = LineOf(pbxtext::kPacketReceived, 1);

// Storage kept from one call to the next, so that a frame and a message
// shown cost no allocation. The driver never re-enters itself.
struct KeptStorage {
    std::string frameText;  // the payload bytes read in one call, for its trace line
    std::string shownLine;  // kShownLine with the message shown
    std::string outside;    // bytes read outside a frame in this call
} kept;

// One call's reading: the framing as it stands, and where the payload
// bytes read are. They are gathered in `chunk`, then go to the frame text,
// and reach rxBuffer in one append (`copied`: how many of the frame text's
// bytes it holds already) before anything reads rxBuffer and before the
// call ends.
struct Reading {
    Reading(const DriverContext *host, std::string *caller)
        : context(host), text(caller), frameText(kept.frameText), inFrame(rxState.inFrame),
          headerBytesLeft(rxState.headerBytesLeft)
    {
        frameText.clear();
    }

    const DriverContext *const context;
    std::string *const text;  // the caller's text
    std::string &frameText;
    bool inFrame;         // rxState's framing, kept here for the call
    int headerBytesLeft;  // 0 to kHeaderBytes
    bool handed = false;  // *text holds the oldest message cut in this call
    size_t copied = 0;    // at most frameText.size()
    char chunk[kReadChunkSize];
    size_t held = 0;      // bytes in chunk: at most room
    size_t room = 0;      // how many bytes chunk may hold before a limit can be reached: 1 to kReadChunkSize
    size_t reads = 0;     // ReadByte calls made: at most kMaxReadsPerPoll
    int32_t result = PBX_HOST_DONE;  // the host's result that ended the reading
};

enum class Tag { kNone, kStart, kEnd, kUndecided };

// What the '<' at data[at] begins: a start tag, an end tag (which ends
// before *after), neither, or not yet known (the data ends first).
Tag TagAt(const char *data, size_t at, size_t size, size_t *after)
{
    const size_t left = size - at;
    if (left > 1 && data[at + 1] == '/') {
        if (left <= kEndNameSize) return EqualsNoCase(data + at, kEndName, left) ? Tag::kUndecided : Tag::kNone;
        if (!EqualsNoCase(data + at, kEndName, kEndNameSize)) return Tag::kNone;
        size_t p = at + kEndNameSize;
        while (p < size && IsXmlBlank(data[p])) ++p;
        if (p == size) return Tag::kUndecided;
        if (data[p] != '>') return Tag::kNone;
        *after = p + 1;
        return Tag::kEnd;
    }
    if (left <= kStartNameSize) return EqualsNoCase(data + at, kStartName, left) ? Tag::kUndecided : Tag::kNone;
    const bool start = EqualsNoCase(data + at, kStartName, kStartNameSize) && IsXmlBlank(data[at + kStartNameSize]);
    return start ? Tag::kStart : Tag::kNone;
}

// The first start tag in data[from, size), or npos.
size_t FindStart(const char *data, size_t from, size_t size)
{
    while (from < size) {
        const char *hit = static_cast<const char *>(std::memchr(data + from, '<', size - from));
        if (hit == nullptr) break;
        const size_t at = static_cast<size_t>(hit - data);
        size_t after = 0;
        if (TagAt(data, at, size, &after) == Tag::kStart) return at;
        from = at + 1;
    }
    return std::string::npos;
}

// The first '<' in data[from, size) that begins a whole end tag or a whole
// start tag; *isEnd tells which, and *after is where an end tag ends. npos
// when there is neither; then *undecided is the first '<' that may still
// begin one when more bytes come (npos: none). One pass finds what two
// searches would: the first end tag, and whether a start tag comes before
// it (none can overlap it, as neither tag holds a '<' after its first byte).
size_t FindTag(const char *data, size_t from, size_t size, bool *isEnd, size_t *after, size_t *undecided)
{
    *undecided = std::string::npos;
    while (from < size) {
        const char *hit = static_cast<const char *>(std::memchr(data + from, '<', size - from));
        if (hit == nullptr) break;
        const size_t at = static_cast<size_t>(hit - data);
        const Tag tag = TagAt(data, at, size, after);
        if (tag == Tag::kEnd || tag == Tag::kStart) {
            *isEnd = tag == Tag::kEnd;
            return at;
        }
        if (tag == Tag::kUndecided && *undecided == std::string::npos) *undecided = at;
        from = at + 1;
    }
    return std::string::npos;
}

// The length of the longest tail of rxBuffer that could still begin a start
// tag (at most 4 bytes): everything before it can never be part of a message.
size_t PossibleStartTail(const std::string &buffer)
{
    const size_t most = std::min(buffer.size(), kStartTagSize - 1);
    for (size_t keep = most; keep > 0; --keep) {
        if (EqualsNoCase(buffer.data() + buffer.size() - keep, kStartName, keep)) return keep;
    }
    return 0;
}

// The line that shows a message: the prefix and the message after it, in
// storage kept from line to line. The line goes to the host as a
// zero-terminated text, so a NUL in the message is shown as "<00>": the
// operator sees the message whole.
const std::string &ShownLine(const char *message, size_t size)
{
    std::string &line = kept.shownLine;
    line.assign(kShownLine.fixed[0].data(), kShownLine.fixed[0].size());
    AppendVisible(&line, message, size);
    AppendFixed(&line, kShownLine.fixed[1]);
    return line;
}

// The cutting of rxBuffer, as it stands: everything before `pos` is
// consumed.
struct Cutting {
    const char *data;
    size_t size;
    size_t pos;
    bool whole;  // the message handed out is all of rxBuffer
};

// A complete message, data[start, after), is shown and handed on: straight
// to *text when the queue is empty and *handed is still false (then set),
// into the storage the caller keeps; to packetQueue otherwise.
void DeliverMessage(const DriverContext *context, Cutting *cut, size_t start, size_t after, std::string *text,
                    bool *handed)
{
    ShowMessageNow(context, ShownLine(cut->data + start, after - start));
    if (!*handed && packetQueue.empty()) {
        // A message that is all of rxBuffer changes storage with *text once
        // nothing reads rxBuffer any more (HandOverBuffer).
        if (start == 0 && after == cut->size) {
            cut->whole = true;
        } else {
            text->assign(cut->data + start, after - start);
        }
        *handed = true;
    } else {
        packetQueue.emplace_back(cut->data + start, after - start);
    }
}

// Text of the cutting that never became part of a message,
// data[from, to), goes to the operator.
void Discard(const DriverContext *context, const Cutting &cut, size_t from, size_t to)
{
    if (from < to) ReportDiscarded(context, cut.data + from, to - from);
}

// One step of the cutting, from cut->pos on: drops what can never be part
// of a message, delivers a complete message, or keeps an incomplete one
// (up to kMaxPendingMessage). False when the cutting is over.
bool CutStep(const DriverContext *context, Cutting *cut, std::string *text, bool *handed)
{
    const size_t start = FindStart(cut->data, cut->pos, cut->size);
    if (start == std::string::npos) {
        const size_t keep = std::max(cut->pos, cut->size - PossibleStartTail(rxBuffer));
        Discard(context, *cut, cut->pos, keep);
        cut->pos = keep;
        rxState.searched = 0;
        return false;
    }
    Discard(context, *cut, cut->pos, start);
    // Where the search goes on: past what an earlier call searched already
    // (when the pending message was left at the front), at the first '<'
    // it could not decide.
    size_t from = start + 1;
    if (start == 0 && rxState.searched > 0) from = rxState.searched;
    // A start cannot occur inside a well-formed message: one between this
    // start and its end means this message was broken off.
    bool isEnd = false;
    size_t after = 0;
    size_t undecided = std::string::npos;
    const size_t tag = FindTag(cut->data, from, cut->size, &isEnd, &after, &undecided);
    if (tag != std::string::npos && !isEnd) {
        Discard(context, *cut, start, tag);
        cut->pos = tag;
        rxState.searched = 0;
        return true;
    }
    if (tag == std::string::npos) {
        if (cut->size - start > kMaxPendingMessage) {
            Discard(context, *cut, start, cut->size);  // too long to be a message of this protocol
            cut->pos = cut->size;
            rxState.searched = 0;
        } else {
            cut->pos = start;
            rxState.searched = (undecided != std::string::npos ? undecided : cut->size) - start;
        }
        return false;
    }
    DeliverMessage(context, cut, start, after, text, handed);
    cut->pos = after;
    rxState.searched = 0;
    if (cut->pos < cut->size && cut->data[cut->pos] == '\n') ++cut->pos;
    return cut->pos < cut->size;
}

// The message cut is all of rxBuffer: it changes storage with *text
// instead of being copied, and rxBuffer is left empty (with the storage
// *text had).
void HandOverBuffer(std::string *text)
{
    text->swap(rxBuffer);
    rxBuffer.clear();
}

// Cuts every complete message out of rxBuffer, shows each, and keeps in
// rxBuffer only what may still become part of a message: an incomplete
// message (up to kMaxPendingMessage) or the few bytes that may begin one.
// The first message goes to *text when the queue is empty and *handed is
// still false (then set); the others join packetQueue.
void CutMessages(const DriverContext *context, std::string *text, bool *handed)
{
    Cutting cut{rxBuffer.data(), rxBuffer.size(), 0, false};
    while (CutStep(context, &cut, text, handed)) {
        assert(cut.pos < cut.size);
    }
    assert(cut.pos <= cut.size);
    if (cut.whole) {
        HandOverBuffer(text);
    } else {
        rxBuffer.erase(0, cut.pos);
    }
    assert(rxBuffer.size() <= kMaxPendingMessage);
    assert(rxState.searched <= rxBuffer.size());
}

bool HandOut(std::string *text)
{
    if (packetQueue.empty()) return false;
    *text = std::move(packetQueue.front());
    packetQueue.pop_front();
    return true;
}

void TraceFrame(const DriverContext *context, std::string *frameText)
{
    if (!frameText->empty()) Trace(context, kTraceReceived, *frameText);
    frameText->clear();
}

// The bytes of rxBuffer together with those of the frame text it does not
// hold yet.
size_t Buffered(const Reading &r)
{
    return rxBuffer.size() + (r.frameText.size() - r.copied);
}

// How many payload bytes may be taken before the frame text reaches its
// limit or rxBuffer (with the bytes not yet copied into it) reaches its own;
// at least 1, at most kReadChunkSize.
size_t RoomBeforeLimits(const Reading &r)
{
    const size_t frameBytes = r.frameText.size();
    const size_t bufferedBytes = Buffered(r);
    if (frameBytes >= kMaxPendingMessage || bufferedBytes >= 2 * kMaxPendingMessage) return 1;
    return std::min({kReadChunkSize, kMaxPendingMessage - frameBytes, 2 * kMaxPendingMessage - bufferedBytes});
}

// The frame text's bytes that rxBuffer does not hold yet join it.
void CopyToBuffer(Reading *r)
{
    rxBuffer.append(r->frameText, r->copied, std::string::npos);
    r->copied = r->frameText.size();
}

// The bytes read outside a frame so far go to the operator.
void ReportOutside(const DriverContext *context)
{
    std::string &outside = kept.outside;
    if (outside.empty()) return;
    ReportDiscarded(context, outside.data(), outside.size());
    outside.clear();
}

// The framing step: one byte outside a frame or in a frame's header. False
// when the reading ends: the host has no byte or the link is gone, or the
// call has made its kMaxReadsPerPoll reads.
bool ReadFramingByte(Reading *r)
{
    assert(r->reads <= kMaxReadsPerPoll);
    if (r->reads == kMaxReadsPerPoll) {
        // A link that never pauses: this poll ends as if no byte had come,
        // so that the caller gets to its stop query; the frame goes on in
        // the next poll.
        r->result = PBX_HOST_NOT_NOW;
        return false;
    }
    ++r->reads;
    unsigned char value = 0;
    r->result = r->context->ReadByte(r->context->hostHandle, &value);
    if (r->result != PBX_HOST_DONE) return false;
    if (r->headerBytesLeft > 0) {
        --r->headerBytesLeft;
    } else if (value == kStx) {
        // A new frame; the payload gathered so far stays.
        r->inFrame = true;
        r->headerBytesLeft = kHeaderBytes;
    } else if (!r->inFrame) {
        // Outside a frame: not part of any message; the operator sees it.
        std::string &outside = kept.outside;
        outside += static_cast<char>(value);
        if (outside.size() >= kMaxPendingMessage) ReportOutside(r->context);
    }
    return true;
}

// The chunk step: the chunk, full to its room, joins the frame text. A
// frame text that reaches kMaxPendingMessage is traced as one piece, and
// rxBuffer reaching twice that is cut now: a peer that never pauses and
// never ends its frame must not grow the buffers without bound.
void TakeChunk(Reading *r)
{
    assert(r->held == r->room);
    r->frameText.append(r->chunk, r->held);
    r->held = 0;
    if (r->frameText.size() >= kMaxPendingMessage || Buffered(*r) >= 2 * kMaxPendingMessage) {
        CopyToBuffer(r);
        if (r->frameText.size() >= kMaxPendingMessage) {
            TraceFrame(r->context, &r->frameText);
            r->copied = 0;
        }
        if (rxBuffer.size() >= 2 * kMaxPendingMessage) CutMessages(r->context, r->text, &r->handed);
    }
    assert(r->frameText.size() < kMaxPendingMessage);
    assert(Buffered(*r) < 2 * kMaxPendingMessage);
    r->room = RoomBeforeLimits(*r);
}

// The payload step: payload bytes go straight into the chunk until an STX,
// an ETX, no byte, the room before a limit or the most reads of a poll.
// False when the reading ends.
bool ReadPayloadRun(Reading *r)
{
    assert(r->held < r->room && r->room <= kReadChunkSize);
    assert(r->reads <= kMaxReadsPerPoll);
    const size_t most = std::min(r->room - r->held, kMaxReadsPerPoll - r->reads);
    if (most == 0) {
        r->result = PBX_HOST_NOT_NOW;  // the most reads of a poll, as in the framing step
        return false;
    }
    const DriverContext *const context = r->context;
    char *const from = r->chunk + r->held;
    char *out = from;
    char *const stop = from + most;
    unsigned char value;
    int32_t result;
    do {
        value = 0;
        result = context->ReadByte(context->hostHandle, &value);
        if (result != PBX_HOST_DONE || value == kStx || value == kEtx) break;
        *out++ = static_cast<char>(value);
    } while (out != stop);
    const size_t taken = static_cast<size_t>(out - from);
    r->held += taken;
    r->reads += taken;
    r->result = result;
    if (out != stop) {
        ++r->reads;  // the read that ended the run
        if (result != PBX_HOST_DONE) return false;
        if (value == kEtx) {
            r->inFrame = false;
            return false;
        }
        r->headerBytesLeft = kHeaderBytes;  // STX: a new frame, the payload gathered so far stays
        return true;
    }
    if (r->held == r->room) TakeChunk(r);
    return true;
}

// The store step, at the end of the reading: the chunk and the frame text
// join rxBuffer, and the frame text is traced. In the usual call what
// rxBuffer is to hold is the frame text alone, so the two change storage
// instead of copying it (each keeps the capacity it had, and neither
// allocates).
void StoreFrame(Reading *r)
{
    r->frameText.append(r->chunk, r->held);
    r->held = 0;
    if (r->copied == 0 && rxBuffer.empty()) {
        if (!r->frameText.empty()) Trace(r->context, kTraceReceived, r->frameText);
        rxBuffer.swap(r->frameText);
    } else {
        CopyToBuffer(r);
        TraceFrame(r->context, &r->frameText);
    }
}

}  // namespace

uint32_t emptyPollCount = 0;  // never reset: the watch compares counts

void ReportUnreadText(const DriverContext *context)
{
    ReportOutside(context);
    if (!rxBuffer.empty()) ReportDiscarded(context, rxBuffer.data(), rxBuffer.size());
}

Result ReceivePacket(const DriverContext *context, std::string *text)
{
    ReportDiscardedWhenDue(context);
    if (HandOut(text)) return kOk;

    Reading reading(context, text);
    reading.room = RoomBeforeLimits(reading);
    for (;;) {
        const bool inPayload = reading.inFrame && reading.headerBytesLeft == 0;
        if (!(inPayload ? ReadPayloadRun(&reading) : ReadFramingByte(&reading))) break;
    }
    rxState.inFrame = reading.inFrame;
    rxState.headerBytesLeft = reading.headerBytesLeft;
    StoreFrame(&reading);
    ReportOutside(context);
    if (reading.result != PBX_HOST_DONE) ++emptyPollCount;
    if (reading.result == kHostLinkGone) {
        // Nothing is handed out with the link gone: a message already cut
        // waits, first in the queue, for the next call.
        if (reading.handed) packetQueue.push_front(std::move(*text));
        return kLinkGone;
    }

    CutMessages(context, text, &reading.handed);
    return reading.handed || HandOut(text) ? kOk : kNoAnswer;
}
