#pragma once

// A Core of the test's own over the fakes, beside the headless shell and the dispatcher of test_support.h;
// apart from it because the Core's headers are the heaviest part of a desktop test's compile.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core_state.h"
#include "test_support.h"
#include "vory/platform/fake_consent.h"
#include "vory/platform/fake_credential_store.h"
#include "vory/platform/fake_opener.h"
#include "vory/platform/fake_registry.h"
#include "vory/shell/shell.h"

namespace vory::desktop::testing {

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
  Clock* clock = nullptr;            // the Runtime's clock when set (it must outlive the Core)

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
    if (clock) layers.clock = clock;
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

}  // namespace vory::desktop::testing
