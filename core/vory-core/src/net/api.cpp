#include "api.h"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <vory/base/runtime.h>
#include <vory/base/utf8.h>
#include "vory/base/json_helpers.h"

namespace vory::core {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------------
// Errors

ApiError ApiError::not_signed_in() { return ApiError(Kind::NotSignedIn, {}, 0, "not signed in"); }

ApiError ApiError::missing_route(std::string detail) {
  std::string display = "not supported by this backend (" + detail + ")";
  return ApiError(Kind::MissingRoute, std::move(detail), 0, display);
}

ApiError ApiError::conflict(std::string body) {
  std::string display = "conflict: " + body;
  return ApiError(Kind::Conflict, std::move(body), 0, display);
}

ApiError ApiError::http(std::uint16_t status, std::string body) {
  std::string display = fmt::format("http {}: {}", status, body);
  return ApiError(Kind::Http, std::move(body), status, display);
}

ApiError ApiError::network(std::string detail) {
  std::string display = "network: " + detail;
  return ApiError(Kind::Network, std::move(detail), 0, display);
}

ApiError ApiError::timed_out(std::string detail) {
  std::string display = "network: " + detail;
  return ApiError(Kind::Network, std::move(detail), 0, display, true);
}

std::string api_error_display(const ApiError& error) { return error.display(); }

void HttpAbort::fire() {
  fired_.store(true, std::memory_order_release);
  MutexLock lock(mutex_);
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

// ---------------------------------------------------------------------------------------------------
// Text helpers

namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Decodes by a charset that is not UTF-8; each byte sequence the charset rejects becomes U+FFFD.
std::optional<std::string> decode_charset(std::string_view bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf{};
  auto* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buf.data();
    std::size_t dst_left = buf.size();
    const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buf.data(), buf.size() - dst_left);
    if (rc == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or an incomplete sequence at the end: replace one byte and go on.
      out += kReplacementUtf8;
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

std::optional<std::string> content_type_charset(std::string_view content_type) {
  std::size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::size_t end = content_type.find(';', pos);
    std::string_view param = trim_ascii(content_type.substr(pos, end == std::string_view::npos ? end : end - pos));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && ascii_iequals(trim_ascii(param.substr(0, eq)), "charset")) {
      std::string_view value = trim_ascii(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return ascii_lower(value);
    }
  }
  return std::nullopt;
}

bool is_header_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    if (!utf8::decode_at(text, pos)) ++pos;  // a stray byte counts as one character
  }
  return std::string(text.substr(0, pos));
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    std::size_t pos = 0;
    const auto c = utf8::decode_at(text, pos);
    if (!c || !utf8::is_white_space(*c)) break;
    text.remove_prefix(pos);
  }
  while (!text.empty()) {
    std::size_t end = text.size();
    const auto c = utf8::decode_before(text, end);
    if (!c || !utf8::is_white_space(*c)) break;
    text.remove_suffix(text.size() - end);
  }
  return text;
}

std::string percent_encode_segment(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string form_urlencode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string form_urldecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string json_compact(const nlohmann::json& value) {
  // nlohmann::json keeps object members in a std::map, so they come out in ascending byte order.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------------------------------
// Responses

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string HttpResponse::text() const {
  const auto content_type = header("content-type");
  const auto charset = content_type ? content_type_charset(*content_type) : std::nullopt;
  if (charset && *charset != "utf-8" && *charset != "utf8") {
    if (auto decoded = decode_charset(body, *charset)) return *std::move(decoded);
  }
  return utf8::make_valid(body);
}

// ---------------------------------------------------------------------------------------------------
// The HTTP client

namespace {

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Origin {
  std::string scheme, host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

// Parses an absolute http or https address; Network for anything else.
Origin origin_of(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) throw ApiError::network("invalid URL: " + parsed.error().message());
  Origin o;
  o.scheme = ascii_lower(parsed->scheme());
  if (o.scheme != "http" && o.scheme != "https") {
    throw ApiError::network("unsupported URL scheme: " + o.scheme);
  }
  if (parsed->encoded_host().empty()) throw ApiError::network("invalid URL: no host");
  o.host = ascii_lower(parsed->encoded_host());
  o.port = parsed->has_port() ? parsed->port_number() : (o.scheme == "https" ? 443 : 80);
  return o;
}

void check_header(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_header_name_char)) {
    throw ApiError::network("invalid header name");
  }
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    // The value is a credential as often as not: name the header, never show the value.
    throw ApiError::network("invalid header value for " + name);
  }
}

struct Transfer {
  const HttpRequest* request = nullptr;
  std::size_t max_body = 0;
  bool deliver = false;  // the final response: hand 2xx bodies to on_body
  std::uint16_t status = 0;
  HeaderList headers;
  std::string body;
  bool too_large = false;
  bool stopped = false;
  bool head_ended = false;  // of the current response (trailers end with a blank line too)
};

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response head (after 100 Continue, say): only the last one counts.
    t->headers.clear();
    t->head_ended = false;
    const std::size_t sp = line.find(' ');
    t->status = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        t->status = static_cast<std::uint16_t>(t->status * 10 + (line[i] - '0'));
      }
    }
    return n;
  }
  if (trim_ascii(line).empty() && !t->head_ended) {
    t->head_ended = true;
    // The end of a head: a redirect or an interim answer is followed by another one.
    const bool interim = t->status < 200;
    const bool redirect =
        is_redirect(t->status) && std::any_of(t->headers.begin(), t->headers.end(),
                                              [](const auto& h) { return ascii_iequals(h.first, "location"); });
    if (t->deliver && t->request->on_head && !interim && !redirect && !t->request->on_head(t->status, t->headers)) {
      t->stopped = true;
      return 0;
    }
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                            std::string(trim_ascii(line.substr(colon + 1))));
  }
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->deliver && t->request->on_body && t->status >= 200 && t->status < 300) {
    if (!t->request->on_body(std::string_view(data, n))) {
      t->stopped = true;
      return 0;
    }
    return n;
  }
  if (t->body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HttpClient::HttpClient(asio::any_io_executor blocking_pool, Options options)
    : pool_(std::move(blocking_pool)), options_(options), shared_(std::make_unique<Shared>()) {
  curl_global_once();
  shared_->share = curl_share_init();
  if (shared_->share == nullptr) throw std::runtime_error("curl_share_init failed");
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
  if (shared_ && shared_->share) curl_share_cleanup(shared_->share);
}

asio::awaitable<HttpResponse> HttpClient::send(HttpRequest request) {
  if (!request.abort) request.abort = std::make_shared<HttpAbort>();
  std::shared_ptr<HttpAbort> abort = request.abort;
  using Result = std::variant<HttpResponse, std::exception_ptr>;
  auto caller = co_await asio::this_coro::executor;
  // A named initiation: GCC 12 mishandles non-trivial temporaries inside a co_await expression. The
  // task's cancellation fires the abort, so an aborted ask does not keep its transfer running.
  auto initiation = [this, caller](auto handler, HttpRequest req) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::shared_ptr<HttpAbort> fire = req.abort;
    if (slot.is_connected()) slot.assign([fire](asio::cancellation_type) { fire->fire(); });
    auto home = asio::get_associated_executor(handler, caller);
    asio::post(pool_, [this, req = std::move(req), handler = std::move(handler), home, slot,
                       work = asio::make_work_guard(home)]() mutable {
      Result result;
      try {
        result = perform(req);
      } catch (...) {
        result = std::current_exception();
      }
      asio::post(home, [handler = std::move(handler), slot, result = std::move(result)]() mutable {
        auto s = slot;
        if (s.is_connected()) s.clear();
        std::move(handler)(std::move(result));
      });
    });
  };
  Result result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      std::move(initiation), asio::use_awaitable, std::move(request));
  if (abort->fired()) throw boost::system::system_error(asio::error::operation_aborted);
  if (auto* e = std::get_if<std::exception_ptr>(&result)) std::rethrow_exception(*e);
  co_return std::get<HttpResponse>(std::move(result));
}

namespace {

// The transfer on a multi handle of its own, so that an abort from another thread can wake its wait.
// `abort_slot` is the abort's multi handle slot, touched only under `abort_mutex`.
CURLcode run_transfer(CURL* easy, HttpAbort& abort, void** abort_slot, Mutex& abort_mutex) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi, easy);
  {
    MutexLock lock(abort_mutex);
    *abort_slot = multi;
  }
  CURLcode rc = CURLE_OK;
  bool done = false;
  while (!done) {
    if (abort.fired()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    // The poll returns on socket activity, on curl's own timers (the time limit among them) or on a
    // wakeup from an abort; 1000 ms is only its longest sleep.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  {
    MutexLock lock(abort_mutex);
    *abort_slot = nullptr;
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return rc;
}

// Whether the transfer got through its connect phase: the TCP connection, and for https the handshake.
bool connected(CURL* h) {
  curl_off_t tcp = 0;
  curl_off_t tls = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &tcp);
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls);
  char* scheme = nullptr;
  curl_easy_getinfo(h, CURLINFO_SCHEME, &scheme);
  const bool tls_needed = scheme != nullptr && ascii_iequals(scheme, "https");
  return tcp > 0 && (!tls_needed || tls > 0);
}

}  // namespace

HttpResponse HttpClient::perform(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) check_header(name, value);
  HttpAbort no_abort;

  using Clock = std::chrono::steady_clock;
  const auto limit = request.timeout.value_or(options_.request_timeout);
  const auto deadline = Clock::now() + limit;

  std::string url = request.url;
  std::string method = request.method;
  // The request's own body, not a copy: an upload's or a mail's body is tens of megabytes. A redirect
  // that turns the request into a GET drops it.
  const std::string* body = request.body ? &*request.body : nullptr;
  const Origin first = origin_of(url);
  bool off_origin = false;

  auto is_origin_only = [&](const std::string& name) {
    return std::any_of(request.origin_only_headers.begin(), request.origin_only_headers.end(),
                       [&](const std::string& h) { return ascii_iequals(h, name); });
  };

  for (int hop = 0;; ++hop) {
    if (origin_of(url) != first) off_origin = true;

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw ApiError::network("could not create a request");
    CURL* h = easy.get();

    std::unique_ptr<curl_slist, ListDeleter> list;
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next == nullptr) throw ApiError::network("out of memory building the request");
      list.release();
      list.reset(next);
    };
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
      if (off_origin && is_origin_only(name)) continue;
      if (!body && (ascii_iequals(name, "content-type") || ascii_iequals(name, "content-length"))) {
        continue;
      }
      if (ascii_iequals(name, "content-type")) has_content_type = true;
      // "Name;" is curl's way to send a header with an empty value.
      add(value.empty() ? name + ";" : name + ": " + value);
    }
    add("Expect:");  // no 100-continue round trip
    if (body && !has_content_type) add("Content-Type:");

    Transfer t;
    t.request = &request;
    t.max_body = options_.max_body_bytes;
    char errbuf[CURL_ERROR_SIZE] = {};

    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) throw ApiError::timed_out("operation timed out");

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (options_.https_only && !ascii_iequals(url.substr(0, std::min<std::size_t>(url.size(), 8)), "https://"))
      throw ApiError::network("refusing an address that is not https: " + url);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.https_only ? "https" : "http,https");
    if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    const bool connect_limit_first = options_.connect_timeout < remaining;
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(options_.connect_timeout, remaining).count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long>(1, remaining.count())));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    if (method == "GET" && !body) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (body || method == "POST") {
        static const std::string kNoBody;
        const std::string& data = body ? *body : kNoBody;
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
        // Sent from the request's own body, which outlives the transfer: a copy would double what an
        // upload or a mail with attachments holds.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.c_str());
      }
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    // libcurl silently sends a request again when a pooled connection dies before any answer. For a
    // POST or PATCH the backend may already have acted on the first copy, so those never ride a
    // pooled connection: a dead one is then a visible failure, not a duplicate.
    const bool replay_unsafe = method == "POST" || method == "PATCH";
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, replay_unsafe ? 1L : 0L);

    // Only the last response's body is the caller's; a redirect's body is read and dropped.
    t.deliver = true;
    HttpAbort& abort = request.abort ? *request.abort : no_abort;
    const CURLcode rc = run_transfer(h, abort, &abort.multi_, abort.mutex_);
    if (rc != CURLE_OK) {
      if (t.too_large) throw ApiError::network("response body too large");
      if (t.stopped) throw ApiError::network("reading the response body was stopped");
      if (abort.fired()) throw ApiError::network("the transfer was aborted");
      std::string what = curl_easy_strerror(rc);
      if (errbuf[0] != '\0') what += std::string(": ") + errbuf;
      // curl reports its connect limit as a time-out too; only the request's own limit running out is
      // one. A host that does not take the connection (or finish its handshake) within the connect
      // limit, when that limit came before the request's, is unreachable.
      if (rc == CURLE_OPERATION_TIMEDOUT && !(connect_limit_first && !connected(h))) throw ApiError::timed_out(what);
      throw ApiError::network(what);
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    const auto status = static_cast<std::uint16_t>(code);

    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (is_redirect(status) && location != nullptr) {
      if (hop >= options_.max_redirects) throw ApiError::network("too many redirects");
      // The same rewrites browsers make: 303 asks for a GET, and 301/302 turn a POST into a GET.
      if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        body = nullptr;
      }
      url = location;
      continue;
    }

    HttpResponse response;
    response.status = status;
    response.url = url;
    response.headers = std::move(t.headers);
    response.body = std::move(t.body);
    return response;
  }
}

// ---------------------------------------------------------------------------------------------------
// The account context and the request functions

ApiClient api_client_new(Endpoints endpoints, std::string token, std::string device_id, std::string version,
                         asio::any_io_executor blocking_pool) {
  HttpClient::Options options;
  options.connect_timeout = std::chrono::seconds(10);
  options.request_timeout = std::chrono::seconds(60);
  return ApiClient{std::move(endpoints), std::move(token), std::move(device_id), std::move(version),
                   std::make_shared<HttpClient>(std::move(blocking_pool), options)};
}

std::string_view api_platform_name() { return "linux"; }

void api_auth_headers(HttpRequest& request, const ApiClient& client) {
  request.headers.emplace_back("Authorization", "Bearer " + client.token);
  request.headers.emplace_back("X-Session-Token", client.token);
  request.headers.emplace_back("X-Vory-Client-Version", client.version);
  request.headers.emplace_back("X-Vory-Platform", std::string(api_platform_name()));
  if (!client.device_id.empty()) request.headers.emplace_back("X-Vory-Device-Id", client.device_id);
  request.origin_only_headers.push_back("Authorization");
  request.origin_only_headers.push_back("X-Session-Token");
}

HttpRequest api_request_builder(const ApiClient& client, std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  api_auth_headers(request, client);
  return request;
}

namespace {

constexpr std::size_t kHttpBodyChars = 300;

std::string answering_path(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return "/";
  std::string path(parsed->encoded_path());
  return path.empty() ? "/" : path;
}

void set_json_body(HttpRequest& request, std::string text) {
  request.body = std::move(text);
  request.headers.emplace_back("Content-Type", "application/json");
}
void set_json_body(HttpRequest& request, const nlohmann::json& body) { set_json_body(request, json_compact(body)); }
void set_json_body(HttpRequest& request, const nlohmann::ordered_json& body) {
  set_json_body(request, vory::json::dump_compact(body));
}

std::string route_url(const ApiClient& client, const std::optional<std::string>& base, std::string_view route) {
  return (base ? *base : client.endpoints.api_url) + std::string(route);
}

}  // namespace

HttpResponse api_check_response(HttpResponse response) {
  const std::uint16_t s = response.status;
  if (s >= 200 && s <= 299) return response;
  if (s == 404 || s == 405) {
    throw ApiError::missing_route(fmt::format("{} {}", s, answering_path(response.url)));
  }
  if (s == 401) throw ApiError::not_signed_in();
  if (s == 409) throw ApiError::conflict(response.text());
  throw ApiError::http(s, utf8_prefix(response.text(), kHttpBodyChars));
}

namespace {

template <typename J>
asio::awaitable<J> get_json_as(ApiClient client, std::string route) {
  HttpRequest request = api_request_builder(client, "GET", client.endpoints.api_url + route);
  HttpResponse reply = co_await client.http->send(std::move(request));
  HttpResponse response = api_check_response(std::move(reply));
  std::optional<J> value;
  if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
    value = vory::json::try_parse_ordered(response.body);
  } else {
    value = vory::json::try_parse(response.body);
  }
  if (!value) throw ApiError::network("error decoding response body");
  co_return std::move(*value);
}

}  // namespace

asio::awaitable<nlohmann::json> api_get_json(ApiClient client, std::string route) {
  return get_json_as<nlohmann::json>(std::move(client), std::move(route));
}

asio::awaitable<nlohmann::ordered_json> api_get_ordered_json(ApiClient client, std::string route) {
  return get_json_as<nlohmann::ordered_json>(std::move(client), std::move(route));
}

asio::awaitable<nlohmann::json> api_post_json(ApiClient client, std::string method, std::string route,
                                              nlohmann::ordered_json body, std::optional<std::string> base) {
  HttpRequest request = api_request_builder(client, std::move(method), route_url(client, base, route));
  set_json_body(request, body);
  HttpResponse reply = co_await client.http->send(std::move(request));
  HttpResponse response = api_check_response(std::move(reply));
  const std::string text = response.text();
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) co_return nullptr;
  try {
    co_return vory::json::parse(text);
  } catch (const Error& e) {
    throw ApiError::network(std::string("json: ") + e.what());
  }
}

asio::awaitable<ApiReply> api_send(ApiClient client, std::chrono::milliseconds timeout, std::string method,
                                   std::string route, std::optional<std::string> base,
                                   std::optional<nlohmann::json> body) {
  HttpRequest request = api_request_builder(client, std::move(method), route_url(client, base, route));
  request.headers.emplace_back("Accept", "application/json");
  request.timeout = timeout;
  if (body) set_json_body(request, *body);
  body.reset();  // the request holds the text; the document would double a large body
  HttpResponse response = co_await client.http->send(std::move(request));
  co_return ApiReply{response.status, response.text()};
}

// ---------------------------------------------------------------------------------------------------
// User

nlohmann::ordered_json user_to_json(const User& user) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = user.id ? nlohmann::ordered_json(*user.id) : nlohmann::ordered_json(nullptr);
  out["email"] = user.email ? nlohmann::ordered_json(*user.email) : nlohmann::ordered_json(nullptr);
  out["name"] = user.name ? nlohmann::ordered_json(*user.name) : nlohmann::ordered_json(nullptr);
  for (const auto& [key, value] : user.extra.items()) out[key] = nlohmann::ordered_json(value);
  return out;
}

namespace {

std::string json_type_phrase(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + v.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::optional<std::string> optional_text(const nlohmann::json& object, const char* key, const char* expectation) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw ApiError::network(
        fmt::format("user json: invalid type: {}, expected {}", json_type_phrase(*it), expectation));
  }
  return it->get<std::string>();
}

}  // namespace

User user_from_reply(const nlohmann::json& reply) {
  const nlohmann::json* value = &reply;
  if (reply.is_object()) {
    if (auto it = reply.find("data"); it != reply.end()) value = &*it;
  }
  if (value->is_null()) throw ApiError::not_signed_in();
  if (!value->is_object()) {
    throw ApiError::network(fmt::format("user json: invalid type: {}, expected struct User", json_type_phrase(*value)));
  }
  User user;
  if (auto it = value->find("id"); it != value->end() && !it->is_null()) user.id = *it;
  user.email = optional_text(*value, "email", "a string");
  user.name = optional_text(*value, "name", "a string");
  for (const auto& [key, member] : value->items()) {
    if (key != "id" && key != "email" && key != "name") user.extra[key] = member;
  }
  return user;
}

asio::awaitable<User> api_get_user(ApiClient client) {
  HttpRequest request = api_request_builder(client, "GET", client.endpoints.auth_url + "/api/v1/auth/session");
  HttpResponse reply = co_await client.http->send(std::move(request));
  HttpResponse response = api_check_response(std::move(reply));
  auto value = vory::json::parse_or_discarded(response.body);
  if (value.is_discarded()) throw ApiError::network("error decoding response body");
  co_return user_from_reply(value);
}

asio::awaitable<void> api_logout(ApiClient client) {
  HttpRequest request = api_request_builder(client, "POST", client.endpoints.auth_url + "/api/v1/auth/logout");
  HttpResponse reply = co_await client.http->send(std::move(request));
  api_check_response(std::move(reply));
}

// ---------------------------------------------------------------------------------------------------
// Session start

nlohmann::json session_start_body(const std::string& title, const std::optional<std::string>& platform,
                                  const std::optional<std::string>& meeting_url,
                                  const std::optional<std::string>& resume_session_id) {
  nlohmann::json body = nlohmann::json::object();
  body["engine"] = "native";
  body["meeting_url"] = meeting_url ? nlohmann::json(*meeting_url) : nlohmann::json(nullptr);
  body["platform"] = platform ? *platform : std::string("Unknown");
  if (resume_session_id) body["resume_session_id"] = *resume_session_id;
  body["title"] = title;
  return body;
}

namespace {

struct DecodeFailure {};

std::optional<std::string> opt_string(const nlohmann::json* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw DecodeFailure{};
  return v->get<std::string>();
}

std::optional<bool> opt_bool(const nlohmann::json* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) throw DecodeFailure{};
  return v->get<bool>();
}

std::optional<std::uint64_t> opt_unsigned(const nlohmann::json* v, std::uint64_t max) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::uint64_t n = 0;
  if (v->is_number_unsigned()) {
    n = v->get<std::uint64_t>();
  } else if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    if (i < 0) throw DecodeFailure{};
    n = static_cast<std::uint64_t>(i);
  } else {
    throw DecodeFailure{};  // fractions and every other type
  }
  if (n > max) throw DecodeFailure{};
  return n;
}

// A member under its snake_case name, else its camelCase name; null when neither is there.
const nlohmann::json* member(const nlohmann::json& object, const char* snake, const char* camel) {
  if (auto it = object.find(snake); it != object.end()) return &*it;
  if (auto it = object.find(camel); it != object.end()) return &*it;
  return nullptr;
}

}  // namespace

SessionStart session_start_from_body(std::string_view body) {
  try {
    const auto value = vory::json::parse(body);  // throws on trailing text too
    std::array<const nlohmann::json*, 6> fields{};
    if (value.is_object()) {
      fields = {member(value, "session_id", "sessionId"),
                member(value, "upload_token", "uploadToken"),
                member(value, "recall_recording_id", "recallRecordingId"),
                member(value, "created", "created"),
                member(value, "next_segment_idx", "nextSegmentIdx"),
                member(value, "offset_ms", "offsetMs")};
    } else if (value.is_array()) {
      if (value.empty() || value.size() > fields.size()) throw DecodeFailure{};
      for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
    } else {
      throw DecodeFailure{};
    }
    if (fields[0] == nullptr || !fields[0]->is_string()) throw DecodeFailure{};
    SessionStart out;
    out.session_id = fields[0]->get<std::string>();
    out.upload_token = opt_string(fields[1]);
    out.recall_recording_id = opt_string(fields[2]);
    out.created = opt_bool(fields[3]);
    if (auto n = opt_unsigned(fields[4], 0xFFFFFFFFull)) out.next_segment_idx = static_cast<std::uint32_t>(*n);
    out.offset_ms = opt_unsigned(fields[5], ~0ull);
    return out;
  } catch (const DecodeFailure&) {
    throw ApiError::network("error decoding response body");
  } catch (const Error&) {
    throw ApiError::network("error decoding response body");
  }
}

asio::awaitable<SessionStart> api_start_session(ApiClient client, std::string title,
                                                std::optional<std::string> platform,
                                                std::optional<std::string> meeting_url,
                                                std::optional<std::string> resume_session_id) {
  HttpRequest request =
      api_request_builder(client, "POST", client.endpoints.api_url + "/api/v1/meetings/session/start");
  set_json_body(request, session_start_body(title, platform, meeting_url, resume_session_id));
  HttpResponse reply = co_await client.http->send(std::move(request));
  HttpResponse response = api_check_response(std::move(reply));
  co_return session_start_from_body(response.body);
}

// ---------------------------------------------------------------------------------------------------
// Commands

asio::awaitable<CommandAnswer> api_request_command(std::optional<ApiClient> account, Endpoints endpoints,
                                                   std::string method, std::string base, std::string path,
                                                   std::optional<nlohmann::json> body, BackendCommandRules rules) {
  // The allow-list comes first: a refused request says so whoever is signed in.
  const std::optional<std::string> use = rules.path_allowed(method, base, path);
  if (!use) co_return CommandAnswer::say(std::string(kSentenceNotAllowed));
  if (!account) co_return CommandAnswer::say(std::string(kSentenceSignIn));
  std::optional<std::string> address;
  if (base == "chat") address = endpoints.chat_url;
  if (body && body->is_null()) body.reset();
  ApiReply reply;
  try {
    reply = co_await api_send(*std::move(account), kCommandRequestLimit, *use, std::move(path), std::move(address),
                              std::move(body));
  } catch (const ApiError& e) {
    co_return CommandAnswer::say(rules.error_sentence(e));
  }
  co_return rules.backend_error_text(reply.status, std::move(reply.body));
}

namespace {

bool toolkit_ok(const std::string& toolkit) {
  return !toolkit.empty() && toolkit.size() <= 64 && std::all_of(toolkit.begin(), toolkit.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

asio::awaitable<CommandAnswer> connect_app_command(std::optional<ApiClient> account, Endpoints endpoints,
                                                   std::string app, std::optional<std::string> toolkit,
                                                   BackendCommandRules rules) {
  if (!account) co_return CommandAnswer::say(std::string(kSentenceSignIn));
  std::string redirect = endpoints.web_url;
  while (!redirect.empty() && redirect.back() == '/') redirect.pop_back();
  const std::string chat = endpoints.chat_url;

  std::string path;
  nlohmann::json body = nlohmann::json::object();
  if (app == "gmail" || app == "outlook") {
    path = "/api/v1/integrations/" + std::string(app == "gmail" ? "google" : "microsoft") +
           "/email/start?redirect_uri=" + form_urlencode(redirect);
  } else if (app == "composio" && toolkit && toolkit_ok(*toolkit)) {
    path = "/api/v1/integrations/composio/" + *toolkit + "/connect";
    body = nlohmann::json{{"popup", false}, {"redirect_base", redirect}};
  } else {
    co_return CommandAnswer::say(std::string(kSentenceNotAllowed));
  }

  ApiReply reply;
  try {
    reply =
        co_await api_send(*std::move(account), kCommandRequestLimit, "POST", std::move(path), chat, std::move(body));
  } catch (const ApiError& e) {
    co_return CommandAnswer::say(rules.error_sentence(e));
  }
  CommandAnswer answer = rules.backend_error_text(reply.status, std::move(reply.body));
  if (!answer.value) co_return answer;
  const nlohmann::json* v = &*answer.value;
  if (v->is_object()) {
    if (auto it = v->find("data"); it != v->end()) v = &*it;
  }
  if (v->is_object()) {
    if (auto it = v->find("already_connected"); it != v->end() && it->is_boolean() && it->get<bool>()) {
      co_return CommandAnswer::json(nlohmann::json{{"already_connected", true}});
    }
    if (auto it = v->find("auth_url");
        it != v->end() && it->is_string() && it->get_ref<const std::string&>().starts_with("https://")) {
      co_return CommandAnswer::json(nlohmann::json{{"auth_url", *it}});
    }
  }
  co_return CommandAnswer::say(std::string(kSentenceNoConnection));
}

}  // namespace vory::core
