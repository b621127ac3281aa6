// Starts a program with an exact raw command line, which wine's own start-up
// would re-quote: application START_APPLICATION, command line
// START_COMMAND_LINE, working folder START_DIRECTORY. Waits for it and exits
// with its exit code; 100 when it could not be started.
#include <windows.h>

#include <string>
#include <vector>

namespace {

std::wstring read_environment(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(n);
    return value;
}

}  // namespace

int main() {
    const std::wstring application = read_environment(L"START_APPLICATION");
    const std::wstring line = read_environment(L"START_COMMAND_LINE");
    const std::wstring folder = read_environment(L"START_DIRECTORY");
    std::vector<wchar_t> command(line.begin(), line.end());
    command.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &process))
        return 100;
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 100;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}
