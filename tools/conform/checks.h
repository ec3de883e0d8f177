// The kit's checks: each one a statement of docs/protocol.md that an
// exchange must keep, with its id and the section that makes it, and the
// results of one run.
#ifndef PBX_CONFORM_CHECKS_H
#define PBX_CONFORM_CHECKS_H

#include <map>
#include <string>
#include <vector>

struct CheckDefinition {
    const char *id;
    const char *section;    // of docs/protocol.md
    const char *title;      // the statement, as the exchange's builder reads it
    bool strict;            // "accepted but unusual": checked only with --strict
    const char *exercised;  // what in the run exercises it
};

// Every check, in the order of the document.
const std::vector<CheckDefinition> &AllChecks();
const CheckDefinition *FindCheck(const std::string &id);

// Selects checks by id or section ("3" takes 3, 3.1, 3.2 ...); false with
// *error naming a word that selects nothing.
bool SelectChecks(const std::vector<std::string> &words, bool strict, std::vector<const CheckDefinition *> *chosen,
                  std::string *error);

// One failure: what was expected, what came, and the wire around it.
struct Failure {
    std::string expected;
    std::string got;
    std::string wire;  // an excerpt, WireLog::Excerpt's form
    double at = 0;
};

struct CheckResult {
    const CheckDefinition *check = nullptr;
    int observed = 0;  // messages, answers or faults it was judged on
    std::vector<Failure> failures;
    int failureCount = 0;  // all of them; only the first few are kept

    bool Passed() const { return failureCount == 0 && observed > 0; }
    bool NotSeen() const { return failureCount == 0 && observed == 0; }
};

// The results of a run, by check id.
class Results {
public:
    explicit Results(const std::vector<const CheckDefinition *> &chosen);
    bool Chosen(const std::string &id) const { return results_.count(id) != 0; }
    // Counts one observation that held.
    void Held(const std::string &id);
    // Counts one observation that did not hold.
    void Broken(const std::string &id, const Failure &failure);
    const std::vector<CheckResult> &All() const;
    int Failed() const;
    int NotSeen() const;

    static const size_t kKeptFailures = 5;

private:
    std::map<std::string, size_t> results_;
    std::vector<CheckResult> list_;
};

#endif
