#pragma once
// The nudge engine: it keeps the folder watcher on the folders the settings name (Downloads when
// enabled, then the chosen folders), records every saved file in the file index and, when the user is
// free, signed in and nudges are allowed, describes the file to the backend, whose suggestion becomes a
// nudge card; without one the file goes to the task-suggestion pass.
//
// One task, started by the runtime's opening; file events are handled one after another, each to its
// end, so a burst of saved files is worked off in order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cards.h"
#include "vory/base/runtime.h"
#include "watch/folders.h"
#include "watch/watch.h"

namespace vory::core {

class Runtime;
class Store;

inline constexpr std::string_view kNudgesLogTarget = "vory_core::nudges";
// kv: a JSON array of the file extensions never to ask the backend about.
inline constexpr std::string_view kNudgeNeverExtKey = "nudge_never_ext";
inline constexpr std::size_t kNudgeExcerptBytes = 4096;

// The never list; a missing value, or one that is not a JSON array of texts, is the empty list.
std::vector<std::string> nudges_never_ext_pref(Store& store);

// The watched folders of the stored settings (the defaults when none can be read).
std::vector<WatchedFolder> nudges_watched_folders(const Runtime& runtime);
std::vector<WatchedFolder> watched_folders_clone(const std::vector<WatchedFolder>& folders);

// The file name as UTF-8 (invalid bytes replaced); empty when the path has none.
std::string nudge_file_name(const std::filesystem::path& path);
// After the name's last '.', lower-cased; none for a name without '.', with its only '.' first, or "..".
std::optional<std::string> nudge_file_ext(std::string_view file_name);
// At most kNudgeExcerptBytes, cut back to the start of a character that the cut would split.
std::string nudge_excerpt(std::string_view text);
// RFC 3339 in UTC with "+00:00"; three fraction digits only when the milliseconds are not zero.
std::string nudge_saved_at(std::int64_t unix_ms);
// {"event":"file.saved","filename",…,"folder_kind",…,"saved_at",…,"size",…,"text_excerpt",…}.
nlohmann::json nudge_match_request(const std::string& file_name, const std::string& folder_label,
                                   const std::optional<std::string>& excerpt, std::uint64_t size,
                                   std::int64_t saved_at_ms);
// The nudge card of a match answer; none when it holds no `suggestion` object with text `id` and `title`.
std::optional<Card> nudge_card_from_answer(const nlohmann::json& answer, const std::string& file_name,
                                           const std::optional<std::string>& ext);

// True unless the managed policy disables the module "nudges".
bool policy_nudges_allowed(const Runtime& runtime);

// Handles one settled file: index, gates, never list, match, card or the task-suggestion pass.
Task<void> nudges_handle_file(std::shared_ptr<Runtime> runtime, FileChange change);

// The engine; runs until the runtime's settings channel closes.
Task<void> nudge_engine(std::shared_ptr<Runtime> runtime);

}  // namespace vory::core
