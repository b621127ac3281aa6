// The launcher's run from start to end, written against a seam of the six
// Windows calls it makes, so that the whole run can be driven by a fake
// platform in a native test. main_windows.cpp binds the seam to the real calls.
#pragma once

#include <cstdint>

// The values the run passes to the platform, equal to the Windows constants
// (main_windows.cpp checks that at compile time).
constexpr uint32_t LAUNCH_MB_OK = 0x00000000;
constexpr uint32_t LAUNCH_MB_ICONERROR = 0x00000010;
constexpr uint32_t LAUNCH_WAIT_INFINITE = 0xFFFFFFFF;

constexpr int LAUNCH_EXIT_FAILED = 1;

// The handles and ids CreateProcessW fills in.
struct launch_process_info {
    void* process;
    void* thread;
    uint32_t process_id;
    uint32_t thread_id;
};

// One pointer per platform call, in the shape of the Windows call. The ones
// the run always passes as "none" (module, security attributes, environment,
// owner window) and the start-up record, which is always all zero but its
// size, are left to the binding; inherit_handles and creation_flags stay so a
// test can see them.
struct launch_platform {
    // The raw command line, program name included; may be null.
    const char16_t* raw_command_line;
    // Characters written; 0 on failure, size when the path was cut.
    uint32_t (*get_module_file_name)(char16_t* file_name, uint32_t size);
    // Non-zero on success.
    int (*create_process)(const char16_t* application_name, char16_t* command_line, bool inherit_handles,
                          uint32_t creation_flags, const char16_t* current_directory,
                          launch_process_info* info);
    int (*close_handle)(void* handle);
    uint32_t (*wait_for_single_object)(void* handle, uint32_t milliseconds);
    int (*get_exit_code_process)(void* process, uint32_t* exit_code);
    int (*message_box)(const char16_t* text, const char16_t* caption, uint32_t type);
};

// Starts the game beside the launcher, waits for it and returns the exit code
// the launcher ends with.
uint32_t launch_run(const launch_platform& platform);
