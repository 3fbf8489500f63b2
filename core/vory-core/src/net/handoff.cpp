#include "handoff.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <vory/base/clock.h>
#include <vory/base/log.h>
#include <vory/base/utf8.h>

#include "accept_loop.h"
#include "api.h"
#include "vory/base/json_helpers.h"

namespace vory::core {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kLog = "vory_desktop_lib::handoff";
constexpr std::size_t kEventChars = 512;
constexpr std::size_t kTitleChars = 300;
constexpr std::size_t kStartBytes = 64;

std::atomic<bool> g_loopback_up{false};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Code points an opaque host may not hold (the WHATWG forbidden host code points, "%" allowed).
bool is_forbidden_host_char(char c) {
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}

std::string percent_encode_c0(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// Splits a form-encoded query into decoded (key, value) pairs, empty pieces skipped.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const std::size_t amp = query.find('&', pos);
    const std::string_view piece =
        query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      const std::string_view key = piece.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out.emplace_back(utf8::make_valid(form_urldecode(key)), utf8::make_valid(form_urldecode(value)));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace

std::string_view record_link_refusal_name(RecordLinkRefusal refusal) {
  switch (refusal) {
    case RecordLinkRefusal::NotARecordLink:
      return "NotARecordLink";
    case RecordLinkRefusal::NoUrl:
      return "NoUrl";
    case RecordLinkRefusal::BadUrl:
      return "BadUrl";
  }
  return "NotARecordLink";
}

// ---------------------------------------------------------------------------------------------------
// Deep links

std::optional<DeepLinkUrl> deep_link_parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks inside are removed.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(text[0])) return std::nullopt;
  DeepLinkUrl url;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  std::string_view rest = std::string_view(text).substr(colon + 1);

  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    if (!host.starts_with('[')) {
      if (const std::size_t pc = host.rfind(':'); pc != std::string_view::npos) {
        const std::string_view port = host.substr(pc + 1);
        if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return std::nullopt;
        if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return std::nullopt;
        host = host.substr(0, pc);
      }
      if (std::any_of(host.begin(), host.end(), is_forbidden_host_char)) return std::nullopt;
    } else if (!host.ends_with(']')) {
      return std::nullopt;
    }
    url.host = percent_encode_c0(host);
  }
  return url;
}

namespace detail {

std::optional<RecordLinkFields> record_link_fields(std::string_view text) {
  auto url = deep_link_parse_url(text);
  if (!url || url->scheme != kDeepLinkScheme || url->host != "record") return std::nullopt;
  RecordLinkFields f;
  for (auto& [key, raw] : form_pairs(url->query.value_or(""))) {
    const std::string value(trim_unicode(raw));
    if (value.empty()) continue;
    if (key == "url") {
      f.url = value;
    } else if (key == "event") {
      f.event = utf8_prefix(value, kEventChars);
    } else if (key == "title") {
      f.title = utf8_prefix(value, kTitleChars);
    } else if (key == "start") {
      // Too long a start is dropped, also when an earlier pair had set one.
      if (value.size() <= kStartBytes) {
        f.start = value;
      } else {
        f.start.reset();
      }
    }
  }
  return f;
}

}  // namespace detail

std::optional<SigninLink> handoff_signin_link(std::string_view text) {
  auto url = deep_link_parse_url(text);
  if (!url || url->scheme != kDeepLinkScheme || url->host == "record") return std::nullopt;
  std::optional<std::string> token, device_id;
  for (auto& [key, value] : form_pairs(url->query.value_or(""))) {
    if (key == "token") token = value;
    if (key == "device_id") device_id = value;
  }
  if (!token || token->empty()) return std::nullopt;
  return SigninLink{*std::move(token), std::move(device_id)};
}

DeepLinks::DeepLinks(asio::any_io_executor ex, Clock& clock, std::shared_ptr<HandoffHost> host)
    : ex_(std::move(ex)), clock_(clock), host_(std::move(host)) {}

bool DeepLinks::handoff_record_link(std::string_view text) {
  auto read = record_link_read(text, [&](std::string_view url) { return host_->meeting_link_parse(url); });
  if (auto* refusal = std::get_if<RecordLinkRefusal>(&read)) {
    if (*refusal == RecordLinkRefusal::NotARecordLink) return false;
    log::warn(kLog, "record link refused: {}", record_link_refusal_name(*refusal));
    return true;
  }
  {
    MutexLock lock(last_mutex_);
    const auto now = clock_.mono_now();
    if (last_ && last_->first == text && (now - last_->second < kRecordLinkRepeat || now < last_->second)) {
      log::info(kLog, "record link repeated; ignored");
      return true;
    }
    last_.emplace(std::string(text), now);
  }
  // The task gets its own copies before it is posted: it may first run after this object is gone.
  asio::co_spawn(ex_, run_record_link(host_, clock_, std::get<RecordLink>(std::move(read))), asio::detached);
  return true;
}

// Not a coroutine itself: the copies are made at the call, not when the task first runs.
asio::awaitable<void> DeepLinks::apply_record_link(RecordLink link) {
  return run_record_link(host_, clock_, std::move(link));
}

asio::awaitable<void> DeepLinks::run_record_link(std::shared_ptr<HandoffHost> host, Clock& clock, RecordLink link) {
  try {
    const auto began = clock.mono_now();
    while (!host->is_signed_in()) {
      if (clock.mono_now() - began >= kRecordLinkSignInWait) {
        if (host->is_signed_in()) break;
        log::info(kLog, "record link ignored: signed out");
        co_return;
      }
      co_await clock.async_sleep_for(kRecordLinkSignInPoll);
    }
    if (auto error = host->open_url(link.url)) {
      log::warn(kLog, "record link: opening the call failed: {}", *error);
    }
    if (host->is_recording()) {
      log::info(kLog, "record link: a recording is already live; opened the call only");
      co_return;
    }
    std::optional<std::string> title = link.title;
    const TextOutcome outcome = co_await host->start_recording(std::move(title), std::move(link));
    if (outcome.ok) {
      log::info(kLog, "record link: recording {}", outcome.text);
    } else {
      log::warn(kLog, "record link: start failed: {}", outcome.text);
    }
  } catch (const std::exception& e) {
    log::warn(kLog, "record link: start failed: {}", e.what());
  }
}

asio::awaitable<void> DeepLinks::deep_link_watch() { return run_watch(host_, clock_); }

asio::awaitable<void> DeepLinks::run_watch(std::shared_ptr<HandoffHost> host, Clock& clock) {
  while (true) {
    co_await clock.async_sleep_for(kDeepLinkReregisterEvery);
    if (auto error = host->register_schemes()) log::warn(kLog, "deep link re-register: {}", *error);
  }
}

// ---------------------------------------------------------------------------------------------------
// Loopback listener

bool loopback_up() { return g_loopback_up.load(); }

std::string handoff_status_json() { return json_compact(nlohmann::json{{"loopback", loopback_up()}}); }

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> handoff_allowed_origins(std::string_view web_url) {
  std::string first(web_url);
  while (!first.empty() && first.back() == '/') first.pop_back();
  std::vector<std::string> out{first};
  if (first.find("://localhost") != std::string::npos) {
    out.push_back(replace_all(first, "://localhost", "://127.0.0.1"));
  } else if (first.find("://127.0.0.1") != std::string::npos) {
    out.push_back(replace_all(first, "://127.0.0.1", "://localhost"));
  }
  return out;
}

std::string handoff_respond(const LocalRequest& request, const std::vector<std::string>& allowed_origins,
                            std::string_view version, HandoffHost& host) {
  const std::string& method = request.method;
  const std::string path = request.target.substr(0, request.target.find('?'));
  const std::string origin = local_header(request.header_lines, "origin").value_or("");
  // An empty origin is never allowed, also when the web app's address itself is empty.
  const bool allowed =
      !origin.empty() && std::find(allowed_origins.begin(), allowed_origins.end(), origin) != allowed_origins.end();
  std::string cors;
  if (allowed) {
    cors = "Access-Control-Allow-Origin: " + origin +
           "\r\nVary: Origin\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
           "Access-Control-Allow-Headers: Content-Type\r\nAccess-Control-Allow-Private-Network: true\r\n"
           "Access-Control-Max-Age: 600\r\n";
  } else if (!origin.empty()) {
    log::warn(kLog, "loopback handoff refused origin {} (expects {})", origin, join(allowed_origins, " or "));
  }
  auto empty_reply = [&](std::string_view status) {
    return fmt::format("HTTP/1.1 {}\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n", status, cors);
  };

  if (method == "GET" && path == "/health") return empty_reply("200 OK");
  if (!allowed) return empty_reply("403 Forbidden");
  if (method == "GET" && path == "/status") {
    nlohmann::ordered_json body;
    body["app"] = "vory-desktop";
    body["recording"] = host.is_recording();
    body["signed_in"] = host.is_signed_in();
    body["version"] = std::string(version);
    const std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return fmt::format(
        "HTTP/1.1 200 OK\r\n{}Content-Type: application/json\r\nCache-Control: no-store\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        cors, text.size(), text);
  }
  if (method == "POST" && path == "/set-session") {
    const nlohmann::json body = vory::json::try_parse(request.body).value_or(nullptr);
    if (!body.is_object()) return empty_reply("400 Bad Request");
    auto token = body.find("token");
    if (token == body.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
      return empty_reply("400 Bad Request");
    }
    std::optional<std::string> device_id;
    if (auto d = body.find("device_id"); d != body.end() && d->is_string()) device_id = d->get<std::string>();
    const std::string value = token->get<std::string>();
    if (host.same_session(value)) return empty_reply("200 OK");
    log::info(kLog, "loopback handoff carried a token (len {})", value.size());
    host.hand_over_session(value, std::move(device_id));
    return empty_reply("200 OK");
  }
  if (method == "OPTIONS") return empty_reply("204 No Content");
  return empty_reply("403 Forbidden");
}

asio::awaitable<void> handoff_handle_request(tcp::socket socket, std::vector<std::string> allowed_origins,
                                             std::string version, std::shared_ptr<HandoffHost> host, Clock& clock) {
  try {
    // Whatever made reading stop, the request is answered with what arrived.
    LocalRead read = co_await local_read_request(
        socket, clock, LocalReadLimits{kLoopbackRequestBytes, kLoopbackReadWait, /*one_deadline=*/false});
    const LocalRequest request = local_parse_request(read.bytes);
    co_await local_write_all(socket, handoff_respond(request, allowed_origins, version, *host));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  } catch (const std::exception& e) {
    log::warn(kLog, "loopback handoff request failed: {}", e.what());
  }
}

asio::awaitable<void> handoff_listen(std::string web_url, std::string version, std::shared_ptr<HandoffHost> host,
                                     Clock& clock, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  bool warned = false;
  tcp::acceptor acceptor(ex);
  while (true) {
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (!warned) {
      log::warn(kLog,
                "loopback handoff unavailable, another app holds 127.0.0.1:{} (old Vory?): {}; retrying every 5 s",
                port, ec.message());
      warned = true;
    }
    co_await clock.async_sleep_for(kLoopbackRebindEvery);
  }
  if (warned) log::info(kLog, "loopback handoff listening on 127.0.0.1:{}", port);
  g_loopback_up = true;
  const std::vector<std::string> allowed = handoff_allowed_origins(web_url);
  const auto serve = [&](tcp::socket socket) {
    return handoff_handle_request(std::move(socket), allowed, version, host, clock);
  };
  co_await accept_each(acceptor, clock, serve);
}

// ---------------------------------------------------------------------------------------------------
// The open_web command

std::optional<std::string> open_web(HandoffHost& host, std::string_view web_url, std::string_view path) {
  std::string p(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return host.open_url(std::string(web_url) + p);
}

}  // namespace vory::core
