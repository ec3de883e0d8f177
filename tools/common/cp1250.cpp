#include "cp1250.h"

#include <cstdint>
#include <cstring>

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

// Below 0x80 Windows-1250 is ASCII, which is its own UTF-8: most texts
// (and most trace lines) need no converter. Read eight bytes at a time: a
// received message passes here with every call record.
bool IsAscii(const std::string &text)
{
    const char *at = text.data();
    size_t left = text.size();
    for (; left >= 8; at += 8, left -= 8) {
        uint64_t bytes;
        std::memcpy(&bytes, at, sizeof bytes);
        if ((bytes & 0x8080808080808080ull) != 0) return false;
    }
    for (; left > 0; ++at, --left) {
        if (static_cast<unsigned char>(*at) >= 0x80) return false;
    }
    return true;
}

}  // namespace

std::string Cp1250ToUtf8(const std::string &text)
{
    if (IsAscii(text)) return text;
    std::string out;
    for (const char32_t code : Cp1250Decode(text)) AppendUtf8(static_cast<unsigned>(code), &out);
    return out;
}

std::string Cp1250ToUtf8Kept(const std::string &text)
{
    if (IsAscii(text)) return text;
    const std::u32string codes = Cp1250Decode(text);
    std::string out;
    for (size_t i = 0; i < codes.size(); ++i) {
        // One code point a byte; an unassigned byte keeps its own number.
        const bool unassigned = codes[i] == U'\uFFFD' && i < text.size();
        AppendUtf8(unassigned ? static_cast<unsigned char>(text[i]) : static_cast<unsigned>(codes[i]), &out);
    }
    return out;
}

std::string ShownUtf8(const std::string &text)
{
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (text.find('\xC2') == std::string::npos) return text;
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (text[i] == '\xC2' && next >= 0x80 && next <= 0x9F) {
            out += "\\x";
            out += kHex[next >> 4];
            out += kHex[next & 0xF];
            ++i;
        } else {
            out += text[i];
        }
    }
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
