/*
 * Converts between the simulator's values and the text people or files hold: acknowledgement
 * modes, journal words, JSON, log lines and scenario times. JournalText and FromJournalText are a
 * pair and must change together, or stored words no longer read back. MessageJson builds on
 * JsonText, and ExpandValue on LocalTimeText; no state is kept between calls.
 */
#include "exchange_text.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "cp1250.h"

bool ParseAckMode(const std::string &word, AckMode *mode, std::string *error)
{
    *mode = AckMode();
    // Without a colon, find gives npos and substr takes the whole word as the kind, with nothing
    // left in rest.
    const size_t colon = word.find(':');
    const std::string kind = word.substr(0, colon);
    const std::string rest = colon == std::string::npos ? std::string() : word.substr(colon + 1);
    if (kind == "positive" && rest.empty()) return true;
    if (kind == "silent" && rest.empty()) {
        mode->kind = AckMode::kSilent;
        return true;
    }
    if (kind == "other-seq" && rest.empty()) {
        mode->kind = AckMode::kOtherSequence;
        return true;
    }
    if (kind == "negative") {
        mode->kind = AckMode::kNegative;
        const size_t second = rest.find(':');
        // "negative:5:no room" gives code 5 and text "no room"; a further colon stays in the text.
        // Plain "negative" gives code 0, and without a second colon the text is "refused".
        mode->code = std::atoi(rest.substr(0, second).c_str());
        mode->text = second == std::string::npos ? std::string("refused") : rest.substr(second + 1);
        return true;
    }
    if (kind == "late" && !rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos) {
        mode->kind = AckMode::kLate;
        mode->lateSeconds = std::atoi(rest.c_str());
        return true;
    }
    *error = "unknown acknowledgement mode \"" + word +
             "\" (positive, negative:CODE:TEXT, silent, other-seq, late:SECONDS)";
    return false;
}

std::string AckModeText(const AckMode &mode)
{
    switch (mode.kind) {
    case AckMode::kPositive: return "positive";
    case AckMode::kNegative: return "negative " + std::to_string(mode.code) + ":" + mode.text;
    case AckMode::kSilent: return "silent";
    case AckMode::kOtherSequence: return "another sequence number";
    case AckMode::kLate: return "late by " + std::to_string(mode.lateSeconds) + " s";
    }
    return "?";
}

std::string JournalText(const std::string &text)
{
    std::string out;
    // The bytes are taken as unsigned, otherwise one above 0x7F could turn negative and print more
    // than two hex digits. "a b=c" becomes "a%20b%3Dc".
    for (unsigned char c : text) {
        if (c > ' ' && c < 0x7F && c != '%' && c != '=') {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    // A lone "%" cannot be mistaken for data, because a real percent sign is written "%25".
    return out.empty() ? "%" : out;
}

std::string FromJournalText(const std::string &word)
{
    if (word == "%") return std::string();
    std::string out;
    for (size_t i = 0; i < word.size(); ++i) {
        // Decodes only when two characters follow; a "%" nearer the end is copied as it is.
        if (word[i] == '%' && i + 2 < word.size()) {
            out += static_cast<char>(std::strtol(word.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += word[i];
        }
    }
    return out;
}

std::string JsonText(const std::string &cp1250)
{
    std::string out = "\"";
    for (char c : Cp1250ToUtf8(cp1250)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative
            // there and be escaped as control characters.
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string MessageJson(const WireMessage &message, const std::string &answer)
{
    std::string text = "{\"sequence\": " + std::to_string(message.sequence) +
                       ", \"command\": " + JsonText(message.command) + ", \"fields\": {";
    for (size_t i = 0; i < message.fields.size(); ++i) {
        text += (i ? ", " : "") + JsonText(message.fields[i].name) + ": " + JsonText(message.fields[i].value);
    }
    return text + "}, \"answer\": \"" + answer + "\"}";
}

std::string Describe(const WireMessage &m)
{
    std::string text = m.command + " " + std::to_string(m.sequence);
    for (const WireField &f : m.fields) text += " " + f.name + "=" + f.value;
    return text;
}

std::string LocalTimeText(long long offsetSeconds)
{
    const time_t when = time(nullptr) + static_cast<time_t>(offsetSeconds);
    struct tm fields;
    localtime_r(&when, &fields);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return text;
}

std::string ExpandValue(const std::string &value)
{
    // substr(5) keeps the blank after "today", so "today 07:30:00" becomes the date, a blank and
    // 07:30:00. The time part is not checked.
    if (value.compare(0, 6, "today ") == 0) return LocalTimeText(0).substr(0, 10) + value.substr(5);
    if (value.compare(0, 9, "tomorrow ") == 0) return LocalTimeText(86400).substr(0, 10) + value.substr(8);
    if (value.compare(0, 3, "now") != 0) return value;
    if (value.size() == 3) return LocalTimeText(0);
    // Lets a word that merely begins with "now", such as "nowhere", through unchanged.
    if (value[3] != '+' && value[3] != '-') return value;
    // The sign is part of the number read: "now-90" gives -90, a minute and a half ago.
    return LocalTimeText(std::atoll(value.c_str() + 3));
}
