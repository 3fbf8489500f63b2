// Prefs: the user's settings, stored as one compact JSON document under the key `prefs`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vory::core {

class Store;

inline constexpr std::string_view kPrefsKey = "prefs";

// Fields in declaration order; the JSON names are the field names and the writer keeps this order.
struct Prefs {
  bool dictation_enabled = true;
  std::string dictation_key = "left_ctrl";
  std::string handsfree_shortcut;  // empty: none
  bool dictation_cleanup = true;
  std::string dictation_language = "en";
  std::string dictation_engine = "auto";
  std::vector<std::string> meeting_languages = {"en"};
  bool clipboard_history = true;
  std::vector<std::string> folders;
  bool watch_downloads = false;
  bool ask_sees_screen = true;
  std::string ask_shortcut = "Control+Space";
  std::string capture_shortcut = "Control+Shift+S";
  bool meeting_snapshots = true;
  std::uint32_t silence_minutes = 20;
  bool keep_model_warm = true;
  std::vector<std::string> labs;
  bool screen_activity = true;
  bool screen_activity_summarise = false;
  std::vector<std::string> screen_activity_excluded;

  bool operator==(const Prefs&) const = default;
};

// The one table of field names, in declaration order.
enum class PrefsField : std::uint8_t {
  dictation_enabled,
  dictation_key,
  handsfree_shortcut,
  dictation_cleanup,
  dictation_language,
  dictation_engine,
  meeting_languages,
  clipboard_history,
  folders,
  watch_downloads,
  ask_sees_screen,
  ask_shortcut,
  capture_shortcut,
  meeting_snapshots,
  silence_minutes,
  keep_model_warm,
  labs,
  screen_activity,
  screen_activity_summarise,
  screen_activity_excluded,
};
inline constexpr std::size_t kPrefsFieldCount = 20;
std::string_view prefs_field_name(PrefsField field);

Prefs prefs_default();

// The strict reader. An object (or an array of the fields in declaration order) whose known members all
// have their field's type; unknown members are skipped and missing fields take their defaults. A value
// of the wrong type (null included), a field given twice (also once as `languages` and once as
// `meeting_languages`), malformed JSON or anything but white space after the value fails the whole
// document: the error text says why.
Prefs prefs_from_json(std::string_view text);

// Compact JSON, the 20 keys in declaration order.
std::string prefs_save(const Prefs& prefs);

// The same 20 fields as a JSON object value, for readers that look fields up by name.
nlohmann::ordered_json prefs_to_json_value(const Prefs& prefs);

// The stored document, parsed; nothing when the key is absent or the document is unreadable (the stored
// text is left as it is until the next save). Logs nothing.
std::optional<Prefs> load_prefs(Store& store);
// The stored preferences, or the defaults when the key is absent or unreadable.
Prefs load_prefs_or_default(Store& store);

// For a caller that must not act on defaults taken for settings it could not read: the stored document,
// the defaults when the key is absent, or why the stored text could not be read or parsed.
struct StoredPrefs {
  Prefs prefs = prefs_default();
  std::optional<std::string> unreadable;
};
StoredPrefs read_stored_prefs(Store& store);

}  // namespace vory::core
