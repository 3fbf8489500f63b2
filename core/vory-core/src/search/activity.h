// Search over what was on screen: the screen log's day files and the screen entries of the day log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vory::core {

struct ActivityHit {
  std::string source;  // screen or day
  std::string date;
  std::string app;
  std::string bundle;
  std::string title;
  std::string snippet;
  std::optional<std::string> url;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool exact = false;
};

inline constexpr std::size_t kActivityHitLimit = 20;
inline constexpr std::size_t kScreenlogLineBudget = 200'000;
inline constexpr std::size_t kDaylogDayLimit = 120;
inline constexpr std::int64_t kActivityOverlapMs = 60'000;

// The snippet of `text` for the query (or, failing that, its first contained term), trimmed; nothing
// when neither occurs.
std::optional<std::string> search_activity_match(std::string_view query, const std::vector<std::string>& terms,
                                                 std::string_view text);
using ActivityKey = std::tuple<std::string, std::string, std::string>;
// True the first time a hit's (date, app, title) is seen, letter case ignored for app and title.
bool search_activity_seen(std::set<ActivityKey>& seen, const ActivityHit& hit);

// At most 20 hits, exact ones first, then newest first.
std::vector<ActivityHit> search_activity_run(const std::filesystem::path& data_dir, std::string_view q);

struct ActivityStatus {
  bool available = false;
  std::size_t days = 0;
};
ActivityStatus search_activity_status(const std::filesystem::path& data_dir);

}  // namespace vory::core
