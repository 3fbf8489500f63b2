#include "core_state.h"

#include <stdexcept>
#include <utility>

#include "dispatch/command_args.h"

namespace vory::desktop {

Core::Core(std::shared_ptr<core::Runtime> runtime, CoreLayers layers)
    : runtime_(std::move(runtime)),
      layers_(std::move(layers)),
      attachments_(std::make_shared<core::AttachmentStore>(*layers_.clock)) {
  policy_.registry = layers_.registry.get();
  policy_.file = layers_.policy_file;
}

std::shared_ptr<Core> Core::open(AsyncRuntime& async, std::filesystem::path data_dir, std::string version,
                                 CoreLayers layers) {
  if (!layers.consent || !layers.opener) throw std::invalid_argument("Core needs a consent and an opener layer");
  core::RuntimeServices services;
  services.executor = async.executor();
  services.blocking_pool = async.blocking_executor();
  services.clock = layers.clock;
  services.credentials = layers.credentials;
  services.builtin_endpoints = layers.endpoints;
  services.policy_registry = layers.registry;
  services.policy_file = layers.policy_file;
  std::shared_ptr<core::Runtime> runtime =
      async.spawn(core::Runtime::open(std::move(data_dir), std::move(version), std::move(services))).join();
  return std::shared_ptr<Core>(new Core(std::move(runtime), std::move(layers)));
}

void ShellOpener::open(std::string_view address) {
  shell::Outcome opened = shell_.open_url(address);
  if (!opened) throw platform::OpenError(opened.error());
}

CoreLayers system_layers(shell::Shell& shell) {
  CoreLayers layers;
  layers.registry = platform::make_registry();
  layers.policy_file = platform::managed_policy_file();
  layers.consent = platform::make_consent();
  layers.opener = std::make_shared<ShellOpener>(shell);
  layers.credentials = platform::make_credential_store();
  layers.emit = [&shell](std::string_view event, const shell::Json& payload) {
    shell.emit(event, payload);
    return true;
  };
  return layers;
}

std::shared_ptr<Core> managed_core(const shell::Shell& shell, std::string_view command) {
  std::shared_ptr<Core> core = shell.try_state<Core>();
  if (!core) throw ArgError(state_missing_text(command, "core"));
  return core;
}

}  // namespace vory::desktop
