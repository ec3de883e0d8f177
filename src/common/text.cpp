#include "common/text.h"

size_t FindNoCase(const char *needle, size_t n, const char *hay, size_t from, size_t to)
{
    if (n == 0) return from <= to ? from : std::string::npos;
    // The first byte is looked for with memchr when it has no other case;
    // a letter is looked for in both cases byte by byte.
    const char first = LowerAscii(needle[0]);
    const bool caseless = first < 'a' || first > 'z';
    while (from + n <= to) {
        const char *hit;
        if (caseless) {
            hit = static_cast<const char *>(std::memchr(hay + from, first, to - from - n + 1));
            if (hit == nullptr) return std::string::npos;
        } else {
            hit = hay + from;
            while (!SameNoCase(*hit, first)) {
                if (++hit == hay + to - n + 1) return std::string::npos;
            }
        }
        const size_t at = static_cast<size_t>(hit - hay);
        if (EqualsNoCase(hit + 1, needle + 1, n - 1)) return at;
        from = at + 1;
    }
    return std::string::npos;
}

int32_t FindNoCase(const std::string &needle, const std::string &haystack, int32_t start)
{
    const size_t from = start < 0 ? 0 : static_cast<size_t>(start);
    const size_t at = FindNoCase(needle.data(), needle.size(), haystack.data(), from, haystack.size());
    return at == std::string::npos ? -1 : static_cast<int32_t>(at);
}
