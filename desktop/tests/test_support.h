#pragma once

// A headless shell with the dispatcher in front of it, driven from the test's thread: the test thread is
// the shell's main thread, and task rows run on a small pool.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "core_state.h"
#include "dispatch/command_dispatch.h"
#include "vory/platform/fake_consent.h"
#include "vory/platform/fake_credential_store.h"
#include "vory/platform/fake_opener.h"
#include "vory/platform/fake_registry.h"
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

// A Core over a store in a temporary folder, with scripted consent and opener, a policy file of the
// test's own (absent until the test writes it) and events delivered through the given shell.
struct CoreFixture {
  TempDir dir;
  std::shared_ptr<platform::fake::FakeConsent> consent = std::make_shared<platform::fake::FakeConsent>();
  std::shared_ptr<platform::fake::FakeOpener> opener = std::make_shared<platform::fake::FakeOpener>();
  std::shared_ptr<platform::fake::FakeRegistry> registry = std::make_shared<platform::fake::FakeRegistry>();
  std::shared_ptr<platform::fake::FakeCredentialStore> credentials =
      std::make_shared<platform::fake::FakeCredentialStore>();
  core::EndpointBuiltins endpoints;  // the backend addresses when no VORY_* variable names them
  AsyncRuntime async;                // the Runtime's tasks

  std::filesystem::path data_dir() const { return dir.path() / "data"; }
  std::filesystem::path policy_file() const { return dir.path() / "policy.json"; }

  std::shared_ptr<Core> open(shell::Shell& shell, std::string version = "1.2.3") {
    CoreLayers layers;
    layers.registry = registry;
    layers.policy_file = policy_file();
    layers.consent = consent;
    layers.opener = opener;
    layers.credentials = credentials;
    layers.endpoints = endpoints;
    layers.emit = [&shell](std::string_view event, const shell::Json& payload) {
      shell.emit(event, payload);
      return true;
    };
    return Core::open(async, data_dir(), std::move(version), std::move(layers));
  }
  // Opens the Core and registers it with the shell.
  std::shared_ptr<Core> manage(shell::Shell& shell) {
    auto core = open(shell);
    shell.manage(core);
    return core;
  }
};

inline std::string error_of(const shell::Response& r) {
  if (r.is_ok()) return "<ok: " + r.value().dump() + ">";
  return r.error_text();
}

}  // namespace vory::desktop::testing
