// The launcher's run: own folder, game path and command line, then start the
// game, wait for it and hand back its exit code, or show the one error box.
#include "launcher/launch_run.h"

#include <array>

#include "launcher/launch_text.h"

namespace {

// The three buffers live for the whole run; static, as together they are too
// large to sit comfortably on the stack.
struct launch_buffers {
    std::array<char16_t, LAUNCH_BUFFER_CHARS> folder;
    std::array<char16_t, LAUNCH_BUFFER_CHARS> game_path;
    std::array<char16_t, LAUNCH_BUFFER_CHARS> command_line;
};

launch_buffers buffers;

bool read_own_folder(const launch_platform& platform, std::span<char16_t> folder) {
    const auto size = static_cast<uint32_t>(folder.size());
    const uint32_t written = platform.get_module_file_name(folder.data(), size);
    if (written == 0 || written >= size) return false;
    // The result is terminated; the cut keeps it terminated.
    return launch_cut_folder(folder.data());
}

uint32_t wait_for_game(const launch_platform& platform, const launch_process_info& info) {
    platform.close_handle(info.thread);
    platform.wait_for_single_object(info.process, LAUNCH_WAIT_INFINITE);
    uint32_t exit_code = 0;
    // A game whose exit code cannot be read counts as having ended with 0.
    if (platform.get_exit_code_process(info.process, &exit_code) == 0) exit_code = 0;
    platform.close_handle(info.process);
    return exit_code;
}

}  // namespace

uint32_t launch_run(const launch_platform& platform) {
    if (!read_own_folder(platform, buffers.folder)) return LAUNCH_EXIT_FAILED;
    launch_format_game_path(buffers.game_path, buffers.folder.data());
    const char16_t* tail = launch_command_tail(platform.raw_command_line);
    launch_format_command_line(buffers.command_line, buffers.game_path.data(), tail);

    launch_process_info info{};
    const int started = platform.create_process(buffers.game_path.data(), buffers.command_line.data(), false,
                                                0, buffers.folder.data(), &info);
    if (started == 0) {
        platform.message_box(LAUNCH_MISSING_TEXT, LAUNCH_MISSING_CAPTION, LAUNCH_MB_OK | LAUNCH_MB_ICONERROR);
        return LAUNCH_EXIT_FAILED;
    }
    return wait_for_game(platform, info);
}
