// The readers of the screen log's day files that other features use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vory::core {

inline constexpr std::string_view kScreenlogFolder = "screenlog";

struct ScreenSubItem {
  std::string kind, from, subject, snippet;
  std::optional<std::string> url;
  std::optional<std::int64_t> at;
};

// One line of a screen-log day file.
struct ScreenItem {
  std::string app, bundle, title;
  std::optional<std::string> url;
  std::string excerpt;
  std::vector<ScreenSubItem> items;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// The item a line holds; throws vory::Error when the line is not a JSON object of that shape.
ScreenItem screenlog_item_from_json(std::string_view line);

// The day keys of the folder's "%Y-%m-%d.jsonl" files, newest first; empty for a missing folder.
std::vector<std::string> list_jsonl_files(const std::filesystem::path& folder);

}  // namespace vory::core
