/*
 * Reads and writes whole files in binary through OpenFile, with any failure reported as false.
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
    // fread returns 0 at the end and on an error alike; ferror tells them apart.
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

bool WriteWholeFile(const std::string &path, const std::string &bytes)
{
    std::FILE *file = OpenFile(path, "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose stands first so that it runs even after a short write; it flushes the buffer, so a
    // full disk may show only here.
    return std::fclose(file) == 0 && written;
}
