// libFuzzer target over the request readers of the two local listeners, the control server and the
// loopback hand-over: the head and body of any bytes are read, routed and answered without a crash, and
// nothing but a well-formed hand-over reaches the runtime.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "control.h"
#include "handoff.h"
#include "vory/base/clock.h"

namespace {

class QuietRuntime final : public vory::core::ControlRuntime {
 public:
  std::filesystem::path data_dir() const override { return "/nonexistent"; }
  std::chrono::steady_clock::time_point start_instant() const override { return {}; }
  boost::asio::awaitable<vory::core::TextOutcome> start_recording(std::optional<std::string> title) override {
    co_return vory::core::TextOutcome{false, title.value_or("")};
  }
  boost::asio::awaitable<void> stop_recording() override { co_return; }
  void pause() override {}
  void resume() override {}
  boost::asio::awaitable<CardOutcome> card_action(std::string id, std::string action) override {
    co_return CardOutcome{!id.empty(), std::nullopt, action};
  }
  bool snapshots_set_force(bool on) override { return on; }
  nlohmann::json status_json() const override { return nlohmann::json{{"recording", nullptr}}; }
};

class QuietHost final : public vory::core::HandoffHost {
 public:
  bool is_signed_in() override { return false; }
  bool is_recording() override { return false; }
  bool same_session(const std::string& token) override { return token == "same"; }
  void hand_over_session(std::string token, std::optional<std::string>) override {
    if (token.empty()) __builtin_trap();  // an empty token is never handed over
  }
  boost::asio::awaitable<vory::core::TextOutcome> start_recording(std::optional<std::string>,
                                                                  vory::core::RecordLink) override {
    co_return vory::core::TextOutcome{};
  }
  std::optional<std::string> meeting_link_parse(std::string_view) override { return std::nullopt; }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
  std::optional<std::string> register_schemes() override { return std::nullopt; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)vory::core::local_declared_length(bytes);
  (void)vory::core::local_request_complete(bytes);
  const vory::core::LocalRequest request = vory::core::local_parse_request(bytes);
  (void)vory::core::local_header(request.header_lines, "origin");
  (void)vory::core::control_authorized(request.header_lines, "fuzz-token");

  static const std::vector<std::string> origins = vory::core::handoff_allowed_origins("https://app.example.com");
  QuietHost host;
  (void)vory::core::handoff_respond(request, origins, "5.3.2", host);

  boost::asio::io_context io;
  auto runtime = std::make_shared<QuietRuntime>();
  for (const char* token : {"fuzz-token", ""}) {
    boost::asio::co_spawn(
        io,
        [&request, runtime, token]() -> boost::asio::awaitable<void> {
          (void)co_await vory::core::control_respond(request, token, runtime, vory::SystemClock::instance());
        },
        boost::asio::detached);
  }
  io.run();
  return 0;
}
