/*
 * Converts text between Windows-1250 and UTF-8, leaving the code page's own table to Cp1250Decode
 * and Cp1250Encode. Towards UTF-8, the decoded code points are spelled out one by one by
 * AppendUtf8. The other way, NextCodePoint checks and decodes one character and moves the position
 * past it, and each code point then becomes one byte. Text of ASCII alone passes without the
 * converter in both directions.
 */
#include "cp1250.h"

#include <cstdint>

#include "os.h"

namespace {

// Spells a code point in one to three bytes, enough up to U+FFFF, where all of Windows-1250 lies.
// U+010D, for one, becomes 0xC4 0x8D.
void AppendUtf8(unsigned code, std::string *out)
{
    if (code < 0x80) {
        *out += static_cast<char>(code);
    } else if (code < 0x800) {
        *out += static_cast<char>(0xC0 | code >> 6);
        *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out += static_cast<char>(0xE0 | code >> 12);
        *out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Reads one UTF-8 character at *at; returns its code point, or -1 when the
// bytes there are not a well-formed, shortest-form character.
long NextCodePoint(const std::string &text, size_t *at)
{
    const unsigned char lead = static_cast<unsigned char>(text[*at]);
    int follow = 0;
    unsigned long code = 0;
    if (lead < 0x80) {
        code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        follow = 1;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        follow = 2;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        follow = 3;
        code = lead & 0x07;
    } else {
        return -1;
    }
    // The character's last byte sits at *at + follow, so a text cut short inside it is refused
    // before the loop reads past the end.
    if (*at + follow >= text.size() && follow > 0) return -1;
    for (int i = 1; i <= follow; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[*at + i]);
        if ((next & 0xC0) != 0x80) return -1;
        code = code << 6 | (next & 0x3F);
    }
    // Indexed by the number of following bytes: 0xC0 0x80 decodes to 0, below the 0x80 that a
    // two-byte form must reach, and is refused.
    static const unsigned long kSmallest[4] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[follow] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return -1;
    *at += follow + 1;
    return static_cast<long>(code);
}

}  // namespace

std::string Cp1250ToUtf8(const std::string &text)
{
    // Below 0x80 Windows-1250 is ASCII, which is its own UTF-8: most texts
    // (and most trace lines) need no converter.
    bool ascii = true;
    for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return text;
    std::string out;
    for (const char32_t code : Cp1250Decode(text)) AppendUtf8(static_cast<unsigned>(code), &out);
    return out;
}

bool Utf8ToCp1250(const std::string &text, std::string *out, std::string *bad)
{
    out->clear();
    bad->clear();
    size_t at = 0;
    while (at < text.size()) {
        // NextCodePoint moves at past the character, so its start is kept for cutting it out into
        // *bad.
        const size_t start = at;
        const long code = NextCodePoint(text, &at);
        if (code < 0) return false;
        const int byte = code < 0x80 ? static_cast<int>(code) : Cp1250Encode(static_cast<char32_t>(code));
        if (byte < 0) {
            *bad = text.substr(start, at - start);
            return false;
        }
        *out += static_cast<char>(byte);
    }
    return true;
}
