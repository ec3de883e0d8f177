/*
 * Turns the marked examples of a protocol document into JSON test vectors. VectorsOfDocumentFile
 * reads the file, hands its text to ReadDocExamples and passes the result to VectorsJson when no
 * error was noted. The cases live in a map, which sorts by name, so a separate list keeps the
 * order in which they first appeared, and the output follows that list. Parsing goes on after a
 * broken marker and gathers errors, but a single one stops the output.
 */
#include "doc_vectors.h"

#include <cstdio>
#include <fstream>
#include <sstream>

DocExamples ReadDocExamples(const std::string &text)
{
    DocExamples doc;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    const std::string marker = "<!-- example ";
    while (std::getline(in, line)) {
        ++number;
        if (line.compare(0, marker.size(), marker) != 0) continue;
        std::istringstream words(line.substr(marker.size()));
        std::string name, role, end;
        words >> name >> role >> end;
        const int at = number;
        // The three words must be set apart by blanks: "call driver-->" leaves the third one empty
        // and is refused. The fence must be exactly three backticks, so one with a language name
        // or a carriage return behind it is refused too.
        if (end != "-->" || !std::getline(in, line) || line != "```") {
            doc.errors.push_back("line " + std::to_string(at) + ": a marker needs CASE ROLE --> and a ``` block");
            continue;
        }
        ++number;
        std::string body;
        bool closed = false;
        while (std::getline(in, line)) {
            ++number;
            if (line == "```") {
                closed = true;
                break;
            }
            body += (body.empty() ? "" : "\n") + line;
        }
        if (!closed) doc.errors.push_back("line " + std::to_string(at) + ": the block is not closed");
        if (doc.cases[name].count(role)) doc.errors.push_back("line " + std::to_string(at) + ": " + name + " " + role + " twice");
        // Looking up the role above has already created the case, so an empty role map, not a
        // missing key, marks a new case. This has to come before the block is stored, or no name
        // would reach the order list.
        if (doc.cases[name].empty()) doc.order.push_back(name);
        doc.cases[name][role] = DocBlock{body, at};
    }
    return doc;
}

namespace {

std::string Hex(const std::string &bytes)
{
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from being widened to negative numbers; a blank,
    // two digits and the end mark fill the buffer exactly. "0" and a line feed become "30 0A".
    for (unsigned char c : bytes) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%s%02X", out.empty() ? "" : " ", c);
        out += pair;
    }
    return out;
}

std::string Lines(const std::string &text)
{
    std::string out = "[";
    std::istringstream in(text);
    bool first = true;
    for (std::string line; std::getline(in, line); first = false) out += (first ? "" : ", ") + JsonQuoted(line);
    return out + "]";
}

}  // namespace

std::string JsonQuoted(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string VectorsJson(const DocExamples &doc)
{
    std::string out =
        "{\n  \"source\": \"docs/protocol.md\",\n"
        "  \"about\": \"Generated from the examples of docs/protocol.md (pbx_conform --vectors). exchange: what the "
        "exchange sends (text, and the frame's bytes in hexadecimal with the header bytes 30 30); driver: the message "
        "the driver answers or sends, then a line feed (0A); operator: the lines the operator sees, in order. Texts "
        "in UTF-8; on the wire every byte is Windows-1250.\",\n  \"cases\": [";
    bool first = true;
    for (const std::string &name : doc.order) {
        const std::map<std::string, DocBlock> &roles = doc.cases.at(name);
        // The line is that of the role whose name sorts first, not of the earliest marker: a case
        // with exchange and driver shows the driver's line. The role map must not be empty here;
        // ReadDocExamples names a case in the order only when it stores a block.
        out += std::string(first ? "" : ",") + "\n    {\"case\": " + JsonQuoted(name) +
               ", \"line\": " + std::to_string(roles.begin()->second.line);
        first = false;
        const auto frame = roles.find("frame");
        const auto exchange = roles.find("exchange");
        if (exchange != roles.end()) {
            // The literals are split because a hexadecimal escape takes in every hexadecimal digit
            // that follows; joined, the two header zeros would become part of the STX escape. The
            // text "A" gives 02 30 30 41 03.
            out += ",\n     \"exchange\": {\"text\": " + JsonQuoted(exchange->second.text) +
                   ", \"frame_hex\": \"" + Hex("\x02" "00" + exchange->second.text + "\x03") + "\"}";
        } else if (frame != roles.end()) {
            out += ",\n     \"exchange\": {\"frame_hex\": " + JsonQuoted(frame->second.text) + "}";
        }
        const auto driver = roles.find("driver");
        if (driver != roles.end()) {
            out += ",\n     \"driver\": {\"text\": " + JsonQuoted(driver->second.text) + ", \"bytes_hex\": \"" +
                   Hex(driver->second.text + "\n") + "\"}";
        }
        const auto shown = roles.find("operator");
        if (shown != roles.end()) out += ",\n     \"operator\": " + Lines(shown->second.text);
        out += "}";
    }
    return out + "\n  ]\n}\n";
}

bool VectorsOfDocumentFile(const std::string &path, std::string *json, std::string *error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "cannot read " + path;
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    const DocExamples doc = ReadDocExamples(text.str());
    if (!doc.errors.empty()) {
        *error = path + " " + doc.errors.front();
        return false;
    }
    *json = VectorsJson(doc);
    return true;
}
