// What the driver takes a received message for, decided once for every
// reader of it (the incoming dispatcher and the wait for an
// acknowledgement):
// - A message that holds a NUL byte anywhere is not well-formed: only a
//   part of it could be read, so it is refused, never acknowledged
//   positively; the operator sees it whole, each NUL written "<00>".
// - The names the driver reads (the elements Msg and Data, their attributes
//   Command, Sequence, Field, Value and Type) are matched without regard to
//   ASCII letter case, as command words and field names are: the XML
//   engine matches every name so in the driver's documents (an end tag
//   closes its start tag written in another case too), and a message that
//   writes the names in their own case costs nothing more.
#ifndef PBX_PROTOCOL_RECEIVED_TEXT_H
#define PBX_PROTOCOL_RECEIVED_TEXT_H

#include <cstddef>
#include <string>

class CXmlDocument;

// Whether the message holds a NUL byte.
bool HoldsNul(const std::string &message);

// The message with every NUL as a blank, for reading the command word and
// the sequence number of a message that is refused: the message itself
// when it holds none, else a copy kept from call to call.
const std::string &WithNulsAsBlanks(const std::string &message);

// Appends the bytes with every NUL written as "<00>".
void AppendVisible(std::string *out, const char *bytes, size_t size);

// Parses the message into `document` as the driver reads it: the names
// it reads in any letter case, and, when the message holds a NUL
// (`holdsNul`, as HoldsNul tells), with every NUL as a blank.
void ParseReceived(CXmlDocument *document, const std::string &message, bool holdsNul);

#endif
