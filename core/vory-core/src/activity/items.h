// The `activity_item` table of vory.db: the decisions of recorded meetings and the "Was this resolved?"
// checks, their states and the rule by which a check's state moves; the channel on which every change of
// activity items is announced; and the per-row guard that keeps two answers to one row apart.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/sqlite.h"
#include "vory/base/channel.h"
#include "vory/base/runtime.h"
#include "vory/base/sync.h"
#include "vory/base/thread_annotations.h"

namespace vory::core {

class Store;

inline constexpr std::string_view kActivityTarget = "vory_core::activity";

// Every statement that reads whole rows selects these, in this order.
inline constexpr std::string_view kActivityItemColumns =
    "id, kind, at_ms, title, detail, source_name, meeting_id, task_id, ref, origin, state, until_ms, resolved_ms, "
    "carded_ms";

struct ActivityItem {
  std::string id;
  std::string kind;
  std::int64_t at_ms = 0;
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::string> source_name;
  std::optional<std::string> meeting_id;
  std::optional<std::string> task_id;
  std::optional<std::string> ref;
  std::optional<std::string> origin;
  std::string state;
  std::optional<std::int64_t> until_ms;
  std::optional<std::int64_t> resolved_ms;
  std::optional<std::int64_t> carded_ms;
  bool operator==(const ActivityItem&) const = default;
};

// A check put off with "not_now" may be asked again this long after.
inline constexpr std::int64_t kCheckNotNowMs = 172'800'000;

// A row of a statement selecting kActivityItemColumns; a NULL or mistyped required column throws.
ActivityItem activity_item_from_row(const sql::Query& q);
std::optional<ActivityItem> activity_item_load(Store& store, std::string_view id);
// No error for an id without a row.
void activity_item_set_state(Store& store, std::string_view id, std::string_view state,
                             std::optional<std::int64_t> until_ms, std::int64_t resolved_ms);

struct CheckStep {
  std::string state;
  std::optional<std::int64_t> until_ms;
  bool operator==(const CheckStep&) const = default;
};
// The state a check moves to on the action; none when the action is not allowed in that state.
std::optional<CheckStep> activity_check_next_state(std::string_view state, std::string_view action,
                                                   std::int64_t now_ms);

// ---- the change channel (16 kept; a notice sent while nobody listens is lost) ----
struct ActivityChanged {};
BroadcastSender<ActivityChanged>& activity_changed_channel();
void activity_changed_notify();

// ---- one answer per row at a time ----
// A second action on a row waits for the first to end and then reads the row afresh, so a double click
// finds the row handled instead of repeating the backend change. Other rows are not held up. Keys are
// the row's feed id ("ev:12", "fu:…", "rc:…").
struct RowLock {
  std::shared_ptr<AsyncMutex> mutex;  // keeps the row's entry alive while held
  AsyncLockGuard guard;               // released first
};
class RowGuards {
 public:
  static RowGuards& instance();
  Task<RowLock> lock(std::string key);

 private:
  Mutex mutex_;
  std::map<std::string, std::weak_ptr<AsyncMutex>, std::less<>> rows_ VORY_GUARDED_BY(mutex_);
};

}  // namespace vory::core

namespace vory::core {

// The store write that follows a successful backend change: tried once more when it fails. A second
// failure is logged with the row, saying the backend change stands; the answer is the store's text.
std::optional<std::string> store_write_after_backend(std::string_view target, std::string_view row,
                                                     const std::function<void()>& write);

}  // namespace vory::core
