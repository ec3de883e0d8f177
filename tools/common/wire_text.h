// The tools' reading of the texts that cross the link, written apart from
// the driver's own code so that the simulator, the trace reader and the
// conformance checks are a second, independent reading of the wire.
//
// A message on the wire is a text
//     <Msg Command="checkIn" Sequence="12"><Data Field="exten" Value="101" Type="String"/>...</Msg>
// in Windows-1250. Everything here works on bytes and knows no code page:
// letter case is ASCII letter case only (never the C library's locale),
// and a byte above 0x7F is a byte like any other.
//
// Four groups:
// - blanks, and letters without regard to case: IsWireBlank, EqualNoCase,
//   StartsWithNoCase, FindNoCase;
// - entity references: DecodeEntities (as the driver decodes attribute
//   values) and EscapeEntities (as the driver writes them);
// - attributes: ReadWireAttributes reads those of one tag,
//   FindWireAttribute picks one by name;
// - messages in a stream: FindWireMessage finds where the next message
//   starts and ends, as the driver cuts what it receives.
#ifndef PBX_TOOLS_WIRE_TEXT_H
#define PBX_TOOLS_WIRE_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------- Letters

// Space, tab, CR or LF: the bytes that separate names and attributes in a
// tag.
bool IsWireBlank(char c);

// 'A'..'Z' as 'a'..'z'; every other byte as it is.
char LowerAscii(char c);

// True when a and b have the same bytes but for ASCII letter case.
bool EqualNoCase(std::string_view a, std::string_view b);

// True when `word` stands in `text` at `at` but for ASCII letter case
// (false when text ends before the word does; true for an empty word).
bool StartsWithNoCase(std::string_view text, size_t at, std::string_view word);

// The first position from `from` on where `word` stands in `text` but for
// ASCII letter case; std::string::npos when there is none or word is empty.
size_t FindNoCase(std::string_view text, std::string_view word, size_t from = 0);

// ---------------------------------------------------------------- Entities

// An attribute value with its references decoded in one pass from the
// start, as the driver reads values:
// - "&#" and decimal digits, or "&#x" (lowercase x only) and hexadecimal
//   digits, then ';' after at most 7 bytes of number text: the number is
//   read as strtol reads it (leading blanks and a sign allowed, bytes after
//   the number and before the ';' ignored), taken as a 16-bit code, and
//   written as that one byte when it is 1 to 255;
// - "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", letter case as written
//   here: the character;
// - any other '&' stays as it is, and the walk goes on after it.
// Decoded characters are not read again: "&amp;lt;" gives "&lt;".
std::string DecodeEntities(std::string_view value);

// The five characters special in XML ('&', '<', '>', '"', '\'') written as
// their named references, each character once; all else as it is.
std::string EscapeEntities(std::string_view text);

// ---------------------------------------------------------------- Attributes

struct WireAttribute {
    std::string name;   // as written
    std::string value;  // entities decoded
};

// Reads the attributes of one tag, from *at (just after the element's name)
// up to and including the '>' or "/>" that ends the tag. Each attribute is
// NAME, optional blanks, '=', optional blanks, and a value in double or
// single quotes (which may hold '>' and the other quote). At most `most` attributes are kept; the others are read
// and dropped.
// True with *at just past the tag's end and *selfClosing true for "/>".
// False when the tag breaks off or holds something else, with *problem
// saying what ("tag without its end", "stray character in a tag",
// "attribute NAME without a value", "... without quotes", "... without its
// closing quote"); *at then stays where it was, and the attributes read
// before the fault are in *attributes.
bool ReadWireAttributes(std::string_view text, size_t *at, std::vector<WireAttribute> *attributes, bool *selfClosing,
                        std::string *problem, size_t most = 64);

// The value of the first attribute named exactly `name`; nullptr when
// there is none. (A reader that matches names without regard to letter
// case compares with EqualNoCase itself.)
const std::string *FindWireAttribute(const std::vector<WireAttribute> &attributes, std::string_view name);

// ---------------------------------------------------------------- Messages

// Where the next message of a received stream lies. A message starts at
// "<Msg " and ends just past the first "</Msg>" after that, both in any
// letter case, as the driver cuts them; anything between messages is not
// part of one.
struct WireMessageSpan {
    size_t start = std::string::npos;  // where "<Msg " begins; npos: no start in the text
    size_t end = std::string::npos;    // just past "</Msg>"; npos: not ended yet
};

// The first message in `text` that starts at `from` or later.
WireMessageSpan FindWireMessage(std::string_view text, size_t from = 0);

#endif
