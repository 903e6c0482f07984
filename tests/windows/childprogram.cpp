// A Windows console program for the tests, without Qt:
//   childprogram run [arguments]   prints "hello-windows" with its arguments on standard output and
//                                  "on-stderr" on standard error, appends its process id to
//                                  %TEMP%\task-pids and runs until it is ended
//   childprogram tree              starts two "parent" children and runs until it is ended
//   childprogram parent            starts one "sleep" child and runs until it is ended
//   childprogram sleep             runs until it is ended
// Every process of a tree writes "<role> <pid> <parent pid>" to %TEMP%\tree-pids.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void appendLine(const wchar_t *name, const std::string &line)
{
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0)
        return;
    const std::wstring path = std::wstring(folder, length) + name;
    HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    const std::string text = line + "\n";
    DWORD written = 0;
    ::WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    ::CloseHandle(file);
}

void startChild(const char *role)
{
    wchar_t self[MAX_PATH + 1];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" ";
    for (const char *c = role; *c; ++c)
        commandLine += wchar_t(*c);
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process {};
    if (::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                         &process)) {
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
}

[[noreturn]] void runForever()
{
    for (;;)
        ::Sleep(200);
}

void noteInTree(const char *role, DWORD parent)
{
    appendLine(L"tree-pids",
               std::string(role) + " " + std::to_string(::GetCurrentProcessId()) + " " + std::to_string(parent));
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    const std::string role = argv[1];
    if (role == "run") {
        appendLine(L"task-pids", std::to_string(::GetCurrentProcessId()));
        std::string line = "hello-windows";
        for (int i = 2; i < argc; ++i)
            line += std::string(" ") + argv[i];
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "on-stderr\n");
        std::fflush(stderr);
        runForever();
    }
    DWORD parent = 0;
    if (argc > 2)
        parent = DWORD(std::strtoul(argv[2], nullptr, 10));
    const std::string self = std::to_string(::GetCurrentProcessId());
    if (role == "tree") {
        noteInTree("tree", parent);
        startChild(("parent " + self).c_str());
        startChild(("parent " + self).c_str());
        runForever();
    }
    if (role == "parent") {
        noteInTree("parent", parent);
        startChild(("sleep " + self).c_str());
        runForever();
    }
    if (role == "sleep") {
        noteInTree("sleep", parent);
        runForever();
    }
    return 2;
}
