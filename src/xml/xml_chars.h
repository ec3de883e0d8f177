// The character classes of the XML document engine, shared by the document
// class and the scanner: one table of 256 entries, a bit for each class.
#ifndef PBX_XML_CHARS_H
#define PBX_XML_CHARS_H

#include <array>
#include <cstdint>

// Small readers on the hot paths are inlined into their callers.
#if defined(__GNUC__)
#define PBX_XML_INLINE inline __attribute__((always_inline))
#else
#define PBX_XML_INLINE inline
#endif

namespace pbxxml {

// --------------------------------------------------------- Character classes

enum : uint16_t {
    ClassSpace = 0x01,        // space, tab, LF, CR
    ClassTagNameEnd = 0x02,   // ends a tag name: blanks, '/', '>', NUL
    ClassNameStart = 0x04,    // may follow '<' in a start tag
    ClassTextStop = 0x08,     // ends a text node: '<', '>', NUL
    ClassTagStop = 0x10,      // inside a start tag: '>', quotes, NUL
    ClassTokenEnd = 0x20,     // ends a ScanName token
    ClassAttrNameEnd = 0x40,  // ends an unquoted token where no value is expected
    ClassValueEnd = 0x80,     // ends an unquoted value
    ClassNameFollow = 0x100,  // may follow a matched name in a wanted name (or NUL)
    ClassDoubleQuoteEnd = 0x200,  // ends a value in double quotes: '"', NUL
    ClassSingleQuoteEnd = 0x400,  // ends a value in single quotes: '\'', NUL
    ClassCloseEnd = 0x800,        // ends a search for the closing '>': '>', NUL
    ClassAmpersand = 0x1000,      // begins a reference: '&'
};

constexpr std::array<uint16_t, 256> MakeCharClasses()
{
    std::array<uint16_t, 256> c{};
    auto add = [&c](const char *set, uint16_t bit, bool withNul) {
        for (const char *p = set; *p; ++p)
            c[static_cast<unsigned char>(*p)] |= bit;
        if (withNul)
            c[0] |= bit;
    };
    add(" \t\n\r", ClassSpace, false);
    add(" \t\n\r/>", ClassTagNameEnd, true);
    add(":_ABCDEFGHIJKLMNOPQRSTUVWXYZ", ClassNameStart, false);
    for (int i = 0x61; i <= 0xFF; ++i)
        c[i] |= ClassNameStart;
    add("<>", ClassTextStop, true);
    add(">\"'", ClassTagStop, true);
    add(" \t\n\r<>=\\/?!", ClassTokenEnd, true);
    add("= \t\n\r>/?", ClassAttrNameEnd, true);
    add(" \t\n\r>", ClassValueEnd, true);
    add(" =/[]", ClassNameFollow, true);
    add("\"", ClassDoubleQuoteEnd, true);
    add("'", ClassSingleQuoteEnd, true);
    add(">", ClassCloseEnd, true);
    add("&", ClassAmpersand, false);
    return c;
}

inline constexpr std::array<uint16_t, 256> charClasses = MakeCharClasses();

PBX_XML_INLINE bool HasClass(unsigned char c, uint16_t bits)
{
    return (charClasses[c] & bits) != 0;
}

// Whether two bytes are one ASCII letter, in the same or the other case.
PBX_XML_INLINE bool SameLetterInAnyCase(char a, char b)
{
    const unsigned char folded = static_cast<unsigned char>(a | 0x20);
    return a == b || ((a ^ b) == 0x20 && static_cast<unsigned char>(folded - 'a') < 26);
}

// The first offset from `p` whose byte is in the class `bits`, which must
// hold the NUL: four bytes a step, each tested in turn, so that no byte
// after the one found (nor after the NUL) is read.
PBX_XML_INLINE int32_t SkipToClass(const char *text, int32_t p, uint16_t bits)
{
    const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
    for (;; p += 4) {
        if (HasClass(t[p], bits))
            return p;
        if (HasClass(t[p + 1], bits))
            return p + 1;
        if (HasClass(t[p + 2], bits))
            return p + 2;
        if (HasClass(t[p + 3], bits))
            return p + 3;
    }
}

}  // namespace pbxxml

#endif
