// The kit's judgement of what an exchange sends: each row is the bytes of
// one exchange message as they came on the wire, and the checks it must
// fail (with --strict), all others holding. A run that is one connection
// with those bytes and nothing else is enough to show each fault.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "judge.h"

namespace {

const std::string kCall =
    "<Msg Command=\"callInfo\" Sequence=\"41\"><Data Field=\"exten\" Value=\"101\" Type=\"String\"/>"
    "<Data Field=\"dst\" Value=\"0981234567\" Type=\"String\"/><Data Field=\"callDate\" Value=\"2026-12-23 13:58:12\" "
    "Type=\"String\"/><Data Field=\"billsec\" Value=\"65\" Type=\"Numerical\"/><Data Field=\"price\" Value=\"1.50\" "
    "Type=\"Numerical\"/></Msg>";

std::string Frame(const std::string &text) { return "\x02" "00" + text + "\x03"; }

// kCall with one piece of it replaced.
std::string Call(const std::string &from, const std::string &to)
{
    std::string text = kCall;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return Frame(text);
}

// The checks (of the selection) that fail on the run.
std::set<std::string> Failed(const RunRecord &run, const std::vector<std::string> &selection)
{
    std::vector<const CheckDefinition *> chosen;
    std::string error;
    EXPECT_TRUE(SelectChecks(selection, true, &chosen, &error)) << error;
    Results results(chosen);
    std::vector<LedgerRow> ledger;
    Judge(run, &results, &ledger);
    std::set<std::string> failed;
    for (const CheckResult &r : results.All()) {
        if (r.failureCount > 0) failed.insert(r.check->id);
    }
    return failed;
}

// One connection that brought these bytes, then the notes.
RunRecord OneConnection(const std::string &bytes, const std::vector<std::string> &notes = {})
{
    RunRecord run;
    run.pieces = {WirePiece{WirePiece::kNote, 0.0, 1, "test", "hotel: connected (connection 1)"},
                  WirePiece{WirePiece::kFromExchange, 0.5, 1, "test", bytes}};
    for (const std::string &n : notes) run.pieces.push_back(WirePiece{WirePiece::kNote, 1.0, 1, "test", n});
    return run;
}

std::set<std::string> FailedChecks(const std::string &bytes) { return Failed(OneConnection(bytes), {}); }

struct Row {
    const char *what;
    std::string bytes;
    std::set<std::string> failing;
};

TEST(Judge, EachFormOfAMessageFailsItsOwnChecks)
{
    const Row rows[] = {
        {"the document's call record", Frame(kCall), {}},
        {"names in capitals", Call("<Msg Command=", "<MSG COMMAND="), {"names.case"}},
        {"a field name in another case", Call("\"billsec\"", "\"BillSec\""), {"names.case"}},
        {"a thousands separator", Call("1.50", "1,234.56"), {"event.numbers"}},
        {"an exponent", Call("1.50", "1.5e2"), {"event.number-forms"}},
        {"a negative price", Call("1.50", "-1.50"), {"event.number-forms"}},
        {"seconds with a fraction", Call("\"65\"", "\"6.5\""), {"event.numbers"}},
        {"a date alone", Call("2026-12-23 13:58:12", "2026-12-23"), {"event.date-only"}},
        {"a day that does not exist", Call("2026-12-23 13:58:12", "2026-02-30 13:58:12"), {"event.dates"}},
        {"an empty extension", Call("Value=\"101\"", "Value=\"\""), {"event.empty"}},
        {"no extension", Call("<Data Field=\"exten\" Value=\"101\" Type=\"String\"/>", ""), {"event.required"}},
        {"a long extension", Call("Value=\"101\"", "Value=\"123456789\""), {"event.lengths"}},
        {"leading zeros", Call("Sequence=\"41\"", "Sequence=\"0041\""), {"seq.form"}},
        {"beyond 32 bits", Call("Sequence=\"41\"", "Sequence=\"4294967297\""), {"seq.form"}},
        {"beyond the range", Call("Sequence=\"41\"", "Sequence=\"16381\""), {"seq.range"}},
        {"a capital X in a reference", Call("0981234567", "&#X30;981234567"), {"chars.references"}},
        {"a reference without its ;", Call("0981234567", "&amp0981234567"), {"chars.references"}},
        {"no Type", Call(" Type=\"Numerical\"/></Msg>", "/></Msg>"), {"msg.type"}},
        {"a price typed as a String", Call("\"1.50\" Type=\"Numerical\"", "\"1.50\" Type=\"String\""), {"msg.type"}},
        {"another command word", Call("callInfo", "wakeUpDone"), {"event.word"}},
        {"a value without quotes", Call("Value=\"65\"", "Value=65"), {"msg.form"}},
        {"a NUL byte", Call("0981234567", std::string("098\0", 4) + "1234567"), {"msg.form"}},
        {"bytes before the frame", "\r\n" + Frame(kCall), {"frame.outside"}},
        {"text beside the message", Frame(kCall + "\r\n"), {"frame.outside"}},
        {"a frame broken by STX", "\x02" "00<Msg Command=\"keepAlive\"" + Frame(kCall), {"frame.syntax", "frame.whole"}},
    };
    for (const Row &row : rows) EXPECT_EQ(FailedChecks(row.bytes), row.failing) << row.what;
}

TEST(Judge, AJumpInTheNumbersIsAGapButARepeatOrAWrapIsNot)
{
    const std::string first = Call("Sequence=\"41\"", "Sequence=\"16380\"");
    // The same event again at once is sent too early, but it is no step
    // of the count; a new one after a wrap is fine; a new one two above is
    // a gap.
    EXPECT_EQ(FailedChecks(first + first), std::set<std::string>{"resend.not-early"});
    std::string wrap = Call("Sequence=\"41\"", "Sequence=\"0\"");
    wrap.replace(wrap.find("0981234567"), 10, "0982222222");
    EXPECT_EQ(FailedChecks(first + wrap), std::set<std::string>{});
    std::string jump = Call("Sequence=\"41\"", "Sequence=\"43\"");
    jump.replace(jump.find("0981234567"), 10, "0983333333");
    EXPECT_EQ(FailedChecks(Frame(kCall) + jump), std::set<std::string>{"seq.increment"});
}

}  // namespace

namespace {

std::set<std::string> FailedWithNotes(const std::vector<std::string> &notes)
{
    return Failed(OneConnection(Frame(kCall), notes), {"link.roles"});
}

TEST(Judge, TheExchangeKeepsOneConnectionOpen)
{
    EXPECT_EQ(FailedWithNotes({}), std::set<std::string>{});
    EXPECT_EQ(FailedWithNotes({"hotel: link closed: the kit drops it"}), std::set<std::string>{});
    EXPECT_EQ(FailedWithNotes({"hotel: link closed: closed by the exchange"}), std::set<std::string>{"link.roles"});
    EXPECT_EQ(FailedWithNotes({"hotel: a second connection from the exchange while connection 1 is open: refused"}),
              std::set<std::string>{"link.roles"});
}

}  // namespace
