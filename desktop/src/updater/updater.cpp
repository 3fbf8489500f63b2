#include "updater/updater.h"

#include <variant>

#include "text/text.h"
#include "updater/minisign.h"
#include "updater/os_signature.h"
#include "vory/base/log.h"

namespace vory::desktop::updater {
namespace {

constexpr std::chrono::seconds kFirstCheckDelay{20};
constexpr std::chrono::seconds kCheckInterval{300};

UpdateStatus error_status(const UpdaterState& state, std::string message) {
  UpdateStatus status = make_status(state, "error");
  status.message = std::move(message);
  return status;
}

UpdateStatus with_version(UpdateStatus status, std::string version) {
  status.version = std::move(version);
  return status;
}

// The staged package, verified: with key A, or with key B after key A refused the signature.
struct Verified {
  FoundUpdate update;
  std::shared_ptr<const std::string> bytes;
};

// The download with key A, then key B: the verified package, or the attempt's failure text.
Task<std::variant<Verified, std::string>> download_verified(std::shared_ptr<UpdaterState> state, FoundUpdate update,
                                                            ReleaseChannel channel) {
  std::variant<Updater, std::string> built = updater_build(state->settings, state->http, channel, update.pubkey);
  if (auto* error = std::get_if<std::string>(&built)) co_return *error;
  const Updater& updater_a = std::get<Updater>(built);
  std::string key_a_error;
  try {
    auto downloaded = updater_a.download(update);
    std::shared_ptr<const std::string> bytes = co_await std::move(downloaded);
    log::info(kTarget, "[updater] package verified with key A");
    co_return Verified{std::move(update), std::move(bytes)};
  } catch (const SignatureError& e) {
    key_a_error = e.what();
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  log::warn(kTarget, "[updater] key A rejected the package ({}); trying key B", key_a_error);

  // Key B: the same manifest document, evaluated again by an updater that holds the second key; only the
  // package is fetched again.
  std::variant<Updater, std::string> built_b =
      updater_build(state->settings, state->http, channel, state->settings.key_b);
  if (auto* error = std::get_if<std::string>(&built_b)) co_return *error;
  const Updater& updater_b = std::get<Updater>(built_b);
  std::optional<FoundUpdate> again;
  try {
    again = updater_b.evaluate(update.manifest);
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  if (!again) co_return std::string("release is no longer an update");
  try {
    auto downloaded = updater_b.download(*again);
    std::shared_ptr<const std::string> bytes = co_await std::move(downloaded);
    log::info(kTarget, "[updater] package verified with key B");
    co_return Verified{std::move(*again), std::move(bytes)};
  } catch (const std::exception& e) {
    co_return "neither key verifies the package: " + std::string(e.what());
  }
}

// Installation failed: the package is gone, the status says why.
InstallOutcome install_failed(UpdaterState& state, std::string error) {
  UpdateStatus status = error_status(state, "install failed: " + error);
  {
    MutexLock lock(state.mutex);
    state.installing = false;
    state.status = status;
  }
  emit_update_status(state, status);
  return InstallOutcome{false, std::move(error)};
}

}  // namespace

bool updater_log_start(UpdaterState& state) {
  const ChannelChoice choice = effective_channel(state);
  log::info(kTarget, "[updater] build channel {}; effective {} (from {}); feed {}",
            channel_display(state.settings.baked_channel), channel_display(choice.channel), choice.source,
            feed_address(state.settings, choice.channel));
  if (choice.channel != state.settings.baked_channel)
    log::info(kTarget, "[updater] CHANNEL DIFFERS from the build's; updates from it wait for the user's confirmation");
  if (!state.updates_disabled()) return true;
  log::info(kTarget, "[updater] DisableUpdates is set by policy; no update checks");
  UpdateStatus disabled;
  disabled.state = "disabled";
  disabled.channel = choice.channel;
  disabled.baked_channel = state.settings.baked_channel;
  disabled.channel_source = choice.source;
  MutexLock lock(state.mutex);
  state.status = disabled;
  return false;
}

Task<UpdateStatus> updater_check(std::shared_ptr<UpdaterState> state, bool interactive) {
  if (state->updates_disabled()) co_return set_update_status(*state, make_status(*state, "disabled"));
  {
    MutexLock lock(state->mutex);
    if (state->pending || state->checking) co_return state->status;
    state->checking = true;
  }
  const ReleaseChannel channel = effective_channel(*state).channel;
  emit_update_status(*state, make_status(*state, "checking"));

  UpdateStatus final_status;
  std::variant<Updater, std::string> built =
      updater_build(state->settings, state->http, channel, state->settings.key_a);
  if (auto* error = std::get_if<std::string>(&built)) {
    final_status = error_status(*state, *error);
  } else {
    std::optional<FoundUpdate> found;
    std::optional<std::string> failure;
    try {
      auto checked = std::get<Updater>(built).check();
      found = co_await std::move(checked);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      log::info(kTarget, "[updater] check failed: {}", *failure);
      final_status = make_status(*state, interactive ? "error" : "idle");
      final_status.message = *failure;
    } else if (!found) {
      final_status = make_status(*state, "up_to_date");
    } else {
      log::info(kTarget, "[updater] {} available on {} (running {})", found->version, channel_display(channel),
                found->current_version);
      const std::optional<ReleaseChannel> confirmed = read_updater_prefs(state->prefs_path).confirmed;
      if (channel != state->settings.baked_channel && confirmed != channel) {
        final_status = with_version(make_status(*state, "needs_confirmation"), found->version);
        MutexLock lock(state->mutex);
        state->awaiting_update = std::move(*found);
      } else {
        auto staged = updater_download_and_stage(state, std::move(*found), channel);
        final_status = co_await std::move(staged);
      }
    }
  }
  {
    MutexLock lock(state->mutex);
    state->checking = false;
  }
  co_return set_update_status(*state, std::move(final_status));
}

Task<void> updater_background_loop(std::shared_ptr<UpdaterState> state) {
  Clock& clock = *state->hooks.clock;
  co_await clock.async_sleep_for(kFirstCheckDelay);
  for (;;) {
    bool staged;
    {
      MutexLock lock(state->mutex);
      staged = state->pending.has_value();
    }
    if (!staged) {
      auto checked = updater_check(state, false);
      (void)co_await std::move(checked);
    }
    co_await clock.async_sleep_for(kCheckInterval);
  }
}

Task<UpdateStatus> updater_download_and_stage(std::shared_ptr<UpdaterState> state, FoundUpdate update,
                                              ReleaseChannel channel) {
  const std::string version = update.version;
  emit_update_status(*state, with_version(make_status(*state, "downloading"), version));

  auto attempt = download_verified(state, std::move(update), channel);
  std::variant<Verified, std::string> outcome = co_await std::move(attempt);
  if (auto* error = std::get_if<std::string>(&outcome)) co_return error_status(*state, *error);
  Verified verified = std::move(std::get<Verified>(outcome));

  // The signer query writes a file and may wait on the system: the blocking pool.
  OsSignatureResult signature;
  try {
    auto job = [state, bytes = verified.bytes] {
      platform::SignerQuery& query = *state->hooks.signer;
      return os_signature_check(query, state->hooks.executable, state->hooks.temp_dir, *bytes);
    };
    auto checked = run_blocking(state->hooks.blocking, std::move(job));
    signature = co_await std::move(checked);
  } catch (const std::exception& e) {
    co_return error_status(*state, e.what());
  }
  if (auto* refused = std::get_if<SignatureRefused>(&signature)) {
    log::error(kTarget, "[updater] OS signature check FAILED, not installing {}: {}", version, refused->reason);
    co_return error_status(*state, "code signature check failed: " + refused->reason);
  }
  log::info(kTarget, "[updater] OS signature: {}", std::get<SignatureAccepted>(signature).description);

  std::optional<PendingUpdate> earlier;
  {
    MutexLock lock(state->mutex);
    earlier = std::exchange(state->pending, PendingUpdate{std::move(verified.update), std::move(verified.bytes)});
  }
  earlier.reset();  // a replaced package is freed outside the lock
  log::info(kTarget, "[updater] staged; installs on Restart or on quit");
  co_return with_version(make_status(*state, "ready"), version);
}

InstallOutcome updater_install_staged(UpdaterState& state, bool relaunch) {
  if (state.hooks.runtime_status) {
    if (std::optional<core::RuntimeStatus> runtime = state.hooks.runtime_status();
        runtime && runtime->recording.state != "idle") {
      UpdateStatus copy;
      {
        MutexLock lock(state.mutex);
        state.status.deferred = true;
        copy = state.status;
      }
      emit_update_status(state, copy);
      return {};
    }
  }
  PendingUpdate staged;
  {
    MutexLock lock(state.mutex);
    if (state.installing) return {true, std::nullopt};
    if (!state.pending) return {};
    staged = std::move(*state.pending);
    state.pending.reset();
    state.installing = true;
  }
  emit_update_status(state, with_version(make_status(state, "installing"), staged.update.version));
  log::info(kTarget, "[updater] installing {} (relaunch {})", staged.update.version, relaunch ? "true" : "false");
  try {
    // The bytes that are installed are the bytes verified here, straight from memory.
    (void)minisign_verify(*staged.bytes, staged.update.signature, staged.update.pubkey);
    if (!state.hooks.install) throw std::runtime_error("this build cannot install updates");
    state.hooks.install(staged.update, *staged.bytes);
  } catch (const std::exception& e) {
    return install_failed(state, e.what());
  }
  if (relaunch && state.hooks.relaunch) state.hooks.relaunch();
  return {true, std::nullopt};
}

Task<CommandAnswer> install_update(std::shared_ptr<UpdaterState> state, bool confirm) {
  if (state->updates_disabled()) co_return CommandAnswer{make_status(*state, "disabled"), std::nullopt};
  std::optional<FoundUpdate> awaiting;
  {
    MutexLock lock(state->mutex);
    awaiting = std::exchange(state->awaiting_update, std::nullopt);
  }
  auto install_now = [&]() -> CommandAnswer {
    InstallOutcome outcome = updater_install_staged(*state, true);
    if (outcome.error) return CommandAnswer{std::nullopt, outcome.error};
    return CommandAnswer{stored_status(*state), std::nullopt};
  };
  if (!awaiting) co_return install_now();
  if (!confirm) {
    UpdateStatus status = with_version(make_status(*state, "needs_confirmation"), awaiting->version);
    MutexLock lock(state->mutex);
    // A release found meanwhile by another check stays; otherwise this one waits again.
    if (!state->awaiting_update) state->awaiting_update = std::move(awaiting);
    co_return CommandAnswer{status, std::nullopt};
  }
  const ReleaseChannel channel = effective_channel(*state).channel;
  UpdaterPrefs prefs = read_updater_prefs(state->prefs_path);
  prefs.confirmed = channel;
  save_updater_prefs(*state, prefs);
  auto staged = updater_download_and_stage(state, std::move(*awaiting), channel);
  UpdateStatus downloaded = co_await std::move(staged);
  UpdateStatus status = set_update_status(*state, std::move(downloaded));
  if (status.state == "ready") co_return install_now();
  co_return CommandAnswer{status, std::nullopt};
}

Task<CommandAnswer> set_update_channel(std::shared_ptr<UpdaterState> state, std::string text) {
  std::optional<ReleaseChannel> channel = parse_update_channel(text);
  if (!channel) co_return CommandAnswer{std::nullopt, "unknown channel " + core::quote_text(text)};
  if (*channel == ReleaseChannel::staging && !(state->is_staff && state->is_staff()))
    co_return CommandAnswer{std::nullopt, std::string("This account gets production releases only.")};
  UpdaterPrefs prefs = read_updater_prefs(state->prefs_path);
  prefs.channel = channel;
  save_updater_prefs(*state, prefs);
  std::optional<PendingUpdate> dropped;
  {
    MutexLock lock(state->mutex);
    if (!state->installing) {
      dropped = std::exchange(state->pending, std::nullopt);
      state->awaiting_update.reset();
    }
  }
  dropped.reset();
  log::info(kTarget, "[updater] user channel set to {}", channel_display(*channel));
  auto checked = updater_check(state, true);
  UpdateStatus status = co_await std::move(checked);
  co_return CommandAnswer{std::move(status), std::nullopt};
}

Task<void> updater_tray_check(std::shared_ptr<UpdaterState> state) {
  auto checked = updater_check(state, true);
  const UpdateStatus status = co_await std::move(checked);
  if (status.state == "ready") (void)updater_install_staged(*state, true);
}

}  // namespace vory::desktop::updater
