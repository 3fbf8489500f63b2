#pragma once
// The notice that an answer arrived while the panel was out of sight: one "Answer ready" card on the
// card list at a time, announced with `ask:ready`; and the applications the user spends most time in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cards.h"

namespace vory::core {

class Runtime;

// The card and the `ask:ready` payload {"artifact","card_id","question","thread_id"}.
struct AskReadyNotice {
  Card card;
  nlohmann::ordered_json payload;
};
AskReadyNotice ask_ready_notice(const std::optional<std::string>& thread_id, const std::string& question, bool artifact,
                                std::int64_t now_ms);

// Replaces the last ask-ready card with the notice's; answers the payload to send to all windows.
nlohmann::ordered_json ask_ready(Runtime& runtime, const std::optional<std::string>& thread_id,
                                 const std::string& question, bool artifact);
// Removes the last ask-ready card the card list took, if any.
void ask_ready_remove_last(Runtime& runtime);

struct TopApp {
  std::string label;
  std::int64_t minutes = 0;
};
nlohmann::ordered_json top_apps_json(const std::vector<TopApp>& apps);
// The eight apps with the most day-log time over the last seven local days (today first).
std::vector<TopApp> ask_top_apps_read(const std::filesystem::path& data_dir, std::int64_t now_ms);

}  // namespace vory::core
