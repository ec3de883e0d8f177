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
    std::string wire;     // an excerpt, WireLog::Excerpt's form
    std::string earlier;  // when the failure rests on an earlier message: what the kit took for it, and its wire
    double at = 0;
};

// A failure of another check that follows from a failure of this one (a
// message lost in a broken frame leaves a gap in the numbers): listed
// under its cause, not counted as a failure of its own.
struct FollowOn {
    std::string check;
    Failure failure;
};

struct CheckResult {
    const CheckDefinition *check = nullptr;
    int observed = 0;  // messages, answers or faults it was judged on
    std::vector<Failure> failures;
    int failureCount = 0;  // all of them; only the first few are kept
    std::vector<FollowOn> followOns;  // the first few
    int followOnCount = 0;
    std::string notSeenWhy;  // why nothing exercised it, when nothing did
    double first = -1, last = -1;  // the run's seconds of its first and last observation

    bool Passed() const { return failureCount == 0 && observed > 0; }
    bool NotSeen() const { return failureCount == 0 && observed == 0; }
    // The seconds of the run over which it was observed.
    double Span() const { return first < 0 ? 0 : last - first; }
};

// The results of a run, by check id.
class Results {
public:
    explicit Results(const std::vector<const CheckDefinition *> &chosen);
    bool Chosen(const std::string &id) const { return results_.count(id) != 0; }
    // Counts one observation that held (at that second of the run; -1:
    // no time of its own).
    void Held(const std::string &id, double at = -1);
    // Counts one observation that did not hold.
    void Broken(const std::string &id, const Failure &failure);
    // A failure of `id` that follows from a failure of `cause`: listed under
    // the cause (when the cause is not chosen, it counts as `id`'s own).
    void FollowsFrom(const std::string &cause, const std::string &id, const Failure &failure);
    // Why `id` was not exercised, for the reports (the first reason given
    // stays; the check's own "exercised" text is the fallback).
    void NotSeenBecause(const std::string &id, const std::string &why);
    // Why every chosen check was not exercised, for a run that ended early.
    void NoneSeenBecause(const std::string &why);
    // Every failure of `id` listed under `cause` instead (when the cause
    // failed): what follows from a failure found after the run's judging.
    void Demote(const std::string &id, const std::string &cause);
    const std::vector<CheckResult> &All() const;
    int Failed() const;
    int NotSeen() const;

    static const size_t kKeptFailures = 5;

private:
    std::map<std::string, size_t> results_;
    std::vector<CheckResult> list_;
};

#endif
