#pragma once
// The notice that an answer arrived while the panel was out of sight: one "Answer ready" card on the
// card list at a time, announced with `ask:ready`; and the applications the user spends most time in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "meetings/cards.h"
#include "vory/base/thread_annotations.h"

namespace vory::core {

class Runtime;

// The card and the `ask:ready` payload {"artifact","card_id","question","thread_id"}.
struct AskReadyNotice {
  Card card;
  nlohmann::ordered_json payload;
};
AskReadyNotice ask_ready_notice(const std::optional<std::string>& thread_id, const std::string& question, bool artifact,
                                std::int64_t now_ms);

// The last ask-ready card the card list took; one for the running program. Its lock is taken before
// the card list's own, never after it.
struct AskReadyLast {
  Mutex mutex;
  std::optional<std::string> card VORY_GUARDED_BY(mutex);
};

// Replaces the last ask-ready card with the notice's; answers the payload to send to all windows.
nlohmann::ordered_json ask_ready(Runtime& runtime, AskReadyLast& last, const std::optional<std::string>& thread_id,
                                 const std::string& question, bool artifact);
// Removes the last ask-ready card the card list took, if any.
void ask_ready_remove_last(Runtime& runtime, AskReadyLast& last);

struct TopApp {
  std::string label;
  std::int64_t minutes = 0;
};
nlohmann::ordered_json top_apps_json(const std::vector<TopApp>& apps);
// The eight apps with the most day-log time over the last seven local days (today first).
std::vector<TopApp> ask_top_apps_read(const std::filesystem::path& data_dir, std::int64_t now_ms);

}  // namespace vory::core
