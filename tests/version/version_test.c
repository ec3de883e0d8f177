/* Reads the version resource of the pbxdriver.dll beside this program, as
 * Explorer's properties or an installer read it, and checks it against the
 * project's version (given by the build): the fixed file and product
 * version, the file type, and the strings FileVersion, ProductVersion,
 * FileDescription, ProductName and OriginalFilename. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

/* Counts failed checks instead of stopping at the first, so one run reports them all; main turns a
   count above zero into exit status 1. */
static int failures;

/* Looks in the string table 040904B0 alone, so a string stored under another table counts as
   missing. */
static void CheckString(void *block, const char *name, const char *expected)
{
    char path[128];
    char *value = NULL;
    UINT length = 0;
    snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", name);
    /* On success value points into block, so it is not freed and lasts as long as block does. The
       NULL test comes before strcmp reads it. */
    if (!VerQueryValueA(block, path, (void **)&value, &length) || value == NULL) {
        printf("FAIL: no %s\n", name);
        ++failures;
    } else if (strcmp(value, expected) != 0) {
        printf("FAIL: %s is \"%s\", not \"%s\"\n", name, value, expected);
        ++failures;
    } else {
        printf("%s: %s\n", name, value);
    }
}

int main(void)
{
    char path[MAX_PATH];
    char *slash;
    DWORD ignored, size;
    static char block[16384];
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT length = 0;
    /* Each half packs two 16-bit parts: version 1.2.3 gives 0x00010002 and 0x00030000, with the
       fourth part zero. */
    const DWORD expectedMs = (PBX_VERSION_MAJOR << 16) | PBX_VERSION_MINOR;
    const DWORD expectedLs = (DWORD)PBX_VERSION_PATCH << 16;

    GetModuleFileNameA(NULL, path, sizeof path);
    slash = strrchr(path, '\\');
    /* Replaces the program's own file name after the last backslash, so the DLL is found beside it
       whatever the current directory is. */
    strcpy(slash + 1, "pbxdriver.dll");
    size = GetFileVersionInfoSizeA(path, &ignored);
    /* The size is checked before the read, so a resource larger than block is refused. The later
       queries need the block, hence the immediate return. */
    if (size == 0 || size > sizeof block || !GetFileVersionInfoA(path, 0, size, block)) {
        printf("FAIL: %s has no version resource (error %lu)\n", path, GetLastError());
        return 1;
    }
    if (!VerQueryValueA(block, "\\", (void **)&fixed, &length) || length < sizeof *fixed) {
        printf("FAIL: no fixed version information\n");
        return 1;
    }
    /* Printed before the comparison, because the failure message below gives just the expected
       values. */
    printf("file version %lu.%lu.%lu.%lu, product version %lu.%lu.%lu.%lu\n",
           fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF,
           fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF,
           fixed->dwProductVersionMS >> 16, fixed->dwProductVersionMS & 0xFFFF,
           fixed->dwProductVersionLS >> 16, fixed->dwProductVersionLS & 0xFFFF);
    if (fixed->dwSignature != 0xFEEF04BD || fixed->dwFileVersionMS != expectedMs ||
        fixed->dwFileVersionLS != expectedLs || fixed->dwProductVersionMS != expectedMs ||
        fixed->dwProductVersionLS != expectedLs || fixed->dwFileType != VFT_DLL) {
        printf("FAIL: expected %d.%d.%d.0, a DLL\n", PBX_VERSION_MAJOR, PBX_VERSION_MINOR,
               PBX_VERSION_PATCH);
        ++failures;
    }
    CheckString(block, "FileVersion", PBX_VERSION);
    CheckString(block, "ProductVersion", PBX_VERSION);
    CheckString(block, "FileDescription", PBX_DESCRIPTION);
    CheckString(block, "ProductName", "pbxdriver");
    CheckString(block, "OriginalFilename", "pbxdriver.dll");
    return failures == 0 ? 0 : 1;
}
