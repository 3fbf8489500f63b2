// The user's recorded meetings, their folders and their private notes as the backend keeps them, read
// into the records the meeting screens show, and written back out in the shape the front end expects.
//
// The backend's JSON has changed shape over the years, so every field is looked up under a list of
// keys (camelCase, snake_case, older names) and free-text fields accept any JSON value. The readers
// never fail: they give a record or nothing. Nothing here is cached or stored on the device.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vory::core {

struct Participant {
  std::string name;                  // may be empty when email is present
  std::optional<std::string> email;  // holds an at sign
  bool is_host = false;
  bool operator==(const Participant&) const = default;
};

struct MeetingRecord {
  std::string id;  // never empty
  std::string title = "Untitled";
  std::string platform;
  std::string status = "done";
  std::vector<Participant> participants;
  std::vector<std::string> folder_ids;
  // The backend's own time texts; parsed only to order and for the processing test.
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> updated_at;
  // A preview: white space collapsed, at most kSummaryPreviewChars characters.
  std::optional<std::string> summary;
  bool operator==(const MeetingRecord&) const = default;
};

struct MeetingDetail {
  MeetingRecord meeting;  // its summary preview is always absent
  bool processing = false;
  std::string transcript;
  std::string summary;  // whole
  std::vector<std::string> action_items;
  std::string notes;       // the private notes as plain text
  std::string notes_html;  // the private notes as the backend gives them, trimmed
  bool notes_editable = true;
  nlohmann::ordered_json record;  // the meeting JSON without its large text fields, members as received
};

struct MeetingFolder {
  std::string id;
  std::string name;
  std::optional<std::string> color;
  bool pinned = false;
  std::int64_t position = 0;
  std::int64_t meeting_count = 0;
  bool operator==(const MeetingFolder&) const = default;
};

inline constexpr std::size_t kSummaryPreviewChars = 400;
// A meeting that ended or changed less than this long ago may still be worked on by the backend.
inline constexpr std::int64_t kProcessingWindowMs = 900'000;

// ---- readers -------------------------------------------------------------------------------------------

// Any JSON value as plain text, trimmed; none when blank.
std::optional<std::string> json_value_to_text(const nlohmann::json& value);
// The summary of a meeting: its detailed summary's `summary`, else `summaryText`, else `summary_text`.
std::optional<std::string> meeting_summary_from_json(const nlohmann::json& meeting);
// The item texts of an array of strings or {text} objects; blank items skipped, the rest kept as stored.
std::vector<std::string> meeting_json_text(const nlohmann::json& array);
// Attendee names: strings, or the first string of name/displayName/display_name/email; the part before
// an at sign.
std::vector<std::string> meeting_attendees_from_json(const nlohmann::json& array);
std::vector<Participant> meeting_participant_from_json(const nlohmann::json& array);
std::optional<MeetingRecord> meeting_record_from_json(const nlohmann::json& meeting);
std::optional<MeetingDetail> meeting_detail_from_json(const nlohmann::json& meeting, std::int64_t now_ms);
std::optional<MeetingFolder> meeting_folder_from_json(const nlohmann::json& folder);

// Newest `started_at` first; a time that is absent or does not parse counts as 0. Stable.
void meetings_cmp_by_time(std::vector<MeetingRecord>& records);

// Folders: pinned ones first, then by position; folders that tie keep the backend's order.
template <class F>
concept OrderedFolder = requires(const F& f) {
  { f.pinned } -> std::convertible_to<bool>;
  { f.position } -> std::convertible_to<std::int64_t>;
};
template <OrderedFolder F>
bool meeting_folder_before(const F& a, const F& b) {
  if (a.pinned != b.pinned) return a.pinned;
  return static_cast<std::int64_t>(a.position) < static_cast<std::int64_t>(b.position);
}
template <OrderedFolder F>
void meeting_folders_order(std::vector<F>& folders) {
  std::stable_sort(folders.begin(), folders.end(), [](const F& a, const F& b) { return meeting_folder_before(a, b); });
}

// ---- private notes -------------------------------------------------------------------------------------

// At least two bytes holding "<" directly followed by an ASCII letter, "!" or "/".
bool notes_look_like_markup(std::string_view notes);
// Whether the notes use no markup beyond paragraphs and line breaks (so a plain editor may take them).
bool notes_editable(std::string_view notes);
// The notes as plain text: line breaks for br and block ends, other tags dropped, the common entities
// decoded once, trailing line breaks removed.
std::string notes_html_to_text(std::string_view notes);

// ---- the front end's JSON form (keys in a fixed order) -----------------------------------------------

nlohmann::ordered_json participant_to_json(const Participant& participant);
// Adds `participants` to the object being written, unless the list is empty.
void meeting_participants_to_json(nlohmann::ordered_json& object, const std::vector<Participant>& participants);
nlohmann::ordered_json meeting_record_to_json(const MeetingRecord& record);
nlohmann::ordered_json meeting_detail_to_json(const MeetingDetail& detail);
nlohmann::ordered_json meeting_folder_to_json(const MeetingFolder& folder);

// ---- the replies of the read commands, from the backend's body ----

inline constexpr std::size_t kMeetingsListMax = 50;
// The items of a list answer: the body when it is an array, else its `data` when that is one; none
// otherwise.
const nlohmann::json* meeting_list_items(const nlohmann::json& body);
// The readable meetings, newest first, at most kMeetingsListMax.
nlohmann::ordered_json meetings_list_reply(const nlohmann::json& body);
// The readable folders, pinned first, then by position.
nlohmann::ordered_json meeting_folders_reply(const nlohmann::json& body);
// The meeting (the body's `data` when that is an object, else the body) in detail; none without a usable id.
std::optional<nlohmann::ordered_json> meeting_detail_reply(const nlohmann::ordered_json& body, std::int64_t now_ms);

}  // namespace vory::core
