#include "search/extract.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "search/search.h"
#include "search/sheets/sheets.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

enum class Kind { none, plain, sheet };

Kind kind_of(std::string_view ext) {
  static constexpr std::array<std::string_view, 6> kPlain = {"md", "txt", "csv", "tsv", "log", "json"};
  static constexpr std::array<std::string_view, 4> kSheet = {"xls", "ods", "xlsx", "xlsm"};
  for (std::string_view e : kPlain) {
    if (ext == e) return Kind::plain;
  }
  for (std::string_view e : kSheet) {
    if (ext == e) return Kind::sheet;
  }
  return Kind::none;
}

std::string cut(std::string text) {
  if (text.size() > kExtractedTextLimit) text.resize(utf8::truncate(text, kExtractedTextLimit).size());
  return text;
}

std::optional<std::string> read_plain(const std::filesystem::path& path) {
  std::optional<std::string> bytes = read_file_prefix(path, kExtractedTextLimit);
  if (!bytes) return std::nullopt;
  return cut(utf8::make_valid(*bytes));
}

}  // namespace

std::optional<std::string> read_file_prefix(const std::filesystem::path& path, std::size_t limit) {
  const int fd = sheets::open_regular_file(path);
  if (fd < 0) return std::nullopt;
  std::string bytes(limit, '\0');
  std::size_t done = 0;
  bool failed = false;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  bytes.resize(done);
  return bytes;
}

std::string path_text(const std::filesystem::path& path) { return utf8::make_valid(path.native()); }

std::string path_name_text(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return utf8::make_valid(name.native());
}

std::optional<std::string> file_extension_as_written(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return utf8::make_valid(name.substr(dot + 1));
}

std::optional<std::string> file_extension(const std::filesystem::path& path) {
  std::optional<std::string> ext = file_extension_as_written(path);
  if (!ext) return std::nullopt;
  return unicode_lower(*ext);
}

std::optional<std::string> extract_file_text(const std::filesystem::path& path) {
  const std::optional<std::string> ext = file_extension(path);
  if (!ext) return std::nullopt;
  switch (kind_of(*ext)) {
    case Kind::plain:
      return read_plain(path);
    case Kind::sheet: {
      std::optional<std::string> text =
          sheets::first_sheet_text(path, *file_extension_as_written(path), kExtractedTextLimit);
      if (!text) return std::nullopt;
      return cut(utf8::make_valid(*text));
    }
    case Kind::none:
      break;
  }
  return std::nullopt;
}

}  // namespace vory::core
