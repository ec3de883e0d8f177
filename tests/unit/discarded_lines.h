// Reading back the operator lines of received text that never became a
// message: each piece of text told, with how often, and the bytes counted
// and not shown, so that a test can check that every such byte was told
// exactly once.
#ifndef PBX_TESTS_DISCARDED_LINES_H
#define PBX_TESTS_DISCARDED_LINES_H

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

struct DiscardedSaid {
    std::vector<std::pair<std::string, unsigned long>> pieces;  // text, times
    unsigned long bytesNotShown = 0;
    int lines = 0;        // the lines of this kind
    int otherLines = 0;   // every other line

    size_t Bytes() const
    {
        size_t n = bytesNotShown;
        for (const auto &piece : pieces) n += piece.first.size() * piece.second;
        return n;
    }
};

const char kDiscardedAlone[] = "Primljeno, a nije poruka: ";
const char kDiscardedSummary[] = "Primljeno, a nije poruka, jo\x9A ";

// "... (jo\x9A <n> bajtova)" at the end of `text`: *n, and `text` without it.
inline bool CutNotShown(std::string *text, unsigned long *n)
{
    const std::string mark = "... (jo\x9A ";
    const size_t at = text->rfind(mark);
    if (at == std::string::npos || text->size() < 9 || text->compare(text->size() - 9, 9, " bajtova)") != 0) return false;
    *n += std::strtoul(text->c_str() + at + mark.size(), nullptr, 10);
    text->resize(at);
    return true;
}

// The pieces told in `lines` (texts of pieces hold no " | " and no " (").
inline DiscardedSaid ReadDiscarded(const std::vector<std::string> &lines)
{
    DiscardedSaid said;
    const std::string alone = kDiscardedAlone, summary = kDiscardedSummary;
    for (const std::string &line : lines) {
        if (line.compare(0, summary.size(), summary) == 0) {
            ++said.lines;
            const size_t colon = line.find(": ", summary.size());
            std::string rest = line.substr(colon + 2);
            for (size_t from = 0;;) {
                const size_t bar = rest.find(" | ", from);
                std::string part = rest.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
                if (!CutNotShown(&part, &said.bytesNotShown) || !part.empty()) {
                    unsigned long times = 1;
                    const size_t open = part.rfind(" (");
                    if (open != std::string::npos && part.size() > 6 && part.compare(part.size() - 6, 6, " puta)") == 0) {
                        times = std::strtoul(part.c_str() + open + 2, nullptr, 10);
                        part.resize(open);
                    }
                    said.pieces.emplace_back(part, times);
                }
                if (bar == std::string::npos) break;
                from = bar + 3;
            }
        } else if (line.compare(0, alone.size(), alone) == 0) {
            ++said.lines;
            std::string text = line.substr(alone.size());
            CutNotShown(&text, &said.bytesNotShown);
            said.pieces.emplace_back(text, 1);
        } else {
            ++said.otherLines;
        }
    }
    return said;
}

// The lines that are not about discarded text.
inline std::vector<std::string> OtherLines(const std::vector<std::string> &lines)
{
    std::vector<std::string> other;
    for (const std::string &line : lines) {
        if (line.compare(0, sizeof "Primljeno, a nije poruka" - 1, "Primljeno, a nije poruka") != 0) other.push_back(line);
    }
    return other;
}

#endif
