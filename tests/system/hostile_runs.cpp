/*
 * Plays the exchange's side of the billing link by hand, so that malformed messages reach the host
 * byte for byte, and then works out from the host's database what became of each. RunHostileRows
 * drives it: it checks a guest in, lets the host connect to a RawExchange, sends each row of
 * HostileRows and waits for its answer, stops the host and only then queries the tables. The text
 * sent and the text looked for afterwards must come out the same, so both passes build it with
 * WithSequence and the same run of sequence numbers. CutText and ShownText then turn it into the
 * form expected in the database.
 */
#include "hostile_runs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <regex>

#include "processes.h"

// ---------------------------------------------------------------- Raw exchange

namespace {

// True when a read on the socket would not block, which includes a link closed by the other side;
// the recv that follows then returns 0. The wait goes wholly into the microseconds field of
// timeval, so ms has to stay below 1000; the calls here pass 0 or 50. A select that fails counts
// as not readable.
bool Readable(int fd, int ms)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval wait{0, ms * 1000};
    return select(fd + 1, &set, nullptr, nullptr, &wait) == 1;
}

}  // namespace

RawExchange::~RawExchange()
{
    // A negative descriptor stands for a socket that was not opened.
    if (connection_ >= 0) close(connection_);
    if (listener_ >= 0) close(listener_);
}

// Returns the port that the system chose, or 0 when any step fails. It must run before the host is
// started, as the port goes onto the host's command line.
int RawExchange::Listen()
{
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port is left at 0, which asks the system for a free one, so that tests running side by
    // side do not collide; getsockname then tells which it was. Binding to the loopback address
    // keeps the exchange unreachable from other machines.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

bool RawExchange::Accept(double seconds)
{
    // The listener is polled first because accept alone would block without limit if the host did
    // not come.
    if (WaitUntil([&] { return Readable(listener_, 0); }, seconds)) connection_ = accept(listener_, nullptr, nullptr);
    return connection_ >= 0;
}

// Frames the text as the byte 0x02, the two characters 00, the text and the byte 0x03. The text
// goes out by its length, so NUL bytes inside it are sent like any other.
void RawExchange::Send(const std::string &text)
{
    // The literal is in two pieces because a hex escape takes in every hex digit after it: written
    // as one, the two zeros would become part of the escape.
    const std::string frame = std::string("\x02" "00") + text + "\x03";
    for (size_t sent = 0; sent < frame.size();) {
        // One send may take only part of the frame, which matters for the 70 000-byte row, hence
        // the loop. MSG_NOSIGNAL turns a link closed by the host into an error return; otherwise
        // SIGPIPE would end the test program. The failure is not reported here: the caller notices
        // it by the answer that does not come.
        const ssize_t n = send(connection_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Returns the Success value of the acknowledgement with this sequence, "TRUE" or "FALSE" in the
// tests, or an empty string when time runs out or the link closes. Acknowledgements of other
// sequences met on the way are dropped, so answers have to be awaited in the order in which they
// are expected. The host's own messages are acknowledged meanwhile, which keeps the link served
// while a test waits.
std::string RawExchange::AwaitAnswer(const std::string &sequence, double seconds)
{
    static const std::regex kAnswer(R"re(Command="\*Acknowledgement\*" Sequence="(\d+)">.*Field="Success" Value="(\w+)")re");
    // This cannot match an acknowledgement, since \w does not match the asterisks around that
    // command's name; so an acknowledgement is not itself acknowledged.
    static const std::regex kOwn(R"re(Command="(\w+)" Sequence="(\d+)")re");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < until) {
        size_t end;
        // Messages are taken apart at line ends. What follows the last one stays in pending_ for
        // the next read or the next call, so a message that arrives in two pieces is still read
        // whole.
        while ((end = pending_.find('\n')) != std::string::npos) {
            const std::string message = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            std::smatch m;
            if (std::regex_search(message, m, kAnswer)) {
                // Sequences are compared as text, so a number that the host changes does not match
                // the one sent; a row for which that is expected names the other number in
                // answeredAs.
                if (m[1] == sequence) return m[2];
            } else if (std::regex_search(message, m, kOwn)) {
                Answer(m[2]);
            }
        }
        // Waiting in steps of 50 ms brings the loop back to its deadline even when nothing
        // arrives.
        if (connection_ < 0 || !Readable(connection_, 50)) continue;
        char buffer[4096];
        const ssize_t n = recv(connection_, buffer, sizeof buffer, 0);
        if (n <= 0) return "";
        pending_.append(buffer, static_cast<size_t>(n));
    }
    return "";
}

// Accepts a message of the host's own under the sequence it came with, without looking at what it
// asks.
void RawExchange::Answer(const std::string &sequence)
{
    Send("<Msg Command=\"*Acknowledgement*\" Sequence=\"" + sequence +
         "\"><Data Field=\"Success\" Value=\"TRUE\" Type=\"Boolean\"/><Data Field=\"ErrorCode\" Value=\"0\" "
         "Type=\"Numerical\"/><Data Field=\"ErrorMsg\" Value=\"OK\" Type=\"String\"/></Msg>");
}

// ---------------------------------------------------------------- Texts

std::string CallText(const std::string &exten, const std::string &dst, const std::string &date,
                     const std::string &billsec, const std::string &price)
{
    // The sequence is left as the mark {seq} because the rows are written before their numbers are
    // known; WithSequence puts it in. Values are inserted without escaping, so that a row can
    // carry characters that a correct sender would not.
    std::string text = "<Msg Command=\"callInfo\" Sequence=\"{seq}\">";
    const std::pair<const char *, std::string> fields[] = {
        {"exten", exten}, {"dst", dst}, {"callDate", date}, {"billsec", billsec}, {"price", price}};
    for (const auto &f : fields) {
        // "(none)" leaves the field out altogether, whereas an empty string sends it with an empty
        // value: these are two different rows, NoExtension and EmptyExtension.
        if (f.second != "(none)")
            text += std::string("<Data Field=\"") + f.first + "\" Value=\"" + f.second + "\" Type=\"String\"/>";
    }
    return text + "</Msg>";
}

std::string WithSequence(std::string text, const std::string &sequence)
{
    const size_t at = text.find("{seq}");
    if (at != std::string::npos) text.replace(at, 5, sequence);
    for (char &c : text) {
        if (c == '@') c = '\0';
    }
    return text;
}

// Writes each NUL as <00>, the form in which the console and the unbillable table are searched. It
// also makes the text fit for an SQL statement, which Query passes on as a C string and which a
// NUL would cut short.
std::string ShownText(const std::string &text)
{
    std::string out;
    for (char c : text) out += c == '\0' ? std::string("<00>") : std::string(1, c);
    return out;
}

// Keeps the text up to and including its first end tag, in capitals or small letters, or all of it
// when there is none. For EndTagInAComment that leaves everything up to "note 910053 </Msg>" and
// drops the fields behind it.
std::string CutText(const std::string &text)
{
    std::string lower = text;
    // Lowering byte by byte keeps the length, so a position found in the copy holds in the
    // original, which is cut with its own letters unchanged. The cast to unsigned char is needed
    // for bytes such as 0x81, which may be negative as char and are then not valid input for
    // tolower.
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t end = lower.find("</msg>");
    return end == std::string::npos ? text : text.substr(0, end + 6);
}

// Any value but the first two is named "refused", so a new outcome needs a case of its own here.
const char *OutcomeName(Outcome o)
{
    return o == Outcome::kStored ? "stored" : o == Outcome::kUnbillable ? "unbillable" : "refused";
}

// ---------------------------------------------------------------- Rows

std::vector<Hostile> HostileRows()
{
    const std::string d = kHostileDate;
    // The number as it should be stored. The row sends it with a 0 in front, 70 001 digits in all,
    // and expects 70 000 back.
    const std::string longDst(70000, '7');
    // The condition that finds the row's call. It takes the number without the leading 0 with
    // which it is sent: 0910001 is looked for as 910001.
    auto call = [](const char *dialled) { return std::string("dialled = '") + dialled + "'"; };
    // All rows go to one database and are looked up after the last was sent, so each needs a
    // number or a marker of its own. Pairs of nearly equal calls share a number on purpose: the
    // first takes the smallest rowid, the second the largest and demands a count of 2. Had the
    // host merged them into one record, the second would find nothing. Their order in the list
    // therefore matters. The stored values follow the column order of the query for kept in
    // RunHostileRows, without the billed seconds as text.
    return {
        {"NulInTheExtension", "NUL inside the extension", CallText("1@01", "0910001", d, "65", "1.50"),
         Outcome::kRefused, call("910001"), "1<00>01"},
        {"NulInTheDialledNumber", "NUL inside the dialled number", CallText("101", "09100@02", d, "65", "1.50"),
         Outcome::kRefused, call("9100"), "09100<00>02"},
        {"NulInThePrice", "NUL inside the price", CallText("101", "0910003", d, "65", "1.@50"), Outcome::kRefused,
         call("910003"), "1.<00>50"},
        {"NulBetweenTwoData", "NUL between two Data elements",
         "<Msg Command=\"callInfo\" Sequence=\"{seq}\"><Data Field=\"exten\" Value=\"101\"/>@<Data Field=\"dst\" "
         "Value=\"0910004\"/><Data Field=\"price\" Value=\"1.50\"/></Msg>",
         Outcome::kRefused, call("910004"), "/><00><Data"},
        {"NamesInCapitals", "element and attribute names in capitals (<MSG COMMAND=, <DATA FIELD= VALUE=)",
         "<MSG COMMAND=\"callInfo\" SEQUENCE=\"{seq}\"><DATA FIELD=\"exten\" VALUE=\"101\" TYPE=\"String\"/>"
         "<DATA FIELD=\"dst\" VALUE=\"0910005\"/><DATA FIELD=\"callDate\" VALUE=\"2026-12-23 13:58:12\"/>"
         "<DATA FIELD=\"billsec\" VALUE=\"65\"/><DATA FIELD=\"price\" VALUE=\"1.50\"/></MSG>",
         Outcome::kStored, call("910005"), "0910005", {"101", "910005", d, "", "65", "1.5", ""}},
        {"NamesInSmallLetters", "element and attribute names in small letters",
         "<msg command=\"callInfo\" sequence=\"{seq}\"><data field=\"exten\" value=\"101\"/><data field=\"dst\" "
         "value=\"0910006\"/><data field=\"callDate\" value=\"2026-12-23 13:58:12\"/><data field=\"billsec\" "
         "value=\"5\"/><data field=\"price\" value=\"0.50\"/></msg>",
         Outcome::kStored, call("910006"), "0910006", {"101", "910006", d, "", "5", "0.5", ""}},
        {"EmptyExtension", "callInfo with an empty extension", CallText("", "0910007", d, "65", "1.50"),
         Outcome::kUnbillable, call("910007"), "0910007"},
        {"NoExtension", "callInfo without an extension", CallText("(none)", "0910008", d, "65", "1.50"),
         Outcome::kUnbillable, call("910008"), "0910008"},
        {"UnreadableDate", "callDate 2026-13-45 10:00:00", CallText("101", "0910009", "2026-13-45 10:00:00", "65", "1.50"),
         Outcome::kStored, "dialled = '910009' AND rowid = (SELECT MIN(rowid) FROM call_records WHERE dialled = '910009')",
         "2026-13-45 10:00:00", {"101", "910009", "", "2026-13-45 10:00:00", "65", "1.5", ""}},
        {"AnotherCallWithAnUnreadableDate", "a second call of that room, same number, seconds and price, callDate 2026-13-45 11:30:00",
         CallText("101", "0910009", "2026-13-45 11:30:00", "65", "1.50"), Outcome::kStored,
         "dialled = '910009' AND rowid = (SELECT MAX(rowid) FROM call_records WHERE dialled = '910009') AND "
         "(SELECT COUNT(*) FROM call_records WHERE dialled = '910009') = 2",
         "2026-13-45 11:30:00", {"101", "910009", "", "2026-13-45 11:30:00", "65", "1.5", ""}},
        {"NoDateAtAll", "callDate \"yesterday\"", CallText("101", "0910010", "yesterday", "65", "1.50"),
         Outcome::kStored, call("910010"), "0910010", {"101", "910010", "", "yesterday", "65", "1.5", ""}},
        {"PriceInf", "price inf", CallText("101", "0910011", d, "65", "inf"), Outcome::kUnbillable, call("910011"),
         "0910011"},
        {"PriceNan", "price nan", CallText("101", "0910012", d, "65", "nan"), Outcome::kUnbillable, call("910012"),
         "0910012"},
        {"PriceBeyondADouble", "price 1e400", CallText("101", "0910013", d, "65", "1e400"), Outcome::kUnbillable,
         call("910013"), "0910013"},
        {"PriceOfAnExponent", "price 1.5e1", CallText("101", "0910014", d, "65", "1.5e1"), Outcome::kStored,
         call("910014"), "0910014", {"101", "910014", d, "", "65", "15.0", ""}},
        {"PriceOfANegativeExponent", "price 25E-1", CallText("101", "0910015", d, "65", "25E-1"), Outcome::kStored,
         call("910015"), "0910015", {"101", "910015", d, "", "65", "2.5", ""}},
        {"NegativePrice", "price -2.00", CallText("101", "0910016", d, "65", "-2.00"), Outcome::kStored,
         call("910016"), "0910016", {"101", "910016", d, "", "65", "-2.0", ""}},
        {"NegativeDuration", "billsec -30", CallText("101", "0910017", d, "-30", "1.00"), Outcome::kStored,
         call("910017"), "0910017", {"101", "910017", d, "", "-30", "1.0", ""}},
        {"NoPrice", "callInfo without a price", CallText("101", "0910018", d, "65", "(none)"), Outcome::kUnbillable,
         call("910018"), "0910018"},
        {"RoomNotOfTheHotel", "a call of room 999, which the hotel never had", CallText("999", "0910019", d, "65", "1.50"),
         Outcome::kUnbillable, call("910019"), "0910019"},
        {"RoomStatusWithoutItsCode", "roomStatus with an empty statusCode",
         "<Msg Command=\"roomStatus\" Sequence=\"{seq}\"><Data Field=\"exten\" Value=\"101\"/><Data "
         "Field=\"statusCode\" Value=\"\"/><Data Field=\"note\" Value=\"910020\"/></Msg>",
         Outcome::kUnbillable, call("910020"), "910020"},
        {"WakeUpWithoutItsTime", "alarmSet without its timestamp",
         "<Msg Command=\"alarmSet\" Sequence=\"{seq}\"><Data Field=\"exten\" Value=\"101\"/><Data "
         "Field=\"note\" Value=\"910021\"/></Msg>",
         Outcome::kUnbillable, call("910021"), "910021"},
        {"A70000ByteMessage", "a 70 000-byte message (a dialled number of 70 000 digits)",
         CallText("101", "0" + longDst, d, "65", "1.50"), Outcome::kStored, "length(dialled) = 70000",
         "0777777777777", {"101", longDst, d, "", "65", "1.5", ""}},
        // Two calls that differ only in one byte of the dialled number that
        // Windows-1250 leaves undefined, and two whose dialled numbers hold
        // UTF-8 letters (\xC4\x90 and \xC4\x88, which Windows-1250 reads as
        // a letter and an undefined byte): four calls.
        {"UndefinedByte81", "dst 091003 and the byte 0x81 (undefined in Windows-1250)",
         CallText("101", "091003\x81", d, "65", "1.50"), Outcome::kStored, "dialled LIKE '91003_' AND rowid = (SELECT MIN(rowid) FROM call_records WHERE dialled LIKE '91003_')",
         "091003\x81", {"101", "91003\xC2\x81", d, "", "65", "1.5", ""}},
        {"UndefinedByte83", "the same call but for the byte 0x83 in place of 0x81",
         CallText("101", "091003\x83", d, "65", "1.50"), Outcome::kStored, "dialled LIKE '91003_' AND rowid = (SELECT MAX(rowid) FROM call_records WHERE dialled LIKE '91003_') AND (SELECT COUNT(*) FROM call_records WHERE dialled LIKE '91003_') = 2",
         "091003\x83", {"101", "91003\xC2\x83", d, "", "65", "1.5", ""}},
        {"Utf8LetterDj", "dst 091004 and UTF-8 \"\xC4\x90\" (bytes C4 90: in Windows-1250 \xC3\x84 and the undefined byte 0x90)",
         CallText("101", "091004\xC4\x90", d, "65", "1.50"), Outcome::kStored,
         "dialled LIKE '91004__' AND rowid = (SELECT MIN(rowid) FROM call_records WHERE dialled LIKE '91004__')", "091004\xC4\x90",
         {"101", "91004\xC3\x84\xC2\x90", d, "", "65", "1.5", ""}},
        {"Utf8LetterCh", "the same call but for UTF-8 \"\xC4\x88\" (bytes C4 88)",
         CallText("101", "091004\xC4\x88", d, "65", "1.50"), Outcome::kStored,
         "dialled LIKE '91004__' AND rowid = (SELECT MAX(rowid) FROM call_records WHERE dialled LIKE '91004__') AND (SELECT COUNT(*) FROM call_records WHERE dialled LIKE '91004__') = 2", "091004\xC4\x88",
         {"101", "91004\xC3\x84\xC2\x88", d, "", "65", "1.5", ""}},
        // One message read two ways: a price that is no number, and a good
        // one that the driver does not read (a comment, a CDATA section).
        {"PriceAbcAndAPriceInAComment", "price abc, and <Data Field=\"price\" Value=\"1.50\"/> inside a comment",
         "<Msg Command=\"callInfo\" Sequence=\"{seq}\"><Data Field=\"exten\" Value=\"101\"/><Data Field=\"dst\" "
         "Value=\"0910051\"/><Data Field=\"callDate\" Value=\"2026-12-23 13:58:12\"/><Data Field=\"billsec\" "
         "Value=\"65\"/><Data Field=\"price\" Value=\"abc\"/><!-- <Data Field=\"price\" Value=\"1.50\"/> --></Msg>",
         Outcome::kUnbillable, call("910051"), "0910051", {"101", "910051", d, "", "65", "", "abc"}, "", "", "",
         "the price \"abc\" is not an amount"},
        {"PriceAbcAndAPriceInCdata", "price abc, and <Data Field=\"price\" Value=\"1.50\"/> inside a CDATA section",
         "<Msg Command=\"callInfo\" Sequence=\"{seq}\"><Data Field=\"exten\" Value=\"101\"/><Data Field=\"dst\" "
         "Value=\"0910052\"/><Data Field=\"callDate\" Value=\"2026-12-23 13:58:12\"/><Data Field=\"billsec\" "
         "Value=\"65\"/><Data Field=\"price\" Value=\"abc\"/><![CDATA[<Data Field=\"price\" Value=\"1.50\"/>]]></Msg>",
         Outcome::kUnbillable, call("910052"), "0910052", {"101", "910052", d, "", "65", "", "abc"}, "", "", "",
         "the price \"abc\" is not an amount"},
        // An end tag inside a comment or a value ends the message there.
        {"EndTagInAComment", "</Msg> inside a comment before the fields",
         "<Msg Command=\"callInfo\" Sequence=\"{seq}\"><!-- note 910053 </Msg> --><Data Field=\"exten\" "
         "Value=\"101\"/><Data Field=\"dst\" Value=\"0910053\"/><Data Field=\"price\" Value=\"1.50\"/></Msg>",
         Outcome::kUnbillable, call("910053"), "note 910053", {}, "", "", "", "inside a comment"},
        {"EndTagInAValue", "</Msg> inside the value of a field before the extension",
         "<Msg Command=\"callInfo\" Sequence=\"{seq}\"><Data Field=\"note\" Value=\"910054 </Msg>\"/><Data "
         "Field=\"exten\" Value=\"101\"/><Data Field=\"dst\" Value=\"0910054\"/><Data Field=\"price\" "
         "Value=\"1.50\"/></Msg>",
         Outcome::kUnbillable, call("910054"), "910054 </Msg>", {}, "", "", "", "inside the value of an attribute"},
        // Billed seconds that the driver's number cannot hold: two calls
        // that differ only there.
        {"BillsecOf10To12", "billsec 1000000000000 (10^12)", CallText("101", "0910055", d, "1000000000000", "1.50"),
         Outcome::kStored, "dialled LIKE '910055' AND rowid = (SELECT MIN(rowid) FROM call_records WHERE dialled LIKE '910055')", "1000000000000",
         {"101", "910055", d, "", "2147483647", "1.5", ""}, "", "", "1000000000000"},
        {"BillsecOf2To32Plus5", "the same call but for billsec 4294967301 (2^32+5)",
         CallText("101", "0910055", d, "4294967301", "1.50"), Outcome::kStored,
         "dialled LIKE '910055' AND rowid = (SELECT MAX(rowid) FROM call_records WHERE dialled LIKE '910055') AND (SELECT COUNT(*) FROM call_records WHERE dialled LIKE '910055') = 2", "4294967301",
         {"101", "910055", d, "", "2147483647", "1.5", ""}, "", "", "4294967301"},
        {"SequenceBeyond32Bits", "Sequence=\"4294967396\", beyond 32 bits (its answer carries 2147483647)",
         "<Msg Command=\"callInfo\" Sequence=\"4294967396\"><Data Field=\"exten\" Value=\"101\"/><Data "
         "Field=\"dst\" Value=\"0910022\"/><Data Field=\"callDate\" Value=\"2026-12-23 13:58:12\"/><Data "
         "Field=\"billsec\" Value=\"65\"/><Data Field=\"price\" Value=\"1.50\"/></Msg>",
         Outcome::kStored, call("910022"), "0910022", {"101", "910022", d, "", "65", "1.5", ""}, "4294967396",
         "2147483647"},
    };
}

// ---------------------------------------------------------------- Runs

namespace {

using Table = std::vector<std::vector<std::string>>;

// Returns the rows as text. A statement that cannot be prepared, for instance because its table
// does not exist, gives the same empty result as one that finds nothing; an error while stepping
// ends the rows early.
Table Query(sqlite3 *db, const std::string &sql)
{
    Table rows;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
            // NULL comes back as an empty string, so callers cannot tell the two apart. The length
            // is taken from sqlite3_column_bytes after the conversion to text, so a NUL inside a
            // value does not shorten it.
            const unsigned char *text = sqlite3_column_text(statement, c);
            row.push_back(text ? std::string(reinterpret_cast<const char *>(text),
                                             static_cast<size_t>(sqlite3_column_bytes(statement, c)))
                               : std::string());
        }
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
}

// Makes an SQL string literal, with each single quote doubled. NUL bytes must be gone before, see
// ShownText.
std::string Quoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

}  // namespace

// A text of the database for the table: control characters (C0 and C1,
// as the bytes that Windows-1250 leaves undefined are kept) as \xNN, and
// U+FFFD, which an older host kept in their place, as <?>.
std::string Visible(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char escape[8];
        // The longest escape, such as \x1F, takes four characters and the closing NUL, which fits
        // the buffer of eight.
        if (c < 0x20) {
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            // In UTF-8 the characters U+0080 to U+009F are the byte C2 followed by a byte equal to
            // the code point, so the second byte alone is shown: C2 81 becomes \x81. The increment
            // steps over it, or it would be written again on the next turn.
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(text[++i]));
            out += escape;
        } else if (text.compare(i, 3, "\xEF\xBF\xBD") == 0) {
            out += "<?>";
            // The mark is three bytes long; the loop's own step accounts for the third.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Puts into one line what the host kept of a message, for the trace of a failed test, or
// "nothing". The indexes follow the column order of the two queries in RunHostileRows: calls has
// five columns, kept has seven, or eight with the billed seconds as text. A change to either query
// has to be made here too.
std::string HostileResult::Kept() const
{
    std::string out;
    // A dialled number of more than 12 bytes is shortened to its first six and its length, so the
    // 70 000-digit row reads "777777... (70000 digits)".
    for (const auto &c : calls) {
        const std::string dialled =
            c[1].size() > 12 ? c[1].substr(0, 6) + "... (" + std::to_string(c[1].size()) + " digits)" : Visible(c[1]);
        out += (out.empty() ? "" : "; ") + std::string("call ") + c[0] + " to " + dialled + ", start " +
               (c[2].empty() ? "(empty)" : c[2]) + ", " + c[3] + " s, price " + (c[4].empty() ? "(empty)" : c[4]);
    }
    for (const auto &k : kept) {
        if (!k[3].empty()) out += " (start as sent: " + k[3] + ")";
        if (!k[6].empty()) out += " (price as sent: " + k[6] + ")";
        // The eighth column is there only if the database has billsec_text, so the size is checked
        // before it is read.
        if (k.size() > 7 && !k[7].empty()) out += " (billsec as sent: " + k[7] + ")";
    }
    // A count of -1, which stands for a query that failed, is not reported as a find.
    if (unbillable > 0) out += std::string(out.empty() ? "" : "; ") + "in the unbillable table";
    // Each reason was added with a line end; the last one is taken off before the bracket closes.
    if (!reasons.empty()) out += " (" + reasons.substr(0, reasons.size() - 1) + ")";
    if (onConsole) out += std::string(out.empty() ? "" : "; ") + "a console line with its whole text";
    return out.empty() ? "nothing" : out;
}

// Returns one result for each row, in the order of HostileRows. If the check-in or the connection
// fails it returns none, with the cause in log, so a caller must compare the sizes before pairing
// them. Later troubles are appended to log and the run goes on.
std::vector<HostileResult> RunHostileRows(const std::vector<std::string> &hostCommand, const std::string &dir,
                                          std::string *log)
{
    const std::string db = dir + "/hotel.db";
    std::vector<HostileResult> results;
    // The database goes before the command and its arguments, for the desk and for the run alike,
    // so both work on the same file.
    auto host = [&](const std::vector<std::string> &args) {
        std::vector<std::string> all = hostCommand;
        all.insert(all.end(), {"--db", db});
        all.insert(all.end(), args.begin(), args.end());
        return all;
    };
    // Room 101 must have its guest before the first call arrives, since the rows charge their
    // calls to it; the row for room 999 shows what happens to a room that is not there. The
    // check-in is waited for, so it is finished before the host starts.
    Process desk;
    desk.Start(host({"check-in", "101", "Ana", "Horvat"}), dir + "/desk.out", dir + "/desk.err");
    if (desk.Wait(15) != 0) {
        *log = "check-in failed: " + desk.Err();
        return results;
    }
    RawExchange exchange;
    const int port = exchange.Listen();
    Process run;
    run.Start(host({"run", "--name", "HOSTILE", "--tcp", "127.0.0.1:" + std::to_string(port)}), dir + "/host.out",
              dir + "/host.err");
    // A port of 0 means that Listen failed, and then there is no use in waiting for the host.
    if (port == 0 || !exchange.Accept(15)) {
        *log = "the host did not connect: " + run.Err();
        return results;
    }
    exchange.Serve(1);  // the driver's keep-alive after the link came up

    const std::vector<Hostile> rows = HostileRows();
    // Each row uses two numbers, the even one for itself and the odd one for the keep-alive after
    // it: 100 and 101, then 102 and 103. The second pass counts again from 100 in the same way to
    // rebuild the texts.
    int sequence = 100;
    for (const Hostile &row : rows) {
        // A row may fix its own sequence, and may expect the answer under yet another:
        // SequenceBeyond32Bits sends 4294967396 and is answered as 2147483647. The counter still
        // moves on for such a row.
        const std::string own = row.sequence.empty() ? std::to_string(sequence) : row.sequence;
        exchange.Send(WithSequence(row.text, own));
        HostileResult r;
        // No answer within 5 seconds leaves an empty string, which the test tells apart from TRUE
        // and FALSE. The run goes on to the next row.
        r.answer = exchange.AwaitAnswer(row.answeredAs.empty() ? own : row.answeredAs, 5);
        results.push_back(r);
        // A good message after each: the link goes on.
        const std::string next = std::to_string(sequence + 1);
        exchange.Send("<Msg Command=\"keepAlive\" Sequence=\"" + next + "\"></Msg>");
        // This separates a host that mishandled one message from one whose link no longer works;
        // the log names the row after which it happened.
        if (exchange.AwaitAnswer(next, 5) != "TRUE") *log += std::string("no answer to the keep-alive after ") + row.name + "\n";
        sequence += 2;
    }
    exchange.Serve(0.5);
    // The host is stopped before its database is opened, so the queries see all that it stored,
    // including what it wrote while ending.
    if (run.Stop(15) != 0) *log += "the host did not stop cleanly\n";

    sqlite3 *handle = nullptr;
    // Opened for reading only, so the check cannot change the evidence or create an empty database
    // where the host left none.
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        *log += "cannot read " + db + "\n";
        return results;
    }
    // The schema is asked which columns and tables it has, because a host may keep a database
    // without them. A query naming a missing column would fail and look like a call that was not
    // stored.
    const bool newer = !Query(handle, "SELECT 1 FROM pragma_table_info('call_records') WHERE name = 'start_text'").empty();
    const bool unbillable = !Query(handle, "SELECT 1 FROM sqlite_master WHERE name = 'unbillable'").empty();
    const bool billsecText =
        !Query(handle, "SELECT 1 FROM pragma_table_info('call_records') WHERE name = 'billsec_text'").empty();
    std::string console;
    // Every message is shown as received ("Primljen je paket: ..."); what
    // counts is a line of its own that tells the operator about it.
    for (const auto &r : Query(handle, "SELECT line FROM operator_log ORDER BY id")) {
        // The 19 characters are the length of that prefix. Without this filter the line showing
        // each packet received would contain the message, and onConsole would be true even if the
        // operator was told nothing more.
        if (r[0].compare(0, 19, "Primljen je paket: ") != 0) console += r[0] + "\n";
    }
    sequence = 100;
    // The sequence advances by 2 here as it did when sending; out of step, the rebuilt texts would
    // carry other numbers and match neither the console nor the unbillable table.
    for (size_t i = 0; i < rows.size(); ++i, sequence += 2) {
        const Hostile &row = rows[i];
        HostileResult &r = results[i];
        // What the driver takes as the message: up to its first end tag.
        const std::string text =
            CutText(WithSequence(row.text, row.sequence.empty() ? std::to_string(sequence) : row.sequence));
        // These five columns are in tables with and without the newer ones, so a result can be
        // shown for either.
        r.calls = Query(handle, "SELECT extension, dialled, started_at, billed_seconds, price FROM call_records WHERE " +
                                    row.calls);
        if (newer) {
            // The order is that of the row's stored values, with billsec_text last, because the
            // test appends the billed seconds as sent to the end before comparing.
            r.kept = Query(handle, "SELECT extension, dialled, started_at, start_text, billed_seconds, IFNULL(price, ''),"
                                   " price_text" + std::string(billsecText ? ", billsec_text" : "") +
                                   " FROM call_records WHERE " + row.calls);
        }
        // The record is found by the row's marker, a short piece of the message, and compared with
        // the whole text separately. A record that holds only part of the message is thus counted
        // in unbillable but does not set unbillableWhole. SUM over no records gives NULL, which
        // IFNULL turns into 0.
        if (unbillable) {
            // (A message with NUL bytes is kept as shown, each as <00>.)
            const Table u = Query(handle, "SELECT COUNT(*), IFNULL(SUM(message = " + Quoted(ShownText(text)) +
                                              "), 0) FROM unbillable WHERE instr(message, " + Quoted(row.marker) + ") > 0");
            // A count of 0 means that no record was found, -1 that the query itself gave no row.
            r.unbillable = u.empty() ? -1 : std::atoi(u[0][0].c_str());
            r.unbillableWhole = !u.empty() && std::atoi(u[0][1].c_str()) > 0;
            for (const auto &reason :
                 Query(handle, "SELECT reason FROM unbillable WHERE instr(message, " + Quoted(row.marker) + ") > 0"))
                r.reasons += reason[0] + "\n";
        }
        // The whole text has to be there, up to its first end tag and with NUL bytes as <00>; a
        // console line that quotes only part of the message does not count.
        r.onConsole = console.find(ShownText(text)) != std::string::npos;
    }
    sqlite3_close(handle);
    return results;
}
