#include "dictation/dictionary.h"

#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "runtime/runtime.h"
#include "search/search.h"
#include "store/store.h"
#include "text/text.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (!utf8::decode_at(text, pos)) ++pos;
    ++n;
  }
  return n;
}

std::optional<DictionaryEntry> entry_from_json(const nlohmann::json& e) {
  if (e.is_array()) {
    if (e.size() != 2 || !e[0].is_string() || !e[1].is_string()) return std::nullopt;
    return DictionaryEntry{e[0].get<std::string>(), e[1].get<std::string>()};
  }
  if (!e.is_object()) return std::nullopt;
  const auto from = e.find("from");
  const auto to = e.find("to");
  if (from == e.end() || to == e.end() || !from->is_string() || !to->is_string()) return std::nullopt;
  return DictionaryEntry{from->get<std::string>(), to->get<std::string>()};
}

}  // namespace

std::vector<DictionaryEntry> dictionary_builtin() {
  return {{"vorri", "Vory"},   {"vorie", "Vory"}, {"forey", "Vory"},
          {"four ee", "Vory"}, {"v ory", "Vory"}, {"voree", "Vory"}};
}

std::optional<std::vector<DictionaryEntry>> dictionary_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<DictionaryEntry> out;
  out.reserve(value.size());
  for (const nlohmann::json& e : value) {
    std::optional<DictionaryEntry> entry = entry_from_json(e);
    if (!entry) return std::nullopt;
    out.push_back(std::move(*entry));
  }
  return out;
}

std::optional<std::vector<DictionaryEntry>> dictionary_parse(std::string_view text) {
  // The decoded value keeps only the last of repeated members, so repeats are found while parsing.
  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case nlohmann::json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        if (!open_objects.empty()) {
          const std::string k = parsed.get<std::string>();
          if (!open_objects.back().insert(k).second && (k == "from" || k == "to")) repeated = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text, watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return dictionary_from_json(value);
}

nlohmann::json dictionary_to_json(const std::vector<DictionaryEntry>& entries) {
  nlohmann::json out = nlohmann::json::array();
  for (const DictionaryEntry& e : entries) out.push_back(nlohmann::json{{"from", e.from}, {"to", e.to}});
  return out;
}

std::string dictionary_stored_form(const std::vector<DictionaryEntry>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const DictionaryEntry& e : entries) out.push_back(nlohmann::ordered_json{{"from", e.from}, {"to", e.to}});
  return out.dump();
}

std::vector<DictionaryEntry> dictionary_load(Store& store) {
  std::optional<std::string> stored;
  try {
    stored = store_get_kv(store, kDictionaryKey);
  } catch (const std::exception& e) {
    // Only a key that is really absent is seeded: a failed read must not put the built-ins over the
    // user's own list.
    log::warn(kDictionaryLogTarget, "dictionary: {}", e.what());
    return {};
  }
  if (!stored) {
    std::vector<DictionaryEntry> builtin = dictionary_builtin();
    try {
      store_put_kv(store, kDictionaryKey, dictionary_stored_form(builtin));
    } catch (const std::exception& e) {
      log::warn(kDictionaryLogTarget, "dictionary seed: {}", e.what());
    }
    return builtin;
  }
  return dictionary_parse(*stored).value_or(std::vector<DictionaryEntry>{});
}

std::variant<std::vector<DictionaryEntry>, std::string> dictionary_save(Store& store,
                                                                        const std::vector<DictionaryEntry>& entries) {
  std::vector<DictionaryEntry> kept;
  std::set<std::string> seen;
  for (const DictionaryEntry& e : entries) {
    const std::string_view from = trim_unicode(e.from);
    const std::string_view to = trim_unicode(e.to);
    if (from.empty() || to.empty()) continue;
    if (char_count(from) > kDictionaryMaxChars || char_count(to) > kDictionaryMaxChars)
      return fmt::format("Keep each word or phrase under {} characters.", kDictionaryMaxChars);
    if (!seen.insert(unicode_lower(from)).second) continue;
    kept.push_back({std::string(from), std::string(to)});
  }
  if (kept.size() > kDictionaryMaxEntries)
    return fmt::format("The dictionary holds up to {} entries.", kDictionaryMaxEntries);
  try {
    store_put_kv(store, kDictionaryKey, dictionary_stored_form(kept));
  } catch (const std::exception&) {
    return std::string(kDictionarySaveFailed);
  }
  return kept;
}

std::variant<std::vector<DictionaryEntry>, std::string> dictionary_set(Runtime& runtime,
                                                                       const std::vector<DictionaryEntry>& entries) {
  auto saved = dictionary_save(runtime.store(), entries);
  if (const auto* kept = std::get_if<std::vector<DictionaryEntry>>(&saved))
    runtime.set_compiled_dictionary(std::make_shared<const CompiledDictionary>(dictionary_compile(*kept)));
  return saved;
}

}  // namespace vory::core
