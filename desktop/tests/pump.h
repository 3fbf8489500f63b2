#pragma once
// Task commands that go to the main thread and back: the test thread is the main thread, so it keeps
// running the loop while it waits for the answer.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "test_support.h"
#include "vory/testing/eventually.h"

namespace vory::desktop::testing {

inline std::future<shell::Response> invoke_async(shell::HeadlessShell& shell, const std::string& command,
                                                 shell::Payload payload = shell::Json::object(),
                                                 const std::string& window = "strip") {
  auto promise = std::make_shared<std::promise<shell::Response>>();
  auto answer = promise->get_future();
  shell.invoke(window, command, std::move(payload), [promise](shell::Response r) { promise->set_value(std::move(r)); });
  shell.run_pending();
  return answer;
}

// Runs the main thread's work until `ready` holds (or 10 s pass in real time); false on time-out.
template <class Pred>
bool pump_until(shell::HeadlessShell& shell, Pred ready) {
  const bool held = vory::testing::eventually([&] {
    while (!ready()) {
      if (shell.run_pending() == 0) return false;
    }
    return true;
  });
  shell.run_pending();
  return held;
}

inline shell::Response pump_answer(shell::HeadlessShell& shell, std::future<shell::Response>& answer) {
  if (!pump_until(shell, [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) {
    ADD_FAILURE() << "no answer";
    return shell::Response::err("<no answer>");
  }
  return answer.get();
}

}  // namespace vory::desktop::testing
