// libFuzzer target over the meeting-link parser and the title rules: any text gives an answer or none,
// never an exception or a sanitizer report, and the answers agree with each other.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "meetings/links.h"
#include "meetings/naming.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vory::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)meeting_link_unwrap(text);
  const std::optional<std::string> link = meeting_link_parse(text);
  const std::optional<std::string> key = meeting_link_key(text);
  (void)meeting_platform_from_url(text);
  // A key is only made of a meeting link, and a link with a key is the same meeting as itself.
  if (key && !link) __builtin_trap();
  if (meeting_links_equal(std::string(text), std::string(text)) != key.has_value()) __builtin_trap();
  if (link && meeting_link_parse(*link) != link) __builtin_trap();
  (void)meeting_platform_display_name(text);

  const std::optional<std::string> title(std::string{text});
  if (auto clean = naming_clean_title(title); clean && clean->empty()) __builtin_trap();
  (void)naming_filter_unknown(title);
  if (auto continued = naming_continued_title(title); continued && !continued->ends_with(kContinuedSuffix)) {
    __builtin_trap();
  }
  (void)naming_pick_title(title);
  (void)naming_is_generic_title(text);

  // The first eight bytes as a time, whatever its range.
  std::int64_t ms = 0;
  std::memcpy(&ms, data, size < sizeof ms ? size : sizeof ms);
  const std::string hhmm = format_local_hhmm(ms);
  if (!hhmm.empty() && hhmm.size() != 5) __builtin_trap();
  (void)naming_default_title(link ? meeting_platform_from_url(*link) : std::nullopt, hhmm);
  return 0;
}
