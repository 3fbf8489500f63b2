// The task-suggestion pass: one piece of evidence (a finished recording, a saved file, a sent mail) is
// matched against the user's open backend tasks; a match becomes a `task_evidence` row, the front end
// hears `task:evidence`, and a mail that looks as if it finished the task is offered on a card.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "task_activity/matching.h"
#include "vory/base/channel.h"
#include "vory/base/runtime.h"

namespace vory::core {

class Runtime;
class Store;

inline constexpr std::string_view kTaskSuggestNeverKey = "task_suggest_never";
inline constexpr std::string_view kTaskSuggestLastCardKey = "task_suggest_last_card";
inline constexpr std::string_view kTaskCardPrefix = "nudge::task::";
inline constexpr std::string_view kTierNudgeTask = "nudge:task";

// Evidence older than this goes at the start of every pass.
inline constexpr std::int64_t kEvidenceKeepMs = 1'209'600'000;
// Recent file evidence; the least time between two cards for one task.
inline constexpr std::int64_t kEvidenceDayMs = 86'400'000;
// The same file for the same task is not recorded twice within this time.
inline constexpr std::int64_t kSameFileMs = 600'000;

// Never fails; every outcome ends inside the pass.
Task<void> task_suggest_pass(std::shared_ptr<Runtime> runtime, EvidenceSource source);

// The process-wide channel of task ids with new evidence (64 kept), heard as `task:evidence`.
BroadcastSender<std::string>& task_evidence_channel();
void publish_task_evidence(const std::string& task_id);

// The never list; missing or unreadable counts as empty.
std::vector<std::string> load_never_list(Store& store);
std::map<std::string, std::int64_t> load_last_card_map(Store& store);
bool may_show_task_card(Store& store, std::string_view task_id, std::int64_t now_ms);
void note_task_card_shown(Store& store, const std::string& task_id, std::int64_t now_ms);

// At most 60 characters; a longer title is cut there (again at its last blank past byte 30) and gets "…".
std::string short_task_title(std::string_view title);

}  // namespace vory::core
