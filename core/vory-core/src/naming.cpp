#include "naming.h"

#include <ctime>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace vory::core {

namespace {

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool host_is(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

std::optional<std::string> naming_filter_unknown(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trim(*text);
  if (t.empty() || ascii_lower(t) == "unknown") return std::nullopt;
  return t;
}

std::optional<std::string> naming_clean_title(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trim(*text);
  const std::string lower = ascii_lower(t);
  if (t.empty() || lower == "(no title)" || lower == "unknown meeting") return std::nullopt;
  return t;
}

std::optional<std::string> naming_mark_continued(const std::optional<std::string>& text) {
  std::optional<std::string> t = naming_clean_title(text);
  if (!t) return std::nullopt;
  if (t->ends_with(kContinuedSuffix)) {
    *t = trim(std::string_view(*t).substr(0, t->size() - kContinuedSuffix.size()));
    if (t->empty()) return std::nullopt;
  }
  return *t + std::string(kContinuedSuffix);
}

std::optional<std::string> meeting_platform_from_url(std::string_view link) {
  // The parsed view points into the text, so the trimmed text must outlive it.
  const std::string text = trim(link);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const std::string scheme = ascii_lower(parsed->scheme());
  if (scheme != "https" && scheme != "http") return std::nullopt;
  const std::string host = ascii_lower(parsed->encoded_host());
  if (host_is(host, "zoom.us") || host_is(host, "zoomgov.com")) return "Zoom";
  if (host == "meet.google.com") return "Meet";
  if (host_is(host, "teams.microsoft.com") || host_is(host, "teams.live.com")) return "Teams";
  if (host_is(host, "webex.com")) return "Webex";
  return std::nullopt;
}

std::string meeting_platform_display_name(std::string_view platform) {
  std::string t = trim(platform);
  if (t == "Teams") return "Microsoft Teams";
  if (t == "Meet") return "Google Meet";
  return t;
}

std::string naming_default_title(const std::optional<std::string>& platform, std::string_view hhmm) {
  const std::optional<std::string> p = naming_filter_unknown(platform);
  if (p && !hhmm.empty()) return meeting_platform_display_name(*p) + ", " + std::string(hhmm);
  if (p) return meeting_platform_display_name(*p);
  if (!hhmm.empty()) return "Meeting at " + std::string(hhmm);
  return "Meeting";
}

std::string format_local_hhmm(std::int64_t epoch_ms) {
  const std::time_t t = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

}  // namespace vory::core
