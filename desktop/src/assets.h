#pragma once
// The front end compiled into the program: a read-only table of brotli streams keyed by path, built at
// build time by desktop/tools/pack_assets from the front end's build output, and the one function that
// answers a web view's request for a URL of the program's own origin from it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vory::desktop {

// One file of the front end. `key` is its path below the output folder with a leading "/".
struct AssetEntry {
  std::string_view key;
  const unsigned char* data;  // one brotli stream
  std::size_t size;           // bytes of the stream
  std::size_t raw_size;       // bytes of the file
};

// The inline-script hash sources of one page.
struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

// Placeholders that the packer leaves in pages and the server replaces by a fresh nonce per response.
inline constexpr std::string_view kScriptNonceToken = "__VORY_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNonceToken = "__VORY_STYLE_NONCE__";

class AssetBundle {
 public:
  // `assets` and `pages` are sorted by key (the packer writes them so); `script_hashes` ascending.
  AssetBundle(std::span<const AssetEntry> assets, std::span<const std::string_view> script_hashes,
              std::span<const PageHashes> pages);

  // The table compiled into this program.
  static const AssetBundle& embedded();

  // The file's bytes, decompressed; none for a key not in the table. Any thread.
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  const AssetEntry* find(std::string_view key) const;

  // Every script hash of the table, then the page's own inline-script hashes.
  std::vector<std::string_view> hashes_for(std::string_view page_key) const;

  std::span<const AssetEntry> entries() const { return assets_; }
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }
  std::size_t size() const { return assets_.size(); }
  bool empty() const { return assets_.empty(); }

 private:
  std::span<const AssetEntry> assets_;
  std::span<const std::string_view> script_hashes_;
  std::span<const PageHashes> pages_;
};

// Where fresh nonces come from; the default reads the system's secure random source.
using NonceSource = std::function<std::uint64_t()>;
std::uint64_t secure_random_u64();

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string resolved_key;  // empty when nothing was found
  // In the order they are sent: Access-Control-Allow-Origin, and Content-Security-Policy for a page.
  std::vector<std::pair<std::string, std::string>> headers;

  const std::string* header(std::string_view name) const;
};

// The lookup path of a request: the URL cut at its first "?" or "#", the part after the origin, one
// trailing "/" dropped, percent-decoded (invalid UTF-8 replaced). Leading "/" kept; "" for the origin.
std::string asset_request_path(std::string_view url);

// Answers a request of a window whose origin is `origin` for `url` (an absolute URL of the program's
// scheme, or a bare path). `csp` is the configured policy; empty means none is configured and pages are
// served untouched.
AssetResponse serve_asset(const AssetBundle& bundle, std::string_view url, std::string_view origin,
                          std::string_view csp, const NonceSource& nonce = secure_random_u64);

// The content type of a response: the bytes' known signature first (not for ".svg" keys), then the
// requested path's last extension.
std::string asset_content_type(std::string_view requested_path, std::string_view resolved_key, std::string_view bytes);

// Adds sources to one directive of a policy: the directive is created when missing and "'self'" added
// when it lacks it, then the sources in order. Nothing changes when `sources` is empty.
std::string csp_add_sources(std::string_view policy, std::string_view directive,
                            const std::vector<std::string>& sources);

}  // namespace vory::desktop
