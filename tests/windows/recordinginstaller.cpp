// Stands in for an ".exe" installer in the commander test, without Qt: writes its working folder, its
// own path and its arguments, one per line (UTF-8), to %TEMP%\installer-record, whole or not at all
// (written under another name, then renamed), and ends with 0.
#include <windows.h>

#include <string>

namespace {

std::string utf8(const wchar_t *text)
{
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(size_t(size > 0 ? size - 1 : 0), '\0');
    if (size > 1)
        ::WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    return result;
}

} // namespace

int main()
{
    int argc = 0;
    wchar_t **argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    wchar_t folder[MAX_PATH + 1];
    wchar_t self[MAX_PATH + 1];
    wchar_t temp[MAX_PATH + 1];
    ::GetCurrentDirectoryW(MAX_PATH + 1, folder);
    ::GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    std::string text = utf8(folder) + "\n" + utf8(self) + "\n";
    for (int i = 1; i < argc; ++i)
        text += utf8(argv[i]) + "\n";
    const std::wstring record = std::wstring(temp, length) + L"installer-record";
    const std::wstring partial = record + L".part";
    HANDLE file = ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    ::WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    ::CloseHandle(file);
    return ::MoveFileExW(partial.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
