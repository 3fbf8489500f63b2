#include <atomic>
#include <exception>
#include <utility>

#include "shell_log.h"
#include "vory/shell/invocation.h"

namespace vory::shell {

struct Reply::State {
  std::string command;
  ReplySink sink;
  std::atomic<bool> answered{false};

  ~State() {
    if (answered.load(std::memory_order_acquire) || !sink) return;
    // A handler that lost its reply (a task dropped at shutdown, or a fault) must not leave the page
    // waiting for ever.
    detail::log_warn("reply to command " + command + " was dropped without an answer");
    try {
      sink(Response::err("Command " + command + " ended without an answer"));
    } catch (const std::exception& e) {
      detail::log_error("reply to command " + command + " could not be delivered: " + e.what());
    }
  }
};

Reply::Reply(std::string command, ReplySink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

bool Reply::answer(Response response) const {
  if (state_->answered.exchange(true, std::memory_order_acq_rel)) {
    detail::log_error("command " + state_->command + " answered twice; the second answer is dropped");
    return false;
  }
  if (state_->sink) state_->sink(std::move(response));
  return true;
}

bool Reply::answered() const { return state_->answered.load(std::memory_order_acquire); }

}  // namespace vory::shell
