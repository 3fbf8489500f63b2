// The user's answers to one task suggestion (a `task_evidence` row): accept (mark the backend task done,
// or add a note to it), dismiss, undo an accepted "done" within 30 seconds, and never suggest for that
// task again. Every entry point (the command, the activity feed's "ev:" items and the card buttons) ends
// here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "task_activity/evidence.h"
#include "vory/base/runtime.h"

namespace vory::core {

class Runtime;
class Store;

inline constexpr std::string_view kSuggestionGone = "That suggestion is gone.";
inline constexpr std::string_view kDoneCardPrefix = "nudge-done::task::";
// An accepted "done" may be undone this long after (exactly this long included).
inline constexpr std::int64_t kSuggestionUndoMs = 30'000;

// None on success, else the sentence for the user. Two actions on one row run one after the other; the
// second finds the row as the first left it.
Task<std::optional<std::string>> task_suggestion_apply_action(std::shared_ptr<Runtime> runtime,
                                                              std::int64_t evidence_id, std::string action);

// The note left on the task when the suggestion is accepted.
std::string task_evidence_note_text(Store& store, const TaskEvidence& row);

}  // namespace vory::core
