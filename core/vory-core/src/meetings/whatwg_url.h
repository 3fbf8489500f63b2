#pragma once
// A URL as a browser reads it (the WHATWG URL standard, for an absolute URL without a base): blanks
// around it and tabs and line breaks in it dropped, '\' read as '/' in the special schemes, the host
// percent-decoded and turned to ASCII (IDNA, then lower case; numeric hosts as IPv4), the path's dot
// segments resolved, and what a browser percent-encodes in path and query encoded. Only what the
// meeting links need is kept; the fragment, user, password and port are checked and dropped.

#include <optional>
#include <string>
#include <string_view>

namespace vory::core {

struct WhatwgUrl {
  std::string scheme;                // lower case
  std::string host;                  // serialised; empty for a URL without a host
  std::string path;                  // serialised
  std::optional<std::string> query;  // serialised, without the '?'
};

// Nothing when the text is no URL (or is not valid UTF-8).
std::optional<WhatwgUrl> whatwg_url_parse(std::string_view text);

}  // namespace vory::core
