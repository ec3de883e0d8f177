/*
 * Judges a finished run from its wire log: it rebuilds the messages of both sides from the logged
 * pieces, works out which events of the exchange the hotel answered, and tests them check by
 * check. Judge drives the passes, which share one list of exchange messages and write their
 * verdicts to Results: held, broken, following from another check's failure, or not seen for a
 * stated reason. Sendings of one event are recognised across connections by their EventKey. A
 * ledger with one row for each event is made from the same list at the end.
 */
#include "judge.h"

#include "message_judge.h"

#include "cp1250.h"
#include "wire_text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <cstdio>
#include <set>

namespace {

// ---------------------------------------------------------------- Replays

struct Connection {
    // opened is the time of the first note that carries the connection's number. closed stays -1
    // when no closing was logged, so users test it with >= 0.
    double opened = 0, closed = -1;
    std::string closedHow;
    std::string closedLabel;
};

// Built from the notes alone: a connection that has bytes but no note is missing from the map, and
// callers must expect that. Notes with connection 0 belong to no connection and are passed over.
std::map<int, Connection> Connections(const std::vector<WirePiece> &pieces)
{
    std::map<int, Connection> out;
    for (const WirePiece &p : pieces) {
        if (p.direction != WirePiece::kNote || p.connection == 0) continue;
        if (!out.count(p.connection)) out[p.connection].opened = p.at;
        if (p.bytes.rfind("hotel: link closed: ", 0) == 0) {
            Connection &c = out[p.connection];
            // Only the first closing note counts; a later one for the same connection would change
            // the time and the blame.
            if (c.closed < 0) {
                c.closed = p.at;
                // 20 is the length of the prefix matched above, so what remains is the reason
                // alone, which ClosedByExchange reads.
                c.closedHow = p.bytes.substr(20);
                c.closedLabel = p.label;
            }
        }
    }
    return out;
}

// Closed neither by the kit nor by the driver: by the exchange (an end of
// the stream, a reset, a write that fails).
bool ClosedByExchange(const Connection &c)
{
    // The blame hangs on the wording of the note: a reason that neither starts with "the kit" nor
    // equals the driver's phrase is put on the exchange. Whoever rewords a reason in the host must
    // change this too. An empty reason means no closing was logged.
    return !c.closedHow.empty() && c.closedHow.rfind("the kit", 0) != 0 && c.closedHow != "the driver resets it";
}

}  // namespace

// Gives an event its identity: the command and field names in lower case, the values as written,
// in the order of the elements. Command "Call" with Field "Ext" and Value "101" gives
// "call|ext=101". The Sequence is left out on purpose of the comparison, so an event sent again
// under another number still has the same key, while a changed value or order makes another event.
std::string EventKey(const RawMessage &message)
{
    std::string key = Lower(message.Command());
    for (const RawElement &d : message.data) {
        const RawAttribute *f = d.Find("Field");
        const RawAttribute *v = d.Find("Value");
        key += "|" + Lower(f ? f->value : std::string()) + "=" + (v ? v->value : std::string());
    }
    return key;
}

// Runs the exchange's bytes through a FrameReader, a fresh one for each connection, and parses the
// messages that come out. notes and noteConnections may be null; when both are given they stay
// parallel, one connection for each note. Messages and their kMessage notes are added in the same
// order, which JudgeFrames relies on.
std::vector<ExchangeMessage> ExchangeMessages(const std::vector<WirePiece> &pieces, std::vector<FrameNote> *notes,
                                              std::vector<int> *noteConnections)
{
    std::vector<ExchangeMessage> out;
    FrameReader reader;
    int connection = -1;
    size_t base = 0;
    for (size_t index = 0; index < pieces.size(); ++index) {
        const WirePiece &p = pieces[index];
        if (p.direction != WirePiece::kFromExchange) continue;
        if (p.connection != connection) {
            // What the ended connection left in part went with it.
            if (reader.Pending() && notes) {
                // The note gets the offset of the new connection's first byte. That lies after the
                // last message of the old connection and before the first of the new one, so
                // LostBetween finds it between the two.
                notes->push_back({FrameNote::kCutOff, p.offset, std::string()});
                if (noteConnections) noteConnections->push_back(connection);
            }
            reader = FrameReader();
            connection = p.connection;
            // A new reader counts from 0, so the offset of its first piece is added to its notes:
            // with a base of 500, a message at the reader's byte 3 lies at 503.
            base = p.offset;
        }
        for (unsigned char c : p.bytes) reader.Feed(c);
        for (FrameNote &n : reader.Take()) {
            n.offset += base;
            if (n.kind == FrameNote::kMessage) {
                ExchangeMessage m;
                m.connection = connection;
                // A message is noted when its last byte is read, so time and piece are those of
                // its end, while the offset is that of its start.
                m.at = p.at;
                m.piece = index;
                m.offset = n.offset;
                m.length = n.text.size();
                m.text = n.text;
                m.raw = ReadRawMessage(n.text);
                m.acknowledgement = EqualNoCase(m.raw.Command(), "*Acknowledgement*");
                const std::string s = m.raw.SequenceText();
                // A Sequence that is not plain digits, or has more than ten, is not converted and
                // the field keeps its default. The passes below skip events whose number is below
                // zero.
                if (AllDigits(s) && s.size() <= 10) m.sequence = std::atol(s.c_str());
                m.key = EventKey(m.raw);
                out.push_back(m);
            }
            if (notes) {
                notes->push_back(n);
                if (noteConnections) noteConnections->push_back(connection);
            }
        }
    }
    return out;
}

// Splits the driver's bytes at line feeds. Time, piece and offset are those of a message's first
// byte, so the wait for its answer counts from when it began to go out. Text without its line
// feed, because the connection changed or the log ended, is kept with whole set to false, and the
// judging passes leave it out.
std::vector<HotelMessage> HotelMessages(const std::vector<WirePiece> &pieces)
{
    std::vector<HotelMessage> out;
    std::string pending;
    HotelMessage current;
    int connection = -1;
    auto finish = [&](bool whole) {
        if (pending.empty()) return;
        current.text = pending;
        current.whole = whole;
        current.length = pending.size();
        const size_t c = pending.find("Command=\"");
        // Searched as exact text, letter case and double quotes included; 9 is the length of the
        // searched text. In a message cut inside the word there is no closing quote, and the rest
        // of the text is taken.
        if (c != std::string::npos) current.word = pending.substr(c + 9, pending.find('"', c + 9) - c - 9);
        const size_t s = pending.find("Sequence=\"");
        if (s != std::string::npos) current.sequence = std::atol(pending.c_str() + s + 10);
        out.push_back(current);
        pending.clear();
    };
    for (size_t index = 0; index < pieces.size(); ++index) {
        const WirePiece &p = pieces[index];
        if (p.direction != WirePiece::kToExchange) continue;
        if (p.connection != connection) {
            // Must come before the new connection's bytes are read, or the two halves of different
            // messages would be joined into one.
            finish(false);
            connection = p.connection;
        }
        for (size_t i = 0; i < p.bytes.size(); ++i) {
            if (pending.empty()) {
                current = HotelMessage();
                current.connection = connection;
                current.at = p.at;
                current.piece = index;
                current.offset = p.offset + i;
            }
            if (p.bytes[i] == '\n') {
                finish(true);
            } else {
                pending += p.bytes[i];
            }
        }
    }
    finish(false);
    return out;
}

namespace {

// ---------------------------------------------------------------- The frames

void JudgeFrames(const std::vector<WirePiece> &pieces, const std::vector<FrameNote> &notes,
                 const std::vector<ExchangeMessage> &messages, Results *results)
{
    size_t message = 0;  // the notes of messages are the messages, in order
    std::map<std::string, std::pair<int, Failure>> outside;  // the first of each kind, and the count
    for (const FrameNote &n : notes) {
        Failure f;
        f.wire = WireLog::Excerpt(pieces, WirePiece::kFromExchange, n.offset, n.offset + n.text.size(), 16);
        switch (n.kind) {
        case FrameNote::kMessage: {
            // Both lists were filled by the same loop in ExchangeMessages, so the next message
            // belongs to this note. The time is needed here because a note has none.
            const double at = message < messages.size() ? messages[message++].at : -1;
            results->Held("frame.syntax", at);
            results->Held("frame.whole", at);
            results->Held("frame.outside", at);
            break;
        }
        case FrameNote::kRestart:
            f.expected = "ETX before the next STX; header bytes other than STX and ETX";
            f.got = "STX inside a frame: the frame starts afresh";
            results->Broken("frame.syntax", f);
            break;
        case FrameNote::kHeaderByte:
            f.expected = "header bytes other than STX and ETX";
            f.got = std::string(n.text == "\x02" ? "STX" : "ETX") +
                    " as a header byte (the driver reads past it; a reader that takes it for framing loses the message)";
            results->Broken("frame.syntax", f);
            break;
        // A link that ended inside a frame says nothing about the framing; the note only serves
        // LostBetween to explain a missing number.
        case FrameNote::kCutOff: break;
        case FrameNote::kBrokenOff:
        case FrameNote::kTooLong:
            f.expected = "a message from <Msg to </Msg>, below 64 KiB";
            f.got = n.kind == FrameNote::kTooLong ? "a message longer than 64 KiB" : "a message broken off: " + ShowBytes(n.text.substr(0, 40));
            results->Broken("frame.whole", f);
            break;
        case FrameNote::kOutside:
        case FrameNote::kStrayText: {
            // Runs of stray bytes count once.
            const std::string what = n.kind == FrameNote::kOutside ? "bytes outside a frame" : "text outside a message";
            auto &entry = outside[what];
            // The map starts a new entry at 0, so the first piece of each kind fills in the
            // failure and later ones only raise the count.
            if (entry.first++ == 0) {
                f.expected = "frames holding messages only";
                f.got = what + ": " + ShowBytes(n.text.substr(0, 40));
                entry.second = f;
            }
            break;
        }
        }
    }
    for (const auto &entry : outside) results->Broken("frame.outside", entry.second.second);
}

// ---------------------------------------------------------------- The hotel's acknowledgements

bool PositiveAcknowledgement(const std::string &text) { return text.find("Field=\"Success\" Value=\"TRUE\"") != std::string::npos; }

// Each event's acknowledgement by the hotel: the first acknowledgement on
// its connection after it that carries its number.
void MatchHotelAcknowledgements(const std::vector<HotelMessage> &hotel, std::vector<ExchangeMessage> *messages)
{
    std::map<std::pair<int, long>, std::vector<size_t>> waiting;  // (connection, number) -> messages, oldest first
    size_t next = 0;
    // Moves the events that had fully arrived by the given piece into waiting. next never goes
    // back, which works because both lists are in the order of the log.
    auto deliver = [&](size_t upToPiece) {
        for (; next < messages->size() && (*messages)[next].piece <= upToPiece; ++next) {
            const ExchangeMessage &m = (*messages)[next];
            if (!m.acknowledgement && m.sequence >= 0) waiting[{m.connection, m.sequence}].push_back(next);
        }
    };
    for (const HotelMessage &h : hotel) {
        if (h.word != "*Acknowledgement*" || !h.whole) continue;
        deliver(h.piece);
        auto found = waiting.find({h.connection, h.sequence});
        // An acknowledgement whose number no waiting event carries, a misnumbered one or a
        // duplicate, changes nothing.
        if (found == waiting.end() || found->second.empty()) continue;
        // On one connection a number is one event: the answer is the
        // answer to every sending of it so far.
        for (size_t i : found->second) {
            (*messages)[i].ackAt = h.at;
            (*messages)[i].ackPositive = PositiveAcknowledgement(h.text);
        }
        // A later sending starts to wait anew. If event 7 came twice and was then acknowledged,
        // both sendings get that answer; a third sending after it has none until the hotel
        // acknowledges 7 again.
        found->second.clear();
    }
}

// ---------------------------------------------------------------- Numbers of the exchange

Failure MessageFailure(const std::vector<WirePiece> &pieces, const ExchangeMessage &m, size_t around = 16)
{
    Failure f;
    f.at = m.at;
    f.wire = WireLog::Excerpt(pieces, WirePiece::kFromExchange, m.offset, m.offset + m.length, around);
    return f;
}

std::string Earlier(const std::vector<WirePiece> &pieces, const ExchangeMessage &e, const std::string &what)
{
    char at[32];
    std::snprintf(at, sizeof at, "%.3f s", e.at);
    return what + " at " + at + " on connection " + std::to_string(e.connection) + ": " +
           WireLog::Excerpt(pieces, WirePiece::kFromExchange, e.offset, e.offset + e.length, 0);
}

// A message lost between two offsets of the exchange's bytes: the check
// whose failure explains a number missing there ("" when none did; "cut"
// when the link ended inside it, which is no fault of the exchange).
std::string LostBetween(const std::vector<FrameNote> &notes, const std::vector<ExchangeMessage> &messages, size_t from,
                        size_t to)
{
    // The first note strictly between the two offsets decides. Bytes outside frames and stray text
    // explain no lost message and are passed over.
    for (const FrameNote &n : notes) {
        if (n.offset <= from || n.offset >= to) continue;
        if (n.kind == FrameNote::kCutOff) return "cut";
        if (n.kind == FrameNote::kBrokenOff || n.kind == FrameNote::kTooLong) return "frame.whole";
        if (n.kind == FrameNote::kRestart || n.kind == FrameNote::kHeaderByte) return "frame.syntax";
    }
    // Asked only when no note explains the gap: an event that arrived with faults or without a
    // usable number may be the missing one.
    for (const ExchangeMessage &m : messages) {
        if (m.offset > from && m.offset < to && !m.acknowledgement && (!m.raw.faults.empty() || m.sequence < 0))
            return "msg.form";
    }
    return std::string();
}

// Over the whole run, across connections. A message with the number and
// the fields of an earlier one is that event sent again and no step of the
// count. Every other event is new: its number is the one after
// the last new one (0 after 16380 or above), a number skipped is a gap, a
// lower one a step back (on a new connection: a restart), and a number
// that an event still waiting for its acknowledgement carries is reused.
void JudgeNumbers(const std::vector<ExchangeMessage> &messages, const std::vector<FrameNote> &notes,
                  const std::vector<WirePiece> &pieces, Results *results)
{
    // last and earlier hold pointers into messages, so the list must not change while this runs.
    const ExchangeMessage *last = nullptr;  // the last new event
    std::vector<const ExchangeMessage *> earlier;
    // Connections whose numbering started again: the numbers it then
    // shares with events still owed, and its gaps, follow from that.
    std::set<int> restarted;
    // On a connection in restarted the failure is filed under seq.backward as its consequence, so
    // that one restart is not counted as many separate failures.
    auto fail = [&](const char *id, const ExchangeMessage &m, const Failure &f) {
        if (restarted.count(m.connection)) {
            results->FollowsFrom("seq.backward", id, f);
        } else {
            results->Broken(id, f);
        }
    };
    // Reads last without a test, so callers must make sure there was an event before. Only a step
    // back on a new connection marks that connection as restarted.
    auto stepBack = [&](const ExchangeMessage &m, long expected) {
        Failure f = MessageFailure(pieces, m);
        f.expected = "Sequence " + std::to_string(expected) + " (numbers go on across connections; 0 only after 16380)";
        f.got = "Sequence " + std::to_string(m.sequence) + " after " + std::to_string(last->sequence) +
                (m.connection != last->connection
                     ? ": the numbering started again on connection " + std::to_string(m.connection)
                     : ": a step back on connection " + std::to_string(m.connection));
        f.earlier = Earlier(pieces, *last, "the last new event");
        results->Broken("seq.backward", f);
        if (m.connection != last->connection) restarted.insert(m.connection);
    };
    for (const ExchangeMessage &m : messages) {
        if (m.acknowledgement || m.sequence < 0) continue;
        // Waiting: not acknowledged positively by the time this one came.
        const ExchangeMessage *same = nullptr, *reused = nullptr;
        for (const ExchangeMessage *e : earlier) {
            if (e->sequence != m.sequence) continue;
            // A refused event still counts as waiting, and so does one whose positive answer came
            // only after this message.
            const bool waits = !e->ackPositive || e->ackAt > m.at || e->ackAt < 0;
            // On a later connection an event may come again whatever the
            // hotel answered: the answer may have been lost with the link.
            if (e->key == m.key) same = e;
            // On the same connection an answer that came too late still leaves the number taken;
            // from another connection only an event never positively acknowledged does.
            if (e->key != m.key && waits && (e->connection == m.connection || !e->ackPositive)) reused = e;
        }
        earlier.push_back(&m);
        // A repeat neither passes nor fails and leaves last alone: after 12, a repeat of 10
        // changes nothing and 13 is still due.
        if (same != nullptr) continue;
        if (reused != nullptr) {
            // The first new number on a new connection, below the last:
            // the numbering started again, and that is the cause.
            const bool restart = last != nullptr && m.connection != last->connection && !restarted.count(m.connection) &&
                                 last->sequence < kLastSequence && m.sequence <= last->sequence;
            // Must come before fail, because it puts the connection into restarted. If the last
            // event was 41 and a new connection begins with a 0 that another event still holds,
            // this reports a step back with 42 expected, and the reuse is filed as following from
            // it.
            if (restart) stepBack(m, last->sequence + 1);
            Failure f = MessageFailure(pieces, m);
            f.expected = "a number no waiting event carries (" + std::to_string(last ? last->sequence + 1 : 0) + ")";
            f.got = "Sequence " + std::to_string(m.sequence) + " for another event while the one it was given to waits";
            f.earlier = Earlier(pieces, *reused, "the waiting event");
            fail("seq.reuse", m, f);
            // Only a restart moves the count. Otherwise the reused number is ignored and the next
            // event is measured against the last proper one.
            if (restart) last = &m;
            continue;
        }
        results->Held("seq.reuse", m.at);
        // The first event of the run may carry any number, since nothing came before it to compare
        // with.
        if (last == nullptr) {
            last = &m;
            continue;
        }
        // After 16380 (or above) any lower number is the wrap: 0 is due.
        const bool wrap = last->sequence >= kLastSequence && m.sequence < last->sequence;
        // After 16380 a 0 is as expected, and a 5 is a gap of 5 numbers. A 16381 after 16380 is
        // not lower, so it counts as the plain next number.
        const long expected = wrap ? 0 : last->sequence + 1;
        if (m.sequence == expected) {
            results->Held("seq.increment", m.at);
            results->Held("seq.backward", m.at);
        } else if (m.sequence > expected) {
            Failure f = MessageFailure(pieces, m);
            f.expected = "Sequence " + std::to_string(expected) + " (after " + std::to_string(last->sequence) +
                         (wrap ? ": the wrap" : "") + ")";
            f.got = "Sequence " + std::to_string(m.sequence) + ": " + std::to_string(m.sequence - expected) +
                    " number(s) skipped";
            f.earlier = Earlier(pieces, *last, "the last new event");
            // With 20 before and 23 now, 21 was due and 2 numbers are missing. Whatever broke
            // between the two messages is looked up so that the gap is charged to its cause.
            const std::string cause = LostBetween(notes, messages, last->offset, m.offset);
            if (cause == "cut") {
                // The missing number was inside a message that the end of the link cut off, so the
                // exchange did count correctly.
                results->Held("seq.increment", m.at);
            } else if (!cause.empty()) {
                results->FollowsFrom(cause, "seq.increment", f);
            } else {
                fail("seq.increment", m, f);
            }
            results->Held("seq.backward", m.at);
        } else {
            stepBack(m, expected);
            // A step back is charged to seq.backward alone, so the check on increments passes.
            results->Held("seq.increment", m.at);
        }
        // The count goes on from this message even after a gap or a step back, so that one fault
        // is reported once and not for every event that follows.
        last = &m;
    }
}

// ---------------------------------------------------------------- Answers to the hotel

void JudgeAnswers(const RunRecord &run, const std::vector<ExchangeMessage> &messages,
                  const std::vector<HotelMessage> &hotel, Results *results)
{
    const std::map<int, Connection> connections = Connections(run.pieces);
    // The hotel's messages awaiting answers, by connection and number;
    // whether each came after the hotel's numbers wrapped on its connection.
    std::map<std::pair<int, long>, std::vector<size_t>> byNumber;
    std::vector<bool> answered(hotel.size(), false), afterWrap(hotel.size(), false);
    std::map<int, std::vector<size_t>> byConnection;
    long highest = -1;
    {
        std::map<int, bool> wrapped;
        for (size_t i = 0; i < hotel.size(); ++i) {
            const HotelMessage &h = hotel[i];
            if (h.word == "*Acknowledgement*" || !h.whole) continue;
            highest = std::max(highest, h.sequence);
            // Read before the flag is set below, so the message that carries the last number
            // itself still counts as before the wrap.
            afterWrap[i] = wrapped[h.connection];
            if (h.sequence == kLastSequence) wrapped[h.connection] = true;
            byNumber[{h.connection, h.sequence}].push_back(i);
            byConnection[h.connection].push_back(i);
        }
    }
    std::map<int, std::vector<const ExchangeMessage *>> answers;  // by connection, in order
    for (const ExchangeMessage &a : messages) {
        // An acknowledgement that is not well-formed answers nothing here, neither by its number
        // nor for the wait judged at the end.
        if (!a.acknowledgement || !a.raw.faults.empty()) continue;
        answers[a.connection].push_back(&a);
        // The hotel message this one answers: of its number, sent before it.
        int match = -1, earlier = -1;
        const auto candidates = byNumber.find({a.connection, a.sequence});
        if (candidates != byNumber.end()) {
            // The oldest unanswered message of that number is the match. The indexes are in
            // sending order, so the first one sent after the acknowledgement ends the search.
            for (size_t i : candidates->second) {
                if (hotel[i].piece > a.piece) break;
                if (!answered[i] && match < 0) match = static_cast<int>(i);
                if (answered[i]) earlier = static_cast<int>(i);
            }
        }
        // The hotel message waiting when it came: the last one sent before it.
        int awaited = -1;
        for (size_t i : byConnection[a.connection]) {
            if (hotel[i].piece > a.piece) break;
            awaited = static_cast<int>(i);
        }
        // Without a match, the message being waited for decides which of the two checks the wrong
        // number belongs to.
        const bool wrap = match >= 0 ? afterWrap[match] : awaited >= 0 && afterWrap[awaited];
        const char *numberCheck = wrap ? "ack.wrap" : "ack.number";
        Failure f = MessageFailure(run.pieces, a);
        if (match < 0) {
            f.expected = "the number of a hotel message waiting for its answer" +
                         (awaited >= 0 ? " (" + std::to_string(hotel[awaited].sequence) + ", " + hotel[awaited].word + ")"
                                       : std::string());
            const bool awaitedOpen = awaited >= 0 && !answered[awaited];
            // Tells a repeated answer from a wrong number. If the hotel's 5 was answered and its 6
            // waits, another 5 is reported as a wrong number for 6; if 6 was answered too, it is
            // reported as a second answer to 5.
            if (earlier >= 0 && !(awaitedOpen && earlier < awaited)) {
                f.got = "a second answer to " + hotel[earlier].word + " " + a.raw.SequenceText();
                for (const ExchangeMessage *b : answers[a.connection]) {
                    // The acknowledgement was put into answers before this search, so it has to
                    // leave itself out.
                    if (b != &a && b->sequence == a.sequence) {
                        f.earlier = Earlier(run.pieces, *b, "the first answer");
                        break;
                    }
                }
            } else if (awaitedOpen) {
                f.got = "Sequence " + a.raw.SequenceText() + " while the hotel's " + std::to_string(hotel[awaited].sequence) +
                        " waits for its answer";
                f.earlier = "the hotel's message waiting: " +
                            WireLog::Excerpt(run.pieces, WirePiece::kToExchange, hotel[awaited].offset,
                                             hotel[awaited].offset + hotel[awaited].length, 0);
            } else {
                f.got = "an acknowledgement of " + a.raw.SequenceText() + ", which the hotel did not send on this connection";
            }
            results->Broken(numberCheck, f);
            // Nothing is marked as answered: the waiting message stays open for an answer with the
            // right number.
            continue;
        }
        results->Held(numberCheck, a.at);
        answered[match] = true;
        const HotelMessage &h = hotel[match];
        const bool positive = EqualNoCase(a.raw.Field("Success"), "TRUE");
        bool success = false, code = false, text = false;
        // These calls are made for the flags alone: a field that is present but empty still counts
        // as there.
        a.raw.Field("Success", &success);
        a.raw.Field("ErrorCode", &code);
        a.raw.Field("ErrorMsg", &text);
        const bool formed = success && code && text;
        // An alarm with an empty timestamp is the one command that should be refused, so for it a
        // positive answer is the failure.
        const bool refusable = h.word == "setAlarm" && h.text.find("Field=\"timestamp\" Value=\"\"") != std::string::npos;
        // An answer without its fields is ack.form's failure; what the
        // hotel made of it follows from that.
        auto broken = [&](const char *id, const Failure &failure) {
            if (formed) {
                results->Broken(id, failure);
            } else {
                results->FollowsFrom("ack.form", id, failure);
            }
        };
        if (refusable) {
            f.expected = "Success FALSE with ErrorCode and ErrorMsg for " + h.word + " " + std::to_string(h.sequence);
            f.got = "Success \"" + a.raw.Field("Success") + "\"" + (code ? "" : ", no ErrorCode") + (text ? "" : ", no ErrorMsg");
            if (!positive && code && text) {
                results->Held("cmd.refusal", a.at);
            } else {
                broken("cmd.refusal", f);
            }
        } else if (positive) {
            results->Held("ack.positive", a.at);
        } else {
            f.expected = "Success TRUE for " + h.word + " " + std::to_string(h.sequence);
            f.got = "Success \"" + a.raw.Field("Success") + "\", " + a.raw.Field("ErrorCode") + ":" + a.raw.Field("ErrorMsg");
            broken("ack.positive", f);
        }
    }
    // Without the last number having been sent there was no wrap to judge, which is reported as
    // not seen instead of passed.
    if (highest < kLastSequence)
        results->NotSeenBecause("ack.wrap", "the hotel's numbers reached " + std::to_string(highest) + " of " +
                                                std::to_string(kLastSequence) + " in this run (see the wrap phase)");
    // The wait: some answer came in time, whatever its number.
    for (const HotelMessage &h : hotel) {
        if (h.word == "*Acknowledgement*" || !h.whole) continue;
        bool any = false;
        for (const ExchangeMessage *a : answers[h.connection]) {
            if (a->piece <= h.piece) continue;
            // Only the first acknowledgement after the message is looked at, since any later one
            // would be later still. The 0.05 s are slack: with a wait of 10 s, an answer after
            // 10.04 s is in time and one after 10.06 s is not.
            any = a->at <= h.at + run.answerWait + 0.05;
            break;
        }
        const auto c = connections.find(h.connection);
        // A link closed before the wait was over (by the kit, the driver or
        // the exchange) leaves the answer unjudged.
        const bool cutShort = c != connections.end() && c->second.closed >= 0 &&
                              c->second.closed < h.at + run.answerWait - 0.05;
        if (any) {
            results->Held("ack.answer", h.at);
        } else if (!cutShort && (c == connections.end() || c->second.closed >= 0 ||
                                 run.pieces.empty() || run.pieces.back().at >= h.at + run.answerWait)) {
            // On a link with no logged closing, the log must reach the end of the wait before a
            // missing answer counts. With a wait of 10 s, a message sent 3 s before the log ends
            // is neither held nor broken.
            Failure f;
            f.expected = "an acknowledgement within " + std::to_string(static_cast<int>(run.answerWait)) + " s";
            f.got = "none for " + h.word + " " + std::to_string(h.sequence);
            f.at = h.at;
            f.wire = WireLog::Excerpt(run.pieces, WirePiece::kToExchange, h.offset, h.offset + h.length, 8);
            results->Broken("ack.answer", f);
        }
    }
}

// ---------------------------------------------------------------- Connections

void JudgeConnections(const RunRecord &run, Results *results)
{
    for (const WirePiece &p : run.pieces) {
        if (p.direction != WirePiece::kNote || p.bytes.find("a second connection from the exchange") == std::string::npos)
            continue;
        Failure f;
        f.expected = "one connection at a time";
        f.got = p.bytes.substr(7);
        f.at = p.at;
        results->Broken("link.roles", f);
    }
    for (const auto &entry : Connections(run.pieces)) {
        const Connection &c = entry.second;
        // A closing by the exchange is let pass when the label of that moment contains "silent":
        // the rule covers only a hotel that answers.
        if (ClosedByExchange(c) && c.closedLabel.find("silent") == std::string::npos) {
            Failure f;
            f.expected = "the connection kept open while the hotel answers";
            f.got = "connection " + std::to_string(entry.first) + " closed by the exchange during \"" + c.closedLabel +
                    "\" (" + c.closedHow + ")";
            f.at = c.closed;
            results->Broken("link.roles", f);
        } else {
            results->Held("link.roles", c.opened);
        }
    }
}

// ---------------------------------------------------------------- Events sent again

// Pairs each message the driver got with its occurrence on the wire.
std::vector<const ConformHost::Handed *> HandedOf(const std::vector<ExchangeMessage> &messages,
                                                  const std::vector<ConformHost::Handed> &handed)
{
    // Pairs greedily in order, so handed must be in the order of the wire with the same text. A
    // message the driver did not get stays nullptr; a record that matches no message would hold up
    // the pairing of those after it. The pointers refer into handed, which must outlive them.
    std::vector<const ConformHost::Handed *> out(messages.size(), nullptr);
    size_t h = 0;
    for (size_t i = 0; i < messages.size() && h < handed.size(); ++i) {
        if (messages[i].acknowledgement) continue;
        if (messages[i].connection == handed[h].connection && messages[i].text == handed[h].text) out[i] = &handed[h++];
    }
    return out;
}

// What the wire shows comes first. Only without an answer there do the host's records tell why:
// never handed over whole, the link gone before the answer, or a fault armed by the kit.
std::string HotelAnswer(const ExchangeMessage &m, const ConformHost::Handed *h)
{
    if (m.ackAt >= 0) return m.ackPositive ? "positive" : "negative";
    if (h == nullptr) return "none: the driver never got it whole";
    if (h->ack.empty()) return "none: the link went before the driver answered";
    return "none on the wire with its number (the hotel's fault: " + h->ack + ")";
}

// Applies two separate checks to each numbered, well-formed event: on its own connection it must
// not come again too early or after an answer, and if it was left unanswered it must come again on
// a later connection. Needs ackAt filled in, and handedOf with one entry for each message.
void JudgeResends(const RunRecord &run, const std::vector<ExchangeMessage> &messages,
                  const std::vector<const ConformHost::Handed *> &handedOf, Results *results)
{
    const std::map<int, Connection> connections = Connections(run.pieces);
    int lastConnection = 0;
    for (const ExchangeMessage &m : messages) lastConnection = std::max(lastConnection, m.connection);
    // The notes are asked as well, because a connection on which the exchange sent no message
    // appears only there.
    for (const auto &c : connections) lastConnection = std::max(lastConnection, c.first);
    // After a reconnect the events owed come first, oldest first, then the
    // new ones. A connection gave the exchange its chance to send again what
    // it owed when a new event came on it (the sending again was over), when
    // the exchange closed it, or when the exchange fell quiet on it for the
    // kit's settling time. A connection the kit or the driver ended while
    // the events owed were still coming judges nothing: how far they got
    // depends on the speed of the machines, not on the exchange.
    std::map<int, double> lastFrom;  // the exchange's last message on each connection
    std::set<int> movedOn;
    {
        std::set<std::string> keys;
        for (const ExchangeMessage &m : messages) {
            lastFrom[m.connection] = std::max(lastFrom[m.connection], m.at);
            // The set spans the whole run: only the first sending of an event shows that a
            // connection had moved on to new ones. A keepAlive does not show it.
            if (m.acknowledgement || !keys.insert(m.key).second || EqualNoCase(m.raw.Command(), "keepAlive")) continue;
            movedOn.insert(m.connection);
        }
    }
    const double runEnd = run.pieces.empty() ? 0 : run.pieces.back().at;
    auto hadItsChance = [&](int connection) {
        const auto c = connections.find(connection);
        if (movedOn.count(connection)) return true;
        if (c == connections.end()) return false;
        if (ClosedByExchange(c->second)) return true;
        const auto last = lastFrom.find(connection);
        // The quiet begins at the later of the opening and the exchange's last message,
        // acknowledgements included. Opened at 50, last message at 53 and closed at 60 gives 7 s,
        // enough for a settling time of 5 s. A connection still open is measured to the end of the
        // log.
        const double quietFrom = std::max(c->second.opened, last == lastFrom.end() ? 0.0 : last->second);
        return (c->second.closed >= 0 ? c->second.closed : runEnd) - quietFrom >= run.settle;
    };
    for (size_t i = 0; i < messages.size(); ++i) {
        const ExchangeMessage &m = messages[i];
        if (m.acknowledgement || !m.raw.faults.empty() || m.sequence < 0) continue;
        // Not early: the next sending of this event on this connection is
        // the next message there with its number and its fields.
        const ExchangeMessage *again = nullptr;
        for (size_t j = i + 1; j < messages.size() && again == nullptr; ++j) {
            const ExchangeMessage &e = messages[j];
            if (e.connection == m.connection && !e.acknowledgement && e.sequence == m.sequence && e.key == m.key) again = &e;
        }
        if (again != nullptr) {
            const double after = again->at - m.at;
            char got[160];
            // An empty text stands for no failure, and the branches below fill it only when the
            // second sending was wrong.
            got[0] = 0;
            // An answer that came only after the second sending matches neither of the first two
            // cases; the event was unanswered then, and the time since the first sending decides.
            if (m.ackAt >= 0 && m.ackAt <= again->at && !m.ackPositive) {
                std::snprintf(got, sizeof got, "sent again on the same connection %.1f s after the hotel refused it", after);
            } else if (m.ackAt >= 0 && m.ackAt <= again->at) {
                std::snprintf(got, sizeof got, "sent again %.1f s after its positive acknowledgement", again->at - m.ackAt);
            } else if (after < run.ackTimeout - 0.05) {
                std::snprintf(got, sizeof got, "sent again after %.1f s on the same connection, unanswered", after);
            }
            if (got[0] != 0) {
                Failure f = MessageFailure(run.pieces, *again, 8);
                f.expected = "no second sending within " + std::to_string(static_cast<int>(run.ackTimeout)) +
                             " s, and none after an answer";
                f.got = got;
                f.earlier = Earlier(run.pieces, m, "the earlier sending (Sequence " + std::to_string(m.sequence) + ")");
                results->Broken("resend.not-early", f);
            } else {
                results->Held("resend.not-early", again->at);
            }
        } else if (m.ackAt < 0 && handedOf[i] != nullptr) {
            results->Held("resend.not-early", m.at);  // unanswered, and not sent again too soon
        }
        // Owed: the hotel did not answer it on the wire; a refusal is final.
        if (m.ackAt >= 0) continue;
        // An event on the last connection had no later one to come again on, so nothing can be
        // said about it.
        if (EqualNoCase(m.raw.Command(), "keepAlive") || m.connection >= lastConnection) continue;
        bool sentAgain = false;
        // Compared by key without the number, so an event that comes again under a new number is
        // still found here; its number is a matter for JudgeNumbers.
        for (size_t j = i + 1; j < messages.size() && !sentAgain; ++j)
            sentAgain = messages[j].connection > m.connection && messages[j].key == m.key;
        if (sentAgain) {
            results->Held("resend.reconnect", m.at);
            continue;
        }
        bool chance = false;
        // One later connection with a chance is enough to make the missing event a failure.
        for (const auto &c : connections) chance = chance || (c.first > m.connection && hadItsChance(c.first));
        if (!chance) {
            results->NotSeenBecause("resend.reconnect", "the kit ended each connection after the reconnect while "
                                                        "the exchange was still sending again the events it owed");
            continue;
        }
        Failure f = MessageFailure(run.pieces, m, 8);
        f.expected = "the event again after the reconnect";
        f.got = "never sent again (the hotel's acknowledgement: " + HotelAnswer(m, handedOf[i]) + ")";
        results->Broken("resend.reconnect", f);
    }
}

// At each event's arrival, the events the exchange had sent on its
// connection that the hotel had not yet acknowledged (each number once).
void JudgeWindow(const RunRecord &run, const std::vector<ExchangeMessage> &messages, Results *results)
{
    std::map<int, std::vector<const ExchangeMessage *>> sent;
    for (const ExchangeMessage &m : messages) {
        if (m.acknowledgement || m.sequence < 0) continue;
        std::vector<const ExchangeMessage *> &before = sent[m.connection];
        // A set of numbers, so an event sent twice on the connection takes up one place in the
        // window.
        std::set<long> open;
        for (const ExchangeMessage *e : before) {
            // A negative acknowledgement frees the place as well, as the time of the answer is all
            // that is asked.
            if (e->ackAt < 0 || e->ackAt > m.at) open.insert(e->sequence);
        }
        open.insert(m.sequence);
        before.push_back(&m);
        // The arriving event counts too: with a window of 3 and 5, 6 and 7 open, event 8 makes
        // four and breaks the limit.
        if (static_cast<int>(open.size()) <= run.window) {
            results->Held("window.limit", m.at);
        } else {
            Failure f = MessageFailure(run.pieces, m, 0);
            f.expected = "at most " + std::to_string(run.window) + " events unacknowledged";
            f.got = std::to_string(open.size()) + " unacknowledged with this one (the hotel's last answer before it: " +
                    [&] {
                        double lastAck = -1;
                        for (const ExchangeMessage *e : before) {
                            if (e->ackAt >= 0 && e->ackAt <= m.at) lastAck = std::max(lastAck, e->ackAt);
                        }
                        char t[32];
                        // When the format is "none" the extra argument is ignored, which printf
                        // functions allow.
                        std::snprintf(t, sizeof t, lastAck < 0 ? "none" : "at %.3f s", lastAck);
                        return std::string(t);
                    }() + ")";
            results->Broken("window.limit", f);
        }
    }
}

// ---------------------------------------------------------------- Ledger

std::vector<LedgerRow> Ledger(const std::vector<ExchangeMessage> &messages,
                              const std::vector<const ConformHost::Handed *> &handedOf)
{
    std::vector<LedgerRow> rows;
    // Holds positions and not pointers, because rows moves its contents as it grows.
    std::map<std::string, size_t> byKey;
    for (size_t i = 0; i < messages.size(); ++i) {
        const ExchangeMessage &m = messages[i];
        if (m.acknowledgement) continue;
        auto found = byKey.find(m.key);
        if (found == byKey.end()) {
            LedgerRow row;
            row.command = m.raw.Command();
            for (const RawElement &d : m.raw.data) {
                const RawAttribute *f = d.Find("Field");
                const RawAttribute *v = d.Find("Value");
                row.fields += (row.fields.empty() ? "" : "; ") + (f ? f->value : std::string()) + "=" +
                              (v ? v->value : std::string());
            }
            row.first = m.at;
            // Stores the position the row is about to get, so this has to come before push_back.
            found = byKey.emplace(m.key, rows.size()).first;
            rows.push_back(row);
        }
        LedgerRow &row = rows[found->second];
        ++row.sent;
        row.last = m.at;
        // Converted straight from the text, so a Sequence without leading digits is listed as 0.
        row.sequences.push_back(std::atol(m.raw.SequenceText().c_str()));
        const ConformHost::Handed *h = handedOf[i];
        std::string answer = "not handed";
        if (h) {
            ++row.handed;
            // These flags are added as 0 or 1, so the columns count the sendings for which each
            // was true.
            row.acknowledged += h->ackOnWire;
            row.stored += h->stored == "stored";
            row.repeats += h->stored == "repeat";
            answer = h->ack.empty() ? "none" : h->ack;
        }
        // One entry for each sending, in order: an event first withheld and then acknowledged
        // reads "withheld positive".
        row.hotelAnswers += (row.hotelAnswers.empty() ? "" : " ") + answer;
    }
    return rows;
}

}  // namespace

// The entry point. Verdicts are added to results, while *ledger is replaced; both must be valid
// pointers. run has to live through the call, because the pairing with the handed messages points
// into it.
void Judge(const RunRecord &run, Results *results, std::vector<LedgerRow> *ledger)
{
    std::vector<FrameNote> notes;
    std::vector<ExchangeMessage> messages = ExchangeMessages(run.pieces, &notes);
    const std::vector<HotelMessage> hotel = HotelMessages(run.pieces);
    // Has to stay ahead of the passes on numbers, resends and window: without it each event would
    // look unanswered to them.
    MatchHotelAcknowledgements(hotel, &messages);
    JudgeFrames(run.pieces, notes, messages, results);
    JudgeEachMessage(run.pieces, messages, results);
    JudgeAnswers(run, messages, hotel, results);
    JudgeNumbers(messages, notes, run.pieces, results);
    JudgeConnections(run, results);
    // Made once and shared by the resend check and the ledger, so both speak of the same pairing.
    // It is matched by position with messages, which must not be reordered from here on.
    const std::vector<const ConformHost::Handed *> handedOf = HandedOf(messages, run.handed);
    JudgeResends(run, messages, handedOf, results);
    JudgeWindow(run, messages, results);
    *ledger = Ledger(messages, handedOf);
}
