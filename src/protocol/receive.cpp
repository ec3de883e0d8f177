// The receive path: bytes from the link, framed by STX and ETX, gathered in
// rxBuffer and cut into complete messages. A message goes into the
// caller's text when nothing waits before it (by exchanging storage when it
// is all rxBuffer holds), into packetQueue otherwise.
#include "protocol/receive.h"

#include <algorithm>
#include <cstring>

#include "common/host.h"
#include "common/state.h"
#include "common/trace.h"

namespace {

constexpr unsigned char kStx = 2;
constexpr unsigned char kEtx = 3;
constexpr int32_t kLinkGoneResult = -99;

const char kStartTag[] = "<msg ";
const char kEndTag[] = "</msg>";
constexpr size_t kStartTagSize = 5;
constexpr size_t kEndTagSize = 6;
const char kShownPrefix[] = "Primljen je paket: ";

unsigned char Lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Case-blind search of a needle of n bytes in hay[from, to).
size_t Find(const char *needle, size_t n, const char *hay, size_t from, size_t to)
{
    if (n == 0) return from <= to ? from : std::string::npos;
    const unsigned char first = Lower(static_cast<unsigned char>(needle[0]));
    const unsigned char firstUpper = first >= 'a' && first <= 'z' ? static_cast<unsigned char>(first - 'a' + 'A') : first;
    while (from + n <= to) {
        const char *hit;
        if (first == firstUpper) {
            hit = static_cast<const char *>(std::memchr(hay + from, first, to - from - n + 1));
            if (hit == nullptr) return std::string::npos;
        } else {
            hit = hay + from;
            while (Lower(static_cast<unsigned char>(*hit)) != first) {
                if (++hit == hay + to - n + 1) return std::string::npos;
            }
        }
        size_t i = 1;
        while (i < n && Lower(static_cast<unsigned char>(hit[i])) == Lower(static_cast<unsigned char>(needle[i]))) ++i;
        const size_t at = static_cast<size_t>(hit - hay);
        if (i == n) return at;
        from = at + 1;
    }
    return std::string::npos;
}

// Whether the n bytes at `at` spell the lower-case `tag` in any letter case.
bool IsTagNoCase(const char *at, const char *tag, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (Lower(static_cast<unsigned char>(at[i])) != static_cast<unsigned char>(tag[i])) return false;
    }
    return true;
}

// The first '<' in data[from, size) that begins a whole end tag or a whole
// start tag, in any letter case; *isEnd tells which. npos when there is
// neither. One pass finds what two searches would: the first end tag, and
// whether a start tag comes before it (none can overlap it, as a start tag
// holds no '<' after its first byte).
size_t FindTag(const char *data, size_t from, size_t size, bool *isEnd)
{
    while (from < size) {
        const char *hit = static_cast<const char *>(std::memchr(data + from, '<', size - from));
        if (hit == nullptr) break;
        const size_t at = static_cast<size_t>(hit - data);
        if (at + kEndTagSize <= size && IsTagNoCase(hit, kEndTag, kEndTagSize)) {
            *isEnd = true;
            return at;
        }
        if (at + kStartTagSize <= size && IsTagNoCase(hit, kStartTag, kStartTagSize)) {
            *isEnd = false;
            return at;
        }
        from = at + 1;
    }
    return std::string::npos;
}

// The length of the longest tail of rxBuffer that could still begin a start
// tag (at most 4 bytes): everything before it can never be part of a message.
size_t PossibleStartTail(const std::string &buffer)
{
    const size_t most = buffer.size() < kStartTagSize - 1 ? buffer.size() : kStartTagSize - 1;
    for (size_t keep = most; keep > 0; --keep) {
        const char *tail = buffer.data() + buffer.size() - keep;
        size_t i = 0;
        while (i < keep && Lower(static_cast<unsigned char>(tail[i])) == static_cast<unsigned char>(kStartTag[i])) ++i;
        if (i == keep) return keep;
    }
    return 0;
}

// The line that shows a message: the prefix, kept from line to line, and
// the message after it. The driver never re-enters itself, so one suffices.
std::string &ShownLine(const char *message, size_t size)
{
    static std::string line = kShownPrefix;
    line.resize(sizeof kShownPrefix - 1);
    line.append(message, size);
    return line;
}

// The payload bytes read in one call of ReceivePacket, for its trace line;
// the storage is kept, so that a frame costs no allocation.
std::string &FrameText()
{
    static std::string text;
    text.clear();
    return text;
}

// How many payload bytes may be taken before the frame text reaches its
// limit or rxBuffer (with the bytes not yet copied into it) reaches its own;
// at least 1, at most `most`.
size_t RoomBeforeLimits(size_t frameBytes, size_t bufferedBytes, size_t most)
{
    size_t room = most;
    if (frameBytes < kMaxPendingMessage) room = std::min(room, kMaxPendingMessage - frameBytes);
    if (bufferedBytes < 2 * kMaxPendingMessage) room = std::min(room, 2 * kMaxPendingMessage - bufferedBytes);
    if (frameBytes >= kMaxPendingMessage || bufferedBytes >= 2 * kMaxPendingMessage) room = 1;
    return room;
}

// Cuts every complete message out of rxBuffer, shows each, and keeps in
// rxBuffer only what may still become part of a message: an incomplete
// message (up to its limit) or the few bytes that may begin one. The first
// message goes straight to *text when the queue is empty and *handed is
// still false (then set), into the storage the caller keeps; the others
// join packetQueue.
void CutMessages(const DriverContext *context, std::string *text, bool *handed)
{
    const std::string &buffer = rxBuffer;
    const size_t size = buffer.size();
    const char *data = buffer.data();
    size_t pos = 0;  // everything before pos is consumed
    bool whole = false;  // the message handed out is all of rxBuffer
    for (;;) {
        const size_t start = Find(kStartTag, kStartTagSize, data, pos, size);
        if (start == std::string::npos) {
            pos = size - PossibleStartTail(buffer);
            rxSearched = 0;
            break;
        }
        // The part already searched (when the pending message was left at the
        // front by an earlier call), less what an unfinished tag may need.
        size_t from = start + 1;
        if (start == 0 && rxSearched > kEndTagSize) from = rxSearched - kEndTagSize + 1;
        // A start cannot occur inside a well-formed message: one between this
        // start and its end means this message was broken off.
        bool isEnd = false;
        const size_t tag = FindTag(data, from, size, &isEnd);
        if (tag != std::string::npos && !isEnd) {
            pos = tag;
            rxSearched = 0;
            continue;
        }
        const size_t end = tag;
        if (end == std::string::npos) {
            if (size - start > kMaxPendingMessage) {
                pos = size;  // too long to be a message of this protocol
                rxSearched = 0;
            } else {
                pos = start;
                rxSearched = size - start;
            }
            break;
        }
        const size_t after = end + kEndTagSize;
        ShowMessageNow(context, ShownLine(data + start, after - start));
        if (!*handed && packetQueue.empty()) {
            // A message that is all of rxBuffer changes storage with *text
            // below, once nothing reads rxBuffer any more.
            if (start == 0 && after == size) {
                whole = true;
            } else {
                text->assign(data + start, after - start);
            }
            *handed = true;
        } else {
            packetQueue.emplace_back(data + start, after - start);
        }
        pos = after;
        rxSearched = 0;
        if (pos < size && data[pos] == '\n') ++pos;
        if (pos >= size) break;
    }
    if (whole) {
        text->swap(rxBuffer);
        rxBuffer.clear();
    } else {
        rxBuffer.erase(0, pos);
    }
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

}  // namespace

int32_t FindNoCase(const std::string &needle, const std::string &haystack, int32_t start)
{
    if (start < 0) start = 0;
    const size_t at = Find(needle.data(), needle.size(), haystack.data(), static_cast<size_t>(start), haystack.size());
    return at == std::string::npos ? -1 : static_cast<int32_t>(at);
}

int32_t ReceivePacket(const DriverContext *context, std::string *text)
{
    if (HandOut(text)) return 0;

    // Payload bytes are gathered in `chunk`, then go to the frame text, and
    // reach rxBuffer in one append (`copied`: how many of the frame text's
    // bytes it holds already) before anything reads rxBuffer and before the
    // call ends. `room` is how many bytes may be gathered before one of the
    // limits below can be reached, so they are still looked at byte by byte.
    std::string &frameText = FrameText();
    bool handed = false;  // *text holds the oldest message cut in this call
    size_t copied = 0;
    const auto copyToBuffer = [&frameText, &copied]() {
        rxBuffer.append(frameText, copied, std::string::npos);
        copied = frameText.size();
    };
    char chunk[256];
    size_t held = 0;
    size_t room = RoomBeforeLimits(0, rxBuffer.size(), sizeof chunk);
    bool inFrame = rxInFrame;
    int headerBytesLeft = rxHeaderBytesLeft;
    int32_t result;
    size_t reads = 0;  // ReadByte calls made in this call
    for (;;) {
        if (!inFrame || headerBytesLeft > 0) {
            // Outside a frame or in its header: one byte at a time.
            if (++reads > kMaxReadsPerPoll) {
                // A link that never pauses: end this poll as if no byte had
                // come, so that the caller gets to its stop query; the frame
                // goes on in the next poll.
                result = 1;
                break;
            }
            unsigned char value = 0;
            result = context->ReadByte(context->hostHandle, &value);
            if (result != 0) break;
            if (headerBytesLeft > 0) {
                --headerBytesLeft;
            } else if (value == kStx) {
                // A new frame; the payload gathered so far stays.
                inFrame = true;
                headerBytesLeft = 2;
            }
            // else outside a frame: ignored
            continue;
        }
        // Payload: bytes go straight into `chunk` until an STX, an ETX, no
        // byte, the room before a limit or the most reads of a poll.
        const size_t most = std::min(room - held, kMaxReadsPerPoll - reads);
        if (most == 0) {
            result = 1;  // the most reads of a poll, as above
            break;
        }
        char *const from = chunk + held;
        char *out = from;
        char *const stop = from + most;
        unsigned char value;
        do {
            value = 0;
            result = context->ReadByte(context->hostHandle, &value);
            if (result != 0 || value == kStx || value == kEtx) break;
            *out++ = static_cast<char>(value);
        } while (out != stop);
        const size_t taken = static_cast<size_t>(out - from);
        held += taken;
        reads += taken;
        if (out != stop) {
            ++reads;  // the read that ended the run
            if (result != 0) break;
            if (value == kEtx) {
                inFrame = false;
                break;
            }
            headerBytesLeft = 2;  // STX: a new frame, the payload gathered so far stays
            continue;
        }
        if (held < room) continue;
        frameText.append(chunk, held);
        held = 0;
        // A peer that never pauses and never ends its frame must not grow
        // the buffers without bound.
        if (frameText.size() >= kMaxPendingMessage ||
            rxBuffer.size() + (frameText.size() - copied) >= 2 * kMaxPendingMessage) {
            copyToBuffer();
            if (frameText.size() >= kMaxPendingMessage) {
                TraceFrame(context, &frameText);
                copied = 0;
            }
            if (rxBuffer.size() >= 2 * kMaxPendingMessage) CutMessages(context, text, &handed);
        }
        room = RoomBeforeLimits(frameText.size(), rxBuffer.size() + (frameText.size() - copied), sizeof chunk);
    }
    rxInFrame = inFrame;
    rxHeaderBytesLeft = headerBytesLeft;
    frameText.append(chunk, held);
    if (copied == 0 && rxBuffer.empty()) {
        // The usual call: what rxBuffer is to hold is the frame text alone,
        // so the two change storage instead of copying it (each keeps the
        // capacity it had, and neither allocates).
        if (!frameText.empty()) Trace(context, kTraceReceived, frameText);
        rxBuffer.swap(frameText);
    } else {
        copyToBuffer();
        TraceFrame(context, &frameText);
    }
    if (result == kLinkGoneResult) {
        // Nothing is handed out with the link gone: a message already cut
        // waits, first in the queue, for the next call.
        if (handed) packetQueue.push_front(std::move(*text));
        return -1;
    }

    CutMessages(context, text, &handed);
    return handed || HandOut(text) ? 0 : 1;
}
