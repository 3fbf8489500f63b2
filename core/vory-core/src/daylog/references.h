// What a text says about business documents: the kind of document it names and the purchase-order,
// invoice, "AZ" and container references it holds.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vory::core {

// The words of a text: underscores as blanks, lower-cased by Unicode rules, then the runs of a-z and
// 0-9 (every other character, accented letters too, separates words).
std::vector<std::string> text_words(std::string_view text);
// The same words one at a time, without building the list; each view lasts for its call only.
void for_each_text_word(std::string_view text, const std::function<void(std::string_view)>& fn);

// "packing list", "invoice", "proforma", … of the first keyword the text holds as whole words.
std::optional<std::string> document_kind_of(std::string_view text);

struct Reference {
  std::string value;  // the ASCII letters and digits of the found text, letters upper-cased
  std::string raw;    // the found text, trimmed
  std::string kind;   // "po_number", "az_reference", "invoice_number" or "container_number"
  bool operator==(const Reference&) const = default;
};

// In finding order: the three reference patterns, then container numbers whose ISO 6346 check digit
// holds. A pattern that hits the matcher's limits on a text finds nothing more there (logged once).
std::vector<Reference> extract_references(std::string_view text);

// The ISO 6346 check digit of an owner code with its category letter and a six-digit serial (ten
// characters, upper case); nothing when a character is neither.
std::optional<int> container_check_digit(std::string_view owner_and_serial);

}  // namespace vory::core
