// The local control server over the Runtime: the routes start, stop, pause and resume recordings and
// read the status through the same entries the front end uses.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/control.h"

namespace vory::core {

class Runtime;

class RuntimeControl final : public ControlRuntime {
 public:
  explicit RuntimeControl(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

  std::filesystem::path data_dir() const override;
  std::chrono::steady_clock::time_point start_instant() const override;
  boost::asio::awaitable<TextOutcome> start_recording(std::optional<std::string> title) override;
  boost::asio::awaitable<void> stop_recording() override;
  void pause() override;
  void resume() override;
  boost::asio::awaitable<CardOutcome> card_action(std::string id, std::string action) override;
  bool snapshots_set_force(bool on) override;
  nlohmann::json status_json() const override;

 private:
  std::shared_ptr<Runtime> runtime_;
};

// Binds the control server for the runtime (127.0.0.1, a port the system picks, control.json in the data
// folder) and serves it on the runtime's executor for the life of the process. None when it could not
// be bound (already logged).
std::optional<ControlServerInfo> start_control_server(std::shared_ptr<Runtime> runtime);

}  // namespace vory::core
