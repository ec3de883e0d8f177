/*
 * Judges the exchange's messages against a table of rules and enters the outcomes in the shared
 * Results under the checks' names. JudgeEachMessage hands the messages in order to a single
 * MessageJudge, which tests the form first, then names, references, encoding and sequence, and
 * last what the command word calls for: the fields of an event or those of an acknowledgement. The
 * functions ahead of the class classify numbers, dates and encodings without touching Results. A
 * message whose form is broken, or an event with an unknown word, leaves this path early.
 */
#include "message_judge.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

#include "cp1250.h"
#include "wire_text.h"

namespace {

// ---------------------------------------------------------------- Rules of the fields

enum class Form { kText, kExtension, kInteger, kDecimal, kDateTime, kFlag };

// type is the text the field's Type attribute has to carry, form picks the test JudgeForm applies
// to the value, and required makes an absent or empty field of an event a failure.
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
    // Built once on first use and not changed afterwards, so the pointers FindWord returns stay
    // valid. The acknowledgement has a row too, because JudgeTypes takes its fields' types from
    // the same table.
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
        // Case is ignored so that "callinfo" still finds the rules of callInfo; JudgeNames
        // compares the exact spelling and reports the difference.
        if (EqualNoCase(r.word, word)) return &r;
    }
    return nullptr;
}

}  // namespace

bool AllDigits(const std::string &text, size_t from, size_t to)
{
    if (to == std::string::npos) to = text.size();
    // An empty range is not a number. DecimalForm relies on this to keep ".5" and "12." out of the
    // canonical form.
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i) {
        // The cast is needed because isdigit is undefined for the negative values a char beyond
        // ASCII may have.
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

namespace {

// What a number's text is to the driver.
enum class NumberForm { kCanonical, kUnusual, kMisread };

// "42" is canonical; " -42" is unusual, as blanks and then one sign may stand in front; "4a" and a
// lone "+" are misread.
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
    const size_t mark = v.find_first_of(".,");
    // Canonical means digits alone, or one mark with digits on both sides: "12,50" splits at 2
    // into "12" and "50". "1.2.3" fails, since its second part holds another point.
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
    // Neither a digit nor a mark followed the blanks and sign, as in "-" or "abc".
    if (i == start) return NumberForm::kMisread;
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
        // The exponent needs digits up to the end: "1e3" and "1e-3" are unusual, "1e" and "1e3x"
        // misread.
        if (!AllDigits(v, i)) return NumberForm::kMisread;
        return NumberForm::kUnusual;
    }
    // Anything left over makes the number misread: "1.2.3" stops at its second point, after 3 of 5
    // characters.
    return i == v.size() ? NumberForm::kUnusual : NumberForm::kMisread;
}

bool RealDateTime(const std::string &v, bool withTime)
{
    // The size is tested first, which makes the fixed positions used from here on valid to index.
    // It also tells a date alone (10) from a date with its time (19).
    if (v.size() != (withTime ? 19u : 10u) || v[4] != '-' || v[7] != '-') return false;
    if (!AllDigits(v, 0, 4) || !AllDigits(v, 5, 7) || !AllDigits(v, 8, 10)) return false;
    const int year = std::atoi(v.substr(0, 4).c_str()), month = std::atoi(v.substr(5, 2).c_str()),
              day = std::atoi(v.substr(8, 2).c_str());
    // February has 29 days here so that a leap day gets through; the test after it refuses the
    // 29th in other years. 2024-02-29 passes, 2023-02-29 and 1900-02-29 do not.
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

// Bytes to which Windows-1250 gives no character.
bool UndefinedInCp1250(unsigned char c) { return c == 0x81 || c == 0x83 || c == 0x88 || c == 0x90 || c == 0x98; }

// Whether the text is well-formed UTF-8 with at least one character beyond
// ASCII: a text written in UTF-8 where Windows-1250 was due (a Windows-1250
// text seldom reads as UTF-8: its letters are single bytes).
bool Utf8BeyondAscii(const std::string &text)
{
    bool beyond = false;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte tells how many bytes follow: 0xC5 one, 0xE2 two, 0xF0 three. Other values
        // give 0 and end the test, among them 0xF8, the r with caron of Windows-1250.
        const size_t more = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
        // A sequence cut off by the end of the text is refused before its bytes are read: for a
        // lone 0xC5, i + 1 equals the size.
        if (more == 0 || i + more >= text.size()) return false;
        for (size_t k = 1; k <= more; ++k) {
            // A following byte has 10 as its top bits: 0x99 masked gives 0x80 and passes, the
            // letter n (0x6E) gives 0x40 and fails.
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        beyond = true;
        i += more + 1;
    }
    return beyond;
}

// ---------------------------------------------------------------- Judging one message

class MessageJudge {
public:
    // Keeps a reference to the pieces, so the caller's vector has to outlive the judge.
    MessageJudge(const std::vector<WirePiece> &pieces, Results *results) : pieces_(pieces), results_(results) {}

    void Judge(const ExchangeMessage &m)
    {
        // Set before anything else, because Fail, Expect and the steps below read the current
        // message through it.
        m_ = &m;
        const RawMessage &raw = m.raw;
        // Later checks need a command, a sequence and well-formed data to go by, so this failure
        // ends the message and they get no outcome from it.
        if (!raw.faults.empty() || raw.msg.Find("Command") == nullptr || raw.msg.Find("Sequence") == nullptr) {
            Fail("msg.form", "a Msg element with Command and Sequence and Data elements only",
                 raw.faults.empty() ? "no Command or no Sequence" : raw.faults.front());
            return;
        }
        results_->Held("msg.form", m.at);
        // These four steps also work without a rule for the word, so they come before the lookup
        // and judge a message with an unknown word as well.
        JudgeNames();
        JudgeReferences();
        JudgeEncoding();
        JudgeSequence();
        const WordRule *rule = FindWord(raw.Command());
        if (!m.acknowledgement) {
            if (rule == nullptr) {
                Fail("event.word", "one of callInfo, roomStatus, doNotDisturb, alarmSet, alarmUnset, alarmStatus, keepAlive",
                     "\"" + raw.Command() + "\"");
                return;
            }
            results_->Held("event.word", m.at);
        }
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

    // Records an outcome either way; a check that is not reached gets none from this message.
    void Expect(const std::string &id, bool held, const std::string &expected, const std::string &got)
    {
        if (held) {
            results_->Held(id, m_->at);
        } else {
            Fail(id, expected, got);
        }
    }

    void JudgeNames()
    {
        const RawMessage &raw = m_->raw;
        std::vector<std::string> odd;
        auto name = [&odd](const std::string &written, const char *canonical) {
            if (written != canonical) odd.push_back(written + " (" + canonical + ")");
        };
        name(raw.msg.name, "Msg");
        for (const RawAttribute &a : raw.msg.attributes) {
            // An attribute is compared once it matches with case ignored, so "command" is reported
            // and a foreign attribute is not taken for a misspelling.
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

    void JudgeEncoding()
    {
        std::string got;
        for (const RawElement &d : m_->raw.data) {
            const RawAttribute *field = d.Find("Field");
            const RawAttribute *value = d.Find("Value");
            if (value == nullptr) continue;
            const std::string &v = value->value;
            bool undefined = false;
            // The two tests catch different texts. The UTF-8 bytes C3 81 hold 0x81, undefined in
            // Windows-1250, while C5 99 are two defined bytes and are noticed only because they
            // read as UTF-8.
            for (unsigned char c : v) undefined = undefined || UndefinedInCp1250(c);
            const bool utf8 = Utf8BeyondAscii(v);
            if (!undefined && !utf8) continue;
            got += std::string(got.empty() ? "" : "; ") + (field ? field->value : std::string("?")) + ": " +
                   (undefined ? "bytes Windows-1250 leaves undefined, " : "") + "as Windows-1250 \"" +
                   Cp1250ToUtf8(v) + "\", as UTF-8 " + (utf8 ? "\"" + v + "\"" : std::string("not readable")) +
                   " (" + ShowBytes(v) + ")";
        }
        Expect("chars.encoding", got.empty(), "Windows-1250 texts", got);
    }

    void JudgeSequence()
    {
        const std::string s = m_->raw.SequenceText();
        // Ten digits at most are let through to strtoll, so it cannot overflow; 2147483648 has ten
        // and fails by its value. "007" fails for its leading zero.
        const bool form = (s == "0" || (AllDigits(s) && s[0] != '0')) && s.size() <= 10 &&
                          std::strtoll(s.c_str(), nullptr, 10) <= 2147483647LL;
        Expect("seq.form", form, "a decimal number 0 to 2147483647, no sign, blank or leading zero", "\"" + s + "\"");
        // A malformed number has failed once already and is not judged again for range. An
        // acknowledgement is held to the form alone.
        if (!form || m_->acknowledgement) return;
        Expect("seq.range", std::atol(s.c_str()) <= 16380, "0 to 16380", s);
    }

    void JudgeTypes(const WordRule &rule)
    {
        for (const RawElement &d : m_->raw.data) {
            const RawAttribute *field = d.Find("Field");
            const RawAttribute *type = d.Find("Type");
            // For a field the rules do not name, expected keeps the three types and each of them
            // is found in it; a known field narrows it to its own type.
            std::string expected = "String, Boolean or Numerical";
            for (const FieldRule &f : rule.fields) {
                if (field && EqualNoCase(field->value, f.name)) expected = f.type;
            }
            const std::string got = type ? type->value : std::string("no Type");
            // The search alone would accept a part such as "Str" or an empty type, so the exact
            // comparison with the three words is needed as well.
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
        raw.Field("ErrorCode", &code);
        raw.Field("ErrorMsg", &text);
        // Success may be written in any case; ErrorCode and ErrorMsg have to be present but may be
        // empty.
        const bool held = success && (EqualNoCase(flag, "TRUE") || EqualNoCase(flag, "FALSE")) && code && text;
        Expect("ack.form", held, "Success TRUE or FALSE, ErrorCode, ErrorMsg",
               std::string(success ? "Success \"" + flag + "\"" : "no Success") + (code ? "" : ", no ErrorCode") +
                   (text ? "" : ", no ErrorMsg"));
    }

    void JudgeFields(const WordRule &rule)
    {
        const RawMessage &raw = m_->raw;
        std::string missing, empty;
        for (const FieldRule &f : rule.fields) {
            bool present = false;
            const std::string v = raw.Field(f.name, &present);
            // Absent and empty are kept apart, so a required field lands in one list at most. An
            // optional field that is absent or empty causes no failure.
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
            // A misread number gets this one failure. "+60" holds here but fails
            // event.number-forms, and "60" holds both.
            Expect("event.numbers", n != NumberForm::kMisread,
                   f.form == Form::kInteger ? "a whole number" : "a decimal number with a point or a comma", got);
            if (n != NumberForm::kMisread)
                Expect("event.number-forms", n == NumberForm::kCanonical, "digits, one point or comma", got);
            break;
        }
        case Form::kDateTime: {
            // The two lengths exclude each other, so at most one is true: "2024-05-01" holds
            // event.dates and fails event.date-only.
            const bool full = RealDateTime(v, true), dateOnly = RealDateTime(v, false);
            Expect("event.dates", full || dateOnly, "YYYY-MM-DD HH:MM:SS, a real date and time", got);
            if (full || dateOnly) Expect("event.date-only", full, "a date with its time", got);
            break;
        }
        case Form::kExtension:
            // The size counts bytes, which are characters in a single-byte encoding such as
            // Windows-1250.
            Expect("event.lengths", v.size() >= 1 && v.size() <= 8, "1 to 8 characters", got);
            break;
        case Form::kText:
        case Form::kFlag: break;
        }
    }
};

}  // namespace

void JudgeEachMessage(const std::vector<WirePiece> &pieces, const std::vector<ExchangeMessage> &messages,
                      Results *results)
{
    // One judge serves the whole run; between messages it carries over nothing but the pointer to
    // the current one, which Judge sets anew.
    MessageJudge judge(pieces, results);
    for (const ExchangeMessage &m : messages) judge.Judge(m);
}
