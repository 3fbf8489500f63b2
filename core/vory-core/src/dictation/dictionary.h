#pragma once
// The dictation dictionary: the user's corrections under the key "dictionary" of the key-value table,
// the built-in entries a new installation starts with, and the checked replacement of the list.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "dictation/cleanup.h"

namespace vory::core {

class Store;
class Runtime;

inline constexpr std::string_view kDictionaryKey = "dictionary";
inline constexpr std::size_t kDictionaryMaxEntries = 500;
inline constexpr std::size_t kDictionaryMaxChars = 80;
inline constexpr std::string_view kDictionarySaveFailed = "Couldn't save the dictionary.";
inline constexpr std::string_view kDictionaryLogTarget = "vory_core::dictation::dictionary";

// The entries a fresh installation starts with: the ways the engines write the product's name.
std::vector<DictionaryEntry> dictionary_builtin();

// The stored form read back: an array of {"from","to"} objects or [from, to] pairs. Nothing when the
// text does not parse, something follows the value, an element has another shape, or an object repeats
// or lacks "from" or "to".
std::optional<std::vector<DictionaryEntry>> dictionary_parse(std::string_view text);
// The same shapes out of an already decoded value (repeated members cannot be seen there).
std::optional<std::vector<DictionaryEntry>> dictionary_from_json(const nlohmann::json& value);
// Compact, each entry {"from":…,"to":…}.
std::string dictionary_stored_form(const std::vector<DictionaryEntry>& entries);
nlohmann::json dictionary_to_json(const std::vector<DictionaryEntry>& entries);

// The stored list; seeds the built-in entries when none is stored. An unreadable value reads as empty
// and is left as it is.
std::vector<DictionaryEntry> dictionary_load(Store& store);

// Trims, drops blank entries, checks the limits, keeps the first of entries whose "from" differs only in
// case, and stores the list. Either the kept list or the sentence for the user; nothing is stored on an
// error.
std::variant<std::vector<DictionaryEntry>, std::string> dictionary_save(Store& store,
                                                                        const std::vector<DictionaryEntry>& entries);

// The save, then the runtime's compiled copy replaced by the kept list.
std::variant<std::vector<DictionaryEntry>, std::string> dictionary_set(Runtime& runtime,
                                                                       const std::vector<DictionaryEntry>& entries);

}  // namespace vory::core
