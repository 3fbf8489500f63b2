#include "favicon/favicon.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <boost/url.hpp>

#include "quick/replace_file.h"
#include "text/text.h"
#include "vory/base/base64.h"
#include "vory/base/env.h"
#include "vory/base/runtime.h"
#include "vory/base/sync.h"
#include "vory/base/thread_annotations.h"
#include "vory/base/utf8.h"
#include <vory/base/ascii.h>

namespace vory::favicon {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kMaxRawDomain = 300;
constexpr std::size_t kMaxDomain = 253;
constexpr std::int64_t kPositiveSeconds = 2'592'000;  // 30 days
constexpr std::int64_t kNegativeSeconds = 86'400;     // 1 day

constexpr std::array<std::string_view, 8> kReservedLast = {"lan",     "home",    "test",     "local",
                                                           "invalid", "example", "internal", "localhost"};
// Public e-mail providers: a sender's domain is no site to show an icon of.
constexpr std::array<std::string_view, 24> kMailProviders = {
    "gmail.com",      "googlemail.com", "yahoo.com",  "outlook.com",  "hotmail.com",  "live.com",
    "msn.com",        "aol.com",        "icloud.com", "me.com",       "mac.com",      "proton.me",
    "protonmail.com", "gmx.com",        "gmx.net",    "gmx.de",       "web.de",       "mail.com",
    "yandex.com",     "yandex.ru",      "zoho.com",   "fastmail.com", "tutanota.com", "mail.ru"};
constexpr std::array<std::string_view, 6> kImageTypes = {"image/png",  "image/gif",    "image/jpeg",
                                                         "image/webp", "image/x-icon", "image/vnd.microsoft.icon"};
constexpr std::array<std::string_view, 7> kSecondLevel = {"com", "org", "net", "gov", "edu", "co", "ac"};

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// --- the test hooks ------------------------------------------------------------------------------------

// One CONNECT_TO entry that may reach a private peer: only a request for its host and port (empty in
// the entry: any), and only on the address and port it names. A connect-to host given as a name is no
// exemption: what it resolves to is checked like any peer.
struct ExemptPeer {
  std::string host;        // lower-cased; empty: any host
  unsigned port = 0;       // 0: any port
  std::string address;     // the connect-to address, as inet_ntop writes it
  unsigned peer_port = 0;  // 0: the request's port
};

struct Hooks {
  std::vector<std::string> connect_to;  // curl CONNECT_TO entries
  std::vector<ExemptPeer> exempt;
  std::optional<std::string> ca_file;
};

std::optional<unsigned> entry_port(std::string_view text) {
  if (text.empty()) return 0u;
  unsigned port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return port;
}

// The connect-to host as a numeric address in inet_ntop's form, or nothing when it is a name.
std::optional<std::string> numeric_address(std::string_view host) {
  const std::string h(host);
  unsigned char buf[sizeof(in6_addr)];
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return std::string(inet_ntop(AF_INET, buf, text, sizeof text));
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) return std::string(inet_ntop(AF_INET6, buf, text, sizeof text));
  return std::nullopt;
}

Hooks read_hooks() {
  Hooks h;
  if (auto v = env_utf8("VORY_FAVICON_CONNECT_TO")) {
    for (std::string_view entry : split(*v, ',')) {
      entry = core::trim_unicode(entry);
      if (entry.empty()) continue;
      h.connect_to.emplace_back(entry);
      // HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT, the connect-to host possibly in brackets.
      const std::size_t first = entry.find(':');
      const std::size_t second = first == std::string_view::npos ? first : entry.find(':', first + 1);
      if (second == std::string_view::npos) continue;
      const std::string_view rest = entry.substr(second + 1);
      std::string_view peer;
      std::string_view peer_port;
      if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) continue;
        peer = rest.substr(1, close - 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':') continue;
        if (!after.empty()) peer_port = after.substr(1);
      } else {
        const std::size_t colon = rest.find(':');
        peer = rest.substr(0, colon);
        if (colon != std::string_view::npos) peer_port = rest.substr(colon + 1);
      }
      const std::optional<unsigned> port = entry_port(entry.substr(first + 1, second - first - 1));
      const std::optional<unsigned> to_port = entry_port(peer_port);
      std::optional<std::string> address = numeric_address(peer);
      if (!port || !to_port || !address) continue;
      h.exempt.push_back({ascii_lower(entry.substr(0, first)), *port, std::move(*address), *to_port});
    }
  }
  if (auto v = env_utf8("VORY_TLS_CA_FILE"); v && !v->empty()) h.ca_file = *v;
  return h;
}

// --- peer addresses -----------------------------------------------------------------------------------

bool v4_allowed(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) ||   // "this" network
           in(0x0A000000, 8) ||   // private
           in(0x64400000, 10) ||  // shared (carrier-grade NAT)
           in(0x7F000000, 8) ||   // loopback
           in(0xA9FE0000, 16) ||  // link-local
           in(0xAC100000, 12) ||  // private
           in(0xC0000000, 24) ||  // protocol assignments
           in(0xC0000200, 24) ||  // documentation
           in(0xC0586300, 24) ||  // 6to4 relay anycast
           in(0xC0A80000, 16) ||  // private
           in(0xC6120000, 15) ||  // benchmarking
           in(0xC6336400, 24) ||  // documentation
           in(0xCB007100, 24) ||  // documentation
           in(0xE0000000, 4) ||   // multicast
           in(0xF0000000, 4));    // reserved, broadcast
}

bool v6_allowed(const unsigned char* b) {
  static constexpr unsigned char kZero[16] = {};
  if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return false;  // unspecified, loopback
  auto v4_at = [b](int off) {
    return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) | (std::uint32_t{b[off + 2]} << 8) |
           std::uint32_t{b[off + 3]};
  };
  // IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d) and NAT64 (64:ff9b::a.b.c.d) carry an IPv4 peer.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr unsigned char kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kZero, 12) == 0 || std::memcmp(b, kNat64, 12) == 0)
    return v4_allowed(v4_at(12));
  if (b[0] == 0x20 && b[1] == 0x02) return v4_allowed(v4_at(2));                        // 6to4
  if ((b[0] & 0xfe) == 0xfc) return false;                                              // unique-local fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                              // link-local fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;                              // site-local fec0::/10
  if (b[0] == 0xff) return false;                                                       // multicast
  if (b[0] == 0x01 && b[1] == 0x00 && std::memcmp(b + 2, kZero, 6) == 0) return false;  // discard 100::/64
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;       // documentation
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return false;  // IETF protocol assignments 2001::/23
  if ((b[0] & 0xe0) != 0x20) return false;                        // outside global unicast 2000::/3
  return true;
}

// --- one request --------------------------------------------------------------------------------------

struct Transfer {
  std::size_t limit = 0;
  long status = 0;
  std::string content_type;
  std::optional<std::string> location;
  std::string body;
  bool over_limit = false;
  bool stopped = false;  // the body of a response that is not 2xx is not read
  bool peer_refused = false;
  const Hooks* hooks = nullptr;
  std::string host;  // of the request, lower-cased
  unsigned port = 443;
};

std::optional<unsigned long long> parse_length(std::string_view v) {
  v = core::trim_unicode(v);
  if (v.empty()) return std::nullopt;
  unsigned long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (~0ull - 9) / 10) return ~0ull;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

bool printable_header(std::string_view v) {
  for (char c : v)
    if (!(c == '\t' || (c >= ' ' && c <= '~'))) return false;
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (an interim 1xx came first, say): its headers start afresh.
    t.content_type.clear();
    t.location.reset();
    const std::size_t sp = line.find(' ');
    t.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  const std::string_view bare = line.substr(0, line.find_last_not_of("\r\n") + 1);
  if (bare.empty() || line == "\r\n" || line == "\n") {
    return size * n;
  }
  const std::size_t colon = bare.find(':');
  if (colon == std::string_view::npos) return size * n;
  const std::string name = ascii_lower(bare.substr(0, colon));
  std::string_view value = bare.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (name == "content-type") t.content_type = printable_header(value) ? std::string(value) : std::string();
  if (name == "location") t.location = std::string(value);
  if (name == "content-length" && t.status >= 200 && t.status <= 299) {
    // A declared length over the limit ends the request before a byte of the body is read.
    if (auto len = parse_length(value); len && *len > t.limit) {
      t.over_limit = true;
      return 0;
    }
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  if (t.status < 200 || t.status > 299) {
    t.stopped = true;
    return 0;
  }
  if (t.body.size() + bytes > t.limit) {
    t.over_limit = true;
    return 0;
  }
  t.body.append(data, bytes);
  return bytes;
}

curl_socket_t on_open_socket(void* user, curlsocktype, struct curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  char text[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  bool allowed = false;
  if (address->family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&address->addr);
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    port = ntohs(sin->sin_port);
  } else if (address->family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    port = ntohs(sin6->sin6_port);
  }
  for (const ExemptPeer& e : t.hooks->exempt) {
    const bool named = (e.host.empty() || e.host == t.host) && (e.port == 0 || e.port == t.port);
    if (named && e.address == text && port == (e.peer_port == 0 ? t.port : e.peer_port)) allowed = true;
  }
  if (!allowed) allowed = favicon_peer_allowed(text);
  if (!allowed) {
    t.peer_refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto* hooks = static_cast<const Hooks*>(user);
  if (hooks->ca_file) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    X509_STORE_load_file(store, hooks->ca_file->c_str());
  }
  return CURLE_OK;
}

struct Hop {
  bool error = false;  // no response (connection, TLS, time-out, refused peer, unreadable body)
  Transfer t;
  std::optional<std::string> redirect;
};

Hop one_request(const std::string& url, std::size_t limit, std::chrono::milliseconds budget, const Hooks& hooks) {
  Hop hop;
  hop.t.limit = limit;
  hop.t.hooks = &hooks;
  if (const auto parsed = boost::urls::parse_uri(url)) {
    hop.t.host = ascii_lower(parsed->encoded_host());
    if (parsed->has_port()) hop.t.port = parsed->port_number();
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) {
    hop.error = true;
    return hop;
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to(nullptr, &curl_slist_free_all);
  for (const std::string& e : hooks.connect_to) connect_to.reset(curl_slist_append(connect_to.release(), e.c_str()));
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // each hop is decided here
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, budget.count())));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop.t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop.t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &hop.t);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &hooks);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && !hop.t.over_limit && !hop.t.stopped) hop.error = true;
  if (hop.t.peer_refused) hop.error = true;
  if (!hop.error && hop.t.status >= 300 && hop.t.status <= 399) {
    char* redirect = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
      hop.redirect = std::string(redirect);
    } else if (hop.t.location) {
      const auto base = boost::urls::parse_uri(url);
      const auto ref = boost::urls::parse_uri_reference(*hop.t.location);
      boost::urls::url target;
      if (base && ref && boost::urls::resolve(*base, *ref, target)) hop.redirect = std::string(target.buffer());
    }
  }
  return hop;
}

// Read on every fetch: the hooks are cheap to read, and a test may point them elsewhere between runs.
Hooks hooks() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return read_hooks();
}

// --- the slots ----------------------------------------------------------------------------------------

// A counting semaphore for coroutines: a look-up waits here without holding a thread.
class AsyncSlots {
 public:
  explicit AsyncSlots(int places) : free_(places) {}

  class Place {
   public:
    explicit Place(AsyncSlots* s) : s_(s) {}
    Place(Place&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (s_ != nullptr) s_->release();
    }

   private:
    AsyncSlots* s_;
  };

  boost::asio::awaitable<Place> acquire() {
    for (;;) {
      {
        MutexLock lock(mutex_);
        if (free_ > 0) {
          --free_;
          // Another place may be free for a waiter whose wake-up this check took.
          if (free_ > 0) notify_.notify_one();
          co_return Place(this);
        }
      }
      auto waiting = notify_.notified();
      co_await std::move(waiting);
    }
  }

 private:
  void release() {
    {
      MutexLock lock(mutex_);
      ++free_;
    }
    notify_.notify_one();
  }

  Mutex mutex_;
  int free_ VORY_GUARDED_BY(mutex_);
  Notify notify_;
};

AsyncSlots& fetch_slots() {
  static AsyncSlots slots(kFetchSlots);
  return slots;
}

}  // namespace

std::optional<std::string> favicon_normalise(std::string_view domain) {
  if (domain.size() > kMaxRawDomain) return std::nullopt;
  std::string_view t = core::trim_unicode(domain);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  const std::string name = ascii_lower(t);
  if (name.size() > kMaxDomain || name.find('.') == std::string::npos) return std::nullopt;
  for (char c : name)
    if (!is_lower_alnum(c) && c != '-' && c != '.') return std::nullopt;
  const std::vector<std::string_view> labels = split(name, '.');
  for (std::string_view label : labels)
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
  const std::string_view last = labels.back();
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return std::nullopt;
  for (std::string_view r : kReservedLast)
    if (last == r) return std::nullopt;
  for (std::string_view p : kMailProviders)
    if (name == p) return std::nullopt;
  return name;
}

CacheEntry favicon_cache_read(const fs::path& folder, std::string_view name, WallTime now) {
  const fs::path path = folder / std::string(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t age = std::max<std::int64_t>(0, now_s - static_cast<std::int64_t>(st.st_mtim.tv_sec));
  const std::optional<std::string> text = quick::read_whole_file(path);
  if (!text || !utf8::is_valid(*text)) return {};
  if (text->empty()) return age < kNegativeSeconds ? CacheEntry{CacheEntry::Kind::KnownAbsent, {}} : CacheEntry{};
  if (age < kPositiveSeconds && text->size() > 10 && text->rfind("data:image/", 0) == 0)
    return CacheEntry{CacheEntry::Kind::Hit, *text};
  return {};
}

void favicon_cache_write(const fs::path& folder, std::string_view name, const std::optional<std::string>& data_url) {
  quick::replace_file(folder / std::string(name), data_url ? std::string_view(*data_url) : std::string_view());
}

FetchOutcome favicon_fetch(std::string_view address, std::size_t limit) {
  const Hooks h = hooks();
  const auto deadline = SteadyClock::now() + kRequestLimit;
  std::vector<std::string> visited;
  std::string url(address);
  for (;;) {
    const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (budget.count() <= 0) return {};
    Hop hop = one_request(url, limit, budget, h);
    if (hop.error) return {};
    visited.push_back(url);
    const long status = hop.t.status;
    if (status >= 300 && status <= 399 && hop.redirect && favicon_redirect_policy(*hop.redirect, visited)) {
      url = *hop.redirect;
      continue;
    }
    if (status == 403 || status == 404 || status == 410) return {FetchOutcome::Kind::Absent, {}, {}};
    if (status < 200 || status > 299) return {};
    if (hop.t.over_limit) return {FetchOutcome::Kind::Absent, {}, {}};
    return {FetchOutcome::Kind::Fetched, std::move(hop.t.content_type), std::move(hop.t.body)};
  }
}

std::string favicon_sniff_mime(std::string_view content_type, std::string_view body) {
  if (body.size() >= 4 && body.substr(0, 4) == std::string_view("\x00\x00\x01\x00", 4)) return "image/x-icon";
  if (body.size() >= 4 && body.substr(0, 4) == "\x89PNG") return "image/png";
  return std::string(content_type);
}

std::optional<std::string> favicon_data_url(std::string_view mime_text, std::string_view body) {
  const std::string mime = ascii_lower(core::trim_unicode(mime_text.substr(0, mime_text.find(';'))));
  if (body.empty() || body.size() > kIconLimit) return std::nullopt;
  for (std::string_view t : kImageTypes)
    if (mime == t) return "data:" + mime + ";base64," + base64::encode(body);
  return std::nullopt;
}

std::optional<std::string> favicon_tag_attr(std::string_view tag, std::string_view lower_tag, std::string_view name) {
  const std::string key = std::string(name) + "=";
  const std::size_t at = lower_tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + key.size();
  if (start >= tag.size()) return std::nullopt;
  const char first = tag[start];
  if (first == '"' || first == '\'') {
    const std::size_t close = tag.find(first, start + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(tag.substr(start + 1, close - start - 1));
  }
  std::size_t pos = start;
  while (pos < tag.size()) {
    std::size_t next = pos;
    const std::optional<char32_t> c = utf8::decode_at(tag, next);
    if (!c) {
      ++pos;
      continue;
    }
    if (*c == '>' || utf8::is_white_space(*c)) break;
    pos = next;
  }
  return std::string(tag.substr(start, pos - start));
}

std::string favicon_base_domain(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<std::string_view> labels = split(host, '.');
  std::size_t keep = 2;
  if (labels.size() >= 3 && labels.back().size() == 2) {
    const std::string_view second = labels[labels.size() - 2];
    for (std::string_view s : kSecondLevel)
      if (second == s) keep = 3;
  }
  const std::size_t from = labels.size() > keep ? labels.size() - keep : 0;
  std::string out;
  for (std::size_t i = from; i < labels.size(); ++i) {
    if (!out.empty() || i > from) out.push_back('.');
    out.append(labels[i]);
  }
  return ascii_lower(out);
}

bool favicon_redirect_policy(std::string_view target, const std::vector<std::string>& visited) {
  const auto to = boost::urls::parse_uri(target);
  if (!to || to->scheme() != "https") return false;
  if (visited.empty()) return false;
  const auto first = boost::urls::parse_uri(visited.front());
  if (!first || first->encoded_host().empty() || to->encoded_host().empty()) return false;
  if (favicon_base_domain(ascii_lower(to->encoded_host())) != favicon_base_domain(ascii_lower(first->encoded_host())))
    return false;
  return visited.size() < 3;
}

std::optional<std::string> favicon_pick_icon(std::string_view page_text, std::string_view page_address) {
  const auto page = boost::urls::parse_uri(page_address);
  if (!page) return std::nullopt;
  const std::string page_base = favicon_base_domain(ascii_lower(page->encoded_host()));
  const std::string lower = ascii_lower(page_text);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = lower.find("<link", pos);
    if (open == std::string::npos) return std::nullopt;
    const std::size_t close = lower.find('>', open);
    if (close == std::string::npos) return std::nullopt;
    const std::string_view tag = page_text.substr(open, close - open);
    const std::string_view lower_tag = std::string_view(lower).substr(open, close - open);
    pos = close;

    const std::string rel = ascii_lower(favicon_tag_attr(tag, lower_tag, "rel").value_or(""));
    bool icon = false;
    std::size_t p = 0;
    std::string piece;
    auto end_piece = [&] {
      if (piece == "icon" || piece == "apple-touch-icon") icon = true;
      piece.clear();
    };
    while (p < rel.size()) {
      const std::size_t at = p;
      const std::optional<char32_t> c = utf8::decode_at(rel, p);
      if (!c) {
        piece.push_back(rel[p++]);
        continue;
      }
      if (utf8::is_white_space(*c))
        end_piece();
      else
        piece.append(rel, at, p - at);
    }
    end_piece();
    if (!icon) continue;

    const std::optional<std::string> href = favicon_tag_attr(tag, lower_tag, "href");
    if (!href || href->empty()) continue;
    const std::string lower_href = ascii_lower(*href);
    if (lower_href.size() >= 4 && lower_href.compare(lower_href.size() - 4, 4, ".svg") == 0) continue;
    const auto ref = boost::urls::parse_uri_reference(core::trim_unicode(*href));
    if (!ref) return std::nullopt;
    boost::urls::url resolved;
    if (!boost::urls::resolve(*page, *ref, resolved)) return std::nullopt;
    resolved.normalize_scheme();
    // As a browser resolves: dot segments go, and ".." above the root stays at the root.
    resolved.normalize_path();
    std::string path(resolved.encoded_path());
    while (path.rfind("/../", 0) == 0) path.erase(0, 3);
    if (path == "/..") path = "/";
    resolved.set_encoded_path(path);
    if (resolved.scheme() != "https") continue;
    resolved.set_encoded_host(ascii_lower(resolved.encoded_host()));
    if (resolved.encoded_host().empty() || favicon_base_domain(resolved.encoded_host()) != page_base) continue;
    return std::string(resolved.buffer());
  }
}

bool favicon_peer_allowed(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4_allowed(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return v6_allowed(v6.s6_addr);
  return false;
}

NetworkResult favicon_fetch_icon(const std::string& domain) {
  const std::string page = "https://" + domain + "/";
  FetchOutcome first = favicon_fetch(page + "favicon.ico", kIconLimit);
  if (first.kind == FetchOutcome::Kind::Failed) return {true, std::nullopt};
  if (first.kind == FetchOutcome::Kind::Fetched) {
    if (auto url = favicon_data_url(favicon_sniff_mime(first.content_type, first.body), first.body))
      return {false, std::move(url)};
  }
  FetchOutcome html = favicon_fetch(page, kPageLimit);
  if (html.kind != FetchOutcome::Kind::Fetched) return {};
  if (ascii_lower(html.content_type).find("html") == std::string::npos) return {};
  const std::optional<std::string> picked = favicon_pick_icon(utf8::make_valid(html.body), page);
  if (!picked) return {};
  FetchOutcome icon = favicon_fetch(*picked, kIconLimit);
  if (icon.kind == FetchOutcome::Kind::Failed) return {true, std::nullopt};
  if (icon.kind == FetchOutcome::Kind::Absent) return {};
  return {false, favicon_data_url(favicon_sniff_mime(icon.content_type, icon.body), icon.body)};
}

boost::asio::awaitable<std::optional<std::string>> favicon_for_domain(FaviconServices services, std::string domain) {
  const std::optional<std::string> name = favicon_normalise(domain);
  if (!name) co_return std::nullopt;
  const fs::path folder = services.data_dir / "favicons";
  CacheEntry entry = favicon_cache_read(folder, *name, services.clock->wall_now());
  if (entry.kind == CacheEntry::Kind::Hit) co_return std::move(entry.data_url);
  if (entry.kind == CacheEntry::Kind::KnownAbsent) co_return std::nullopt;

  auto acquiring = fetch_slots().acquire();
  AsyncSlots::Place place = co_await std::move(acquiring);
  // Another look-up may have stored this domain while this one waited.
  entry = favicon_cache_read(folder, *name, services.clock->wall_now());
  if (entry.kind == CacheEntry::Kind::Hit) co_return std::move(entry.data_url);
  if (entry.kind == CacheEntry::Kind::KnownAbsent) co_return std::nullopt;

  auto fetch = [d = *name] { return favicon_fetch_icon(d); };
  auto fetching = run_blocking(services.blocking_pool, std::move(fetch));
  NetworkResult result = co_await std::move(fetching);
  if (result.failed) co_return std::nullopt;
  auto store = [folder, n = *name, url = result.data_url] { favicon_cache_write(folder, n, url); };
  auto storing = run_blocking(services.blocking_pool, std::move(store));
  co_await std::move(storing);
  co_return std::move(result.data_url);
}

}  // namespace vory::favicon
