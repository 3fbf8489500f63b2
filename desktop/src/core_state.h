#pragma once

// Core: the shell's managed state that the front end's commands reach as their `core` argument. It holds
// the Runtime (which owns the local store) and the operating-system layers the commands need, opened
// once at start-up.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/front_end_commands.h"
#include "ask/ready.h"
#include "attachments/intake.h"
#include "attachments/store.h"
#include "settings/policy.h"
#include "quick/caches.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "vory/base/clock.h"
#include "vory/base/runtime.h"
#include "vory/base/thread.h"
#include "vory/platform/consent.h"
#include "vory/platform/credential_store.h"
#include "vory/platform/opener.h"
#include "vory/platform/registry.h"
#include "vory/shell/shell.h"

namespace vory::desktop {

// What Core is opened with besides its data folder and version.
struct CoreLayers {
  std::shared_ptr<platform::Registry> registry;  // read through the policy sources; null reads no keys
  std::filesystem::path policy_file;
  std::shared_ptr<platform::Consent> consent;
  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<platform::CredentialStore> credentials;
  core::EmitEvent emit;  // delivers a front-end event to every window
  Clock* clock = &SystemClock::instance();
  core::EndpointBuiltins endpoints;  // the build's own backend addresses
};

// Immutable once opened; every member is safe to use from any thread.
class Core {
 public:
  // Opens the Runtime on <data_dir> (creating the folder and vory.db) on the async runtime and waits
  // for it; the first fatal error is thrown unchanged. Not from a worker of `async`.
  static std::shared_ptr<Core> open(AsyncRuntime& async, std::filesystem::path data_dir, std::string version,
                                    CoreLayers layers);

  core::Runtime& runtime() const { return *runtime_; }
  const std::shared_ptr<core::Runtime>& runtime_handle() const { return runtime_; }
  core::Store& store() const { return runtime_->store(); }
  const core::PolicySources& policy_sources() const { return policy_; }
  platform::Consent& consent() const { return *layers_.consent; }
  platform::Opener& opener() const { return *layers_.opener; }
  const core::EmitEvent& emitter() const { return layers_.emit; }
  // The version of a fresh status.
  std::string version() const { return runtime_->status().version; }
  // Threads a command leaves behind when it stops waiting for a blocking call; each must end on its own
  // bound. Joined when Core goes, which is never on one of them: they hold no reference to it.
  ThreadGroup& helper_threads() const { return helpers_; }
  // The quick answers' memory of rates and forecasts, for as long as the program runs.
  quick::QuickCaches& quick_caches() const { return quick_caches_; }
  // The assistant's "Answer ready" card last put on the card list.
  core::AskReadyLast& ask_ready_last() const { return ask_ready_last_; }
  // The files kept for the assistant's questions and mails, on Core's clock. A question's run holds
  // the store while it uploads them.
  core::AttachmentStore& attachments() const { return *attachments_; }
  const std::shared_ptr<core::AttachmentStore>& attachments_handle() const { return attachments_; }
  // The files of the last drop on any window, until a command takes them.
  core::DroppedPaths& dropped_paths() const { return dropped_; }

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

 private:
  Core(std::shared_ptr<core::Runtime> runtime, CoreLayers layers);

  std::shared_ptr<core::Runtime> runtime_;
  CoreLayers layers_;
  core::PolicySources policy_;                          // points into layers_.registry
  mutable quick::QuickCaches quick_caches_;             // synchronised on its own
  mutable core::AskReadyLast ask_ready_last_;           // synchronised on its own
  std::shared_ptr<core::AttachmentStore> attachments_;  // synchronised on its own
  mutable core::DroppedPaths dropped_{*layers_.clock};  // synchronised on its own
  // Synchronised on its own; mutable so the const Core can start helpers. Goes first.
  mutable ThreadGroup helpers_;
};

// Opens addresses with the shell's opener, so that every command that opens something takes one road
// (and a run without a desktop opens nothing).
class ShellOpener final : public platform::Opener {
 public:
  explicit ShellOpener(shell::Shell& shell) : shell_(shell) {}
  void open(std::string_view address) override;

 private:
  shell::Shell& shell_;
};

// The layers of the running system: no registry on this platform, the machine-wide policy file, the
// system's consent record and credential store, the shell's opener and its emission to every window.
CoreLayers system_layers(shell::Shell& shell);

// The Core of the shell, or the dispatcher's text for a state that was never registered.
std::shared_ptr<Core> managed_core(const shell::Shell& shell, std::string_view command);

}  // namespace vory::desktop
