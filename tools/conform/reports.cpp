/*
 * Turns the data of a finished run into strings; nothing here writes a file or changes what it is
 * given. ConsoleText and HtmlPage share Status and Counts and so give the same verdicts and
 * totals, while JUnitXml regroups the checks by section and counts again for each. Free text
 * enters XML and HTML through Escaped, but check ids and sections go in as they are, so they have
 * to be free of markup characters. Report's pointers are followed without a test: results and
 * record must be set for the three reports that take one, and ledger too for HtmlPage.
 */
#include "reports.h"

#include <cstdio>
#include <map>

#include "cp1250.h"
#include "doc_vectors.h"
#include "wire_text.h"

namespace {

// The pattern must hold exactly one conversion, for a double. A result longer than 63 characters
// is cut to fit the buffer, so only short pieces of text belong in the pattern.
std::string Format(const char *pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// A failure outranks everything: a check with one failure and nothing observed is still "FAIL".
// HtmlPage compares the result with "NOT SEEN", so that wording has to change in both places.
const char *Status(const CheckResult &r)
{
    return r.failureCount > 0 ? "FAIL" : r.observed > 0 ? "PASS" : "NOT SEEN";
}

// Gives, for example, "12 checks: 9 passed, 1 failed, 2 not seen". It ends without a line feed
// because both callers append the run's length to it.
std::string Counts(const Results &results)
{
    int passed = 0;
    for (const CheckResult &r : results.All()) passed += r.Passed();
    return std::to_string(results.All().size()) + " checks: " + std::to_string(passed) + " passed, " +
           std::to_string(results.Failed()) + " failed, " + std::to_string(results.NotSeen()) + " not seen";
}

// The field is quoted whatever it holds, so a comma or line break inside it cannot split the row;
// a"b comes out as "a""b". Doubling byte by byte after the conversion works because no multi-byte
// UTF-8 character contains the byte of a quote.
std::string CsvField(const std::string &text)
{
    std::string out = "\"";
    for (char c : Cp1250ToUtf8(text)) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// JSON is exchanged as UTF-8, so the conversion has to come before the quoting.
std::string JsonString(const std::string &cp1250) { return JsonQuoted(Cp1250ToUtf8(cp1250)); }

// The separator goes before each number but the first: 16379, 16380 and 0 with " " give "16379
// 16380 0". No numbers give an empty string, which LedgerJson turns into a valid "[]".
std::string Sequences(const std::vector<long> &numbers, const char *between)
{
    std::string out;
    for (long n : numbers) out += (out.empty() ? "" : between) + std::to_string(n);
    return out;
}

}  // namespace

// XML 1.0 allows no control characters but tab, line feed and carriage return, so a raw STX from
// the wire would make the JUnit report unreadable to a parser; here it becomes the four characters
// \x02. Bytes from 0x80 up pass unchanged, which is why callers holding CP1250 text convert it
// first.
std::string Escaped(const std::string &text)
{
    std::string out;
    for (char c : EscapeEntities(text)) {
        // Where char is signed, a byte such as 0xE6 is negative and would count as below 0x20; as
        // an unsigned value it is 230 and passes through.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\n' && c != '\t') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// ---------------------------------------------------------------- Console

namespace {

// Each line starts with the caller's indent, so a follow-on can stand deeper than the failure it
// belongs to. The wire and earlier lines appear only when there is something to show.
std::string FailureText(const Failure &f, const std::string &indent)
{
    std::string out = indent + Format("at %.3f s\n", f.at);
    out += indent + "expected: " + f.expected + "\n" + indent + "got:      " + f.got + "\n";
    if (!f.wire.empty()) out += indent + "wire:     " + f.wire + "\n";
    if (!f.earlier.empty()) out += indent + "earlier:  " + f.earlier + "\n";
    return out;
}

// One failure on one line, for JUnit and the HTML page's titles.
std::string FailureLine(const Failure &f)
{
    // The wire and the earlier sending, when present, follow on lines of their own. Nothing is
    // escaped here: JUnitXml passes the whole text through Escaped, which keeps the line feeds.
    return Format("at %.3f s: ", f.at) + "expected " + f.expected + "; got " + f.got +
           (f.wire.empty() ? "" : "\n  wire: " + f.wire) + (f.earlier.empty() ? "" : "\n  earlier: " + f.earlier);
}

}  // namespace

std::string ConsoleText(const Report &report)
{
    std::string out;
    for (const CheckResult &r : report.results->All()) {
        char line[256];
        // The first column is 8 wide to hold "NOT SEEN", the longest status, and keep the ids
        // aligned.
        std::snprintf(line, sizeof line, "%-8s %-18s [%s] %s (%d seen)\n", Status(r), r.check->id, r.check->section,
                      r.check->title, r.observed);
        out += line;
        for (const Failure &f : r.failures) out += FailureText(f, "           ");
        // failureCount counts every failure while the list may hold only some of them: with 12
        // counted and 10 kept, the line says "... and 2 more". The follow-ons below are handled
        // the same way.
        if (r.failureCount > static_cast<int>(r.failures.size()))
            out += "           ... and " + std::to_string(r.failureCount - static_cast<int>(r.failures.size())) +
                   " more\n";
        for (const FollowOn &o : r.followOns) {
            out += "           follows from it: " + o.check + "\n" + FailureText(o.failure, "             ");
        }
        if (r.followOnCount > static_cast<int>(r.followOns.size()))
            out += "           ... and " + std::to_string(r.followOnCount - static_cast<int>(r.followOns.size())) +
                   " more that follow from it\n";
        if (r.NotSeen()) out += "           why: " + r.notSeenWhy + "\n";
    }
    out += Counts(*report.results) + Format(", %.1f s\n", report.record->seconds);
    return out;
}

// ---------------------------------------------------------------- JUnit

std::string JUnitXml(const Report &report)
{
    // A case's time is the stretch of the run over which its check was
    // observed; a suite's, the stretch of its cases.
    std::map<std::string, std::vector<const CheckResult *>> bySection;
    // The map sorts sections as text, so "10" comes before "2". It keeps pointers to the results,
    // so All() has to return a reference to elements that stay in place until the report is built.
    for (const CheckResult &r : report.results->All()) bySection[r.check->section].push_back(&r);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuites name=\"pbx_conform\" tests=\"" + std::to_string(report.results->All().size()) +
           "\" failures=\"" + std::to_string(report.results->Failed()) + "\" errors=\"0\" skipped=\"" +
           std::to_string(report.results->NotSeen()) + "\"" + Format(" time=\"%.3f\">\n", report.record->seconds);
    for (const auto &section : bySection) {
        // The section is walked twice because the opening testsuite tag carries totals that must
        // be known before its first case is written.
        int failed = 0, skipped = 0;
        // Below zero means that no check of the section has been observed yet. Checks seen from
        // 2.0 to 5.0 s and from 3.5 to 9.0 s give first 2.0, last 9.0 and a time of 7.000; a
        // section with nothing observed keeps -1 and gets 0.000.
        double first = -1, last = -1;
        for (const CheckResult *r : section.second) {
            // The comparison adds 0 or 1, so a check with five failures still counts as one failed
            // case.
            failed += r->failureCount > 0;
            skipped += r->NotSeen();
            if (r->first >= 0 && (first < 0 || r->first < first)) first = r->first;
            if (r->last > last) last = r->last;
        }
        out += "  <testsuite name=\"docs/protocol.md section " + section.first + "\" tests=\"" +
               std::to_string(section.second.size()) + "\" failures=\"" + std::to_string(failed) +
               "\" errors=\"0\" skipped=\"" + std::to_string(skipped) + "\"" +
               Format(" time=\"%.3f\">\n", first < 0 ? 0.0 : last - first);
        for (const CheckResult *r : section.second) {
            out += "    <testcase classname=\"protocol." + section.first + "\" name=\"" + std::string(r->check->id) +
                   "\"" + Format(" time=\"%.3f\">\n", r->Span());
            if (r->failureCount > 0) {
                // Needs at least one kept failure whenever failureCount is above zero. The message
                // attribute shows this first one in short; the element's body lists all that were
                // kept, with their wire bytes.
                const Failure &f = r->failures.front();
                out += "      <failure message=\"" + Escaped("expected " + f.expected + "; got " + f.got) + "\">" +
                       Escaped(r->check->title) + "\n";
                for (const Failure &each : r->failures) out += Escaped(FailureLine(each)) + "\n";
                for (const FollowOn &o : r->followOns)
                    out += Escaped("follows from it: " + o.check + " " + FailureLine(o.failure)) + "\n";
                out += "</failure>\n";
            } else if (r->NotSeen()) {
                // Without a reason from this run, the check's own text on how it is exercised
                // stands in. HtmlPage falls back in the same way.
                out += "      <skipped message=\"not seen: " + Escaped(r->notSeenWhy.empty() ? r->check->exercised : r->notSeenWhy) + "\"/>\n";
            }
            // Written for passed, failed and skipped cases alike, so the statement and the number
            // of observations can be read for each.
            out += "      <system-out>" + Escaped(r->check->title) + " (" + std::to_string(r->observed) +
                   " seen)</system-out>\n    </testcase>\n";
        }
        out += "  </testsuite>\n";
    }
    return out + "</testsuites>\n";
}

// ---------------------------------------------------------------- Ledger

std::string LedgerCsv(const std::vector<LedgerRow> &ledger)
{
    // The rows below write their eleven values in the order of these names, so a new column has to
    // go into both at the same place. The sequences share one quoted field, separated by spaces.
    std::string out = "command,fields,sequences,sent,handed,acknowledged,stored,repeats,hotel_answers,first_s,last_s\n";
    for (const LedgerRow &r : ledger) {
        out += CsvField(r.command) + "," + CsvField(r.fields) + "," + CsvField(Sequences(r.sequences, " ")) + "," +
               std::to_string(r.sent) + "," + std::to_string(r.handed) + "," + std::to_string(r.acknowledged) + "," +
               std::to_string(r.stored) + "," + std::to_string(r.repeats) + "," + CsvField(r.hotelAnswers) + "," +
               Format("%.3f", r.first) + "," + Format("%.3f", r.last) + "\n";
    }
    return out;
}

// The comma goes before each object but the first, so none trails after the last. An empty ledger
// gives "[", a line feed and "]", which is still a valid array.
std::string LedgerJson(const std::vector<LedgerRow> &ledger)
{
    std::string out = "[";
    for (size_t i = 0; i < ledger.size(); ++i) {
        const LedgerRow &r = ledger[i];
        out += std::string(i ? "," : "") + "\n  {\"command\": " + JsonString(r.command) +
               ", \"fields\": " + JsonString(r.fields) + ", \"sequences\": [" + Sequences(r.sequences, ", ") +
               "], \"sent\": " + std::to_string(r.sent) + ", \"handed\": " + std::to_string(r.handed) +
               ", \"acknowledged\": " + std::to_string(r.acknowledged) + ", \"stored\": " + std::to_string(r.stored) +
               ", \"repeats\": " + std::to_string(r.repeats) + ", \"hotelAnswers\": " + JsonString(r.hotelAnswers) +
               Format(", \"first\": %.3f", r.first) + Format(", \"last\": %.3f}", r.last);
    }
    return out + "\n]\n";
}

// ---------------------------------------------------------------- HTML

namespace {

// The class names PASS, FAIL and NOTSEEN are the ones HtmlPage puts on its rows and its summary
// box; renaming one here alone would lose its colour.
const char kStyle[] =
    "body{font:14px/1.4 sans-serif;margin:24px;color:#222}h1{font-size:22px}h2{font-size:18px;margin-top:28px}"
    "table{border-collapse:collapse;width:100%}td,th{border:1px solid #ccc;padding:4px 6px;text-align:left;"
    "vertical-align:top}th{background:#eee}.PASS{background:#d7f5d7}.FAIL{background:#f8d0d0}"
    ".NOTSEEN{background:#eee}.badge{font-weight:bold}pre{white-space:pre-wrap;word-break:break-all;margin:2px 0;"
    "font-size:12px;background:#f7f7f7;padding:4px}.sum{font-size:16px;padding:8px;border:2px solid #888;"
    "display:inline-block}";

// Draws four lanes above a time axis, with every moment placed by the same scale, so that a
// failure can be matched by eye with the phase, connection and message at that time. The y
// positions are fixed numbers that belong to the lane captions written first.
std::string Timeline(const Report &report)
{
    const SessionRecord &rec = *report.record;
    // The lower bound keeps the divisions by total below from dividing by zero when a run ends at
    // once.
    const double total = rec.seconds > 0.1 ? rec.seconds : 0.1;
    const double width = 1000, left = 120;
    // Time 0 falls at 120, right of the captions, and the end of the run at 990, leaving a margin
    // of 10. In a run of 60 s, second 30 gives 120 + 0.5 * 870 = 555.0.
    auto x = [&](double t) { return Format("%.1f", left + t / total * (width - left - 10)); };
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"170\" "
                      "style=\"border:1px solid #ccc;background:#fff\">";
    svg += "<text x=\"4\" y=\"30\" font-size=\"12\">phases</text><text x=\"4\" y=\"70\" font-size=\"12\">connections</text>"
           "<text x=\"4\" y=\"105\" font-size=\"12\">exchange</text><text x=\"4\" y=\"140\" font-size=\"12\">failures</text>";
    // The index is taken modulo 4, so the fifth phase has the colour of the first; the number and
    // this list have to change together.
    static const char *kColours[] = {"#9ecae1", "#c7e9c0", "#fdd0a2", "#dadaeb"};
    for (size_t i = 0; i < rec.phases.size(); ++i) {
        const SessionRecord::Phase &p = rec.phases[i];
        // The extra 0.5 keeps a phase of no length visible and within reach of the pointer for its
        // title.
        svg += "<rect x=\"" + x(p.from) + "\" y=\"12\" width=\"" +
               Format("%.1f", (p.to - p.from) / total * (width - left - 10) + 0.5) + "\" height=\"28\" fill=\"" +
               kColours[i % 4] + "\"><title>" + Escaped(p.label + ": " + p.outcome) + "</title></rect>";
        // A label only where its phase is wide enough for it.
        const std::string name = p.label.substr(p.label.find(' ') + 1);
        // Reckons 5.5 units for a character. The name is what follows the label's first space, so
        // "fault: withhold" becomes "withhold", which needs 44 units or about 3 s of a 60 s run; a
        // label without a space is used whole, because npos + 1 wraps to 0.
        if ((p.to - p.from) / total * (width - left - 10) >= 5.5 * static_cast<double>(name.size()))
            svg += "<text x=\"" + x(p.from) + "\" y=\"52\" font-size=\"9\">" + Escaped(name) + "</text>";
    }
    // Start of the connection whose closing note is still awaited, or -1 for none. The first note
    // with a new connection number sets it, and the bar is drawn only when the closing note comes.
    double opened = -1;
    int connection = 0;
    for (const WirePiece &p : rec.pieces) {
        if (p.direction != WirePiece::kNote) continue;
        if (p.connection != connection) {
            connection = p.connection;
            opened = p.at;
        }
        // A test for the beginning of the note, so this text has to match the words with which the
        // log records a closed link.
        if (p.bytes.rfind("hotel: link closed", 0) == 0 && opened >= 0) {
            svg += "<rect x=\"" + x(opened) + "\" y=\"60\" width=\"" +
                   Format("%.1f", (p.at - opened) / total * (width - left - 10) + 0.5) +
                   "\" height=\"14\" fill=\"#6baed6\"><title>connection " + std::to_string(connection) +
                   "</title></rect>";
            // A second closing note for the same connection then draws no second bar.
            opened = -1;
        }
    }
    const std::vector<ExchangeMessage> messages = ExchangeMessages(rec.pieces);
    for (const ExchangeMessage &m : messages) {
        // Thousands of answers (the wrap phase) would bury the events.
        if (m.acknowledgement && messages.size() > 2000) continue;
        // Acknowledgements are green, other messages blue. The text is cut to 120 bytes before
        // ShowBytes, to keep the titles short.
        svg += "<line x1=\"" + x(m.at) + "\" x2=\"" + x(m.at) + "\" y1=\"92\" y2=\"112\" stroke=\"" +
               (m.acknowledgement ? "#31a354" : "#3182bd") + "\"><title>" + Escaped(ShowBytes(m.text.substr(0, 120))) +
               "</title></line>";
    }
    for (const CheckResult &r : report.results->All()) {
        // One dot for each kept failure, so a check with many may show fewer dots than its
        // failureCount.
        for (const Failure &f : r.failures) {
            svg += "<circle cx=\"" + x(f.at) + "\" cy=\"136\" r=\"5\" fill=\"#de2d26\"><title>" +
                   Escaped(std::string(r.check->id) + ": " + f.got) + "</title></circle>";
        }
    }
    // The step grows with the run: 10 s above 20 s, 2 s above 5 s, otherwise 1 s. A run of 47 s
    // gets marks at 0, 10, 20, 30 and 40.
    for (int t = 0; t <= static_cast<int>(total); t += total > 20 ? 10 : total > 5 ? 2 : 1)
        svg += "<text x=\"" + x(t) + "\" y=\"162\" font-size=\"10\">" + std::to_string(t) + " s</text>";
    return svg + "</svg>";
}

// The wire log for the page: of the wrap phase (tens of thousands of
// pieces alike) its first and last pieces only.
std::vector<WirePiece> WithoutMostOfTheWrap(const std::vector<WirePiece> &pieces)
{
    const size_t kept = 20;
    size_t wrap = 0;
    // Relies on Session::Wrap labelling its phase exactly "wrap".
    for (const WirePiece &p : pieces) wrap += p.label == "wrap";
    // Up to 60 such pieces stay complete, so a shortened log always leaves out at least 21.
    if (wrap <= 3 * kept) return pieces;
    std::vector<WirePiece> out;
    size_t seen = 0;
    for (const WirePiece &p : pieces) {
        if (p.label == "wrap") {
            ++seen;
            // The note takes the place of the first piece left out and copies it, so it keeps that
            // piece's time, connection and label.
            if (seen == kept + 1) {
                WirePiece gap = p;
                gap.direction = WirePiece::kNote;
                gap.bytes = "kit: " + std::to_string(wrap - 2 * kept) +
                            " pieces of the wrap phase left out here (the --wire-log file has them all)";
                out.push_back(gap);
            }
            // Of 1000 pieces, numbers 21 to 980 are skipped: the 960 that the note speaks of.
            // Pieces of other phases never get here and stay in order.
            if (seen > kept && seen <= wrap - kept) continue;
        }
        out.push_back(p);
    }
    return out;
}

}  // namespace

std::string HtmlPage(const Report &report)
{
    const Results &results = *report.results;
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>pbx_conform: " +
                      Escaped(report.exchange) + "</title><style>" + kStyle + "</style></head><body>\n";
    out += "<h1>Conformance of the exchange at " + Escaped(report.exchange) + " with docs/protocol.md</h1>\n";
    // Only failures decide the verdict: checks not seen leave it at "PASSED", and --strict is
    // merely mentioned. The &middot; entities are joined on outside Escaped, which would show them
    // as plain text.
    out += "<p class=\"sum " + std::string(results.Failed() ? "FAIL" : "PASS") + "\">" +
           (results.Failed() ? "FAILED: " : "PASSED: ") + Escaped(Counts(results)) +
           Format(" &middot; run of %.1f s", report.record->seconds) + (report.strict ? " &middot; --strict" : "") +
           "</p>\n";
    // The links lead to the rows of the checks table, whose ids are made from the same check->id;
    // the ids must therefore be unique.
    if (results.Failed() > 0) {
        out += "<p>Failed:";
        for (const CheckResult &r : results.All()) {
            if (r.failureCount > 0)
                out += " <a href=\"#" + std::string(r.check->id) + "\"><code>" + r.check->id + "</code></a> (section " +
                       r.check->section + ", " + std::to_string(r.failureCount) + " time(s))";
        }
        out += "</p>\n";
    }
    out += "<h2>Timeline</h2>\n" + Timeline(report) + "\n";
    out += "<h2>Checks by section</h2>\n<table><tr><th>Section</th><th>Check</th><th>Statement</th><th>Result</th>"
           "<th>Seen</th><th>Failures: expected, got, wire</th></tr>\n";
    for (const CheckResult &r : results.All()) {
        const std::string status = Status(r);
        // HTML splits a class attribute at spaces, so "NOT SEEN" would name two classes and miss
        // the .NOTSEEN style.
        std::string cls = status == "NOT SEEN" ? "NOTSEEN" : status;
        out += "<tr id=\"" + std::string(r.check->id) + "\" class=\"" + cls + "\"><td>" + r.check->section + "</td><td><code>" + r.check->id + "</code>" +
               (r.check->strict ? " (strict)" : "") + "</td><td>" + Escaped(r.check->title) +
               "</td><td class=\"badge\">" + status + "</td><td>" + std::to_string(r.observed) + "</td><td>";
        // Appends to out by reference, so that failures and follow-ons look the same.
        auto failure = [&out](const Failure &f) {
            out += Format("at %.3f s<br>", f.at) + "expected: " + Escaped(f.expected) + "<br>got: " + Escaped(f.got) +
                   (f.wire.empty() ? "" : "<pre>" + Escaped(f.wire) + "</pre>") +
                   (f.earlier.empty() ? "" : "taken for the earlier sending:<pre>" + Escaped(f.earlier) + "</pre>");
        };
        for (const Failure &f : r.failures) failure(f);
        for (const FollowOn &o : r.followOns) {
            out += "<br>follows from it: <code>" + Escaped(o.check) + "</code> ";
            failure(o.failure);
        }
        if (r.followOnCount > static_cast<int>(r.followOns.size()))
            out += "<br>... and " + std::to_string(r.followOnCount - static_cast<int>(r.followOns.size())) +
                   " more that follow from it";
        if (r.NotSeen()) out += "not seen: " + Escaped(r.notSeenWhy.empty() ? r.check->exercised : r.notSeenWhy);
        out += "</td></tr>\n";
    }
    out += "</table>\n<h2>Phases</h2>\n<table><tr><th>Phase</th><th>From</th><th>To</th><th>Outcome</th></tr>\n";
    for (const SessionRecord::Phase &p : report.record->phases) {
        out += "<tr><td>" + Escaped(p.label) + "</td><td>" + Format("%.3f s", p.from) + "</td><td>" +
               Format("%.3f s", p.to) + "</td><td>" + Escaped(p.outcome) + "</td></tr>\n";
    }
    out += "</table>\n<h2>Hotel commands</h2>\n<table><tr><th>Command</th><th>Result</th></tr>\n";
    for (const CommandOutcome &c : report.record->outcomes) {
        // The name is CP1250 and the page UTF-8, hence the conversion before escaping. An empty
        // resultCode stands for a confirmed command.
        out += "<tr><td>" + Escaped(Cp1250ToUtf8(c.command.name)) + "</td><td>" +
               (c.resultCode.empty() ? std::string("confirmed") : "not confirmed (" + Escaped(c.resultCode) + ")") +
               "</td></tr>\n";
    }
    out += "</table>\n<h2>Ledger of the exchange's events</h2>\n<table><tr><th>Command</th><th>Fields</th>"
           "<th>Sequences</th><th>Sent</th><th>Acknowledged</th><th>Stored</th><th>Repeats</th><th>Hotel's answers</th></tr>\n";
    // Shorter than the CSV and JSON ledgers: handed, first and last are left out here.
    for (const LedgerRow &r : *report.ledger) {
        out += "<tr><td>" + Escaped(Cp1250ToUtf8(r.command)) + "</td><td>" + Escaped(Cp1250ToUtf8(r.fields)) +
               "</td><td>" + Sequences(r.sequences, " ") + "</td><td>" + std::to_string(r.sent) + "</td><td>" +
               std::to_string(r.acknowledged) + "</td><td>" + std::to_string(r.stored) + "</td><td>" +
               std::to_string(r.repeats) + "</td><td>" + Escaped(r.hotelAnswers) + "</td></tr>\n";
    }
    // The shortening works on a copy, so the record keeps every piece for other uses.
    out += "</table>\n<h2>Wire log</h2>\n<details><summary>every piece, timed and labelled</summary><pre>" +
           Escaped(WireLog::Text(WithoutMostOfTheWrap(report.record->pieces))) + "</pre></details>\n</body></html>\n";
    return out;
}
