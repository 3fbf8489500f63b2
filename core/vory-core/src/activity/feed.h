// The activity feed: one list, newest first, of the decisions and checks of `activity_item`, the task
// evidence rows and the recorded meetings, page by page; the entry of one feed id; and the open evidence
// the Tasks view lists. Only reads; each statement takes the Store's mutex for itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "activity/items.h"
#include "task_activity/evidence.h"

namespace vory::core {

class Store;

struct ActivityFeedSource {
  std::string kind;  // meeting, file or mail
  std::optional<std::string> app;
  std::optional<std::string> domain;
  std::optional<std::string> name;
  std::optional<std::string> ext;
  bool operator==(const ActivityFeedSource&) const = default;
};

struct ActivityFeedAction {
  std::string id;
  std::string label;
  bool primary = false;
  bool operator==(const ActivityFeedAction&) const = default;
};

struct ActivityFeedItem {
  std::string id;
  std::string kind;  // decision, resolved_check, completed or work
  std::int64_t at_ms = 0;
  std::string title;
  std::optional<std::string> detail;
  std::optional<ActivityFeedSource> source;
  std::optional<std::string> task_id;
  std::optional<std::string> task_title;
  std::optional<std::string> meeting_id;
  std::string state;
  std::optional<std::string> prompt;
  std::vector<ActivityFeedAction> actions;
  std::optional<std::int64_t> undo_until_ms;
  bool operator==(const ActivityFeedItem&) const = default;
};

// Keys in field order; absent optionals are null, except undo_until_ms and the source's optional keys,
// which are left out.
nlohmann::ordered_json activity_feed_item_json(const ActivityFeedItem& item);

inline constexpr std::uint64_t kFeedDefaultLimit = 50;
inline constexpr std::uint64_t kFeedMaxLimit = 200;
// A page never ends inside a run of items of one time (all decisions of a meeting share theirs); the
// run is completed, up to this many items.
inline constexpr std::size_t kFeedTieRunMax = 1000;

ActivityFeedItem activity_feed_check_items(const ActivityItem& row);
ActivityFeedItem activity_feed_evidence_items(const TaskEvidence& row, std::int64_t now_ms);
// Recorded meetings that ended before before_ms, newest first.
std::vector<ActivityFeedItem> activity_feed_meetings(Store& store, std::int64_t before_ms, std::int64_t limit);
std::optional<std::string> feed_file_ext(std::string_view name);

// The page: at most `limit` (1 to 200, 50 when absent) items older than before_ms (none: all), more when
// the last time of the page is shared by further items.
std::vector<ActivityFeedItem> activity_feed(Store& store, std::optional<std::uint64_t> limit,
                                            std::optional<std::int64_t> before_ms, std::int64_t now_ms);
// The entry of a feed id; none when there is none or reading fails.
std::optional<ActivityFeedItem> activity_item_get(Store& store, std::string_view id, std::int64_t now_ms);
// An "ev:" id's row id: "ev:" then an optional sign and decimal digits that fit in 64 bits.
std::optional<std::int64_t> feed_evidence_id(std::string_view id);

// The open rows of the task (or, for none or "", the open suggestions of all tasks), newest first, as
// the Tasks view reads them. Throws the store's error.
nlohmann::ordered_json task_evidence_open_json(Store& store, const std::optional<std::string>& task_id);

}  // namespace vory::core
