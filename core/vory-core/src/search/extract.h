// The searchable text of one file: plain text formats read as UTF-8, spreadsheets as the tab-separated
// lines of their first sheet. At most 65,536 bytes, cut at a character boundary.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vory::core {

inline constexpr std::size_t kExtractedTextLimit = 65'536;

// The extension of the path's last component, as written (nothing for "..", a name without a dot, or
// one whose only dot is its first character).
std::optional<std::string> file_extension_as_written(const std::filesystem::path& path);
// The same, lower-cased with full Unicode lower-casing.
std::optional<std::string> file_extension(const std::filesystem::path& path);

// At most `limit` bytes from the start of a regular file, opened without blocking (a FIFO or device is
// refused); nothing when it cannot be opened or read.
std::optional<std::string> read_file_prefix(const std::filesystem::path& path, std::size_t limit);

// Absent when the file is of no known kind, is not a regular file, or cannot be opened or read. Reads
// the file and nothing else; logs nothing.
std::optional<std::string> extract_file_text(const std::filesystem::path& path);

// The path as text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);
// The last component as text; empty when the path has none (a root, "..", ".").
std::string path_name_text(const std::filesystem::path& path);

}  // namespace vory::core
