/*
 * Converts text between Windows-1250 and UTF-8, with one table serving both directions.
 * Cp1250ToUtf8 looks each high byte up and cannot fail. Utf8ToCp1250 decodes strictly, searches
 * the table backwards, and stops at the first character it cannot convert.
 */
#include "cp1250.h"

#include <cstdint>

namespace {

// Code points of the bytes 0x80 to 0xFF (0 where the code page has none).
const uint16_t kHigh[128] = {
    0x20AC, 0,      0x201A, 0,      0x201E, 0x2026, 0x2020, 0x2021, 0,      0x2030, 0x0160,
    0x2039, 0x015A, 0x0164, 0x017D, 0x0179, 0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0,      0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0,
    0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x017B, 0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6,
    0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C, 0x0154, 0x00C1,
    0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A,
    0x00CD, 0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1, 0x00E2,
    0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, 0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED,
    0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7, 0x0159,
    0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9};

// Three bytes are the longest form needed here: the table's 16-bit values and 0xFFFD all lie below
// 0x10000. For example 0x20AC becomes E2 82 AC.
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
    // The caller must keep *at below the text's size. On failure *at stays where it was, since it
    // moves only after all the tests.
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
    // A character cut off by the end of the text is refused before its missing bytes are read: a
    // lone lead byte C5 needs one more, and 0 + 1 >= 1.
    if (*at + follow >= text.size() && follow > 0) return -1;
    for (int i = 1; i <= follow; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[*at + i]);
        if ((next & 0xC0) != 0x80) return -1;
        code = code << 6 | (next & 0x3F);
    }
    // The smallest code each length may carry, indexed by the number of following bytes. C0 80
    // decodes to 0, which is below 0x80, so this overlong form is refused; surrogates and codes
    // above 0x10FFFF are refused too.
    static const unsigned long kSmallest[4] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[follow] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return -1;
    *at += follow + 1;
    return static_cast<long>(code);
}

}  // namespace

std::string Cp1250ToUtf8(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        unsigned code = c < 0x80 ? c : kHigh[c - 0x80];
        // A byte with no character becomes the replacement character. That has no entry in the
        // table, so such text cannot be converted back.
        AppendUtf8(code == 0 ? 0xFFFD : code, &out);
    }
    return out;
}

bool Utf8ToCp1250(const std::string &text, std::string *out, std::string *bad)
{
    // On false, an empty *bad means malformed UTF-8, and a filled one holds the character that
    // Windows-1250 lacks. *out then keeps what was converted before it.
    out->clear();
    bad->clear();
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = at;
        const long code = NextCodePoint(text, &at);
        if (code < 0) return false;
        // ASCII must be handled before the search: a zero code would otherwise match the first
        // unused table entry, whose value is also 0.
        if (code < 0x80) {
            *out += static_cast<char>(code);
            continue;
        }
        int byte = -1;
        // The index gives the byte: a match at entry 0 is byte 0x80. A code above 0xFFFF matches
        // nothing, as the entries have 16 bits.
        for (int i = 0; i < 128 && byte < 0; ++i) {
            if (kHigh[i] == code) byte = 0x80 + i;
        }
        if (byte < 0) {
            *bad = text.substr(start, at - start);
            return false;
        }
        *out += static_cast<char>(byte);
    }
    return true;
}
