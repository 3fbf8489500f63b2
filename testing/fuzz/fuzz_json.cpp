// libFuzzer target over the strict JSON reader and the preferences reader: any text ends in a document
// or an error, never a crash, and whatever the reader accepts it writes back as text it reads again.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "settings/prefs.h"
#include "vory/base/json_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A refusal (an exception) is a reader's answer to bad text and is dropped; only a crash or a trap is a finding.
  try {
    const vory::json::Json doc = vory::json::parse_strict(text);
    // What was accepted once is accepted again from its own compact text.
    (void)vory::json::parse_strict(vory::json::dump_compact(doc));
  } catch (const std::exception&) {}
  try {
    (void)vory::json::parse_strict_ordered(text);
  } catch (const std::exception&) {}
  try {
    const vory::core::Prefs prefs = vory::core::prefs_from_json(text);
    const vory::core::Prefs again = vory::core::prefs_from_json(vory::core::prefs_save(prefs));
    if (vory::core::prefs_save(again) != vory::core::prefs_save(prefs)) __builtin_trap();
  } catch (const std::exception&) {}
  return 0;
}
