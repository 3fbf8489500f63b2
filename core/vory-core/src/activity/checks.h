// The resolved checks: a while after a meeting decision was made into a backend task, or after a sent mail
// was noted against a task, the system asks whether that task is resolved. One background task wakes
// every ten minutes, reopens checks that were put off, creates new ones, and shows at most one check a day
// on a card.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "activity/items.h"
#include "vory/base/runtime.h"

namespace vory::core {

class Runtime;
class Store;
struct Card;

inline constexpr std::chrono::seconds kChecksFirstWait{60};
inline constexpr std::chrono::seconds kChecksCycleWait{600};
// The pass goes on creating or reopening checks only while fewer than this many are open.
inline constexpr std::int64_t kOpenChecksMax = 3;
inline constexpr std::int64_t kNoteCheckAgeMs = 86'400'000;
inline constexpr std::int64_t kCheckCardGapMs = 86'400'000;
inline constexpr std::string_view kLastCheckCardKey = "activity.last_check_card";

struct ResolvedCheckOutcome {
  std::vector<std::string> added;
  std::vector<std::string> reopened;
  std::optional<std::string> card;
};

using TaskIdSet = std::unordered_set<std::string>;

// Never fails: a failing step is skipped. `task_ids`: the ids of the user's open tasks, none when the
// task list is not this account's.
ResolvedCheckOutcome activity_checks_pass(Store& store, std::int64_t now_ms, bool busy,
                                          const std::optional<TaskIdSet>& task_ids, std::int32_t utc_offset_s);
std::int64_t activity_checks_open_count(Store& store);
// The time two weekdays (Monday to Friday, by the one offset) after base_ms.
std::int64_t check_due_time(std::int64_t base_ms, std::int32_t utc_offset_s);
Card check_card(const ActivityItem& item);

// Starts the card task on the runtime's executor; it runs for the life of the process.
void activity_checks_spawn(std::shared_ptr<Runtime> runtime);
// The card task itself (60 s, then every 600 s after a cycle ends).
Task<void> activity_checks_card(std::shared_ptr<Runtime> runtime);
// The local zone's offset from UTC at the instant, in seconds east.
std::int32_t local_utc_offset_s(std::int64_t unix_ms);

}  // namespace vory::core
