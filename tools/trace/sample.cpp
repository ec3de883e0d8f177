// pbx_trace_sample MIB FILE: writes a busy day's trace file of about MIB
// mebibytes in the driver's own line format, for measuring pbx_trace on
// large files: call records with the driver's acknowledgements, hotel
// commands with the exchange's, keep-alives, and a link loss every hour.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pbxdriver_texts.h"

namespace {

// Writes each byte as two uppercase digits and a space, so "OK" gives "4F 4B " with the last space
// kept. The loop variable is unsigned because a negative char would index before the start of
// digits.
std::string Hex(const std::string &text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// Hours wrap at 24: 3707 gives 01:01:47 and 86400 gives 00:00:00 again.
std::string Clock(long t)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", t / 3600 % 24, t / 60 % 60, t % 60);
    return text;
}

std::string Data(const char *field, const std::string &value, const char *type)
{
    return "<Data Field=\"" + std::string(field) + "\" Value=\"" + value + "\" Type=\"" + type + "\"/>";
}

std::string Msg(const char *command, long sequence, const std::string &data)
{
    return "<Msg Command=\"" + std::string(command) + "\" Sequence=\"" + std::to_string(sequence) + "\">" + data + "</Msg>";
}

std::string Ack(long sequence)
{
    return Msg("*Acknowledgement*", sequence,
               Data("Success", "TRUE", "Boolean") + Data("ErrorCode", "0", "Numerical") + Data("ErrorMsg", "OK", "String"));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: pbx_trace_sample MIB FILE\n");
        return 2;
    }
    const double target = std::atof(argv[1]) * 1024 * 1024;
    std::FILE *out = std::fopen(argv[2], "wb");
    if (!out) {
        std::fprintf(stderr, "pbx_trace_sample: cannot write %s\n", argv[2]);
        return 1;
    }
    double written = 0;
    long rx = 0, tx = 0, round = 0, lastHour = -1, after = 0;
    auto line = [&](long t, const char *dir, const std::string &text) {
        std::string l = Clock(t) + " " + dir + ": " + text + " (" + Hex(text) + ")\r\n";
        std::fwrite(l.data(), 1, l.size(), out);
        written += static_cast<double>(l.size());
    };
    auto event = [&](long t, const char *text) {
        std::string l = Clock(t) + " " + text + "\r\n";
        std::fwrite(l.data(), 1, l.size(), out);
        written += static_cast<double>(l.size());
    };
    event(0, pbxtext::kRunStart);
    while (written < target) {
        // The clock follows the bytes written, so the day is filled evenly.
        long t = std::min(86399L, std::max(static_cast<long>(written / target * 86000.0), after));
        if (t / 3600 != lastHour && round > 0) {
            lastHour = t / 3600;
            // A check-out left unanswered, then the link lost for 90 seconds.
            line(t, "TX", Msg("checkOut", tx, Data("exten", "120", "String")) + "\n");
            event(t + 16, pbxtext::kCommandTimeoutTraced);
            event(t + 17, pbxtext::kLossTraced);
            event(t + 107, pbxtext::kRecoveryTraced);
            rx = 0;
            tx = 0;
            after = t + 107;
            t = after;
            line(t, "TX", Msg("keepAlive", tx, Data("timestamp", "2026-12-23 " + Clock(t), "String")) + "\n");
            line(t, "RX", Ack(tx++));
        }
        const std::string exten = std::to_string(101 + round % 40);
        line(t, "RX", Msg("callInfo", rx, Data("exten", exten, "String") + Data("dst", "0981234" + std::to_string(round % 1000), "String") +
                                              Data("callDate", "2026-12-23 " + Clock(t), "String") +
                                              Data("billsec", std::to_string(round % 600), "Numerical") +
                                              Data("price", std::to_string(round % 9) + ".50", "Numerical")));
        line(t, "TX", Ack(rx++) + "\n");
        line(t, "TX", Msg("doNotDisturb", tx, Data("exten", exten, "String") + Data("flag", round % 2 ? "TRUE" : "FALSE", "Boolean")) + "\n");
        line(t, "RX", Ack(tx++));
        if (tx > 16380) tx = 0;
        if (rx > 16380) rx = 0;
        ++round;
    }
    std::fclose(out);
    std::printf("%s: %.0f bytes, %ld rounds\n", argv[2], written, round);
    return 0;
}
