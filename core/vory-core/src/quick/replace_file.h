#pragma once
// Writes a small file so that a reader sees the old content or the new, never a torn one: the bytes go
// to a temporary file in the same folder (created with any missing parents), are flushed, and the
// temporary file is renamed over the target. Two writers at once: the last rename wins.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vory::quick {

// False when the folder could not be made or the write or the rename failed (the temporary is removed);
// errno then tells why.
bool replace_file(const std::filesystem::path& target, std::string_view bytes);

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace vory::quick
