// The handlers of the exchange's events: call charges, room status,
// do-not-disturb, wake-up calls and keep-alives.
//
// Field values and operator lines live in storage each handler keeps from
// message to message (handlers never run inside one another), so that an
// event costs no allocation once the storage has grown to its size.
#include <cstring>

#include "common/datetime.h"
#include "common/host.h"
#include "common/numbers.h"
#include "common/text.h"
#include "events/events.h"
#include "protocol/fields.h"

namespace {

constexpr int32_t kCallRecordKind = 105;
const char kRoomStatusCode[] = "21";
const char kRoomEventFixed[] = "0001";
const char kWakeUpSetCode[] = "14";
const char kWakeUpCancelledCode[] = "15";
const char kWakeUpStatusCode[] = "22";

// The kept storage of one handler's line, emptied.
std::string &Cleared(std::string &line)
{
    line.clear();
    return line;
}

}  // namespace

void HandleCallInfo(const DriverContext *context, CXmlDocument *document,
                    const DateTimeValue &arrivedAt, const std::string &text)
{
    // The numbers and the date are read where they lie; the extension and
    // the dialled number go to the host zero-terminated, so they are copied.
    static const char *const names[] = {"exten", "dst", "billsec", "price", "callDate"};
    static std::string_view v[5];
    static std::string decoded[5];
    ReadDataFieldViews(document, names, v, decoded, 5);
    if (v[0].empty()) return;
    static std::string exten;
    static std::string dst;
    exten.assign(v[0].data(), v[0].size());
    dst.assign(v[1].data(), v[1].size());
    // The dialled number loses one leading '0'; what is left still ends the
    // copy, so it is zero-terminated.
    const size_t skipped = !dst.empty() && dst[0] == '0' ? 1 : 0;
    const std::string_view dialled = std::string_view(dst).substr(skipped);
    const char *const dialledText = dst.c_str() + skipped;
    const int32_t billsec = ReadInteger(v[2]);
    const double price = ReadDecimal(v[3]);
    const DateTimeValue start = ParseExchangeTime(v[4]);
    const DateTimeValue startAgain = start;

    static std::string line;
    AppendAll(&Cleared(line), {"Razgovor ", exten, ": ", dialled, " "});
    if (!AppendDateTime(&line, start, "%d.%m.%Y %H:%M:%S")) line += kInvalidDateText;
    line += ' ';
    AppendPrice(&line, price);
    line += '\n';
    ShowMessageAt(context, arrivedAt, line);
    if (price == 0.0) ShowMessageAt(context, arrivedAt, text);

    const TimeSpanValue duration = MakeTimeSpan(0, billsec / 3600, billsec % 3600 / 60, billsec % 60);
    context->PostCallRecord(context->hostHandle, kCallRecordKind, &start, &startAgain, &duration,
                            exten.c_str(), 0, price, dialledText);
}

void HandleRoomStatus(const DriverContext *context, CXmlDocument *document)
{
    static const char *const names[] = {"exten", "statusCode"};
    static std::string v[2];
    ReadDataFields(document, names, v, 2);
    if (v[0].empty() || v[1].empty()) return;
    const DateTimeValue now = CurrentDateTime();
    const DateTimeValue nowAgain = CurrentDateTime();
    static std::string line;
    AppendAll(&Cleared(line), {"Room status ", v[1], "  ", v[0]});
    ShowMessageAt(context, now, line);
    context->PostRoomEvent(context->hostHandle, kRoomStatusCode, &now, &nowAgain, v[0].c_str(),
                           kRoomEventFixed, v[1].c_str());
}

void HandleDoNotDisturb(const DriverContext *context, CXmlDocument *document)
{
    static const char *const names[] = {"exten", "flag"};
    static std::string v[2];
    ReadDataFields(document, names, v, 2);
    if (v[0].empty() || v[1].empty()) return;
    static std::string line;
    AppendAll(&Cleared(line), {"Do Not Disturb: ", v[1], " za ", v[0]});
    ShowMessageNow(context, line);
}

void HandleAlarmSet(const DriverContext *context, CXmlDocument *document)
{
    static const char *const names[] = {"exten", "timestamp"};
    static std::string v[2];
    ReadDataFields(document, names, v, 2);
    if (v[0].empty() || v[1].empty()) return;
    const DateTimeValue wake = ParseExchangeTime(v[1]);
    const DateTimeValue now = CurrentDateTime();
    static std::string line;
    AppendAll(&Cleared(line), {"Postavljanje bu\xF0" "enja za ", v[0], ": ", v[1]});
    ShowMessageAt(context, now, line);
    context->PostWakeUpEvent(context->hostHandle, kWakeUpSetCode, &now, &wake, v[0].c_str(), &wake, "");
}

void HandleAlarmUnset(const DriverContext *context, CXmlDocument *document)
{
    static const char *const names[] = {"exten"};
    static std::string exten;
    ReadDataFields(document, names, &exten, 1);
    if (exten.empty()) return;
    const DateTimeValue now = CurrentDateTime();
    const DateTimeValue nowAgain = CurrentDateTime();
    static std::string line;
    AppendAll(&Cleared(line), {"Brisanje bu\xF0" "enja za ", exten});
    ShowMessageAt(context, now, line);
    context->PostWakeUpEvent(context->hostHandle, kWakeUpCancelledCode, &now, &nowAgain, exten.c_str(),
                             &nowAgain, "");
}

void HandleAlarmStatus(const DriverContext *context, CXmlDocument *document)
{
    static const char *const names[] = {"exten", "status"};
    static std::string v[2];
    ReadDataFields(document, names, v, 2);
    if (v[0].empty() || v[1].empty()) return;
    const DateTimeValue now = CurrentDateTime();
    const DateTimeValue nowAgain = CurrentDateTime();
    static std::string line;
    AppendAll(&Cleared(line), {"Status bu\xF0" "enja ", v[1], " za ", v[0]});
    ShowMessageAt(context, now, line);
    context->PostWakeUpEvent(context->hostHandle, kWakeUpStatusCode, &now, &nowAgain, v[0].c_str(),
                             &nowAgain, v[1].c_str());
}

void HandleKeepAlive(const DriverContext *context, CXmlDocument *document)
{
    static const char *const names[] = {"timestamp"};
    static std::string timestamp;
    ReadDataFields(document, names, &timestamp, 1);
    static std::string line;
    AppendAll(&Cleared(line), {"Primljena je Keep Alive poruka (", timestamp, ")"});
    ShowMessageNow(context, line);
}
