// A stand-in for the game in the Windows tests, placed as Vantrel.exe beside
// launcher.exe. It writes its raw command line and its working folder, one
// per line in UTF-8, to the file named by FAKE_GAME_RECORD, and exits with
// the code given in FAKE_GAME_EXIT (0 when unset).
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::string to_utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::wstring read_environment(const wchar_t* name) {
    wchar_t value[512];
    DWORD n = GetEnvironmentVariableW(name, value, 512);
    if (n == 0 || n >= 512) return {};
    return value;
}

bool write_record(const std::wstring& path) {
    wchar_t folder[MAX_PATH * 4];
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, folder);
    if (n == 0 || n >= MAX_PATH * 4) return false;
    const std::string text = to_utf8(GetCommandLineW()) + "\n" + to_utf8(folder) + "\n";
    HANDLE f =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
    return ok && written == text.size();
}

}  // namespace

int main() {
    const std::wstring record = read_environment(L"FAKE_GAME_RECORD");
    if (!record.empty() && !write_record(record)) return 101;
    const std::wstring exit_code = read_environment(L"FAKE_GAME_EXIT");
    return exit_code.empty() ? 0 : static_cast<int>(wcstoul(exit_code.c_str(), nullptr, 10));
}
