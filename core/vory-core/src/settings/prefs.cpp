#include "prefs.h"

#include <fmt/format.h>

#include <array>
#include <bitset>
#include <limits>

#include "store/store.h"
#include "vory/base/error.h"

namespace vory::core {

namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, kPrefsFieldCount> kFieldNames = {
    "dictation_enabled",
    "dictation_key",
    "handsfree_shortcut",
    "dictation_cleanup",
    "dictation_language",
    "dictation_engine",
    "meeting_languages",
    "clipboard_history",
    "folders",
    "watch_downloads",
    "ask_sees_screen",
    "ask_shortcut",
    "capture_shortcut",
    "meeting_snapshots",
    "silence_minutes",
    "keep_model_warm",
    "labs",
    "screen_activity",
    "screen_activity_summarise",
    "screen_activity_excluded",
};

// The older name of meeting_languages, still read.
constexpr std::string_view kLanguagesAlias = "languages";

std::optional<PrefsField> field_for_key(std::string_view key) {
  if (key == kLanguagesAlias) return PrefsField::meeting_languages;
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == key) return static_cast<PrefsField>(i);
  }
  return std::nullopt;
}

std::string type_name(const json& value) {
  if (value.is_number_float()) return "a floating-point number";
  if (value.is_number_integer()) return "an integer";
  if (value.is_string()) return "a string";
  if (value.is_boolean()) return "a boolean";
  if (value.is_null()) return "null";
  if (value.is_array()) return "an array";
  return "an object";
}

[[noreturn]] void wrong_type(PrefsField field, const json& value, const char* expected) {
  throw vory::Error(
      fmt::format("invalid type for {}: {}, expected {}", prefs_field_name(field), type_name(value), expected));
}

bool read_bool(PrefsField field, const json& value) {
  if (!value.is_boolean()) wrong_type(field, value, "a boolean");
  return value.get<bool>();
}

std::string read_text(PrefsField field, const json& value) {
  if (!value.is_string()) wrong_type(field, value, "a string");
  return value.get<std::string>();
}

std::vector<std::string> read_list(PrefsField field, const json& value) {
  if (!value.is_array()) wrong_type(field, value, "an array of strings");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const json& item : value) {
    if (!item.is_string()) wrong_type(field, item, "a string in the array");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::uint32_t read_u32(PrefsField field, const json& value) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= kMax) {
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() == 0) return 0;
  wrong_type(field, value, "an unsigned 32-bit integer");
}

void set_field(Prefs& p, PrefsField field, const json& v) {
  switch (field) {
    case PrefsField::dictation_enabled:
      p.dictation_enabled = read_bool(field, v);
      break;
    case PrefsField::dictation_key:
      p.dictation_key = read_text(field, v);
      break;
    case PrefsField::handsfree_shortcut:
      p.handsfree_shortcut = read_text(field, v);
      break;
    case PrefsField::dictation_cleanup:
      p.dictation_cleanup = read_bool(field, v);
      break;
    case PrefsField::dictation_language:
      p.dictation_language = read_text(field, v);
      break;
    case PrefsField::dictation_engine:
      p.dictation_engine = read_text(field, v);
      break;
    case PrefsField::meeting_languages:
      p.meeting_languages = read_list(field, v);
      break;
    case PrefsField::clipboard_history:
      p.clipboard_history = read_bool(field, v);
      break;
    case PrefsField::folders:
      p.folders = read_list(field, v);
      break;
    case PrefsField::watch_downloads:
      p.watch_downloads = read_bool(field, v);
      break;
    case PrefsField::ask_sees_screen:
      p.ask_sees_screen = read_bool(field, v);
      break;
    case PrefsField::ask_shortcut:
      p.ask_shortcut = read_text(field, v);
      break;
    case PrefsField::capture_shortcut:
      p.capture_shortcut = read_text(field, v);
      break;
    case PrefsField::meeting_snapshots:
      p.meeting_snapshots = read_bool(field, v);
      break;
    case PrefsField::silence_minutes:
      p.silence_minutes = read_u32(field, v);
      break;
    case PrefsField::keep_model_warm:
      p.keep_model_warm = read_bool(field, v);
      break;
    case PrefsField::labs:
      p.labs = read_list(field, v);
      break;
    case PrefsField::screen_activity:
      p.screen_activity = read_bool(field, v);
      break;
    case PrefsField::screen_activity_summarise:
      p.screen_activity_summarise = read_bool(field, v);
      break;
    case PrefsField::screen_activity_excluded:
      p.screen_activity_excluded = read_list(field, v);
      break;
  }
}

}  // namespace

std::string_view prefs_field_name(PrefsField field) { return kFieldNames[static_cast<std::size_t>(field)]; }

Prefs prefs_default() { return Prefs{}; }

Prefs prefs_from_json(std::string_view text) {
  // The DOM keeps only the last of two equal keys, so duplicates of a field are caught while parsing:
  // the callback sees every member name of the top-level object (depth 1) as it is read.
  std::bitset<kPrefsFieldCount> seen;
  std::optional<PrefsField> duplicate;
  auto watch_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (auto field = field_for_key(parsed.get_ref<const std::string&>())) {
        const auto bit = static_cast<std::size_t>(*field);
        if (seen.test(bit) && !duplicate) duplicate = field;
        seen.set(bit);
      }
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), watch_keys);
  } catch (const json::exception& e) {
    throw vory::Error(e.what());
  }
  Prefs prefs = prefs_default();
  if (doc.is_object()) {
    if (duplicate) throw vory::Error(fmt::format("duplicate field {}", prefs_field_name(*duplicate)));
    for (const auto& [key, value] : doc.items()) {
      if (auto field = field_for_key(key)) set_field(prefs, *field, value);
    }
  } else if (doc.is_array()) {
    if (doc.size() > kPrefsFieldCount) {
      throw vory::Error(fmt::format("invalid length {}, expected at most {} fields", doc.size(), kPrefsFieldCount));
    }
    for (std::size_t i = 0; i < doc.size(); ++i) set_field(prefs, static_cast<PrefsField>(i), doc[i]);
  } else {
    throw vory::Error(fmt::format("invalid type: {}, expected the prefs object", type_name(doc)));
  }
  return prefs;
}

nlohmann::ordered_json prefs_to_json_value(const Prefs& p) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["dictation_enabled"] = p.dictation_enabled;
  o["dictation_key"] = p.dictation_key;
  o["handsfree_shortcut"] = p.handsfree_shortcut;
  o["dictation_cleanup"] = p.dictation_cleanup;
  o["dictation_language"] = p.dictation_language;
  o["dictation_engine"] = p.dictation_engine;
  o["meeting_languages"] = p.meeting_languages;
  o["clipboard_history"] = p.clipboard_history;
  o["folders"] = p.folders;
  o["watch_downloads"] = p.watch_downloads;
  o["ask_sees_screen"] = p.ask_sees_screen;
  o["ask_shortcut"] = p.ask_shortcut;
  o["capture_shortcut"] = p.capture_shortcut;
  o["meeting_snapshots"] = p.meeting_snapshots;
  o["silence_minutes"] = p.silence_minutes;
  o["keep_model_warm"] = p.keep_model_warm;
  o["labs"] = p.labs;
  o["screen_activity"] = p.screen_activity;
  o["screen_activity_summarise"] = p.screen_activity_summarise;
  o["screen_activity_excluded"] = p.screen_activity_excluded;
  return o;
}

std::string prefs_save(const Prefs& prefs) {
  // Texts that reached a Prefs record as invalid UTF-8 are written with U+FFFD rather than refused.
  return prefs_to_json_value(prefs).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Prefs> load_prefs(Store& store) {
  // Unreadable settings, a failed read included, mean the defaults; the caller decides, and the stored
  // text stays as it is. A caller that must not act on defaults reads the key itself.
  try {
    const std::optional<std::string> text = store_get_kv(store, kPrefsKey);
    if (!text) return std::nullopt;
    return prefs_from_json(*text);
  } catch (const vory::Error&) {
    return std::nullopt;
  }
}

Prefs load_prefs_or_default(Store& store) { return load_prefs(store).value_or(prefs_default()); }

StoredPrefs read_stored_prefs(Store& store) {
  StoredPrefs out;
  try {
    if (const std::optional<std::string> text = store_get_kv(store, kPrefsKey)) out.prefs = prefs_from_json(*text);
  } catch (const std::exception& e) {
    out.unreadable = e.what();
  }
  return out;
}

}  // namespace vory::core
