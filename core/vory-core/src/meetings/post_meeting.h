// After a recording stops the backend works out the meeting's notes: summary, title, participants and
// action items. Post-meeting processing waits for them on a schedule of growing waits, settles the
// final title, records the action items as `decision` activity items, shows the "Notes are ready" card
// and tells the front end. If the notes never come, or the user signs out, it ends quietly.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cards.h"
#include "vory/base/runtime.h"
#include "vory/base/sync.h"
#include "vory/base/thread_annotations.h"

namespace vory::core {

class Runtime;
class Store;

// Seconds waited before each attempt: the first comes 5 s after the finish, the last about 16
// minutes after it, when a backend that hasn't made notes yet is not going to.
inline constexpr std::array<int, 15> kNotesWaitsSeconds = {5,  10, 15,  20,  30,  30,  45, 60,
                                                           60, 90, 120, 120, 120, 120, 120};
// The backend names a meeting a little after its summary is ready; it gets three more looks.
inline constexpr std::chrono::seconds kTitleSettleWait{6};
inline constexpr int kTitleSettleTries = 3;
inline constexpr std::size_t kDecisionsMax = 30;
inline constexpr std::size_t kDecisionTitleChars = 300;

struct PostMeetingInput {
  std::string session_id;
  std::string local_title;                    // the title the finish settled
  std::optional<std::string> platform_label;  // the platform's display name
  std::int64_t started_at_ms = 0;
};

// The sessions whose processing runs, so a second finish of the same session starts nothing.
class PostMeetingSessions {
 public:
  // False when the id was there already.
  bool insert(const std::string& session_id);
  void remove(const std::string& session_id);
  bool contains(const std::string& session_id) const;

 private:
  mutable Mutex mutex_;
  std::set<std::string> ids_ VORY_GUARDED_BY(mutex_);
};

// ---- the rules, over plain values ----

// The response's `data` when it is an object that has one (whatever its type), else the response.
const nlohmann::json& post_meeting_root(const nlohmann::json& response);
// Whether the root holds a summary yet (detailed summary, then summary text, in that order).
bool post_meeting_notes_ready(const nlohmann::json& root);
// The root's `title` when naming accepts it as a meeting's name.
std::optional<std::string> post_meeting_title(const nlohmann::json& root);
// The names of participants, attendees or speakers, whichever list first names someone.
std::vector<std::string> post_meeting_participants(const nlohmann::json& root);
// An RFC 3339 (or offset-less UTC) time as Unix ms.
std::optional<std::int64_t> iso_to_epoch_ms(const std::optional<std::string>& text);

// Inserts up to kDecisionsMax decision rows for the meeting in one transaction, unless it has some
// already; answers how many went in. A store failure inserts none and is logged.
std::uint32_t post_meeting_store_decisions(Store& store, const std::string& session_id,
                                           const std::vector<std::string>& action_items, const std::string& final_title,
                                           std::int64_t at_ms);

Card notes_ready_card(const PostMeetingInput& input, const std::string& final_title, std::uint32_t decisions);

// The task itself; it keeps the runtime alive while it runs and takes the session out of the runtime's
// post-meeting sessions when it ends.
Task<void> process_meeting_notes(std::shared_ptr<Runtime> runtime, PostMeetingInput input);

}  // namespace vory::core
