#include "protocol/received_text.h"

#include <cstring>

#include "xml/xml_document.h"

namespace {

// Storage kept from one call to the next, so that the copy of a message
// with NULs takes no allocation once it has grown.
struct KeptStorage {
    std::string blanked;  // a message with its NULs as blanks
} kept;

}  // namespace

bool HoldsNul(const std::string &message) { return std::memchr(message.data(), 0, message.size()) != nullptr; }

const std::string &WithNulsAsBlanks(const std::string &message)
{
    if (!HoldsNul(message)) return message;
    kept.blanked.assign(message);
    for (char &c : kept.blanked) {
        if (c == '\0') c = ' ';
    }
    return kept.blanked;
}

void AppendVisible(std::string *out, const char *bytes, size_t size)
{
    for (const char *end = bytes + size; bytes != end;) {
        const char *nul = static_cast<const char *>(std::memchr(bytes, 0, static_cast<size_t>(end - bytes)));
        const char *stop = nul != nullptr ? nul : end;
        out->append(bytes, static_cast<size_t>(stop - bytes));
        if (nul == nullptr) break;
        out->append("<00>");
        bytes = nul + 1;
    }
}

void ParseReceived(CXmlDocument *document, const std::string &message, bool holdsNul)
{
    document->MatchNamesInAnyCase(true);
    document->Parse((holdsNul ? WithNulsAsBlanks(message) : message).c_str());
}
