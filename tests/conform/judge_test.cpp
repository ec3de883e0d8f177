// The kit's judgement of what an exchange sends: each row is the bytes of
// one exchange message as they came on the wire, and the checks it must
// fail (with --strict), all others holding. A run that is one connection
// with those bytes and nothing else is enough to show each fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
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

TEST(Judge, AMalformedMessageFailsItsFormOnlyNotTheNumbersAfterIt)
{
    // A raw < in a value: the message is not well-formed, but its number
    // is read, so the next one is no gap.
    std::string second = Call("Sequence=\"41\"", "Sequence=\"42\"");
    second.replace(second.find("0981234567"), 10, "098<123456");
    std::string third = Call("Sequence=\"41\"", "Sequence=\"43\"");
    third.replace(third.find("0981234567"), 10, "0983333333");
    EXPECT_EQ(FailedChecks(Frame(kCall) + second + third), std::set<std::string>{"msg.form"});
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

namespace {

// ---------------------------------------------------------------- Generated runs

// A run made piece by piece: the exchange's bytes and the hotel's, each
// with its time, on numbered connections, the offsets counted as the wire
// log counts them.
class Stream {
public:
    void Connect(int connection, double at)
    {
        connection_ = connection;
        Note(at, "hotel: connected (connection " + std::to_string(connection) + ")");
    }
    void Close(double at) { Note(at, "hotel: link closed: the kit drops it"); }
    void FromExchange(double at, const std::string &bytes) { Add(WirePiece::kFromExchange, at, bytes); }
    void ToExchange(double at, const std::string &bytes) { Add(WirePiece::kToExchange, at, bytes); }
    RunRecord run;

private:
    int connection_ = 0;
    size_t rx_ = 0, tx_ = 0;
    void Note(double at, const std::string &text) { Add(WirePiece::kNote, at, text); }
    void Add(WirePiece::Direction direction, double at, const std::string &bytes)
    {
        WirePiece p{direction, at, connection_, "test", bytes};
        size_t &count = direction == WirePiece::kFromExchange ? rx_ : tx_;
        if (direction != WirePiece::kNote) {
            p.offset = count;
            count += bytes.size();
        }
        run.pieces.push_back(p);
    }
};

struct GeneratedEvent {
    long number;
    std::string text;  // the message
};

// One way of breaking one statement, at one event of a generated run, and
// the check that must fail for it; kNone: an exchange that keeps them all.
enum class Fault { kNone, kGap, kBackward, kReuse, kEarly, kUtf8, kHeaderStx };

const char *CheckOf(Fault fault)
{
    switch (fault) {
    case Fault::kGap: return "seq.increment";
    case Fault::kBackward: return "seq.backward";
    case Fault::kReuse: return "seq.reuse";
    case Fault::kEarly: return "resend.not-early";
    case Fault::kUtf8: return "chars.encoding";
    case Fault::kHeaderStx: return "frame.syntax";
    case Fault::kNone: break;
    }
    return "";
}

// An exchange that keeps the document (its numbers go on across
// connections and wrap after 16380; what the hotel left unanswered when a
// link went comes first on the next, under its old number or the next new
// one; one or two messages a frame, any header bytes but STX and ETX, the
// frames cut into pieces anywhere), and the hotel answering each event at
// once; with `fault`, one statement broken once. Written from the
// document's statements, not from the judge's code.
class GeneratedExchange {
public:
    GeneratedExchange(unsigned seed, Fault broken, unsigned cutSeed)
        : r(seed), cutRandom(cutSeed), fault(broken), unique(broken != Fault::kNone)
    {
        next = Pick(0, 1) ? Pick(0, 100) : Pick(16370, 16380);
    }

    RunRecord Run()
    {
        const int connections = Pick(1, 3);
        const int faultAt = Pick(2, 8);  // the event of the fault, on the first connection
        std::vector<GeneratedEvent> owed;
        for (int c = 1; c <= connections; ++c) {
            s.Connect(c, at += 0.1);
            SendOwed(&owed);
            const int events = std::max(Pick(3, 12), c == 1 ? faultAt + 1 : 0);
            for (int i = 0; i < events; ++i) {
                const bool here = c == 1 && i == faultAt;
                const std::vector<GeneratedEvent> batch = SendBatch(here);
                const bool last = i + 1 == events && c < connections;
                for (const GeneratedEvent &e : batch) {
                    if (last && Pick(0, 1)) {
                        owed.push_back(e);  // the link goes before the hotel answers
                    } else {
                        s.ToExchange(at + 0.01, Ack(e.number));
                    }
                }
            }
            s.Close(at += 0.05);
        }
        return s.run;
    }

private:
    int Pick(int from, int to) { return std::uniform_int_distribution<int>(from, to)(r); }
    int CutAt(int from, int to) { return std::uniform_int_distribution<int>(from, to)(cutRandom); }

    long Take()
    {
        const long n = next;
        next = n >= 16380 ? 0 : n + 1;
        return n;
    }

    GeneratedEvent Event(long number)
    {
        static const char *const kRooms[] = {"101", "102", "104"};
        const int i = made++;
        const std::string room = unique ? std::to_string(200 + i) : kRooms[i % 3];
        const std::string text = Pick(0, 1) ? "<Msg Command=\"alarmSet\" Sequence=\"" + std::to_string(number) +
                                                  "\"><Data Field=\"exten\" Value=\"" + room +
                                                  "\" Type=\"String\"/><Data Field=\"timestamp\" Value=\"2026-12-24 "
                                                  "05:30:00\" Type=\"String\"/></Msg>"
                                            : "<Msg Command=\"alarmStatus\" Sequence=\"" + std::to_string(number) +
                                                  "\"><Data Field=\"exten\" Value=\"" + room +
                                                  "\" Type=\"String\"/><Data Field=\"status\" Value=\"\xD0uri\xE6\" "
                                                  "Type=\"String\"/></Msg>";
        return GeneratedEvent{number, text};
    }

    static std::string Ack(long number)
    {
        return "<Msg Command=\"*Acknowledgement*\" Sequence=\"" + std::to_string(number) +
               "\"><Data Field=\"Success\" Value=\"TRUE\" Type=\"Boolean\"/><Data Field=\"ErrorCode\" Value=\"0\" "
               "Type=\"Numerical\"/><Data Field=\"ErrorMsg\" Value=\"OK\" Type=\"String\"/></Msg>\n";
    }

    // Sends the messages in one frame, cut into pieces at random bytes.
    void Frame(const std::vector<GeneratedEvent> &events, bool stxHeader)
    {
        std::string header = stxHeader ? std::string("\x02" "A") : std::string();
        while (header.size() < 2) {
            const char c = static_cast<char>(Pick(0, 255));
            if (c != 2 && c != 3) header += c;
        }
        std::string bytes = "\x02" + header;
        for (const GeneratedEvent &e : events) bytes += e.text;
        bytes += '\x03';
        at += 0.05;
        const int cuts = CutAt(0, 3);
        size_t from = 0;
        for (int c = 0; c < cuts && from + 1 < bytes.size(); ++c) {
            const size_t to = static_cast<size_t>(CutAt(static_cast<int>(from) + 1, static_cast<int>(bytes.size()) - 1));
            s.FromExchange(at, bytes.substr(from, to - from));
            from = to;
        }
        s.FromExchange(at, bytes.substr(from));
    }

    // What the hotel left unanswered when the link went, first on the new
    // one, and answered.
    void SendOwed(std::vector<GeneratedEvent> *owed)
    {
        for (GeneratedEvent &e : *owed) {
            if (Pick(0, 1)) {
                // The same fields under the next new number.
                const std::string old = "Sequence=\"" + std::to_string(e.number) + "\"";
                e.number = Take();
                e.text.replace(e.text.find(old), old.size(), "Sequence=\"" + std::to_string(e.number) + "\"");
            }
            Frame({e}, false);
            s.ToExchange(at + 0.01, Ack(e.number));
        }
        owed->clear();
    }

    // One frame of new events, `here` the one the fault breaks; its events.
    std::vector<GeneratedEvent> SendBatch(bool here)
    {
        std::vector<GeneratedEvent> batch = {Event(Take())};
        if (here && fault == Fault::kGap) {
            next = batch[0].number + Pick(2, 4);
            batch[0] = Event(next - 1);
        }
        if (here && fault == Fault::kBackward && batch[0].number >= 10 && batch[0].number < 16380) {
            batch[0] = Event(batch[0].number - Pick(2, 6));
            next = batch[0].number + 1;
        }
        if (here && fault == Fault::kUtf8) {
            const std::string exten = "Field=\"exten\" Value=\"";
            batch[0].text.insert(batch[0].text.find(exten) + exten.size(), "\xC4\x90uri\xC4\x87 ");
        }
        if (here && fault == Fault::kReuse) batch.push_back(Event(batch[0].number));  // before any answer
        if (!here && Pick(0, 2) == 0) batch.push_back(Event(Take()));
        Frame(batch, here && fault == Fault::kHeaderStx);
        if (here && fault == Fault::kEarly) {
            at += 1;  // unanswered, and sent again after a second
            Frame({batch[0]}, false);
        }
        return batch;
    }

    std::mt19937 r, cutRandom;
    const Fault fault;
    const bool unique;  // equal fields only where no fault could be mistaken for a resend
    Stream s;
    double at = 0;
    long next = 0;
    int made = 0;
};

RunRecord GeneratedRun(unsigned seed, Fault fault, unsigned cutSeed)
{
    return GeneratedExchange(seed, fault, cutSeed).Run();
}

std::map<std::string, std::pair<int, int>> Observed(const RunRecord &run)
{
    std::vector<const CheckDefinition *> chosen;
    std::string error;
    EXPECT_TRUE(SelectChecks({}, false, &chosen, &error)) << error;
    Results results(chosen);
    std::vector<LedgerRow> ledger;
    Judge(run, &results, &ledger);
    std::map<std::string, std::pair<int, int>> out;
    for (const CheckResult &r : results.All()) out[r.check->id] = {r.observed, r.failureCount};
    return out;
}

std::set<std::string> FailedOf(const std::map<std::string, std::pair<int, int>> &observed)
{
    std::set<std::string> failed;
    for (const auto &o : observed) {
        if (o.second.second > 0) failed.insert(o.first);
    }
    return failed;
}

std::string Shown(const RunRecord &run)
{
    std::string out;
    for (const WirePiece &p : run.pieces) out += std::to_string(p.connection) + " " + ShowBytes(p.bytes) + "\n";
    return out;
}

TEST(Judge, AnExchangeThatKeepsTheDocumentPassesHoweverItsBytesAreCut)
{
    for (unsigned seed = 1; seed <= 300; ++seed) {
        const RunRecord run = GeneratedRun(seed, Fault::kNone, seed);
        const std::map<std::string, std::pair<int, int>> observed = Observed(run);
        EXPECT_EQ(FailedOf(observed), std::set<std::string>{}) << "seed " << seed << "\n" << Shown(run);
        // The same exchange with its frames cut at other bytes: the same verdict.
        EXPECT_EQ(Observed(GeneratedRun(seed, Fault::kNone, seed + 1000)), observed) << "seed " << seed;
        if (HasFailure()) return;
    }
}

TEST(Judge, EachStatementBrokenOnceFailsExactlyItsCheck)
{
    for (const Fault fault : {Fault::kGap, Fault::kBackward, Fault::kReuse, Fault::kEarly, Fault::kUtf8, Fault::kHeaderStx}) {
        for (unsigned seed = 1; seed <= 100; ++seed) {
            const RunRecord run = GeneratedRun(seed, fault, seed);
            std::set<std::string> failed = FailedOf(Observed(run));
            // A step back drawn where it cannot be one (a number below 10, or
            // the wrap) leaves the run faithful.
            if (fault == Fault::kBackward && failed.empty()) continue;
            EXPECT_EQ(failed, std::set<std::string>{CheckOf(fault)}) << "seed " << seed << "\n" << Shown(run);
            if (HasFailure()) return;
        }
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------- Sending again after a reconnect

// Connection 1 brings `owed` events that the hotel leaves unanswered; on
// connection 2 the exchange sends them again, oldest first, leaving out
// the one at `skipped` (-1: none), then new events when `movesOn`; the kit
// ends connection 2 after `shown` of the messages the exchange wrote there.
RunRecord Reconnect(int owed, int skipped, bool movesOn, int shown, double quiet = 0.1)
{
    Stream s;
    auto event = [](int number, int room) {
        return Frame("<Msg Command=\"alarmUnset\" Sequence=\"" + std::to_string(number) + "\"><Data Field=\"exten\" Value=\"" +
                     std::to_string(room) + "\" Type=\"String\"/></Msg>");
    };
    s.Connect(1, 0);
    for (int i = 0; i < owed; ++i) s.FromExchange(0.1 + 0.01 * i, event(i, 100 + i));
    s.Close(1);
    s.Connect(2, 1.1);
    std::vector<std::string> written;
    for (int i = 0; i < owed; ++i) {
        if (i != skipped) written.push_back(event(i, 100 + i));
    }
    for (int i = 0; movesOn && i < 3; ++i) written.push_back(event(owed + i, 500 + i));
    double at = 1.2;
    for (int i = 0; i < shown && i < static_cast<int>(written.size()); ++i) s.FromExchange(at += 0.01, written[i]);
    s.Close(at + quiet);
    s.run.settle = 1;
    return s.run;
}

TEST(Judge, EventsOwedAreJudgedOnlyWhereTheExchangeHadItsChanceToSendThemAgain)
{
    std::mt19937 r(29);
    for (int round = 0; round < 200; ++round) {
        const int owed = std::uniform_int_distribution<int>(1, 40)(r);
        const int skipped = std::uniform_int_distribution<int>(0, owed - 1)(r);
        // However far the events owed got before the kit ended the link:
        // no failure, as long as they came in their order.
        const int shown = std::uniform_int_distribution<int>(0, owed)(r);
        EXPECT_EQ(Failed(Reconnect(owed, -1, true, shown), {"resend.reconnect"}), std::set<std::string>{})
            << owed << " owed, " << shown << " shown";
        // One left out: seen once the exchange went on to new events, or fell
        // quiet for the settling time with the link up.
        EXPECT_EQ(Failed(Reconnect(owed, skipped, true, owed + 2), {"resend.reconnect"}),
                  std::set<std::string>{"resend.reconnect"})
            << owed << " owed, " << skipped << " left out";
        EXPECT_EQ(Failed(Reconnect(owed, skipped, false, owed, 1.5), {"resend.reconnect"}),
                  std::set<std::string>{"resend.reconnect"})
            << owed << " owed, " << skipped << " left out, then quiet";
        // Cut short before the exchange went on: not judged.
        EXPECT_EQ(Failed(Reconnect(owed, skipped, false, owed), {"resend.reconnect"}), std::set<std::string>{})
            << owed << " owed, " << skipped << " left out, cut at once";
        if (HasFailure()) return;
    }
}

}  // namespace
