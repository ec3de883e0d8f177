/*
 * Checks a recorded run against the rules of the protocol and reports them as held or broken to a
 * Results object. Judge rebuilds the exchange's messages from the wire pieces and passes them to
 * separate checks: form and fields of a message, framing, counting, answers to the hotel,
 * connections, resends and the window. EventKey identifies an event without its number, which is
 * how a second sending is recognised. HandedOf links wire messages to what the driver received;
 * the resend, window and ledger steps need that link, so it is built before them.
 */
#include "judge.h"

#include "wire_text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <cstdio>
#include <set>

namespace {

// ---------------------------------------------------------------- Rules of the fields

enum class Form { kText, kExtension, kInteger, kDecimal, kDateTime, kFlag };

// One field of a message word: its spelling in the document, the Type it should carry, how its
// value is judged, and whether it must be there. Names are matched without letter case, so the
// spelling kept here also serves as the model for names.case.
struct FieldRule {
    const char *name;
    const char *type;
    Form form;
    bool required;
};

struct WordRule {
    const char *word;
    std::vector<FieldRule> fields;
};

const std::vector<WordRule> &WordRules()
{
    // Built once and kept to the end of the program, so the pointers FindWord returns stay valid.
    // The acknowledgement stands in the same table because its types and spelling are checked like
    // those of the events; its fields are judged separately.
    static const std::vector<WordRule> kRules = {
        {"callInfo",
         {{"exten", "String", Form::kExtension, true},
          {"dst", "String", Form::kText, false},
          {"callDate", "String", Form::kDateTime, false},
          {"billsec", "Numerical", Form::kInteger, false},
          {"price", "Numerical", Form::kDecimal, false}}},
        {"roomStatus", {{"exten", "String", Form::kExtension, true}, {"statusCode", "String", Form::kText, true}}},
        {"doNotDisturb", {{"exten", "String", Form::kExtension, true}, {"flag", "Boolean", Form::kFlag, true}}},
        {"alarmSet", {{"exten", "String", Form::kExtension, true}, {"timestamp", "String", Form::kDateTime, true}}},
        {"alarmUnset", {{"exten", "String", Form::kExtension, true}}},
        {"alarmStatus", {{"exten", "String", Form::kExtension, true}, {"status", "String", Form::kText, true}}},
        {"keepAlive", {{"timestamp", "String", Form::kDateTime, false}}},
        {"*Acknowledgement*",
         {{"Success", "Boolean", Form::kFlag, true},
          {"ErrorCode", "Numerical", Form::kInteger, true},
          {"ErrorMsg", "String", Form::kText, true}}},
    };
    return kRules;
}

const WordRule *FindWord(const std::string &word)
{
    for (const WordRule &r : WordRules()) {
        if (EqualNoCase(r.word, word)) return &r;
    }
    return nullptr;
}

bool AllDigits(const std::string &text, size_t from = 0, size_t to = std::string::npos)
{
    if (to == std::string::npos) to = text.size();
    // The range ends before `to`, and an empty range is no number; this is what makes "" and the
    // part behind the point in "12." fail. `to` must not lie beyond the text, as it is not checked
    // here.
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// What a number's text is to the driver.
enum class NumberForm { kCanonical, kUnusual, kMisread };

// Leading blanks and one sign are tolerated as unusual, anything after the digits is not: "12" is
// canonical, " -5" unusual, "5 " and "1.5" misread.
NumberForm IntegerForm(const std::string &v)
{
    if (AllDigits(v)) return NumberForm::kCanonical;
    size_t i = 0;
    while (i < v.size() && v[i] == ' ') ++i;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
    return AllDigits(v, i) ? NumberForm::kUnusual : NumberForm::kMisread;
}

NumberForm DecimalForm(const std::string &v)
{
    // The first point or comma splits the text, and both parts need digits: "1,5" is canonical,
    // while ".5", "1." and "1.2.3" fall through to the looser reading.
    const size_t mark = v.find_first_of(".,");
    if (mark == std::string::npos ? AllDigits(v) : AllDigits(v, 0, mark) && AllDigits(v, mark + 1))
        return NumberForm::kCanonical;
    // Read whole by the driver, but not as the document writes numbers: a
    // blank or a sign in front, an exponent.
    size_t i = 0;
    while (i < v.size() && v[i] == ' ') ++i;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
    const size_t start = i;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
    if (i < v.size() && (v[i] == '.' || v[i] == ',')) {
        ++i;
        while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
    }
    if (i == start) return NumberForm::kMisread;
    // An exponent needs digits of its own and must end the text: "1e3" is unusual, "1e" and "1e3x"
    // are misread.
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
        if (!AllDigits(v, i)) return NumberForm::kMisread;
        return NumberForm::kUnusual;
    }
    return i == v.size() ? NumberForm::kUnusual : NumberForm::kMisread;
}

bool RealDateTime(const std::string &v, bool withTime)
{
    // The exact length comes first because the lines below index fixed places. It also keeps the
    // two forms apart: a date with a time fails when withTime is false.
    if (v.size() != (withTime ? 19u : 10u) || v[4] != '-' || v[7] != '-') return false;
    if (!AllDigits(v, 0, 4) || !AllDigits(v, 5, 7) || !AllDigits(v, 8, 10)) return false;
    const int year = std::atoi(v.substr(0, 4).c_str()), month = std::atoi(v.substr(5, 2).c_str()),
              day = std::atoi(v.substr(8, 2).c_str());
    // February is listed with 29 days and narrowed by the leap test below: 2000-02-29 passes,
    // since 2000 divides by 400, and 1900-02-29 does not.
    static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 100 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return false;
    if (!withTime) return true;
    if (v[10] != ' ' || v[13] != ':' || v[16] != ':' || !AllDigits(v, 11, 13) || !AllDigits(v, 14, 16) ||
        !AllDigits(v, 17, 19))
        return false;
    return std::atoi(v.substr(11, 2).c_str()) < 24 && std::atoi(v.substr(14, 2).c_str()) < 60 &&
           std::atoi(v.substr(17, 2).c_str()) < 60;
}

// ---------------------------------------------------------------- Judging one message

class MessageJudge {
public:
    // Keeps a reference and a pointer, so the pieces and the results must outlive the judge.
    MessageJudge(const std::vector<WirePiece> &pieces, Results *results) : pieces_(pieces), results_(results) {}

    void Judge(const ExchangeMessage &m)
    {
        // The helpers read the message through this pointer, so they may run only within this
        // call.
        m_ = &m;
        const RawMessage &raw = m.raw;
        // A message that is not well-formed breaks msg.form and nothing else here, because the
        // later checks would judge half-read data. A present but empty Command passes this point
        // and, in an event, fails as an unknown word.
        if (!raw.faults.empty() || raw.msg.Find("Command") == nullptr || raw.msg.Find("Sequence") == nullptr) {
            Fail("msg.form", "a Msg element with Command and Sequence and Data elements only",
                 raw.faults.empty() ? "no Command or no Sequence" : raw.faults.front());
            return;
        }
        results_->Held("msg.form");
        JudgeNames();
        JudgeReferences();
        JudgeSequence();
        const WordRule *rule = FindWord(raw.Command());
        if (!m.acknowledgement) {
            if (rule == nullptr) {
                Fail("event.word", "one of callInfo, roomStatus, doNotDisturb, alarmSet, alarmUnset, alarmStatus, keepAlive",
                     "\"" + raw.Command() + "\"");
                return;
            }
            results_->Held("event.word");
        }
        // The rule cannot be null here: events with an unknown word have returned, and the
        // acknowledgement flag is set by the same caseless comparison that FindWord uses for its
        // entry.
        JudgeTypes(*rule);
        if (m.acknowledgement) {
            JudgeAcknowledgementForm();
        } else {
            JudgeFields(*rule);
        }
    }

private:
    const std::vector<WirePiece> &pieces_;
    Results *results_;
    const ExchangeMessage *m_ = nullptr;

    void Fail(const std::string &id, const std::string &expected, const std::string &got)
    {
        Failure f;
        f.expected = expected;
        f.got = got;
        f.at = m_->at;
        f.wire = WireLog::Excerpt(pieces_, WirePiece::kFromExchange, m_->offset, m_->offset + m_->length, 16);
        results_->Broken(id, f);
    }

    void Expect(const std::string &id, bool held, const std::string &expected, const std::string &got)
    {
        if (held) {
            results_->Held(id);
        } else {
            Fail(id, expected, got);
        }
    }

    void JudgeNames()
    {
        const RawMessage &raw = m_->raw;
        std::vector<std::string> odd;
        // Names arrive here once they match without letter case, so a difference means case alone:
        // "Exten" is listed as "Exten (exten)". The message gets one verdict however many names
        // are odd.
        auto name = [&odd](const std::string &written, const char *canonical) {
            if (written != canonical) odd.push_back(written + " (" + canonical + ")");
        };
        name(raw.msg.name, "Msg");
        for (const RawAttribute &a : raw.msg.attributes) {
            if (EqualNoCase(a.name, "Command")) name(a.name, "Command");
            if (EqualNoCase(a.name, "Sequence")) name(a.name, "Sequence");
        }
        const WordRule *rule = FindWord(raw.Command());
        if (rule) name(raw.Command(), rule->word);
        for (const RawElement &d : raw.data) {
            name(d.name, "Data");
            for (const RawAttribute &a : d.attributes) {
                for (const char *n : {"Field", "Value", "Type"}) {
                    if (EqualNoCase(a.name, n)) name(a.name, n);
                }
            }
            const RawAttribute *field = d.Find("Field");
            if (rule == nullptr || field == nullptr) continue;
            for (const FieldRule &f : rule->fields) {
                if (EqualNoCase(field->value, f.name)) name(field->value, f.name);
            }
        }
        std::string got;
        for (const std::string &o : odd) got += (got.empty() ? "" : ", ") + o;
        Expect("names.case", odd.empty(), "Msg, Command, Sequence, Data, Field, Value, Type and the words as written in the document",
               got);
    }

    void JudgeReferences()
    {
        std::string got;
        for (const std::string &r : m_->raw.strayReferences) got += (got.empty() ? "" : " ") + r;
        Expect("chars.references", got.empty(), "&amp; &lt; &gt; &quot; &apos; &#N; &#xN;", got + " (left as written)");
    }

    void JudgeSequence()
    {
        const std::string s = m_->raw.SequenceText();
        // The length test stands before the conversion, so at most ten digits reach strtoll and it
        // cannot overflow. "0" passes, "007" fails for its zeros, "2147483648" has ten digits but
        // fails by value.
        const bool form = (s == "0" || (AllDigits(s) && s[0] != '0')) && s.size() <= 10 &&
                          std::strtoll(s.c_str(), nullptr, 10) <= 2147483647LL;
        Expect("seq.form", form, "a decimal number 0 to 2147483647, no sign, blank or leading zero", "\"" + s + "\"");
        if (!form || m_->acknowledgement) return;
        Expect("seq.range", std::atol(s.c_str()) <= 16380, "0 to 16380", s);
    }

    void JudgeTypes(const WordRule &rule)
    {
        for (const RawElement &d : m_->raw.data) {
            const RawAttribute *field = d.Find("Field");
            const RawAttribute *type = d.Find("Type");
            // A field the rule does not know may carry any of the three types, so the default
            // names them all and a known field replaces it.
            std::string expected = "String, Boolean or Numerical";
            for (const FieldRule &f : rule.fields) {
                if (field && EqualNoCase(field->value, f.name)) expected = f.type;
            }
            const std::string got = type ? type->value : std::string("no Type");
            // The search covers both the single type and the default list, but it would also
            // accept an empty text or a fragment such as "or"; the exact comparisons after it shut
            // those out.
            const bool held = type && (expected.find(type->value) != std::string::npos) &&
                              (type->value == "String" || type->value == "Boolean" || type->value == "Numerical");
            Expect("msg.type", held, (field ? field->value + ": " : std::string()) + expected, got);
        }
    }

    void JudgeAcknowledgementForm()
    {
        const RawMessage &raw = m_->raw;
        bool success = false, code = false, text = false;
        const std::string flag = raw.Field("Success", &success);
        // The returned texts are dropped: code and message need to be present but may be empty.
        raw.Field("ErrorCode", &code);
        raw.Field("ErrorMsg", &text);
        const bool held = success && (EqualNoCase(flag, "TRUE") || EqualNoCase(flag, "FALSE")) && code && text;
        Expect("ack.form", held, "Success TRUE or FALSE, ErrorCode, ErrorMsg",
               std::string(success ? "Success \"" + flag + "\"" : "no Success") + (code ? "" : ", no ErrorCode") +
                   (text ? "" : ", no ErrorMsg"));
    }

    void JudgeFields(const WordRule &rule)
    {
        const RawMessage &raw = m_->raw;
        std::string missing, empty;
        // Walks the rule's fields, not the message's, so a field outside the rule goes unmentioned
        // here. Missing and empty required fields feed two separate verdicts, and an empty
        // optional value gets no form check.
        for (const FieldRule &f : rule.fields) {
            bool present = false;
            const std::string v = raw.Field(f.name, &present);
            if (f.required && !present) missing += std::string(missing.empty() ? "" : ", ") + f.name;
            if (f.required && present && v.empty()) empty += std::string(empty.empty() ? "" : ", ") + f.name;
            if (present && !v.empty()) JudgeForm(f, v);
        }
        Expect("event.required", missing.empty(), "the required fields of " + std::string(rule.word),
               "missing: " + missing);
        Expect("event.empty", empty.empty(), "values in the required fields", "empty: " + empty);
    }

    void JudgeForm(const FieldRule &f, const std::string &v)
    {
        const std::string got = std::string(f.name) + "=\"" + v + "\"";
        switch (f.form) {
        case Form::kInteger:
        case Form::kDecimal: {
            const NumberForm n = f.form == Form::kInteger ? IntegerForm(v) : DecimalForm(v);
            // Two rules in steps: the number must be readable whole, and if it is, it should be
            // written plainly. "1e3" holds event.numbers and breaks event.number-forms; "abc"
            // breaks the first and leaves the second without a verdict.
            Expect("event.numbers", n != NumberForm::kMisread,
                   f.form == Form::kInteger ? "a whole number" : "a decimal number with a point or a comma", got);
            if (n != NumberForm::kMisread)
                Expect("event.number-forms", n == NumberForm::kCanonical, "digits, one point or comma", got);
            break;
        }
        case Form::kDateTime: {
            // At most one of the two can be true, since they ask for different lengths. A real
            // date without a time holds event.dates and breaks event.date-only.
            const bool full = RealDateTime(v, true), dateOnly = RealDateTime(v, false);
            Expect("event.dates", full || dateOnly, "YYYY-MM-DD HH:MM:SS, a real date and time", got);
            if (full || dateOnly) Expect("event.date-only", full, "a date with its time", got);
            break;
        }
        case Form::kExtension:
            Expect("event.lengths", v.size() >= 1 && v.size() <= 8, "1 to 8 characters", got);
            break;
        case Form::kText:
        case Form::kFlag: break;
        }
    }
};

// ---------------------------------------------------------------- Replays

struct Connection {
    double opened = 0, closed = -1;
    std::string closedHow;
    std::string closedLabel;
};

std::map<int, Connection> Connections(const std::vector<WirePiece> &pieces)
{
    std::map<int, Connection> out;
    for (const WirePiece &p : pieces) {
        // Connection 0 is left out, so a note carrying it makes no entry. A connection is known
        // from its first note, whose time is taken as the opening.
        if (p.direction != WirePiece::kNote || p.connection == 0) continue;
        if (!out.count(p.connection)) out[p.connection].opened = p.at;
        if (p.bytes.rfind("hotel: link closed: ", 0) == 0) {
            Connection &c = out[p.connection];
            // The first close wins; later close notes for the same connection change nothing. The
            // 20 characters cut off are the length of the prefix tested above.
            if (c.closed < 0) {
                c.closed = p.at;
                c.closedHow = p.bytes.substr(20);
                c.closedLabel = p.label;
            }
        }
    }
    return out;
}

}  // namespace

std::string EventKey(const RawMessage &message)
{
    // The sequence number is not part of the key, so an event sent again under a new number still
    // gets the same one, such as "callinfo|exten=101|price=2,50". Names are lowered but values are
    // not, and the order of the Data elements counts. Two separate events with equal fields share
    // a key.
    std::string key = Lower(message.Command());
    for (const RawElement &d : message.data) {
        const RawAttribute *f = d.Find("Field");
        const RawAttribute *v = d.Find("Value");
        key += "|" + Lower(f ? f->value : std::string()) + "=" + (v ? v->value : std::string());
    }
    return key;
}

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
            // A fresh reader drops a frame or message cut off by the old connection. It counts
            // from zero, so the first piece's offset is kept as base: base 1000 and a note at 3
            // give 1003.
            reader = FrameReader();
            connection = p.connection;
            base = p.offset;
        }
        for (unsigned char c : p.bytes) reader.Feed(c);
        for (FrameNote &n : reader.Take()) {
            n.offset += base;
            if (n.kind == FrameNote::kMessage) {
                ExchangeMessage m;
                m.connection = connection;
                // Time and piece are those in which the message's last byte came, as the note
                // appears at that moment. HotelMessages stamps the first byte instead;
                // JudgeAnswers compares the two.
                m.at = p.at;
                m.piece = index;
                m.offset = n.offset;
                m.length = n.text.size();
                m.text = n.text;
                m.raw = ReadRawMessage(n.text);
                m.acknowledgement = EqualNoCase(m.raw.Command(), "*Acknowledgement*");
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
        // The text is searched, not parsed: the names must be spelled exactly so, with '=' and a
        // double quote directly behind them. The 9 and the 10 below are the lengths of these
        // search texts.
        const size_t c = pending.find("Command=\"");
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
            // What the old connection left without a line feed becomes a message marked not whole,
            // instead of running into the new connection's first bytes.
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

void JudgeFrames(const std::vector<WirePiece> &pieces, Results *results)
{
    std::vector<FrameNote> notes;
    ExchangeMessages(pieces, &notes);
    std::map<std::string, std::pair<int, Failure>> outside;  // the first of each kind, and the count
    for (const FrameNote &n : notes) {
        Failure f;
        f.wire = WireLog::Excerpt(pieces, WirePiece::kFromExchange, n.offset, n.offset + n.text.size(), 16);
        switch (n.kind) {
        // A message cut out of the payload is a held verdict for three rules at once, so their
        // counts follow the number of messages, not of frames.
        case FrameNote::kMessage:
            results->Held("frame.syntax");
            results->Held("frame.whole");
            results->Held("frame.outside");
            break;
        case FrameNote::kRestart:
            f.expected = "ETX before the next STX";
            f.got = "STX inside a frame";
            results->Broken("frame.syntax", f);
            break;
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
            // The reader reports stray text in small pieces, so the first piece of each kind is
            // kept and the rest only counted. The whole run gives at most two failures of
            // frame.outside, one per kind.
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

// ---------------------------------------------------------------- Numbers of the exchange

// Over the whole run, across connections: a new event (one not seen
// before) carries the number after the last new one; an event sent again
// with its old number is no step of the count.
void JudgeIncrements(const std::vector<ExchangeMessage> &messages, const std::vector<WirePiece> &pieces,
                     Results *results)
{
    long last = -1;
    std::map<std::string, long> numberOf;
    for (const ExchangeMessage &m : messages) {
        // Acknowledgements carry the hotel's numbers and would disturb the count; broken messages
        // have no number to rely on.
        if (m.acknowledgement || !m.raw.faults.empty()) continue;
        const std::string s = m.raw.SequenceText();
        if (!AllDigits(s)) continue;
        const long sequence = std::atol(s.c_str());
        const auto seen = numberOf.find(m.key);
        // An event seen before under a different number is judged as a step like a new one, and
        // the map then holds its latest number.
        if (seen != numberOf.end() && seen->second == sequence) continue;
        numberOf[m.key] = sequence;
        // After 5, 6 holds and 8 breaks the rule with 2 numbers skipped (8 - 5 - 1). A drop, such
        // as 16380 to 0, holds as a wrap.
        if (last >= 0 && sequence > last + 1) {
            Failure f;
            f.expected = "Sequence " + std::to_string(last + 1) + " (or a lower number: a wrap)";
            f.got = "Sequence " + s + ": " + std::to_string(sequence - last - 1) + " number(s) skipped";
            f.at = m.at;
            f.wire = WireLog::Excerpt(pieces, WirePiece::kFromExchange, m.offset, m.offset + m.length, 16);
            results->Broken("seq.increment", f);
        } else if (last >= 0) {
            results->Held("seq.increment");
        }
        // Moves on after a gap too, so one gap gives one failure and the following events are
        // measured from the new number.
        last = sequence;
    }
}

// ---------------------------------------------------------------- Answers to the hotel

void JudgeAnswers(const RunRecord &run, const std::vector<ExchangeMessage> &messages, Results *results)
{
    const std::vector<HotelMessage> hotel = HotelMessages(run.pieces);
    const std::map<int, Connection> connections = Connections(run.pieces);
    std::vector<bool> answered(hotel.size(), false);
    for (const ExchangeMessage &a : messages) {
        if (!a.acknowledgement || !a.raw.faults.empty()) continue;
        const long sequence = std::atol(a.raw.SequenceText().c_str());
        int match = -1, earlier = -1;
        // Looks for a message of that number begun before the answer on the same connection. When
        // several are unanswered the latest is taken; `earlier` remembers an answered one, so that
        // a second answer can be told from a number not sent on this connection.
        for (size_t i = 0; i < hotel.size(); ++i) {
            const HotelMessage &h = hotel[i];
            if (h.connection != a.connection || h.piece > a.piece || h.word == "*Acknowledgement*" || !h.whole ||
                h.sequence != sequence)
                continue;
            if (!answered[i]) {
                match = static_cast<int>(i);
            } else {
                earlier = static_cast<int>(i);
            }
        }
        Failure f;
        f.at = a.at;
        f.wire = WireLog::Excerpt(run.pieces, WirePiece::kFromExchange, a.offset, a.offset + a.length, 16);
        if (match < 0) {
            f.expected = "the number of a hotel message waiting for its answer";
            f.got = earlier >= 0 ? "a second answer to " + hotel[earlier].word + " " + a.raw.SequenceText()
                                 : "an acknowledgement of " + a.raw.SequenceText() + ", which the hotel did not send on this connection";
            results->Broken("ack.number", f);
            continue;
        }
        results->Held("ack.number");
        // Marked before the next acknowledgement is looked at, so that a repeated answer finds no
        // open message and breaks ack.number.
        answered[match] = true;
        const HotelMessage &h = hotel[match];
        const bool positive = EqualNoCase(a.raw.Field("Success"), "TRUE");
        // For setAlarm with an empty timestamp the expected answer is turned round: a refusal with
        // code and text holds cmd.refusal, a positive answer breaks it, and ack.positive gets no
        // verdict. The test needs Field and Value side by side with one blank between.
        const bool refusable = h.word == "setAlarm" && h.text.find("Field=\"timestamp\" Value=\"\"") != std::string::npos;
        if (refusable) {
            bool code = false, text = false;
            a.raw.Field("ErrorCode", &code);
            a.raw.Field("ErrorMsg", &text);
            f.expected = "Success FALSE with ErrorCode and ErrorMsg for " + h.word + " " + std::to_string(h.sequence);
            f.got = "Success " + a.raw.Field("Success");
            if (!positive && code && text) {
                results->Held("cmd.refusal");
            } else {
                results->Broken("cmd.refusal", f);
            }
        } else if (positive) {
            results->Held("ack.positive");
        } else {
            f.expected = "Success TRUE for " + h.word + " " + std::to_string(h.sequence);
            f.got = "Success " + a.raw.Field("Success") + ", " + a.raw.Field("ErrorCode") + ":" + a.raw.Field("ErrorMsg");
            results->Broken("ack.positive", f);
        }
    }
    // The wait: some answer came in time, whatever its number.
    for (const HotelMessage &h : hotel) {
        if (h.word == "*Acknowledgement*" || !h.whole) continue;
        bool any = false;
        for (const ExchangeMessage &a : messages) {
            // One acknowledgement can serve several waiting messages here. The 0.05 s are a
            // tolerance: with a wait of 10 s, an answer after 10.04 s still counts.
            any = any || (a.acknowledgement && a.connection == h.connection && a.piece > h.piece &&
                          a.at <= h.at + run.answerWait + 0.05);
        }
        const auto c = connections.find(h.connection);
        // A link closed before the wait was over (by the kit, the driver or
        // the exchange) leaves the answer unjudged.
        const bool cutShort = c != connections.end() && c->second.closed >= 0 &&
                              c->second.closed < h.at + run.answerWait - 0.05;
        // There are three outcomes. A failure needs a record that reaches far enough: if the
        // connection is still open and the last piece lies before the end of the wait, neither
        // verdict is given, as when the link was cut short.
        if (any) {
            results->Held("ack.answer");
        } else if (!cutShort && (c == connections.end() || c->second.closed >= 0 ||
                                 run.pieces.empty() || run.pieces.back().at >= h.at + run.answerWait)) {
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
        // Drops the seven characters of a "hotel: " prefix. The cut cannot run past the end,
        // because the note contains the longer phrase searched for above.
        f.got = p.bytes.substr(7);
        f.at = p.at;
        results->Broken("link.roles", f);
    }
    for (const auto &entry : Connections(run.pieces)) {
        const Connection &c = entry.second;
        // A close by the exchange is accepted in a step whose label contains "silent"; closes from
        // elsewhere and connections without a recorded close hold the rule.
        if (c.closedHow == "closed by the exchange" && c.closedLabel.find("silent") == std::string::npos) {
            Failure f;
            f.expected = "the connection kept open while the hotel answers";
            f.got = "connection " + std::to_string(entry.first) + " closed by the exchange during \"" + c.closedLabel + "\"";
            f.at = c.closed;
            results->Broken("link.roles", f);
        } else {
            results->Held("link.roles");
        }
    }
}

// ---------------------------------------------------------------- Events sent again

// Pairs each message the driver got with its occurrence on the wire.
std::vector<const ConformHost::Handed *> HandedOf(const std::vector<ExchangeMessage> &messages,
                                                  const std::vector<ConformHost::Handed> &handed)
{
    std::vector<const ConformHost::Handed *> out(messages.size(), nullptr);
    size_t h = 0;
    for (size_t i = 0; i < messages.size() && h < handed.size(); ++i) {
        if (messages[i].acknowledgement) continue;
        // Relies on both lists being in the same order, so one pass pairs them; a wire message
        // with no partner keeps a null pointer. The index moves on a match alone, so a handed
        // message that is not found on the wire leaves all later ones unpaired. The pointers lead
        // into `handed`, which must stay unchanged while they are used.
        if (messages[i].connection == handed[h].connection && messages[i].text == handed[h].text) out[i] = &handed[h++];
    }
    return out;
}

void JudgeResends(const RunRecord &run, const std::vector<ExchangeMessage> &messages,
                  const std::vector<const ConformHost::Handed *> &handedOf, Results *results)
{
    int lastConnection = 0;
    // The highest connection number is taken from messages and notes together, since a connection
    // may have been opened without a message crossing it.
    for (const ExchangeMessage &m : messages) lastConnection = std::max(lastConnection, m.connection);
    const std::map<int, Connection> connections = Connections(run.pieces);
    for (const auto &c : connections) lastConnection = std::max(lastConnection, c.first);
    for (size_t i = 0; i < messages.size(); ++i) {
        const ExchangeMessage &m = messages[i];
        if (m.acknowledgement || !m.raw.faults.empty()) continue;
        // Not early: the next sending of the same event on this connection.
        // An event whose acknowledgement the hotel spoilt and that did not
        // come again within the time holds too.
        const ConformHost::Handed *h = handedOf[i];
        bool next = false;
        for (size_t j = i + 1; j < messages.size() && !next; ++j) {
            // The loop ends at the first later sending on this connection, so three sendings give
            // two comparisons, each with its neighbour.
            if (messages[j].key != m.key || messages[j].connection != m.connection) continue;
            next = true;
            // With a timeout of 10 s, a repeat after 9.96 s is let through and one after 9.9 s
            // breaks the rule.
            if (messages[j].at - m.at < run.ackTimeout - 0.05) {
                Failure f;
                f.expected = "no second sending within " + std::to_string(static_cast<int>(run.ackTimeout)) + " s";
                char got[96];
                std::snprintf(got, sizeof got, "sent again after %.1f s on the same connection", messages[j].at - m.at);
                f.got = got;
                f.at = messages[j].at;
                f.wire = WireLog::Excerpt(run.pieces, WirePiece::kFromExchange, messages[j].offset,
                                          messages[j].offset + messages[j].length, 8);
                results->Broken("resend.not-early", f);
            } else {
                results->Held("resend.not-early");
            }
        }
        if (!next && h && !h->ack.empty() && h->ack != "positive" && h->ack != "negative") results->Held("resend.not-early");
        // Owed: the hotel did not acknowledge it positively (or refused it).
        if (h && (h->ackOnWire || h->ack == "refused" || h->ack == "negative")) continue;
        // Nothing is owed for keepAlive, and on the last connection there was no later one on
        // which the event could have come again.
        if (EqualNoCase(m.raw.Command(), "keepAlive") || m.connection >= lastConnection) continue;
        bool again = false;
        for (size_t j = i + 1; j < messages.size() && !again; ++j) again = messages[j].key == m.key;
        if (again) {
            results->Held("resend.reconnect");
            continue;
        }
        Failure f;
        f.expected = "the event again after the reconnect";
        f.got = "never sent again (" + std::string(h ? "the hotel's acknowledgement was " + h->ack
                                                    : "the driver never got it whole") + ")";
        f.at = m.at;
        f.wire = WireLog::Excerpt(run.pieces, WirePiece::kFromExchange, m.offset, m.offset + m.length, 8);
        results->Broken("resend.reconnect", f);
    }
}

void JudgeWindow(const RunRecord &run, const std::vector<ExchangeMessage> &messages,
                 const std::vector<const ConformHost::Handed *> &handedOf, Results *results)
{
    for (size_t i = 0; i < messages.size(); ++i) {
        const ExchangeMessage &m = messages[i];
        if (m.acknowledgement) continue;
        int open = 0;
        // Counts the earlier events of this connection that were open when this one came: not
        // handed over, not acknowledged on the wire, or acknowledged later. An event sent twice
        // without an acknowledgement counts twice.
        for (size_t j = 0; j < i; ++j) {
            const ExchangeMessage &e = messages[j];
            if (e.acknowledgement || e.connection != m.connection) continue;
            const ConformHost::Handed *h = handedOf[j];
            if (h == nullptr || !h->ackOnWire || h->ackAt > m.at) ++open;
        }
        // The count leaves out the current event. With a window of 3, two open events hold the
        // rule, and three break it with "4 unacknowledged".
        if (open < run.window) {
            results->Held("window.limit");
        } else {
            Failure f;
            f.expected = "at most " + std::to_string(run.window) + " events unacknowledged";
            f.got = std::to_string(open + 1) + " unacknowledged with this one";
            f.at = m.at;
            results->Broken("window.limit", f);
        }
    }
}

// ---------------------------------------------------------------- Ledger

std::vector<LedgerRow> Ledger(const std::vector<ExchangeMessage> &messages,
                              const std::vector<const ConformHost::Handed *> &handedOf)
{
    std::vector<LedgerRow> rows;
    // Holds positions, not pointers, because rows may move in memory when the vector grows.
    std::map<std::string, size_t> byKey;
    for (size_t i = 0; i < messages.size(); ++i) {
        const ExchangeMessage &m = messages[i];
        if (m.acknowledgement) continue;
        auto found = byKey.find(m.key);
        if (found == byKey.end()) {
            LedgerRow row;
            // Command and fields are spelled as in the first sending; later ones add counts, times
            // and numbers to the same row.
            row.command = m.raw.Command();
            for (const RawElement &d : m.raw.data) {
                const RawAttribute *f = d.Find("Field");
                const RawAttribute *v = d.Find("Value");
                row.fields += (row.fields.empty() ? "" : "; ") + (f ? f->value : std::string()) + "=" +
                              (v ? v->value : std::string());
            }
            row.first = m.at;
            found = byKey.emplace(m.key, rows.size()).first;
            rows.push_back(row);
        }
        LedgerRow &row = rows[found->second];
        ++row.sent;
        row.last = m.at;
        row.sequences.push_back(std::atol(m.raw.SequenceText().c_str()));
        const ConformHost::Handed *h = handedOf[i];
        // A sending adds one answer and one number, so the two lists match in order. "not handed"
        // means that no record of the driver was paired with it, "none" that the record carries no
        // acknowledgement.
        std::string answer = "not handed";
        if (h) {
            ++row.handed;
            row.acknowledged += h->ackOnWire;
            row.stored += h->stored == "stored";
            row.repeats += h->stored == "repeat";
            answer = h->ack.empty() ? "none" : h->ack;
        }
        row.hotelAnswers += (row.hotelAnswers.empty() ? "" : " ") + answer;
    }
    return rows;
}

}  // namespace

void Judge(const RunRecord &run, Results *results, std::vector<LedgerRow> *ledger)
{
    const std::vector<ExchangeMessage> messages = ExchangeMessages(run.pieces);
    JudgeFrames(run.pieces, results);
    MessageJudge judge(run.pieces, results);
    for (const ExchangeMessage &m : messages) judge.Judge(m);
    JudgeIncrements(messages, run.pieces, results);
    JudgeAnswers(run, messages, results);
    JudgeConnections(run, results);
    // The pointers lead into run.handed, and their positions match those of `messages`; neither
    // list may change before the ledger is made.
    const std::vector<const ConformHost::Handed *> handedOf = HandedOf(messages, run.handed);
    JudgeResends(run, messages, handedOf, results);
    JudgeWindow(run, messages, handedOf, results);
    *ledger = Ledger(messages, handedOf);
}
