// The handlers of the exchange's events: call charges, room status,
// do-not-disturb, wake-up calls and keep-alives.
#include "common/datetime.h"
#include "common/host.h"
#include "events/events.h"

namespace {

constexpr int32_t kCallRecordKind = 105;
const char kRoomStatusCode[] = "21";
const char kRoomEventFixed[] = "0001";
const char kWakeUpSetCode[] = "14";
const char kWakeUpCancelledCode[] = "15";
const char kWakeUpStatusCode[] = "22";

std::string StartText(const DateTimeValue &start)
{
    const std::string text = FormatDateTime(start, "%d.%m.%Y %H:%M:%S");
    return text.empty() ? kInvalidDateText : text;
}

}  // namespace

void HandleCallInfo(const DriverContext *context, CXmlDocument *document,
                    const DateTimeValue &arrivedAt, const std::string &text)
{
    static const char *const names[] = {"exten", "dst", "billsec", "price", "callDate"};
    std::string v[5];
    ReadDataFields(document, names, v, 5);
    const std::string &exten = v[0];
    if (exten.empty()) return;
    std::string dialled = v[1];
    if (!dialled.empty() && dialled[0] == '0') dialled.erase(0, 1);
    const int32_t billsec = ReadInteger(v[2]);
    const double price = ReadDecimal(v[3]);
    const DateTimeValue start = ParseExchangeTime(v[4]);
    const DateTimeValue startAgain = start;

    std::string line;
    line.reserve(64 + exten.size() + dialled.size());
    line += "Razgovor ";
    line += exten;
    line += ": ";
    line += dialled;
    line += ' ';
    line += StartText(start);
    line += ' ';
    line += FormatPrice(price);
    line += '\n';
    ShowMessageAt(context, arrivedAt, line);
    if (price == 0.0) ShowMessageAt(context, arrivedAt, text);

    const TimeSpanValue duration = MakeTimeSpan(0, billsec / 3600, billsec % 3600 / 60, billsec % 60);
    context->PostCallRecord(context->hostHandle, kCallRecordKind, &start, &startAgain, &duration,
                            exten.c_str(), 0, price, dialled.c_str());
}

void HandleRoomStatus(const DriverContext *context, CXmlDocument *document)
{
    static const char *const names[] = {"exten", "statusCode"};
    std::string v[2];
    ReadDataFields(document, names, v, 2);
    if (v[0].empty() || v[1].empty()) return;
    const DateTimeValue now = CurrentDateTime();
    const DateTimeValue nowAgain = CurrentDateTime();
    ShowMessageAt(context, now, "Room status " + v[1] + "  " + v[0]);
    context->PostRoomEvent(context->hostHandle, kRoomStatusCode, &now, &nowAgain, v[0].c_str(),
                           kRoomEventFixed, v[1].c_str());
}

void HandleDoNotDisturb(const DriverContext *context, CXmlDocument *document)
{
    static const char *const names[] = {"exten", "flag"};
    std::string v[2];
    ReadDataFields(document, names, v, 2);
    if (v[0].empty() || v[1].empty()) return;
    ShowMessageNow(context, "Do Not Disturb: " + v[1] + " za " + v[0]);
}

void HandleAlarmSet(const DriverContext *context, CXmlDocument *document)
{
    static const char *const names[] = {"exten", "timestamp"};
    std::string v[2];
    ReadDataFields(document, names, v, 2);
    if (v[0].empty() || v[1].empty()) return;
    const DateTimeValue wake = ParseExchangeTime(v[1]);
    const DateTimeValue now = CurrentDateTime();
    ShowMessageAt(context, now, "Postavljanje bu\xF0" "enja za " + v[0] + ": " + v[1]);
    context->PostWakeUpEvent(context->hostHandle, kWakeUpSetCode, &now, &wake, v[0].c_str(), &wake, "");
}

void HandleAlarmUnset(const DriverContext *context, CXmlDocument *document)
{
    static const char *const names[] = {"exten"};
    std::string exten;
    ReadDataFields(document, names, &exten, 1);
    if (exten.empty()) return;
    const DateTimeValue now = CurrentDateTime();
    const DateTimeValue nowAgain = CurrentDateTime();
    ShowMessageAt(context, now, "Brisanje bu\xF0" "enja za " + exten);
    context->PostWakeUpEvent(context->hostHandle, kWakeUpCancelledCode, &now, &nowAgain, exten.c_str(),
                             &nowAgain, "");
}

void HandleAlarmStatus(const DriverContext *context, CXmlDocument *document)
{
    static const char *const names[] = {"exten", "status"};
    std::string v[2];
    ReadDataFields(document, names, v, 2);
    if (v[0].empty() || v[1].empty()) return;
    const DateTimeValue now = CurrentDateTime();
    const DateTimeValue nowAgain = CurrentDateTime();
    ShowMessageAt(context, now, "Status bu\xF0" "enja " + v[1] + " za " + v[0]);
    context->PostWakeUpEvent(context->hostHandle, kWakeUpStatusCode, &now, &nowAgain, v[0].c_str(),
                             &nowAgain, v[1].c_str());
}

void HandleKeepAlive(const DriverContext *context, CXmlDocument *document)
{
    static const char *const names[] = {"timestamp"};
    std::string timestamp;
    ReadDataFields(document, names, &timestamp, 1);
    ShowMessageNow(context, "Primljena je Keep Alive poruka (" + timestamp + ")");
}
