// libFuzzer target over the favicon reader of a fetched page: the icon link picked from the page's
// tags, the attributes of one tag, and the type sniffed from a body. Any bytes give an answer or none.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "favicon/favicon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vory::favicon;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line is the page's address, the rest its text.
  const std::size_t eol = text.find('\n');
  const std::string_view address =
      eol == std::string_view::npos ? std::string_view("https://example.com/") : text.substr(0, eol);
  const std::string_view page = eol == std::string_view::npos ? text : text.substr(eol + 1);
  (void)favicon_pick_icon(page, address);

  std::string lower(page);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* name : {"rel", "href", "sizes", "type"}) (void)favicon_tag_attr(page, lower, name);

  (void)favicon_sniff_mime(address, page);
  (void)favicon_base_domain(address);
  return 0;
}
