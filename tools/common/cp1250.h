// Windows-1250, the code page of every text that crosses the driver's
// boundary, and UTF-8, the code page of the terminal and the command line,
// through the system's own converter (tools/common/os.h).
#ifndef PBX_TOOLS_CP1250_H
#define PBX_TOOLS_CP1250_H

#include <string>

// Windows-1250 bytes as UTF-8. Bytes that the code page leaves unassigned
// become U+FFFD.
std::string Cp1250ToUtf8(const std::string &text);

// Windows-1250 bytes as UTF-8 without a loss: a byte that the code page
// leaves unassigned (0x81, 0x83, 0x88, 0x90, 0x98) becomes the C1 control
// of its own number (U+0081 for 0x81), which no assigned byte decodes to,
// so that two texts that differ in their bytes differ in UTF-8 too. Text
// in another encoding (UTF-8 read as Windows-1250) stays told apart the
// same way. For the texts the host keeps and keys on.
std::string Cp1250ToUtf8Kept(const std::string &text);

// UTF-8 as a person is shown it: C1 controls (an unassigned byte kept by
// Cp1250ToUtf8Kept) written as \xNN, all else as it is.
std::string ShownUtf8(const std::string &text);

// UTF-8 as Windows-1250. Returns false, leaving *out unspecified, when the
// text is not well-formed UTF-8 or holds a character the code page lacks;
// *bad then holds that character as UTF-8 (empty for malformed input).
bool Utf8ToCp1250(const std::string &text, std::string *out, std::string *bad);

#endif
