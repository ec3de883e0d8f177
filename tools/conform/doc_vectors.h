// The examples of docs/protocol.md: each fenced block after a marker line
//   <!-- example CASE ROLE -->
// where ROLE is "driver" (a message the driver sends, without its line
// feed), "exchange" (a message the exchange sends, framed on the wire with
// STX, two header bytes and ETX), "frame" (the bytes the exchange sends, in
// hexadecimal) or "operator" (lines the operator sees). The same examples as
// test vectors: one JSON file, what goes in and what must come out.
#ifndef PBX_CONFORM_DOC_VECTORS_H
#define PBX_CONFORM_DOC_VECTORS_H

#include <map>
#include <string>
#include <vector>

struct DocBlock {
    std::string text;
    int line = 0;  // of the marker
};

struct DocExamples {
    std::map<std::string, std::map<std::string, DocBlock>> cases;  // case -> role -> block
    std::vector<std::string> order;                                  // the cases as they first appear
    std::vector<std::string> errors;                                 // "line N: ..."
};

DocExamples ReadDocExamples(const std::string &text);

// The vectors as JSON, in the document's order; the same document gives
// the same bytes.
std::string VectorsJson(const DocExamples &doc);

// The text as a JSON string, quotes included: '"' and '\\' escaped, bytes
// below 0x20 as \u00XX, all others as they are (UTF-8 stays UTF-8).
std::string JsonQuoted(const std::string &text);

// Reads the document at `path` and makes its vectors; false with *error
// set when it cannot be read or its markers are broken.
bool VectorsOfDocumentFile(const std::string &path, std::string *json, std::string *error);

#endif
