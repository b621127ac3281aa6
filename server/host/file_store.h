// Files the server keeps for the host (the ban list, the allow-list, the
// admin token): read whole with a bound, and replaced whole, so that a crash
// at any moment leaves the old file or the new one, never a torn one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

constexpr size_t FILE_STORE_MAX_BYTES = 256u << 20;

// The whole file; false with the system's reason (or "larger than …").
// `missing` tells a file that does not exist from one that cannot be read.
bool file_read_whole(const std::string& path, std::string& out, std::string& reason, bool* missing = nullptr);
// Writes `bytes` to a temporary file in the same folder, flushes it to disk,
// renames it over `path` and flushes the folder. On failure the old file is
// untouched and the temporary one removed.
bool file_replace_whole(const std::string& path, std::string_view bytes, std::string& reason);
// Creates `path` with `bytes`, readable and writable by its owner only;
// false when it exists or cannot be made.
bool file_create_private(const std::string& path, std::string_view bytes, std::string& reason);
// True when the file can be read or written by others than its owner (never
// on Windows, whose folders carry the access rules).
bool file_is_shared(const std::string& path);
