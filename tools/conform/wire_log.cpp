/*
 * Keeps a timed record of link bytes and notes, each stamped with the label and connection set
 * last. FromExchange, ToExchange and Note all go through Add, which shares one mutex with the
 * setters and with Pieces. Excerpt and Text work only on the list passed to them, so they take no
 * lock.
 */
#include "wire_log.h"

#include <chrono>
#include <cstdio>

#include "exchange_text.h"

namespace {

// A steady clock, so that a change of the system time during a run cannot move pieces back or
// forth.
long long SteadyUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

WireLog::WireLog() : startUs_(SteadyUs()) {}

double WireLog::Now() const { return (SteadyUs() - startUs_) / 1e6; }

void WireLog::SetLabel(const std::string &label)
{
    std::lock_guard<std::mutex> lock(mutex_);
    label_ = label;
}

std::string WireLog::Label() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return label_;
}

void WireLog::SetConnection(int connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connection_ = connection;
}

void WireLog::Add(WirePiece::Direction direction, const std::string &bytes)
{
    // Add reads the time with the lock already held, so pieces added by several threads stand in
    // the list in time order.
    std::lock_guard<std::mutex> lock(mutex_);
    WirePiece piece{direction, Now(), connection_, label_, bytes};
    // Each direction has its own running count, read before this piece is added to it: after 10
    // bytes received, the next received piece has offset 10. Notes move neither count and keep
    // offset 0.
    if (direction == WirePiece::kFromExchange) {
        piece.offset = rxBytes_;
        rxBytes_ += bytes.size();
    } else if (direction == WirePiece::kToExchange) {
        piece.offset = txBytes_;
        txBytes_ += bytes.size();
    }
    pieces_.push_back(piece);
}

void WireLog::FromExchange(const std::string &bytes) { Add(WirePiece::kFromExchange, bytes); }
void WireLog::ToExchange(const std::string &bytes) { Add(WirePiece::kToExchange, bytes); }
void WireLog::Note(const std::string &text) { Add(WirePiece::kNote, text); }

std::vector<WirePiece> WireLog::Pieces() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pieces_;
}

std::string WireLog::Excerpt(const std::vector<WirePiece> &pieces, WirePiece::Direction direction, size_t from,
                             size_t to, size_t around)
{
    // The sizes are unsigned: without this test, an excerpt near the start of the stream would
    // wrap to a huge offset.
    const size_t low = from > around ? from - around : 0;
    const size_t high = to + around;
    std::string bytes;
    double at = -1;
    for (const WirePiece &p : pieces) {
        if (p.direction != direction) continue;
        const size_t end = p.offset + p.bytes.size();
        if (end <= low || p.offset >= high) continue;
        // The piece is cut to the wanted range. With low 52, a piece of 30 bytes at offset 40
        // gives a = 12, so its last 18 bytes are taken.
        const size_t a = low > p.offset ? low - p.offset : 0;
        const size_t b = high < end ? high - p.offset : p.bytes.size();
        if (at < 0) at = p.at;
        bytes += p.bytes.substr(a, b - a);
    }
    char head[64];
    std::snprintf(head, sizeof head, "%s bytes %zu-%zu at %.3f s: ",
                  direction == WirePiece::kFromExchange ? "exchange->hotel" : "hotel->exchange", low,
                  low + bytes.size(), at < 0 ? 0.0 : at);
    return head + ShowBytes(bytes);
}

std::string WireLog::Text(const std::vector<WirePiece> &pieces)
{
    std::string out;
    for (const WirePiece &p : pieces) {
        char head[96];
        const char *dir = p.direction == WirePiece::kFromExchange ? "<-" : p.direction == WirePiece::kToExchange ? "->" : "--";
        std::snprintf(head, sizeof head, "%10.3f c%d %s [%s] ", p.at, p.connection, dir, p.label.c_str());
        out += head;
        out += p.direction == WirePiece::kNote ? p.bytes : ShowBytes(p.bytes);
        out += '\n';
    }
    return out;
}
