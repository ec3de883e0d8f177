// The reports of a run: the console summary, JUnit XML for a CI, one
// self-contained HTML page for a person, the ledger of the exchange's
// events (CSV or JSON) and the timed, labelled wire log.
#ifndef PBX_CONFORM_REPORTS_H
#define PBX_CONFORM_REPORTS_H

#include <string>
#include <vector>

#include "checks.h"
#include "judge.h"
#include "session.h"

struct Report {
    const Results *results;
    const SessionRecord *record;
    const std::vector<LedgerRow> *ledger;
    std::string exchange;  // where the exchange was, for the headings
    bool strict = false;
};

std::string ConsoleText(const Report &report);
std::string JUnitXml(const Report &report);
std::string HtmlPage(const Report &report);
std::string LedgerCsv(const std::vector<LedgerRow> &ledger);
std::string LedgerJson(const std::vector<LedgerRow> &ledger);

// The text in XML or HTML with the five reserved characters escaped and
// bytes below 0x20 (but tab and line feed) written as \xNN.
std::string Escaped(const std::string &text);

#endif
