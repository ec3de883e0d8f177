/*
 * Holds the table of conformance checks, picks those that a run asks for and keeps the tally of
 * what was observed for each. SelectChecks turns words into pointers into the constant table, and
 * a Results is built from that choice. Findings then come in by check id; one for a check that was
 * not chosen is dropped, so callers can report without asking what was selected. A failure that
 * another check's failure explains is filed under that cause, either as it is reported
 * (FollowsFrom) or afterwards (Demote), and so does not count against its own check.
 */
#include "checks.h"

namespace {

// clang-format off
const std::vector<CheckDefinition> kChecks = {
    {"frame.syntax", "1", "Every message reaches the hotel in a frame: STX, two header bytes other than STX and ETX, the message, ETX; no STX inside a frame", false, "every byte from the exchange"},
    {"frame.outside", "1", "No bytes outside the frames and no text outside the messages (the driver drops them)", true, "every byte from the exchange"},
    {"frame.whole", "1", "Every message is whole: not broken off by another start, below 64 KiB", false, "every message from the exchange"},
    {"link.roles", "1.1", "One connection at a time, kept open while the hotel answers", false, "every connection"},
    {"msg.form", "2.1", "Every message is one Msg element with Command and Sequence, holding Data elements with Field and Value, values in quotes, no NUL byte", false, "every message from the exchange"},
    {"names.case", "2.1", "Element and attribute names, command words and field names in their canonical letter case (any case is accepted)", true, "every message from the exchange"},
    {"msg.type", "2.1", "Every Data element has the Type of its field: String, Boolean or Numerical", true, "every Data element"},
    {"chars.references", "2.2", "Only references the driver decodes: &amp; &lt; &gt; &quot; &apos; and &#N; or &#xN; naming a byte", false, "every value"},
    {"chars.encoding", "2.2", "Texts in Windows-1250: no byte that the code page leaves undefined (81 83 88 90 98), no text in UTF-8", false, "every value"},
    {"seq.form", "3", "Sequence is a decimal number without sign, blank or leading zero, 0 to 2147483647", false, "every message from the exchange"},
    {"seq.increment", "3", "Each new event carries the number one above the last new one, across connections (an event sent again keeps its number or takes the next; after 16380 comes 0): no number skipped", false, "every event"},
    {"seq.backward", "3", "No new event carries a number below the last one, across connections: the numbering goes on after a reconnect, and the only step down is the wrap from 16380 to 0", false, "every event after the first"},
    {"seq.reuse", "3", "No number is given to another event while the event that carries it waits for its acknowledgement", false, "every event whose number an earlier one had"},
    {"ack.number", "3", "Every acknowledgement carries the number of a hotel message that awaits its answer, and answers it once", false, "every acknowledgement; the duplicated and the cut-off hotel message"},
    {"ack.form", "3", "Every acknowledgement has Success (TRUE or FALSE), ErrorCode and ErrorMsg", false, "every acknowledgement"},
    {"seq.range", "3.1", "The exchange's numbers run from 0 to 16380 and then start at 0 again", true, "every event"},
    {"ack.wrap", "3.1", "The hotel's numbers are answered across their wrap: 16380, then 0", false, "the hotel's numbers driven past 16380 (the wrap phase)"},
    {"window.limit", "3.2", "At most 256 events unacknowledged at once on a connection", false, "every event; the hotel's silence"},
    {"resend.not-early", "3.2", "On one connection an event goes again with its number, no sooner than 30 seconds after it was sent and never after it was refused", false, "every event; the withheld, delayed, refused acknowledgements and the silence"},
    {"ack.positive", "5", "The hotel's well-formed commands and keep-alives are accepted: Success TRUE", false, "the keep-alives and the scripted commands"},
    {"cmd.refusal", "5", "A wake-up call without a time is refused: Success FALSE with an ErrorCode and an ErrorMsg", true, "the scripted wake-up call without a time"},
    {"event.word", "6", "Every command word is one of the seven event words (any other is refused and lost)", false, "every event"},
    {"event.required", "6", "Every event carries its required fields", false, "every event"},
    {"event.empty", "6", "No required field is empty (the event would be acknowledged and ignored)", true, "every event"},
    {"event.numbers", "6.10", "billsec is a whole number and price a decimal number with a point or a comma, nothing else in them", false, "every callInfo"},
    {"event.number-forms", "6.10", "Numbers without sign, exponent, blank or thousands separator, and not negative", true, "every callInfo"},
    {"event.dates", "6.10", "Date-times are YYYY-MM-DD HH:MM:SS naming a real date and time", false, "every callInfo, alarmSet and keepAlive"},
    {"event.date-only", "6.10", "No date without its time (it is taken as midnight)", true, "every callInfo, alarmSet and keepAlive"},
    {"event.lengths", "6.10", "Extensions of 1 to 8 characters", true, "every event"},
    {"ack.answer", "7.2", "Every hotel message (command or keep-alive) is answered within the wait", false, "the keep-alives and the scripted commands"},
    {"resend.reconnect", "8.3", "Every event the hotel did not acknowledge positively comes again once the link is back, with the same fields", false, "the withheld and misnumbered acknowledgements, the cut, the hotel's restart"},
};
// clang-format on

bool InSection(const std::string &section, const std::string &word)
{
    // The dot after the word keeps whole section numbers apart: "6" takes "6" and "6.10", but
    // "6.1" does not take "6.10", whose next character is '0'.
    return section == word || (section.size() > word.size() && section.compare(0, word.size(), word) == 0 &&
                               section[word.size()] == '.');
}

}  // namespace

const std::vector<CheckDefinition> &AllChecks() { return kChecks; }

// Matches the exact id, letter case included, and gives nullptr for an unknown one. The pointer
// leads into the constant table, so the caller does not free it.
const CheckDefinition *FindCheck(const std::string &id)
{
    for (const CheckDefinition &c : kChecks) {
        if (id == c.id) return &c;
    }
    return nullptr;
}

// A word is a check's id or a section, which brings its subsections along; no words at all means
// the whole table. Strict checks are left out unless strict is set, even when named. The result
// follows the table's order, not that of the words, and holds a check once even if several words
// match it.
bool SelectChecks(const std::vector<std::string> &words, bool strict, std::vector<const CheckDefinition *> *chosen,
                  std::string *error)
{
    chosen->clear();
    for (const CheckDefinition &c : kChecks) {
        if (c.strict && !strict) continue;
        bool take = words.empty();
        for (const std::string &w : words) take = take || w == c.id || InSection(c.section, w);
        if (take) chosen->push_back(&c);
    }
    // Goes through the whole table again, strict checks included, so that a word naming a strict
    // check is not reported as unknown. When a word is unknown, *chosen may already hold what the
    // other words matched.
    for (const std::string &w : words) {
        bool any = false;
        for (const CheckDefinition &c : kChecks) any = any || w == c.id || InSection(c.section, w);
        if (!any) {
            *error = "\"" + w + "\" is no check id and no section of a check (see --list)";
            return false;
        }
    }
    // By now every word is known to match something, so an empty choice means that whatever
    // matched was strict: "names.case" alone without strict ends here. Named together with
    // "seq.form" it is left out and the call succeeds.
    if (chosen->empty()) {
        *error = "the selection holds only --strict checks: add --strict";
        return false;
    }
    return true;
}

Results::Results(const std::vector<const CheckDefinition *> &chosen)
{
    for (const CheckDefinition *c : chosen) {
        // The map holds positions in list_ rather than pointers, which would go stale as the list
        // grows. The list keeps the order of the choice.
        results_[c->id] = list_.size();
        CheckResult r;
        r.check = c;
        list_.push_back(r);
    }
}

namespace {

// Counts one observation and widens the span of times. A negative time means that none is known:
// it is counted but leaves the span alone. Times 5, 2 and 9 give first 2, last 9 and a count of 3,
// so reports need not come in order of time.
void Observed(CheckResult *r, double at)
{
    ++r->observed;
    if (at < 0) return;
    if (r->first < 0 || at < r->first) r->first = at;
    if (at > r->last) r->last = at;
}

}  // namespace

void Results::Held(const std::string &id, double at)
{
    const auto found = results_.find(id);
    if (found != results_.end()) Observed(&list_[found->second], at);
}

void Results::Broken(const std::string &id, const Failure &failure)
{
    const auto found = results_.find(id);
    if (found == results_.end()) return;
    CheckResult &r = list_[found->second];
    // A failure is an observation too, so observed includes the failures; Demote relies on this
    // when it subtracts them.
    Observed(&r, failure.at);
    ++r.failureCount;
    // The count goes on past the limit while the details stop, so failureCount may be larger than
    // the list.
    if (r.failures.size() < kKeptFailures) r.failures.push_back(failure);
}

// Files the failure under its cause, provided that the cause was chosen and has already failed;
// otherwise it is an ordinary failure of id. The order of reports therefore matters: a cause that
// fails later does not draw in earlier failures unless Demote is called. Under a cause, the check
// named by id gets neither a failure nor an observation.
void Results::FollowsFrom(const std::string &cause, const std::string &id, const Failure &failure)
{
    const auto found = results_.find(cause);
    if (found == results_.end() || list_[found->second].failureCount == 0) {
        Broken(id, failure);
        return;
    }
    CheckResult &r = list_[found->second];
    ++r.followOnCount;
    if (r.followOns.size() < kKeptFailures) r.followOns.push_back(FollowOn{id, failure});
}

// The first reason given stays; later ones are ignored.
void Results::NotSeenBecause(const std::string &id, const std::string &why)
{
    const auto found = results_.find(id);
    if (found != results_.end() && list_[found->second].notSeenWhy.empty()) list_[found->second].notSeenWhy = why;
}

// Moves the failures that id has gathered so far over to cause, for when the cause shows itself
// only later. Nothing happens unless both checks were chosen and cause has failed.
void Results::Demote(const std::string &id, const std::string &cause)
{
    const auto from = results_.find(id), to = results_.find(cause);
    if (from == results_.end() || to == results_.end() || list_[to->second].failureCount == 0) return;
    CheckResult &r = list_[from->second];
    // The test above ensures that cause has a failure, so FollowsFrom files each one there.
    // Otherwise it would call Broken, which may add to the very list being walked here.
    for (const Failure &f : r.failures) FollowsFrom(cause, id, f);
    list_[to->second].followOnCount += r.failureCount - static_cast<int>(r.failures.size());
    // Takes back the observations that Broken counted: 8 observed with 3 failures leaves 5, the
    // ones that held. The first and last times stay as they were.
    r.observed -= r.failureCount;
    r.failureCount = 0;
    r.failures.clear();
}

// Fills in the reason wherever none was given, whether or not the check has observations. Call it
// after NotSeenBecause, whose more particular reason would otherwise find the place taken.
void Results::NoneSeenBecause(const std::string &why)
{
    for (CheckResult &r : list_) {
        if (r.notSeenWhy.empty()) r.notSeenWhy = why;
    }
}

const std::vector<CheckResult> &Results::All() const { return list_; }

int Results::Failed() const
{
    int n = 0;
    // Adds one for each check with a failure, however many it has: counts of 3, 0 and 1 give 2. A
    // check whose failures were demoted no longer counts.
    for (const CheckResult &r : list_) n += r.failureCount > 0;
    return n;
}

int Results::NotSeen() const
{
    int n = 0;
    for (const CheckResult &r : list_) n += r.NotSeen();
    return n;
}
