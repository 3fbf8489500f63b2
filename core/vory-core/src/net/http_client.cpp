#include "http_client.h"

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
#include <vory/base/ascii.h>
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

namespace {

// Every transfer in flight in the process, for http_abort_all_transfers.
struct LiveTransfers {
  Mutex mutex;
  std::vector<HttpAbort*> live VORY_GUARDED_BY(mutex);
  bool closed VORY_GUARDED_BY(mutex) = false;
};

LiveTransfers& live_transfers() {
  static LiveTransfers* t = new LiveTransfers;  // never destroyed: a transfer may end during exit
  return *t;
}

// Counts one transfer as in flight while it lives.
class LiveTransfer {
 public:
  explicit LiveTransfer(HttpAbort& abort) : abort_(abort) {
    LiveTransfers& t = live_transfers();
    MutexLock lock(t.mutex);
    if (t.closed) throw ApiError::network("the program is ending");
    t.live.push_back(&abort_);
  }
  ~LiveTransfer() {
    LiveTransfers& t = live_transfers();
    MutexLock lock(t.mutex);
    std::erase(t.live, &abort_);
  }
  LiveTransfer(const LiveTransfer&) = delete;
  LiveTransfer& operator=(const LiveTransfer&) = delete;

 private:
  HttpAbort& abort_;
};

}  // namespace

std::size_t http_abort_all_transfers() {
  LiveTransfers& t = live_transfers();
  MutexLock lock(t.mutex);
  t.closed = true;
  for (HttpAbort* abort : t.live) abort->fire();
  return t.live.size();
}

void HttpAbort::fire() {
  fired_.store(true, std::memory_order_release);
  MutexLock lock(mutex_);
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

// ---------------------------------------------------------------------------------------------------
// Text helpers

namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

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
  HttpAbort& abort = request.abort ? *request.abort : no_abort;
  const LiveTransfer live(abort);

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

}  // namespace vory::core
