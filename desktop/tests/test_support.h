#pragma once

// A headless shell with the dispatcher in front of it, driven from the test's thread: the test thread is
// the shell's main thread, and task rows run on a small pool.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "dispatch/command_dispatch.h"
#include "vory/shell/headless.h"

namespace vory::desktop::testing {

inline shell::ShellConfig test_config() {
  shell::ShellConfig config;
  config.app = {"Vory", "com.example.test", "0.0.0"};
  shell::WindowProps strip;
  strip.label = "strip";
  strip.page = "index.html";
  strip.size = {660, 200};
  strip.visible = false;
  config.windows.push_back(strip);
  return config;
}

class DispatchHarness {
 public:
  explicit DispatchHarness(std::vector<Command> rows)
      : shell_(test_config()),
        dispatcher_(shell_, pool_.get_executor(), std::make_shared<const CommandTable>(std::move(rows))) {
    shell_.set_invoke_handler([this](shell::Invocation& inv) { return dispatcher_.command_dispatch(inv); });
  }
  ~DispatchHarness() { pool_.join(); }

  shell::HeadlessShell& shell() { return shell_; }
  Dispatcher& dispatcher() { return dispatcher_; }

  // Invokes and waits for the answer: inline answers arrive while the loop runs the invocation, task
  // answers from the pool.
  shell::Response call(const std::string& command, shell::Payload payload = shell::Json::object(),
                       const std::string& window = "strip") {
    auto promise = std::make_shared<std::promise<shell::Response>>();
    auto answer = promise->get_future();
    shell_.invoke(window, command, std::move(payload),
                  [promise](shell::Response r) { promise->set_value(std::move(r)); });
    shell_.run_pending();
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << command << " did not answer";
      return shell::Response::err("<no answer>");
    }
    return answer.get();
  }

 private:
  boost::asio::thread_pool pool_{2};
  shell::HeadlessShell shell_;
  Dispatcher dispatcher_;
};

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vory-desktop-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) throw std::runtime_error("cannot make a temporary folder");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string error_of(const shell::Response& r) {
  if (r.is_ok()) return "<ok: " + r.value().dump() + ">";
  return r.error_text();
}

}  // namespace vory::desktop::testing
