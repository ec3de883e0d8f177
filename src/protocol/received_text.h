// What the driver takes a received message for, decided once for every
// reader of it (the incoming dispatcher and the wait for an
// acknowledgement):
// - A message that holds a NUL byte anywhere is not well-formed: only a
//   part of it could be read, so it is refused, never acknowledged
//   positively; the operator sees it whole, each NUL written "<00>".
// - The names the driver reads (the elements Msg and Data, their attributes
//   Command, Sequence, Field, Value and Type) are matched without regard to
//   ASCII letter case, as command words and field names are. The XML engine
//   matches names exactly, so a message that writes them in another case is
//   read from a copy with the names in their own case.
#ifndef PBX_PROTOCOL_RECEIVED_TEXT_H
#define PBX_PROTOCOL_RECEIVED_TEXT_H

#include <cstddef>
#include <string>

// Whether the message holds a NUL byte.
bool HoldsNul(const std::string &message);

// The message with every NUL as a blank, for reading the command word and
// the sequence number of a message that is refused: the message itself
// when it holds none, else a copy kept from call to call.
const std::string &WithNulsAsBlanks(const std::string &message);

// Appends the bytes with every NUL written as "<00>".
void AppendVisible(std::string *out, const char *bytes, size_t size);

// The message as the XML engine is to read it: the message itself when
// every name the driver reads is written in its own case (the usual
// message: no copy), else a copy, kept from call to call, with those names
// rewritten in it. Nothing else changes; the length stays. Valid until the
// next call.
const std::string &WithNamesInTheirCase(const std::string &message);

#endif
