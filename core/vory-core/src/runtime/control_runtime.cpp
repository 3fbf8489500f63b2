#include "control_runtime.h"

#include "recording/recording.h"
#include "runtime.h"

namespace vory::core {

std::filesystem::path RuntimeControl::data_dir() const { return runtime_->data_dir(); }

std::chrono::steady_clock::time_point RuntimeControl::start_instant() const { return runtime_->start_instant(); }

boost::asio::awaitable<TextOutcome> RuntimeControl::start_recording(std::optional<std::string> title) {
  StartRequest request;
  request.title = std::move(title);
  auto run = runtime_->recorder().start_recording(std::move(request));
  StartOutcome out = co_await std::move(run);
  if (out.ok) co_return TextOutcome{true, std::move(out.session_id)};
  co_return TextOutcome{false, std::move(out.error)};
}

boost::asio::awaitable<void> RuntimeControl::stop_recording() {
  auto run = runtime_->recorder().stop_recording(StopReason::user);
  co_await std::move(run);
}

void RuntimeControl::pause() { runtime_->recorder().pause(); }
void RuntimeControl::resume() { runtime_->recorder().resume(); }

boost::asio::awaitable<ControlRuntime::CardOutcome> RuntimeControl::card_action(std::string id, std::string action) {
  auto run = cards_handle_action(runtime_, std::move(id), std::move(action));
  CardActionResult out = co_await std::move(run);
  co_return CardOutcome{out.ok, std::move(out.open), std::move(out.error)};
}

bool RuntimeControl::snapshots_set_force(bool on) {
  const std::shared_ptr<Snapshots>& s = runtime_->snapshots();
  if (!s) return false;
  s->set_force(on);
  return true;
}

nlohmann::json RuntimeControl::status_json() const {
  return nlohmann::json::parse(serialize_runtime_status(runtime_->status()));
}

std::optional<ControlServerInfo> start_control_server(std::shared_ptr<Runtime> runtime) {
  auto control = std::make_shared<RuntimeControl>(runtime);
  return control_server_start(runtime->services().executor, runtime->clock(), std::move(control));
}

}  // namespace vory::core
