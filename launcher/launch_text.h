// The launcher's four text operations on UTF-16 text: the folder from the
// module path, the game path, the command-line tail and the game's command
// line. Pure functions, so they build and are tested on any system.
#pragma once

#include <cstddef>
#include <span>

// Every launcher buffer holds this many UTF-16 units, terminator included.
constexpr size_t LAUNCH_BUFFER_CHARS = 32768;

constexpr char16_t LAUNCH_GAME_FILE[] = u"\\Vantrel.exe";
constexpr char16_t LAUNCH_PLAY_SWITCH[] = u" --play";
constexpr char16_t LAUNCH_TAIL_SEPARATOR[] = u" ";
constexpr char16_t LAUNCH_MISSING_TEXT[] = u"Vantrel.exe was not found next to this file.";
constexpr char16_t LAUNCH_MISSING_CAPTION[] = u"Vantrel";

// Ends the module path at its last backslash so it names the folder. False
// (path untouched) when there is no backslash to cut at.
bool launch_cut_folder(char16_t* path);

// out = folder + "\Vantrel.exe". Truncated, and always terminated, when it
// does not fit.
void launch_format_game_path(std::span<char16_t> out, const char16_t* folder);

// The raw command line without the program name and the blanks after it; a
// pointer into raw (or to an empty text when raw is null), never re-quoted.
const char16_t* launch_command_tail(const char16_t* raw);

// out = '"' + game path + '"' + " --play" + (" " + tail when tail is not
// empty). Truncated, and always terminated, when it does not fit.
void launch_format_command_line(std::span<char16_t> out, const char16_t* game_path, const char16_t* tail);
