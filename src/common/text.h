// Letter case in the protocol's words (command words, field names, type
// words, languages): only the ASCII letters are folded, as the C locale
// folds them; bytes of the code page above 127 compare as they are.
#ifndef PBX_COMMON_TEXT_H
#define PBX_COMMON_TEXT_H

#include <string>

inline char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when the two zero-terminated texts differ at most in letter case.
inline bool EqualsNoCase(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b) {
        if (LowerAscii(*a) != LowerAscii(*b)) return false;
    }
    return *a == *b;
}

// The same for a text that may hold zero bytes: they never match a word.
inline bool EqualsNoCase(const std::string &a, const char *b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return i == a.size() && b[i] == 0;
}

#endif
