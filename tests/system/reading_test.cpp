// One message, two readings: the driver's (what its receive path cut out of
// the link's bytes and what its handlers handed to the host) and the
// host's (what the reference host reads of the same message, learnt from
// the driver's lines as it follows them). The driver's own code runs here
// on the bytes; a host with the callbacks below follows its lines with
// ReceivedMessages and reads each event's message as pbx_host does. The
// two must agree field by field: over the fuzz corpora, the hostile rows
// of the system tests, and generated messages with comments, CDATA
// sections, processing instructions, fields given twice and random bytes
// in names and values.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/state.h"
#include "events/events.h"
#include "hostile_runs.h"
#include "pbxdriver.h"
#include "protocol/fields.h"
#include "protocol/receive.h"
#include "common/numbers.h"
#include "received.h"

namespace {

// What the driver handed over for one event, and what the host read of the
// message it belongs to.
struct Reading {
    const DriverContext *context = nullptr;
    std::string bytes;  // what the link gives
    size_t at = 0;
    ReceivedMessages host;
    std::string handled;        // the message the driver is handling
    std::vector<std::string> problems;
    int events = 0;             // events compared
    int notTaken = 0;           // lines of messages not taken compared
};

Reading *reading = nullptr;

void Problem(const std::string &what)
{
    if (reading->problems.size() < 20) reading->problems.push_back(what + "\n  message: " + reading->handled);
}

// The host's message of the event now: it must be the driver's.
const std::string &HostMessage()
{
    if (reading->host.Current() != reading->handled)
        Problem("the host pairs the event with another message: " + reading->host.Current());
    return reading->host.Current();
}

void Same(const char *field, const std::string &driver, const std::string &host)
{
    if (driver != host) Problem(std::string(field) + ": the driver read \"" + driver + "\", the host \"" + host + "\"");
}

int32_t PBX_CALL ReadByte(PbxHostHandle, unsigned char *value)
{
    if (reading->at >= reading->bytes.size()) return PBX_HOST_NOT_NOW;
    *value = static_cast<unsigned char>(reading->bytes[reading->at++]);
    return PBX_HOST_DONE;
}

int32_t PBX_CALL SendData(PbxHostHandle, const char *, int32_t) { return PBX_HOST_DONE; }

void PBX_CALL ShowMessage(PbxHostHandle, const DateTimeValue *, const char *line)
{
    // As pbx_host follows them: the line as the driver wrote it, without
    // the line end.
    std::string raw = line;
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
    NotTaken notTaken;
    if (!reading->host.Follow(raw, &notTaken)) return;
    ++reading->notTaken;
    // A message refused for its NULs is shown with each as <00>.
    std::string shown;
    for (char c : reading->handled) shown += c == '\0' ? std::string("<00>") : std::string(1, c);
    Same("the message not taken", shown, notTaken.message);
}

bool SameNumber(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void PBX_CALL PostCallRecord(PbxHostHandle, int32_t, const DateTimeValue *start, const DateTimeValue *,
                             const TimeSpanValue *duration, const char *extension, int32_t, double price,
                             const char *dialled)
{
    ++reading->events;
    const std::vector<std::string> f =
        ReceivedFields(HostMessage(), {"exten", "dst", "billsec", "price", "callDate"});
    Same("exten", extension, f[0]);
    Same("dst", dialled, !f[1].empty() && f[1][0] == '0' ? f[1].substr(1) : f[1]);
    const long long seconds = std::llround(duration->days * 86400.0);
    Same("billsec", std::to_string(seconds), std::to_string(ReadInteger(f[2])));
    if (!SameNumber(price, ReadDecimal(f[3])))
        Problem("price: the driver read " + std::to_string(price) + ", the host \"" + f[3] + "\"");
    const DateTimeValue hostStart = ParseExchangeTime(f[4]);
    if (hostStart.status != start->status || hostStart.value != start->value)
        Problem("callDate: the host read \"" + f[4] + "\" as another start");
}

void PBX_CALL PostRoomEvent(PbxHostHandle, const char *, const DateTimeValue *, const DateTimeValue *,
                            const char *extension, const char *, const char *statusCode)
{
    ++reading->events;
    const std::vector<std::string> f = ReceivedFields(HostMessage(), {"exten", "statusCode"});
    Same("exten", extension, f[0]);
    Same("statusCode", statusCode, f[1]);
}

void PBX_CALL PostWakeUpEvent(PbxHostHandle, const char *code, const DateTimeValue *, const DateTimeValue *wake,
                              const char *extension, const DateTimeValue *, const char *status)
{
    ++reading->events;
    const std::vector<std::string> f = ReceivedFields(HostMessage(), {"exten", "status", "timestamp"});
    Same("exten", extension, f[0]);
    if (std::strcmp(code, "22") == 0) Same("status", status, f[1]);
    if (std::strcmp(code, "14") == 0) {
        const DateTimeValue hostWake = ParseExchangeTime(f[2]);
        if (hostWake.status != wake->status || hostWake.value != wake->value)
            Problem("timestamp: the host read \"" + f[2] + "\" as another time");
    }
}

// Runs the driver's receive path and dispatcher over `bytes` (a link's
// bytes, frames and all) with the host following; the problems found.
std::vector<std::string> BothReadings(const std::string &bytes, int *events = nullptr, int *notTaken = nullptr)
{
    ResetProcessState();
    DriverContext context;
    std::memset(&context, 0, sizeof context);
    context.ReadByte = ReadByte;
    context.SendData = SendData;
    context.ShowMessage = ShowMessage;
    context.PostCallRecord = PostCallRecord;
    context.PostRoomEvent = PostRoomEvent;
    context.PostWakeUpEvent = PostWakeUpEvent;
    context.driverName = "READING";
    context.driverNumber = 1;
    Reading r;
    r.context = &context;
    r.bytes = bytes;
    reading = &r;
    std::string message;
    for (int idle = 0; idle < 2;) {
        const size_t before = r.at;
        if (ReceivePacket(&context, &message) == kOk) {
            r.handled = message;
            ProcessIncoming(&context, message);
            // The command word of the handling line is the host's too.
            idle = 0;
        } else if (r.at == before) {
            ++idle;
        }
    }
    reading = nullptr;
    if (events != nullptr) *events += r.events;
    if (notTaken != nullptr) *notTaken += r.notTaken;
    return r.problems;
}

std::string Framed(const std::string &text) { return std::string("\x02" "00") + text + "\x03"; }

std::string FileText(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string Joined(const std::vector<std::string> &problems)
{
    std::string out;
    for (const std::string &p : problems) out += p + "\n";
    return out;
}

class BothReadingsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The driver's trace files of this program, beside it.
        std::error_code ignored;
        const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path();
        for (const auto &entry : std::filesystem::directory_iterator(folder, ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.find("-READING-1.trace") != std::string::npos) std::filesystem::remove(entry.path(), ignored);
        }
    }
};

TEST_F(BothReadingsTest, AgreeOverTheFuzzCorpora)
{
    int files = 0, events = 0;
    // The driver's corpus: a link's bytes as they come.
    for (const char *folder : {PBX_FUZZ_DIR "/driver/corpus", PBX_FUZZ_DIR "/driver/regressions"}) {
        for (const auto &entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().filename() == "README") continue;
            ++files;
            EXPECT_EQ(Joined(BothReadings(FileText(entry.path()), &events)), "") << entry.path();
        }
    }
    // The engine's corpus: documents, each sent as it is and as the content
    // of a call record's message.
    for (const char *folder : {PBX_FUZZ_DIR "/corpus/xml", PBX_FUZZ_DIR "/regressions/xml"}) {
        for (const auto &entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().filename() == "README") continue;
            ++files;
            std::string text = FileText(entry.path());
            for (char &c : text) {
                if (c == 2 || c == 3) c = ' ';  // the frame's bytes cannot stand in a payload
            }
            EXPECT_EQ(Joined(BothReadings(Framed(text), &events)), "") << entry.path();
            EXPECT_EQ(Joined(BothReadings(Framed("<Msg Command=\"callInfo\" Sequence=\"1\">" + text + "</Msg>"), &events)),
                      "")
                << entry.path();
        }
    }
    EXPECT_GT(files, 40);
    EXPECT_GT(events, 20) << "too few events reached the host to compare";
}

TEST_F(BothReadingsTest, AgreeOverTheHostileRows)
{
    int events = 0, notTaken = 0, sequence = 1;
    for (const Hostile &row : HostileRows()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Joined(BothReadings(Framed(WithSequence(row.text, std::to_string(sequence++))), &events, &notTaken)),
                  "");
    }
    EXPECT_GT(events, 20);
    EXPECT_GT(notTaken, 4);
}

// A generated message: a command, Data fields in random order, some given
// twice, names in random letter case, random bytes in names and values
// (any but the frame's), comments, CDATA sections and processing
// instructions that hold fields the driver must not read, references.
class MessageMaker {
public:
    explicit MessageMaker(uint32_t seed) : random_(seed) {}

    std::string Make()
    {
        static const char *const kCommands[] = {"callInfo", "roomStatus", "alarmSet", "alarmUnset", "alarmStatus",
                                                "doNotDisturb", "keepAlive"};
        static const char *const kFields[] = {"exten", "dst", "billsec", "price", "callDate",
                                              "statusCode", "status", "timestamp", "flag"};
        std::string text = "<" + Cased("Msg") + " " + Cased("Command") + "=\"" + Cased(kCommands[Pick(7)]) + "\" " +
                           Cased("Sequence") + "=\"" + std::to_string(Pick(100)) + "\">";
        const int count = 1 + Pick(9);
        for (int i = 0; i < count; ++i) {
            // Mostly an extension first: most messages are events the host gets.
            const std::string field = i == 0 && Pick(4) != 0 ? Cased("exten")
                                      : Pick(8) == 0         ? Bytes(1 + Pick(6), true)
                                                             : Cased(kFields[Pick(9)]);
            const std::string data = "<" + Cased("Data") + " " + Cased("Field") + "=\"" + field + "\" " + Cased("Value") +
                                     "=\"" + Value() + "\"/>";
            switch (Pick(8)) {
            case 0: text += "<!-- " + data + " -->"; break;
            case 1: text += "<![CDATA[" + data + "]]>"; break;
            case 2: text += "<?note " + data + "?>"; break;
            default: text += data;
            }
            if (Pick(6) == 0) text += data;  // the same field again
        }
        return text + "</" + Cased("Msg") + ">";
    }

private:
    std::mt19937 random_;

    int Pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }

    std::string Cased(const std::string &name)
    {
        std::string out = name;
        for (char &c : out) {
            if (Pick(5) == 0) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
        }
        return out;
    }

    // Random bytes but the frame's and the value's quote; with `name`, none
    // that ends a name either.
    std::string Bytes(int n, bool name)
    {
        std::string out;
        while (static_cast<int>(out.size()) < n) {
            const char c = static_cast<char>(Pick(256));
            if (c == 2 || c == 3 || c == '"' || c == '<' || c == '>' || c == '&') continue;
            if (name && (c == ' ' || c == '=' || c == '/' || c == '\0')) continue;
            out += c;
        }
        return out;
    }

    std::string Value()
    {
        switch (Pick(8)) {
        case 0: return Bytes(Pick(12), false);
        case 1: return "10" + std::to_string(Pick(10)) + "&amp;" + std::to_string(Pick(10)) + "&#65;";
        case 2: return "2026-12-" + std::to_string(10 + Pick(20)) + " 06:3" + std::to_string(Pick(10)) + ":00";
        case 3: return std::to_string(Pick(5)) + (Pick(2) ? "." : ",") + std::to_string(Pick(100));
        case 4: return "0981" + std::to_string(Pick(1000));
        case 5: return std::to_string(Pick(1000)) + Bytes(Pick(3), false);
        default: return std::to_string(100 + Pick(20));
        }
    }
};

TEST_F(BothReadingsTest, AgreeOverGeneratedMessages)
{
    const uint32_t seed = static_cast<uint32_t>(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed) + " (MessageMaker(seed) makes the same messages)");
    MessageMaker maker(seed);
    int events = 0, notTaken = 0;
    for (int batch = 0; batch < 100; ++batch) {
        // Several messages to a link's bytes, some frames holding two, some
        // messages over two frames.
        std::string bytes;
        for (int i = 0; i < 10; ++i) {
            const std::string message = maker.Make();
            if (i % 3 == 0) {
                const size_t half = message.size() / 2;
                bytes += Framed(message.substr(0, half)) + Framed(message.substr(half));
            } else {
                bytes += Framed(message);
            }
        }
        const std::vector<std::string> problems = BothReadings(bytes, &events, &notTaken);
        ASSERT_EQ(Joined(problems), "") << "batch " << batch;
    }
    EXPECT_GT(events, 200);
    EXPECT_GT(notTaken, 30);
}

}  // namespace
