// The readers of a received message's content that the event handlers and
// the wait for an acknowledgement share: the values of its Data fields, and
// the exchange's time texts.
#ifndef PBX_PROTOCOL_FIELDS_H
#define PBX_PROTOCOL_FIELDS_H

#include <cstddef>
#include <string>
#include <string_view>

#include "pbxdriver.h"
#include "xml/xml_document.h"

// The Value of the last Data child of the current element (Msg) whose Field
// equals each wanted name, compared without regard to ASCII case; an empty
// text for a name that does not occur. values[i] answers names[i]; each is
// assigned in place, so that storage the caller keeps is used again.
void ReadDataFields(CXmlDocument *document, const char *const *names, std::string *values,
                    size_t count);

// The same values without copies where they need none: values[i] is a view
// of the document's own text (valid until its next Parse), or of
// decoded[i], which holds a value that had to be decoded. The views are not
// zero-terminated.
void ReadDataFieldViews(CXmlDocument *document, const char *const *names, std::string_view *values,
                        std::string *decoded, size_t count);

// A time text of the exchange, "YYYY-MM-DD HH:MM:SS", read by character
// positions only (the separators are not examined; missing positions read
// as 0). Numbers that form no real date and time, or a year outside 100 to
// 9999, give day count 0 with the invalid status.
DateTimeValue ParseExchangeTime(std::string_view text);

#endif
