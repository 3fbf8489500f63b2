#pragma once
// What the cards and the nudge engine need of the day log's activity and task services: the
// task-suggestion pass over a saved file, the answers to task-suggestion and resolved-item cards, and
// the notice that the activity items changed. The day-log service implements it and installs itself on
// the runtime (Runtime::set_activity_link); until one is installed no task-suggestion or resolved-item
// card exists, the pass is skipped and presses on such cards answer the services' "gone" sentence.

#include <cstdint>
#include <optional>
#include <string>

#include "vory/base/runtime.h"

namespace vory::core {

// A saved file, as the task-suggestion pass weighs it.
struct FileEvidence {
  std::string file_name;
  std::string folder_label;  // "downloads" or "chosen"
  std::optional<std::string> excerpt;
};

inline constexpr std::string_view kSuggestionGone = "That suggestion is gone.";

class ActivityLink {
 public:
  virtual ~ActivityLink() = default;
  // May push a task-suggestion card ("nudge::task::…") through the card list; its outcome is not used.
  virtual Task<void> task_suggest_pass(FileEvidence evidence) = 0;
  // `action`: never, accept or undo. Replaces or removes the suggestion's card itself. None on success,
  // else the sentence for the user.
  virtual Task<std::optional<std::string>> task_suggestion_apply_action(std::string action,
                                                                        std::int64_t suggestion_id) = 0;
  // `action`: never, accept or not_now on the activity item `item_id`. None on success, else the
  // sentence for the user.
  virtual Task<std::optional<std::string>> activity_apply_action(std::string item_id, std::string action) = 0;
  // Tells the front end that the activity items changed.
  virtual void activity_changed_notify() = 0;
};

}  // namespace vory::core
