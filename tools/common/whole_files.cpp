/*
 * Reads and writes files in one go through OpenFile, in binary mode so that bytes pass unchanged,
 * and matches names against wildcard patterns. Matches walks pattern and name together, calling
 * itself for '*' and InClass for "[...]".
 */
#include "os.h"

bool ReadWholeFile(const std::string &path, std::string *bytes)
{
    std::FILE *file = OpenFile(path, "rb");
    if (file == nullptr) return false;
    bytes->clear();
    char buffer[1 << 14];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes->append(buffer, got);
    // fread gives 0 at the end and on an error alike; ferror tells them apart. After an error
    // *bytes holds what was read so far.
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

bool WriteWholeFile(const std::string &path, const std::string &bytes)
{
    std::FILE *file = OpenFile(path, "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose writes out what is still buffered, so its failure counts too; it stands first so that
    // the file is closed even after a short write.
    return std::fclose(file) == 0 && written;
}

namespace {

char Folded(char c, bool foldCase)
{
    return foldCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The length of the UTF-8 character that begins at text[0].
size_t CharacterLength(const char *text)
{
    size_t n = 1;
    while (text[n] != 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
    return n;
}

// A class "[...]" at p (past its '['), matched against one byte c; *end is
// set past its ']'. A class without its ']' is no class: false, *end 0.
bool InClass(const char *p, char c, bool foldCase, const char **end)
{
    const bool negated = *p == '!' || *p == '^';
    if (negated) ++p;
    bool found = false;
    // A ']' in first place is an ordinary member: "[]a]" matches ']' or 'a'.
    const char *first = p;
    for (; *p != 0 && (*p != ']' || p == first); ++p) {
        if (p[1] == '-' && p[2] != ']' && p[2] != 0) {
            if (Folded(c, foldCase) >= Folded(p[0], foldCase) && Folded(c, foldCase) <= Folded(p[2], foldCase))
                found = true;
            p += 2;
        } else if (Folded(*p, foldCase) == Folded(c, foldCase)) {
            found = true;
        }
    }
    if (*p != ']') {
        *end = nullptr;
        return false;
    }
    *end = p + 1;
    return found != negated;
}

bool Matches(const char *p, const char *n, bool foldCase)
{
    for (; *p != 0; ++p) {
        if (*p == '*') {
            // Tries the rest of the pattern at each character of the name, its end included: "*.c"
            // on "a.c" fails at 'a' and succeeds at '.'.
            for (const char *rest = n;; rest += CharacterLength(rest)) {
                if (Matches(p + 1, rest, foldCase)) return true;
                if (*rest == 0) return false;
            }
        }
        if (*n == 0) return false;
        if (*p == '?') {
            n += CharacterLength(n);
            continue;
        }
        if (*p == '[') {
            const char *end = nullptr;
            const bool in = InClass(p + 1, *n, foldCase, &end);
            if (end != nullptr) {
                if (!in) return false;
                // One short of end, because the loop's ++p makes the last step.
                p = end - 1;
                ++n;
                continue;
            }
        }
        if (Folded(*p, foldCase) != Folded(*n, foldCase)) return false;
        ++n;
    }
    return *n == 0;
}

}  // namespace

bool HasWildcard(const std::string &name)
{
    return name.find_first_of("*?[") != std::string::npos;
}

bool MatchesWildcard(const std::string &pattern, const std::string &name, bool foldCase)
{
    return Matches(pattern.c_str(), name.c_str(), foldCase);
}
