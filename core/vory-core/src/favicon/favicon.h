#pragma once
// Site icons for the front end: a bare domain name to its icon as a data URL, fetched over HTTPS from the
// site's "/favicon.ico" or from the first icon link of its home page, and cached as one file per domain in
// the folder "favicons" of the data folder (an icon for 30 days, "no icon" for a day).
//
// Look-ups are restricted: only plain public host names (no numeric, private-use or e-mail provider
// names), only peers with public addresses (loopback, private, link-local, unique-local, shared,
// multicast and reserved addresses are refused on every hop), 3 seconds and a byte limit per request,
// redirects only on HTTPS within the site's base domain, and six image types. Every failure is nothing.
//
// Test hooks, read from the environment only: VORY_FAVICON_CONNECT_TO (curl CONNECT_TO entries, comma
// separated, such as "shop.example.com:443:127.0.0.1:8443"; a request for an entry's host and port is
// exempt from the address check on the numeric address and port the entry connects it to, nothing else) and VORY_TLS_CA_FILE (a PEM file of one more certificate authority to trust).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vory/base/clock.h"

namespace vory::favicon {

inline constexpr std::size_t kIconLimit = 262'144;
inline constexpr std::size_t kPageLimit = 65'536;
inline constexpr std::chrono::seconds kRequestLimit{3};
inline constexpr int kFetchSlots = 4;

struct FaviconServices {
  std::filesystem::path data_dir;
  boost::asio::any_io_executor blocking_pool;  // every request runs here
  Clock* clock = &SystemClock::instance();
};

// The normalised domain (the cache file's name and every request's host), or nothing when refused.
std::optional<std::string> favicon_normalise(std::string_view domain);

struct CacheEntry {
  enum class Kind { Hit, KnownAbsent, Miss } kind = Kind::Miss;
  std::string data_url;  // Hit only
};
CacheEntry favicon_cache_read(const std::filesystem::path& folder, std::string_view name, WallTime now);
// Written whole through a temporary file and a rename; a failure is ignored.
void favicon_cache_write(const std::filesystem::path& folder, std::string_view name,
                         const std::optional<std::string>& data_url);

struct FetchOutcome {
  enum class Kind { Fetched, Absent, Failed } kind = Kind::Failed;
  std::string content_type;
  std::string body;
};
// One GET, blocking, with redirects decided hop by hop by favicon_redirect_policy.
FetchOutcome favicon_fetch(std::string_view address, std::size_t limit);

std::string favicon_sniff_mime(std::string_view content_type, std::string_view body);
std::optional<std::string> favicon_data_url(std::string_view mime, std::string_view body);
std::optional<std::string> favicon_pick_icon(std::string_view page_text, std::string_view page_address);
std::optional<std::string> favicon_tag_attr(std::string_view tag, std::string_view lower_tag, std::string_view name);
std::string favicon_base_domain(std::string_view host);
bool favicon_redirect_policy(std::string_view target, const std::vector<std::string>& visited);
// Whether a peer address (IPv4 or IPv6 text) may be connected to: public unicast only.
bool favicon_peer_allowed(std::string_view address);

// The whole network stage for a normalised domain (blocking): the icon's data URL, nothing for "no
// icon", or Failed (nothing stored, the next call asks again).
struct NetworkResult {
  bool failed = false;
  std::optional<std::string> data_url;
};
NetworkResult favicon_fetch_icon(const std::string& domain);

boost::asio::awaitable<std::optional<std::string>> favicon_for_domain(FaviconServices services, std::string domain);

}  // namespace vory::favicon
