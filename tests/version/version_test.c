/* version_test VERSION FILE DESCRIPTION [FILE DESCRIPTION...]
 * Reads the version resource of each FILE as Explorer's properties or an
 * installer read it, prints it, and checks it: the fixed file and product
 * version are VERSION (MAJOR.MINOR.PATCH, the fourth part 0), the file type
 * is that of its name (a DLL for .dll, an application for .exe), the
 * strings FileVersion and ProductVersion are VERSION, ProductName is
 * pbxdriver, FileDescription is DESCRIPTION, OriginalFilename is the file's
 * own name and InternalName that name without its extension; and no two
 * FILEs share a description, so that a setup can tell them apart. The
 * FILEs are best named from the current folder: a folder's name outside
 * the ANSI code page does not survive this program's ANSI arguments. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Counts failed checks instead of stopping at the first, so one run reports them all; main turns a
   count above zero into exit status 1. */
static int failures;

static void Fail(const char *file, const char *what)
{
    printf("FAIL: %s: %s\n", file, what);
    ++failures;
}

static void CheckString(const char *file, void *block, const char *name, const char *expected)
{
    char path[128];
    char *value = NULL;
    UINT length = 0;
    snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", name);
    if (!VerQueryValueA(block, path, (void **)&value, &length) || value == NULL) {
        printf("FAIL: %s: no %s\n", file, name);
        ++failures;
    } else if (expected != NULL && strcmp(value, expected) != 0) {
        printf("FAIL: %s: %s is \"%s\", not \"%s\"\n", file, name, value, expected);
        ++failures;
    } else {
        printf("  %s: %s\n", name, value);
    }
}

static void CheckFile(const char *file, const char *description, unsigned major, unsigned minor,
                      unsigned patch, const char *version)
{
    char path[MAX_PATH];
    char internal[MAX_PATH];
    const char *name, *dot;
    DWORD ignored, size;
    static char block[16384];
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT length = 0;
    const DWORD expectedMs = (major << 16) | minor;
    const DWORD expectedLs = (DWORD)patch << 16;
    int isDll;

    snprintf(path, sizeof path, "%s", file);
    name = path + strlen(path);
    while (name > path && name[-1] != '\\' && name[-1] != '/') --name;
    dot = strrchr(name, '.');
    isDll = dot != NULL && _stricmp(dot, ".dll") == 0;
    snprintf(internal, sizeof internal, "%.*s", dot != NULL ? (int)(dot - name) : (int)strlen(name), name);

    size = GetFileVersionInfoSizeA(path, &ignored);
    if (size == 0 || size > sizeof block || !GetFileVersionInfoA(path, 0, size, block)) {
        printf("FAIL: %s has no version resource (error %lu)\n", path, GetLastError());
        ++failures;
        return;
    }
    if (!VerQueryValueA(block, "\\", (void **)&fixed, &length) || length < sizeof *fixed) {
        Fail(name, "no fixed version information");
        return;
    }
    printf("%s: file version %lu.%lu.%lu.%lu, product version %lu.%lu.%lu.%lu, %s\n", name,
           fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF,
           fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF,
           fixed->dwProductVersionMS >> 16, fixed->dwProductVersionMS & 0xFFFF,
           fixed->dwProductVersionLS >> 16, fixed->dwProductVersionLS & 0xFFFF,
           fixed->dwFileType == VFT_DLL ? "a DLL" : fixed->dwFileType == VFT_APP ? "an application" : "of another type");
    if (fixed->dwSignature != 0xFEEF04BD || fixed->dwFileVersionMS != expectedMs ||
        fixed->dwFileVersionLS != expectedLs || fixed->dwProductVersionMS != expectedMs ||
        fixed->dwProductVersionLS != expectedLs) {
        printf("FAIL: %s: expected the file and product version %u.%u.%u.0\n", name, major, minor, patch);
        ++failures;
    }
    if (fixed->dwFileType != (DWORD)(isDll ? VFT_DLL : VFT_APP))
        Fail(name, isDll ? "not marked as a DLL" : "not marked as an application");
    CheckString(name, block, "FileDescription", description);
    CheckString(name, block, "FileVersion", version);
    CheckString(name, block, "ProductVersion", version);
    CheckString(name, block, "ProductName", "pbxdriver");
    CheckString(name, block, "OriginalFilename", name);
    CheckString(name, block, "InternalName", internal);
    CheckString(name, block, "LegalCopyright", NULL);
}

int main(int argc, char **argv)
{
    unsigned major, minor, patch;
    char end;
    int i, j;
    if (argc < 4 || argc % 2 != 0 ||
        sscanf(argv[1], "%u.%u.%u%c", &major, &minor, &patch, &end) != 3) {
        fprintf(stderr, "usage: version_test MAJOR.MINOR.PATCH FILE DESCRIPTION [FILE DESCRIPTION...]\n");
        return 2;
    }
    for (i = 2; i < argc; i += 2) {
        CheckFile(argv[i], argv[i + 1], major, minor, patch, argv[1]);
        for (j = 2; j < i; j += 2)
            if (strcmp(argv[i + 1], argv[j + 1]) == 0) {
                printf("FAIL: %s and %s have one description\n", argv[j], argv[i]);
                ++failures;
            }
    }
    printf("%d file(s), %d failure(s)\n", (argc - 2) / 2, failures);
    return failures == 0 ? 0 : 1;
}
