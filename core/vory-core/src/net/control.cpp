#include "control.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <vory/base/ascii.h>
#include <vory/base/clock.h>
#include <vory/base/error.h>
#include <vory/base/json_helpers.h>
#include <vory/base/log.h>
#include <vory/base/runtime.h>
#include <vory/base/time.h>
#include <vory/base/utf8.h>

#include "accept_loop.h"
#include "api.h"

namespace vory::core {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kSeparator = "\r\n\r\n";
constexpr std::string_view kLogControl = "vory_core::control";
constexpr std::string_view kLogRuntime = "vory_core::runtime";

std::vector<std::string_view> split_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = head.find('\n', pos);
    std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Reading a request

std::size_t local_declared_length(std::string_view head) {
  for (std::string_view line : split_lines(head)) {
    if (!ascii_lower(line.substr(0, 15)).starts_with("content-length:")) continue;
    std::string_view rest = trim_unicode(line.substr(15));
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return 0;
    std::size_t n = 0;
    for (const char c : rest) {
      if (c < '0' || c > '9') return 0;
      const std::size_t digit = static_cast<std::size_t>(c - '0');
      if (n > (SIZE_MAX - digit) / 10) return 0;
      n = n * 10 + digit;
    }
    return n;
  }
  return 0;
}

bool local_request_complete(std::string_view bytes) {
  const std::size_t sep = bytes.find(kSeparator);
  if (sep == std::string_view::npos) return false;
  const std::size_t declared = local_declared_length(bytes.substr(0, sep));
  const std::size_t have = bytes.size() - sep - kSeparator.size();
  return have >= declared;
}

asio::awaitable<LocalRead> local_read_request(tcp::socket& socket, Clock& clock, LocalReadLimits limits) {
  LocalRead out;
  out.bytes.reserve(std::min<std::size_t>(limits.max_bytes, 16'384));
  const MonoTime overall = clock.mono_now() + limits.wait;
  std::array<char, 4096> chunk{};
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    if (out.bytes.size() >= limits.max_bytes) {
      out.end = ReadEnd::Full;
      co_return out;
    }
    const MonoTime deadline = limits.one_deadline ? overall : clock.mono_now() + limits.wait;
    const std::size_t room = std::min(chunk.size(), limits.max_bytes - out.bytes.size());
    // On a strand of its own: a request is served on the whole pool, and the read and the deadline must not
    // complete on two threads while the first of them cancels the other.
    auto race =
        on_own_strand(socket.async_read_some(asio::buffer(chunk.data(), room), asio::as_tuple(asio::use_awaitable)) ||
                      clock.async_wait_until(ex, deadline, asio::as_tuple(asio::use_awaitable)));
    auto result = co_await std::move(race);
    if (result.index() == 1) {
      // What had arrived by the deadline still counts.
      boost::system::error_code ec;
      const std::size_t ready = std::min(socket.available(ec), limits.max_bytes - out.bytes.size());
      if (!ec && ready > 0) {
        const std::size_t old = out.bytes.size();
        out.bytes.resize(old + ready);
        const std::size_t n = socket.read_some(asio::buffer(out.bytes.data() + old, ready), ec);
        out.bytes.resize(old + (ec ? 0 : n));
      }
      out.end = ReadEnd::TimedOut;
      co_return out;
    }
    const auto [ec, n] = std::get<0>(result);
    if (ec == asio::error::eof || (!ec && n == 0)) {
      out.end = ReadEnd::PeerClosed;
      co_return out;
    }
    if (ec) {
      out.end = ReadEnd::Failed;
      co_return out;
    }
    out.bytes.append(chunk.data(), n);
    if (local_request_complete(out.bytes)) {
      out.end = ReadEnd::Complete;
      co_return out;
    }
  }
}

LocalRequest local_parse_request(std::string_view bytes) {
  const std::string text = utf8::make_valid(bytes);
  LocalRequest req;
  const std::size_t sep = text.find(kSeparator);
  const std::string_view all(text);
  const std::string_view head = sep == std::string::npos ? all : all.substr(0, sep);
  if (sep != std::string::npos) req.body = std::string(all.substr(sep + kSeparator.size()));
  auto lines = split_lines(head);
  req.request_line = std::string(lines.front());
  for (std::size_t i = 1; i < lines.size(); ++i) req.header_lines.emplace_back(lines[i]);
  // Method and target: the first two white-space-separated words.
  std::string_view rl = req.request_line;
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < rl.size() && words.size() < 2) {
    while (pos < rl.size() && is_ascii_space(rl[pos])) ++pos;
    std::size_t end = pos;
    while (end < rl.size() && !is_ascii_space(rl[end])) ++end;
    if (end > pos) words.push_back(rl.substr(pos, end - pos));
    pos = end;
  }
  if (!words.empty()) req.method = std::string(words[0]);
  if (words.size() > 1) req.target = std::string(words[1]);
  return req;
}

std::optional<std::string> local_header(const std::vector<std::string>& header_lines, std::string_view name) {
  for (const std::string& line : header_lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (ascii_lower(trim_unicode(std::string_view(line).substr(0, colon))) == ascii_lower(name)) {
      return std::string(trim_unicode(std::string_view(line).substr(colon + 1)));
    }
  }
  return std::nullopt;
}

asio::awaitable<void> local_write_all(tcp::socket& socket, std::string reply) {
  // asio::async_write repeats partial and interrupted writes itself; any other error ends the writing.
  co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
}

// ---------------------------------------------------------------------------------------------------
// Payloads

std::string control_info_json(std::uint16_t port, std::string_view token) {
  return json_compact(nlohmann::json{{"port", port}, {"token", token}});
}

std::string control_make_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw Error("the system's random source failed");
  }
  for (std::size_t half : {0u, 16u}) {
    bytes[half + 6] = static_cast<unsigned char>((bytes[half + 6] & 0x0F) | 0x40);  // version 4
    bytes[half + 8] = static_cast<unsigned char>((bytes[half + 8] & 0x3F) | 0x80);  // RFC 4122 variant
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (const unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0x0F];
  }
  return token;
}

void control_write_info(const std::filesystem::path& data_dir, std::uint16_t port, std::string_view token) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) throw Error(fmt::format("create {}: {}", data_dir.string(), ec.message()));
  // The token in the file is the key to the control routes: only this user may read the folder.
  if (::chmod(data_dir.c_str(), 0700) != 0) {
    throw Error(fmt::format("chmod {}: {}", data_dir.string(), std::strerror(errno)));
  }
  const std::filesystem::path final_path = data_dir / "control.json";
  const std::filesystem::path tmp_path = data_dir / "control.json.tmp";
  const std::string text = control_info_json(port, token);
  const int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(fmt::format("create {}: {}", tmp_path.string(), std::strerror(errno)));
  auto fail = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp_path.c_str());
    throw Error(fmt::format("{} {}: {}", what, tmp_path.string(), std::strerror(err)));
  };
  if (::fchmod(fd, 0600) != 0) fail("chmod");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("sync");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp_path.c_str());
    throw Error(fmt::format("close {}: {}", tmp_path.string(), std::strerror(err)));
  }
  if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp_path.c_str());
    throw Error(fmt::format("rename to {}: {}", final_path.string(), std::strerror(err)));
  }
}

std::optional<bool> control_parse_on(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("on");
  if (it == body.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

nlohmann::json control_status_object(nlohmann::json status, std::int64_t now_ms) {
  if (status.is_object()) {
    auto rec = status.find("recording");
    if (rec != status.end() && rec->is_object()) {
      auto since = rec->find("running_since_ms");
      if (since != rec->end() && since->is_number_integer()) {
        const std::int64_t start = since->get<std::int64_t>();
        const std::uint64_t extra = now_ms > start ? static_cast<std::uint64_t>(now_ms - start) : 0;
        auto elapsed = rec->find("elapsed_ms");
        std::uint64_t base = 0;
        if (elapsed != rec->end() && elapsed->is_number_integer() && !(*elapsed < 0)) {
          base = elapsed->get<std::uint64_t>();
        }
        (*rec)["elapsed_ms"] = base + extra;
      }
    }
  }
  return status;  // nlohmann::json keeps object members in ascending byte order at every depth
}

nlohmann::json control_vitals(std::int64_t pid, double uptime_seconds) {
  return nlohmann::json{
      {"pid", pid},
      {"uptime_seconds", std::isfinite(uptime_seconds) ? nlohmann::json(uptime_seconds) : nlohmann::json(nullptr)}};
}

bool control_authorized(const std::vector<std::string>& header_lines, std::string_view token) {
  const std::string expected = "Bearer " + std::string(token);
  for (const std::string& line : header_lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view view(line);
    if (ascii_lower(trim_unicode(view.substr(0, colon))) != "authorization") continue;
    const std::string_view value = trim_unicode(view.substr(colon + 1));
    // Constant time, so the comparison tells nothing about how much of a guess was right.
    if (value.size() == expected.size() && CRYPTO_memcmp(value.data(), expected.data(), value.size()) == 0) {
      return true;
    }
  }
  return false;
}

std::string control_reply(std::string_view status, const nlohmann::json& body) {
  const std::string text = json_compact(body);
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
      text.size(), text);
}

// ---------------------------------------------------------------------------------------------------
// Serving

namespace {

nlohmann::json error_body(std::string_view text) { return nlohmann::json{{"error", text}}; }

nlohmann::json parse_body(const std::string& body) { return vory::json::try_parse(body).value_or(nullptr); }

std::string member_text(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

asio::awaitable<std::string> control_respond(const LocalRequest& request, std::string token,
                                             std::shared_ptr<ControlRuntime> runtime, Clock& clock) {
  if (!control_authorized(request.header_lines, token)) {
    co_return control_reply("401 Unauthorized", error_body("unauthorized"));
  }
  const std::string& method = request.method;
  const std::string& path = request.target;  // compared whole: a query makes it another path
  try {
    if (method == "POST" && path == "/recording/start") {
      const nlohmann::json body = parse_body(request.body);
      std::optional<std::string> title;
      if (body.is_object() && body.contains("title") && body["title"].is_string()) {
        title = body["title"].get<std::string>();
      }
      const TextOutcome started = co_await runtime->start_recording(std::move(title));
      if (!started.ok) co_return control_reply("409 Conflict", error_body(started.text));
      co_return control_reply("200 OK", nlohmann::json{{"session_id", started.text}});
    }
    if (method == "POST" && path == "/recording/stop") {
      co_await runtime->stop_recording();
      co_return control_reply("200 OK", nlohmann::json::object());
    }
    if (method == "POST" && path == "/recording/pause") {
      runtime->pause();
      co_return control_reply("200 OK", nlohmann::json::object());
    }
    if (method == "POST" && path == "/recording/resume") {
      runtime->resume();
      co_return control_reply("200 OK", nlohmann::json::object());
    }
    if (method == "POST" && path == "/card/action") {
      const nlohmann::json body = parse_body(request.body);
      const auto outcome = co_await runtime->card_action(member_text(body, "id"), member_text(body, "action"));
      if (!outcome.ok) co_return control_reply("409 Conflict", error_body(outcome.error));
      co_return control_reply(
          "200 OK", nlohmann::json{{"open", outcome.open ? nlohmann::json(*outcome.open) : nlohmann::json(nullptr)}});
    }
    if (method == "POST" && path == "/snapshots/force") {
      // Only a plain {"on": false} turns forcing off: any other body asks for capture, an empty one, one
      // the limit cut short, one that is not JSON and one whose `on` is no boolean included.
      bool flag = true;
      if (!request.cut) {
        if (const std::optional<nlohmann::json> body = vory::json::try_parse(request.body))
          flag = control_parse_on(*body).value_or(true);
      }
      if (!runtime->snapshots_set_force(flag)) {
        co_return control_reply("409 Conflict", error_body("snapshots unavailable"));
      }
      co_return control_reply("200 OK", nlohmann::json{{"force", flag}});
    }
    if (method == "GET" && path == "/vitals") {
      const double uptime = std::chrono::duration<double>(clock.mono_now() - runtime->start_instant()).count();
      co_return control_reply("200 OK", control_vitals(::getpid(), uptime));
    }
    if (method == "GET" && path == "/snapshot") {
      co_return control_reply("200 OK", control_status_object(runtime->status_json(), time_now_ms(clock)));
    }
  } catch (const std::exception& e) {
    co_return control_reply("500 Internal Server Error", error_body(e.what()));
  }
  co_return control_reply("404 Not Found", error_body("no such route"));
}

asio::awaitable<void> control_handle_request(tcp::socket socket, std::string token,
                                             std::shared_ptr<ControlRuntime> runtime, Clock& clock) {
  try {
    LocalRead read = co_await local_read_request(
        socket, clock, LocalReadLimits{kControlRequestBytes, kControlReadWait, /*one_deadline=*/true});
    // A client that sent nothing in time, or whose read failed, is closed without a reply.
    if (read.end == ReadEnd::Failed || read.bytes.empty()) co_return;
    LocalRequest request = local_parse_request(read.bytes);
    request.cut = read.end == ReadEnd::Full || read.end == ReadEnd::TimedOut;
    std::string reply = co_await control_respond(request, std::move(token), std::move(runtime), clock);
    co_await local_write_all(socket, std::move(reply));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  } catch (const std::exception& e) {
    log::warn(kLogControl, "control request failed: {}", e.what());
  }
}

namespace {

asio::awaitable<void> control_accept_loop(tcp::acceptor acceptor, std::string token,
                                          std::shared_ptr<ControlRuntime> runtime, Clock& clock) {
  const auto serve = [&](tcp::socket socket) {
    return control_handle_request(std::move(socket), token, runtime, clock);
  };
  co_await accept_each(acceptor, clock, serve);
}

}  // namespace

std::optional<ControlServerInfo> control_server_start(asio::any_io_executor ex, Clock& clock,
                                                      std::shared_ptr<ControlRuntime> runtime) {
  try {
    const std::filesystem::path data_dir = runtime->data_dir();
    tcp::acceptor acceptor(ex);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    const std::uint16_t port = acceptor.local_endpoint().port();
    const std::string token = control_make_token();
    control_write_info(data_dir, port, token);
    log::info(kLogControl, "control API on 127.0.0.1:{}", port);
    asio::co_spawn(ex, control_accept_loop(std::move(acceptor), token, std::move(runtime), clock), asio::detached);
    return ControlServerInfo{port};
  } catch (const std::exception& e) {
    log::warn(kLogRuntime, "control API unavailable: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace vory::core
