// libFuzzer target over deep-link parsing: the URL reader, the sign-in link and the record link.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "handoff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vory::core::deep_link_parse_url(text);
  if (auto signin = vory::core::handoff_signin_link(text); signin && signin->token.empty()) __builtin_trap();
  auto record = vory::core::record_link_read(text, [](std::string_view url) -> std::optional<std::string> {
    if (url.starts_with("https://")) return std::string(url);
    return std::nullopt;
  });
  if (auto* link = std::get_if<vory::core::RecordLink>(&record)) {
    // The stated limits hold whatever the link carried.
    if (link->start && link->start->size() > 64) __builtin_trap();
  }
  return 0;
}
