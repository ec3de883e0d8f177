// The handlers of the exchange's events: call charges, room status,
// do-not-disturb, wake-up calls and keep-alives.
#include <cstring>
#include <iterator>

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

// The fields each event is read for, in the order of its values.
constexpr LinePattern kCallLine = LineOf(pbxtext::kCallRecord, 4);
constexpr LinePattern kRoomStatusLine = LineOf(pbxtext::kRoomStatus, 2);
constexpr LinePattern kDoNotDisturbLine = LineOf(pbxtext::kDoNotDisturbReceived, 2);
constexpr LinePattern kWakeUpSetLine = LineOf(pbxtext::kWakeUpSetReceived, 2);
constexpr LinePattern kWakeUpCancelLine = LineOf(pbxtext::kWakeUpCancelReceived, 1);
constexpr LinePattern kWakeUpStatusLine = LineOf(pbxtext::kWakeUpStatusReceived, 2);
constexpr LinePattern kKeepAliveLine = LineOf(pbxtext::kKeepAliveReceived, 1);

const char *const kCallInfoFields[] = {"exten", "dst", "billsec", "price", "callDate"};
const char *const kRoomStatusFields[] = {"exten", "statusCode"};
const char *const kDoNotDisturbFields[] = {"exten", "flag"};
const char *const kAlarmSetFields[] = {"exten", "timestamp"};
const char *const kAlarmUnsetFields[] = {"exten"};
const char *const kAlarmStatusFields[] = {"exten", "status"};
const char *const kKeepAliveFields[] = {"timestamp"};

// Storage kept from one event to the next, so that an event costs no
// allocation once it has grown to its size. Handlers never run inside one
// another, so they share it.
struct KeptStorage {
    // A call record's values, views where they need no copy.
    std::string_view callValues[std::size(kCallInfoFields)];
    std::string callDecoded[std::size(kCallInfoFields)];
    // The extension and the dialled number, zero-terminated for the host.
    std::string extension;
    std::string dialled;
    // The values of the other events, which have two fields or one.
    std::string twoValues[2];
    std::string oneValue[1];
    std::string line;  // the operator line
} kept;

// Reads the fields `names` of the message into `values`, one for one.
template <size_t N>
void ReadFields(CXmlDocument *document, const char *const (&names)[N], std::string (&values)[N])
{
    ReadDataFields(document, names, values, N);
}

// The first of the fields whose value is empty; null when none is. Every
// field an event is read for is required, but the keep-alive's timestamp.
template <size_t N>
const char *FirstEmpty(const char *const (&names)[N], const std::string (&values)[N])
{
    for (size_t i = 0; i < N; ++i) {
        if (values[i].empty()) return names[i];
    }
    return nullptr;
}

}  // namespace

const char *HandleCallInfo(const DriverContext *context, CXmlDocument *document,
                    const DateTimeValue &arrivedAt, const std::string &text)
{
    // The numbers and the date are read where they lie; the extension and
    // the dialled number go to the host zero-terminated, so they are copied.
    ReadDataFieldViews(document, kCallInfoFields, kept.callValues, kept.callDecoded,
                       std::size(kCallInfoFields));
    const auto &[exten, dst, billsecText, priceText, callDate] = kept.callValues;
    if (exten.empty()) return kCallInfoFields[0];
    kept.extension.assign(exten.data(), exten.size());
    kept.dialled.assign(dst.data(), dst.size());
    // The dialled number loses one leading '0'; what is left still ends the
    // copy, so it is zero-terminated.
    const std::string &number = kept.dialled;
    const size_t skipped = !number.empty() && number[0] == '0' ? 1 : 0;
    const std::string_view dialled = std::string_view(number).substr(skipped);
    const char *const dialledText = number.c_str() + skipped;
    const int32_t billsec = ReadInteger(billsecText);
    const double price = ReadDecimal(priceText);
    const DateTimeValue start = ParseExchangeTime(callDate);
    const DateTimeValue startAgain = start;

    std::string &line = kept.line;
    line.clear();
    AppendAll(&line, {kCallLine.fixed[0], kept.extension, kCallLine.fixed[1], dialled, kCallLine.fixed[2]});
    if (!AppendDateTime(&line, start, "%d.%m.%Y %H:%M:%S")) line += kInvalidDateText;
    AppendFixed(&line, kCallLine.fixed[3]);
    AppendPrice(&line, price);
    AppendFixed(&line, kCallLine.fixed[4]);
    ShowMessageAt(context, arrivedAt, line);
    if (price == 0.0) ShowMessageAt(context, arrivedAt, text);

    const TimeSpanValue duration = MakeTimeSpan(0, billsec / 3600, billsec % 3600 / 60, billsec % 60);
    context->PostCallRecord(context->hostHandle, kCallRecordKind, &start, &startAgain, &duration,
                            kept.extension.c_str(), 0, price, dialledText);
    return nullptr;
}

const char *HandleRoomStatus(const DriverContext *context, CXmlDocument *document)
{
    ReadFields(document, kRoomStatusFields, kept.twoValues);
    const auto &[exten, statusCode] = kept.twoValues;
    if (const char *missing = FirstEmpty(kRoomStatusFields, kept.twoValues)) return missing;
    const DateTimeValue now = CurrentDateTime();
    const DateTimeValue nowAgain = CurrentDateTime();
    std::string &line = kept.line;
    line.clear();
    AppendLine(&line, kRoomStatusLine, {statusCode, exten});
    ShowMessageAt(context, now, line);
    context->PostRoomEvent(context->hostHandle, kRoomStatusCode, &now, &nowAgain, exten.c_str(),
                           kRoomEventFixed, statusCode.c_str());
    return nullptr;
}

const char *HandleDoNotDisturb(const DriverContext *context, CXmlDocument *document)
{
    ReadFields(document, kDoNotDisturbFields, kept.twoValues);
    const auto &[exten, flag] = kept.twoValues;
    if (const char *missing = FirstEmpty(kDoNotDisturbFields, kept.twoValues)) return missing;
    std::string &line = kept.line;
    line.clear();
    AppendLine(&line, kDoNotDisturbLine, {flag, exten});
    ShowMessageNow(context, line);
    return nullptr;
}

const char *HandleAlarmSet(const DriverContext *context, CXmlDocument *document)
{
    ReadFields(document, kAlarmSetFields, kept.twoValues);
    const auto &[exten, timestamp] = kept.twoValues;
    if (const char *missing = FirstEmpty(kAlarmSetFields, kept.twoValues)) return missing;
    const DateTimeValue wake = ParseExchangeTime(timestamp);
    const DateTimeValue now = CurrentDateTime();
    std::string &line = kept.line;
    line.clear();
    AppendLine(&line, kWakeUpSetLine, {exten, timestamp});
    ShowMessageAt(context, now, line);
    context->PostWakeUpEvent(context->hostHandle, kWakeUpSetCode, &now, &wake, exten.c_str(), &wake, "");
    return nullptr;
}

const char *HandleAlarmUnset(const DriverContext *context, CXmlDocument *document)
{
    ReadFields(document, kAlarmUnsetFields, kept.oneValue);
    const auto &[exten] = kept.oneValue;
    if (const char *missing = FirstEmpty(kAlarmUnsetFields, kept.oneValue)) return missing;
    const DateTimeValue now = CurrentDateTime();
    const DateTimeValue nowAgain = CurrentDateTime();
    std::string &line = kept.line;
    line.clear();
    AppendLine(&line, kWakeUpCancelLine, {exten});
    ShowMessageAt(context, now, line);
    context->PostWakeUpEvent(context->hostHandle, kWakeUpCancelledCode, &now, &nowAgain, exten.c_str(),
                             &nowAgain, "");
    return nullptr;
}

const char *HandleAlarmStatus(const DriverContext *context, CXmlDocument *document)
{
    ReadFields(document, kAlarmStatusFields, kept.twoValues);
    const auto &[exten, status] = kept.twoValues;
    if (const char *missing = FirstEmpty(kAlarmStatusFields, kept.twoValues)) return missing;
    const DateTimeValue now = CurrentDateTime();
    const DateTimeValue nowAgain = CurrentDateTime();
    std::string &line = kept.line;
    line.clear();
    AppendLine(&line, kWakeUpStatusLine, {status, exten});
    ShowMessageAt(context, now, line);
    context->PostWakeUpEvent(context->hostHandle, kWakeUpStatusCode, &now, &nowAgain, exten.c_str(),
                             &nowAgain, status.c_str());
    return nullptr;
}

const char *HandleKeepAlive(const DriverContext *context, CXmlDocument *document)
{
    ReadFields(document, kKeepAliveFields, kept.oneValue);
    const auto &[timestamp] = kept.oneValue;
    std::string &line = kept.line;
    line.clear();
    AppendLine(&line, kKeepAliveLine, {timestamp});
    ShowMessageNow(context, line);
    return nullptr;  // its timestamp is not required
}
