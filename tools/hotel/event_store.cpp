#include "event_store.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "durable_writes.h"

namespace {

// The most a call's price may be: anything beyond (or not a finite
// number) is no amount the hotel can charge.
constexpr double kLargestPrice = 1e6;

std::string PriceText(double price)
{
    char text[64];
    std::snprintf(text, sizeof text, "%g", price);
    return text;
}

bool IsUsableAmount(double price) { return std::isfinite(price) && std::fabs(price) < kLargestPrice; }

// Whether the exchange's own text of a price is a number (a decimal point
// or comma, an exponent) that makes an amount: the driver reads what is no
// number as 0, which is no price.
bool WrittenAsAmount(const std::string &text)
{
    std::string number = text;
    for (char &c : number) {
        if (c == ',') c = '.';
    }
    const size_t first = number.find_first_not_of(" \t");
    if (first == std::string::npos || number.find_first_of("xX") != std::string::npos) return false;
    const char c = number[first];
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
    char *end = nullptr;
    const double value = std::strtod(number.c_str() + first, &end);
    while (*end == ' ' || *end == '\t') ++end;
    return end != number.c_str() + first && *end == 0 && IsUsableAmount(value);
}

// Whether the exchange's own text of the billed seconds is the number the
// host was handed: a whole number (blanks around it, a sign, leading zeros
// allowed) of that value. Anything else (beyond the driver's 32 bits, a
// fraction, letters) is kept as written.
bool WrittenAsSeconds(const std::string &text, int64_t seconds)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return text.empty();
    size_t at = first;
    const bool negative = text[at] == '-';
    if (text[at] == '+' || text[at] == '-') ++at;
    const size_t digits = at;
    int64_t value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        if (value > (INT64_MAX - 9) / 10) return false;
        value = value * 10 + (text[at] - '0');
    }
    if (at == digits || text.find_first_not_of(" \t", at) != std::string::npos) return false;
    return (negative ? -value : value) == seconds;
}

std::string JoinedWithCommas(const std::vector<std::string> &parts)
{
    std::string out;
    for (const std::string &p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

}  // namespace

Stored EventStore::AddCallRecord(const std::string &extension, const std::string &dialled, const std::string &startedAt,
                              int64_t billedSeconds, double price)
{
    CallRecord call;
    call.extension = extension;
    call.dialled = dialled;
    call.startedAt = startedAt;
    call.billedSeconds = billedSeconds;
    call.price = price;
    return AddCallRecord(call);
}

std::string EventStore::UnbilledLine(const CallRecord &call) const
{
    return "host: the call of " + call.extension + " to " + call.dialled + " is not billed (" + unbilled_ +
           "); as received: " + (call.message.empty() ? std::string("(not known)") : call.message);
}

Stored EventStore::AddCallRecord(const CallRecord &call)
{
    unbilled_.clear();
    // What the record is kept with: a start or a price that could not be
    // read as the exchange wrote it, and flags for what a person should look
    // at before the call is charged.
    const bool amount = IsUsableAmount(call.price) && (call.message.empty() || WrittenAsAmount(call.priceReceived));
    Param priceValue = Param::Null();
    if (amount) {
        char digits[64];
        std::snprintf(digits, sizeof digits, "%.17g", call.price);
        priceValue = Param(digits);
    }
    // Without the message the driver's value is all there is to keep.
    const std::string priceAsSent = amount ? std::string() : call.message.empty() ? PriceText(call.price)
                                                                                  : call.priceReceived;
    const std::string startAsSent = call.startedAt.empty() ? call.startReceived : std::string();
    const std::string secondsAsSent =
        WrittenAsSeconds(call.billsecReceived, call.billedSeconds) ? std::string() : call.billsecReceived;
    std::vector<std::string> flags;
    if (call.startedAt.empty()) flags.push_back("start unreadable");
    if (!secondsAsSent.empty()) flags.push_back("billsec not as sent");
    if (!amount) flags.push_back("price not an amount");
    if (!call.cutInside.empty()) flags.push_back("message ended early inside " + call.cutInside);
    if (amount && call.price < 0) flags.push_back("negative price");
    if (call.billedSeconds < 0) flags.push_back("negative duration");
    // The record's key (its first eight values), then when it came and its
    // flags; the time is set at each attempt.
    Params row = {call.extension, call.dialled,  call.startedAt, startAsSent,   std::to_string(call.billedSeconds),
                  secondsAsSent,  priceValue,    priceAsSent,    std::string(), JoinedWithCommas(flags)};
    constexpr size_t kKey = 8;
    Stored result = Stored::kNot;
    const bool done = writes_->Write("the call record of " + call.extension + " to " + call.dialled, [&] {
        row[kKey] = NowText();
        // Bound as a number: the text holds a point whatever the locale.
        if (!store_->Run("INSERT OR IGNORE INTO call_records (extension, dialled, started_at, start_text,"
                         " billed_seconds, billsec_text, price, price_text, received_at, flags)"
                         " VALUES (?, ?, ?, ?, CAST(? AS INTEGER), ?, CAST(? AS REAL), ?, ?, ?)",
                         row))
            return false;
        if (store_->Changes() == 1) {
            result = Stored::kNew;
            return Unbillable(call, amount, priceAsSent, store_->LastInsertId());
        }
        result = Stored::kRepeat;
        const int64_t first = store_->FindId("SELECT id FROM call_records WHERE extension = ? AND dialled = ? AND"
                                             " started_at = ? AND start_text = ? AND"
                                             " billed_seconds = CAST(? AS INTEGER) AND billsec_text = ? AND"
                                             " IFNULL(price, '') = IFNULL(CAST(? AS REAL), '') AND price_text = ?",
                                             Params(row.begin(), row.begin() + kKey));
        return first > 0 && RecordRepeat("call", first, NowText());
    }, true);
    return done ? result : Stored::kNot;
}

bool EventStore::Unbillable(const CallRecord &call, bool amount, const std::string &priceAsSent, int64_t id)
{
    std::string reason;
    if (!amount) reason = priceAsSent.empty() ? "no price was sent" : "the price \"" + priceAsSent + "\" is not an amount";
    // What the driver read of a message that ended early may lack fields
    // the exchange sent: said with the reason it is not billed.
    if (!reason.empty() && !call.cutInside.empty())
        reason += "; the message ends at an end tag inside " + call.cutInside +
                  ", which ended it early: what the exchange sent after that tag is not in it";
    // 1 or 0: a UNION would sort the two lookups' rows for this.
    const int64_t known = store_->FindIdTexts("SELECT EXISTS (SELECT 1 FROM rooms WHERE extension = ?1) OR"
                                              " EXISTS (SELECT 1 FROM guests WHERE extension = ?1)",
                                              {call.extension});
    if (known < 0) return false;
    if (known == 0) {
        reason += (reason.empty() ? "" : "; ") + std::string("no room ") + call.extension +
                  " in the hotel (no guest, never set up)";
    }
    unbilled_ = reason;
    if (reason.empty()) return true;
    // The operator sees it with the message, in the same transaction.
    const std::string now = NowText();
    return store_->Run("INSERT INTO unbillable (kind, extension, reason, message, call_id, at)"
                       " VALUES ('call', ?, ?, ?, ?, ?)",
                       {call.extension, reason, call.message, std::to_string(id), now}) &&
           store_->Run("INSERT INTO operator_log (at, line) VALUES (?, ?)", {now, UnbilledLine(call)});
}

Stored EventStore::AddUnbillable(const std::string &kind, const std::string &extension, const std::string &reason,
                              const std::string &message)
{
    Stored result = Stored::kNot;
    const bool done = writes_->Write("the record the driver could not take", [&] {
        if (!store_->Run("INSERT INTO unbillable (kind, extension, reason, message, at) VALUES (?, ?, ?, ?, ?)"
                         " ON CONFLICT (call_id, reason, message) DO UPDATE SET times = times + 1",
                         {kind, extension, reason, message, NowText()}))
            return false;
        result = store_->FindId("SELECT times FROM unbillable WHERE call_id = 0 AND reason = ? AND message = ?",
                                {reason, message}) > 1
                     ? Stored::kRepeat
                     : Stored::kNew;
        return true;
    }, true);
    return done ? result : Stored::kNot;
}

int64_t EventStore::SameAsLast(const std::string &table, const std::string &extension, const std::string &same,
                               Params values)
{
    const int64_t last =
        store_->FindId("SELECT id FROM " + table + " WHERE extension = ? ORDER BY id DESC LIMIT 1", {extension});
    if (last <= 0) return last;
    values.insert(values.begin(), std::to_string(last));
    return store_->FindId("SELECT id FROM " + table + " WHERE id = ? AND " + same, values);
}

bool EventStore::RecordRepeat(const char *kind, int64_t id, const std::string &at)
{
    return store_->Run("INSERT INTO repeats (kind, event_id, at) VALUES (?, ?, ?)", {kind, std::to_string(id), at});
}

Stored EventStore::AddRoomEvent(const std::string &code, const std::string &extension, const std::string &fixed,
                             const std::string &statusCode)
{
    Stored result = Stored::kNot;
    const bool done = writes_->Write("the room status of " + extension, [&] {
        const std::string now = NowText();
        // The same status again as the room's last one: a repeat, which
        // would change nothing.
        const int64_t same =
            SameAsLast("room_events", extension, "code = ? AND fixed = ? AND status_code = ?", {code, fixed, statusCode});
        if (same < 0) return false;
        if (same > 0) {
            result = Stored::kRepeat;
            return RecordRepeat("room", same, now);
        }
        result = Stored::kNew;
        return store_->Run("INSERT INTO room_events (code, extension, fixed, status_code, at) VALUES (?, ?, ?, ?, ?)",
                           {code, extension, fixed, statusCode, now}) &&
               store_->Run("INSERT OR IGNORE INTO rooms (extension) VALUES (?)", {extension}) &&
               store_->Run("UPDATE rooms SET status_code = ?, status_at = ? WHERE extension = ?",
                           {statusCode, now, extension});
    }, true);
    return done ? result : Stored::kNot;
}

Stored EventStore::AddWakeUpEvent(const std::string &code, const std::string &extension, const std::string &wakeTime,
                               const std::string &status, const std::string &wakeText)
{
    const std::string timeAsSent = wakeTime.empty() ? wakeText : std::string();
    Stored result = Stored::kNot;
    const bool done = writes_->Write("the wake-up event of " + extension, [&] {
        const std::string now = NowText();
        // The same event again as the extension's last one (for a wake-up
        // call set, with the same time): a repeat. Only a set carries the
        // exchange's own time; the others have the time of arrival.
        const int64_t same = SameAsLast("wakeup_events", extension,
                                        "code = ? AND status = ? AND (code <> '14' OR (wake_time = ? AND wake_text = ?))",
                                        {code, status, wakeTime, timeAsSent});
        if (same < 0) return false;
        if (same > 0) {
            result = Stored::kRepeat;
            return RecordRepeat("wakeup", same, now);
        }
        result = Stored::kNew;
        return store_->Run("INSERT INTO wakeup_events (code, extension, wake_time, wake_text, status, at)"
                           " VALUES (?, ?, ?, ?, ?, ?)",
                           {code, extension, wakeTime, timeAsSent, status, now});
    }, true);
    return done ? result : Stored::kNot;
}

void EventStore::AddLinkEvent(const std::string &event)
{
    writes_->Write("the link event \"" + event + "\"",
                   [&] { return store_->Run("INSERT INTO link_events (at, event) VALUES (?, ?)", {NowText(), event}); });
}
