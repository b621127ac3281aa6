// The launcher's Windows entry point: binds the run's platform seam to the
// real Windows calls. Everything else lives in launch_run.cpp.
#include <windows.h>

#include "launcher/launch_run.h"

// The portable code speaks char16_t; on Windows that is wchar_t's layout.
static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(LAUNCH_MB_OK == MB_OK && LAUNCH_MB_ICONERROR == MB_ICONERROR);
static_assert(LAUNCH_WAIT_INFINITE == INFINITE);

namespace {

// Only the pointer's type changes: no text is copied or converted, so the result lives as long as
// the caller's buffer.
const wchar_t* as_wide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}
wchar_t* as_wide(char16_t* text) {
    return reinterpret_cast<wchar_t*>(text);
}

// The null module asks for the launcher's own executable. A cut path comes back as size, which
// read_own_folder treats as failure.
uint32_t get_module_file_name(char16_t* file_name, uint32_t size) {
    return GetModuleFileNameW(nullptr, as_wide(file_name), size);
}

int create_process(const char16_t* application_name, char16_t* command_line, bool inherit_handles,
                   uint32_t creation_flags, const char16_t* current_directory, launch_process_info* info) {
    STARTUPINFOW startup{};
    // CreateProcessW reads the structure's size from cb, so it has to be set even though every
    // other field stays zero.
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(as_wide(application_name), as_wide(command_line), nullptr, nullptr,
                                        inherit_handles ? TRUE : FALSE, creation_flags, nullptr,
                                        as_wide(current_directory), &startup, &process);
    if (!started) return 0;
    // Both handles now belong to the caller; wait_for_game closes the thread's at once and the
    // process's after reading the exit code. On failure info is left untouched.
    info->process = process.hProcess;
    info->thread = process.hThread;
    info->process_id = process.dwProcessId;
    info->thread_id = process.dwThreadId;
    return 1;
}

int close_handle(void* handle) {
    return CloseHandle(handle);
}

uint32_t wait_for_single_object(void* handle, uint32_t milliseconds) {
    return WaitForSingleObject(handle, milliseconds);
}

int get_exit_code_process(void* process, uint32_t* exit_code) {
    // DWORD is a different type from uint32_t, so the call needs a local of its own; starting from
    // the caller's value leaves that value standing if the call fails.
    DWORD code = *exit_code;
    const BOOL read = GetExitCodeProcess(process, &code);
    *exit_code = code;
    return read;
}

int message_box(const char16_t* text, const char16_t* caption, uint32_t type) {
    return MessageBoxW(nullptr, as_wide(text), as_wide(caption), type);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // WinMain's own command-line argument is narrow and lacks the program name, which
    // launch_command_tail expects to skip.
    const launch_platform platform{reinterpret_cast<const char16_t*>(GetCommandLineW()),
                                   get_module_file_name,
                                   create_process,
                                   close_handle,
                                   wait_for_single_object,
                                   get_exit_code_process,
                                   message_box};
    // The cast keeps the bits, so an exit code above the int range, such as 0xC0000005, turns
    // negative here but reaches the launcher's parent unchanged.
    return static_cast<int>(launch_run(platform));
}
