// The trace file on Windows, named through the wide API: a program in a
// folder whose name the ANSI code page cannot hold, and a driverName with
// Croatian letters (Windows-1250 by definition), must still get its trace,
// under the name the letters spell. The program copies itself into such a
// folder and runs the copy, which writes one line.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/trace.h"

namespace {

const char kName[] = "Centrala \x8A\xF0\xE8\xE6\x9E";               // "Centrala Šđčćž" in Windows-1250
const wchar_t kNameWide[] = L"Centrala \u0160\u0111\u010D\u0107\u017E";
const wchar_t kFolder[] = L"trace \u0422\u0440\u0430\u0441\u0430 \u65E5\u672C \u0111";  // Cyrillic, CJK, đ
const wchar_t kCopyName[] = L"trace_path_tests.exe";
constexpr int32_t kNumber = 7;

std::vector<std::string> shown;

void PBX_CALL ShowMessage(PbxHostHandle, const DateTimeValue *, const char *line)
{
    shown.push_back(line);
}

// The copy: one event line, and the exit status says whether the driver
// reported a failed trace.
int Child()
{
    DriverContext context;
    std::memset(&context, 0, sizeof context);
    context.ShowMessage = &ShowMessage;
    context.driverName = kName;
    context.driverNumber = kNumber;
    Trace(&context, 0, "wide");
    return shown.empty() ? 0 : 3;
}

std::wstring ProgramPath()
{
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
}

std::wstring FolderOf(const std::wstring &path)
{
    return path.substr(0, path.rfind(L'\\'));
}

// The files in `folder` matching `pattern`.
std::vector<std::wstring> Find(const std::wstring &folder, const std::wstring &pattern)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((folder + L"\\" + pattern).c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        names.push_back(found.cFileName);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return names;
}

std::string ReadAll(const std::wstring &path)
{
    std::string bytes;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return bytes;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
    CloseHandle(h);
    return bytes;
}

void RemoveTraces(const std::wstring &folder)
{
    for (const std::wstring &name : Find(folder, L"*.trace")) DeleteFileW((folder + L"\\" + name).c_str());
}

TEST(WideTracePath, FolderOutsideTheCodePageAndCroatianName)
{
    const std::wstring program = ProgramPath();
    ASSERT_FALSE(program.empty());
    const std::wstring folder = FolderOf(program) + L"\\" + kFolder;
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    RemoveTraces(folder);
    const std::wstring copy = folder + L"\\" + kCopyName;
    ASSERT_TRUE(CopyFileW(program.c_str(), copy.c_str(), FALSE));

    std::wstring commandLine = L"\"" + copy + L"\" --child";
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    ASSERT_TRUE(CreateProcessW(copy.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                               folder.c_str(), &startup, &process));
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    DWORD status = 99;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(status, 0u) << "the copy reported a trace line it could not write";

    // YYYYMMDD-<the name in UTF-16>-7.trace, the only trace in the folder.
    const std::vector<std::wstring> traces = Find(folder, L"*.trace");
    ASSERT_EQ(traces.size(), 1u);
    const std::wstring suffix = std::wstring(L"-") + kNameWide + L"-7.trace";
    const std::wstring &name = traces[0];
    ASSERT_EQ(name.size(), 8 + suffix.size());
    EXPECT_EQ(name.substr(8), suffix);
    for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(name[i] >= L'0' && name[i] <= L'9');
    const std::string line = ReadAll(folder + L"\\" + name);
    ASSERT_EQ(line.size(), 15u);
    EXPECT_EQ(line.substr(8), " wide\r\n");

    RemoveTraces(folder);
    DeleteFileW(copy.c_str());
    RemoveDirectoryW(folder.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return Child();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
