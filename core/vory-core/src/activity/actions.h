// The user's answers to activity entries: a decision made into a backend task or dismissed, a resolved
// check answered done, not yet or never, and the evidence entries handed on to the task suggestions.
// The answer is the entry as it now is, or a sentence for the user.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "activity/feed.h"
#include "vory/base/runtime.h"

namespace vory::core {

class Runtime;

inline constexpr std::string_view kItemGone = "That item is gone.";
inline constexpr std::string_view kAlreadyHandled = "That was already handled.";
inline constexpr std::string_view kCheckNote = "Marked done from the desktop: confirmed resolved when Vory asked.";

// The entry after the action, or the sentence for the user.
using ActivityAnswer = std::variant<ActivityFeedItem, std::string>;

// Two actions on one entry run one after the other; the second finds the entry as the first left it.
Task<ActivityAnswer> activity_apply_action(std::shared_ptr<Runtime> runtime, std::string id, std::string action);

// The id of a task the backend made: the top-level "id", else that of its "task"; a number in decimal,
// a non-empty string as it is; none otherwise (or for a body that is not JSON).
std::optional<std::string> created_task_id(std::string_view body);

}  // namespace vory::core
