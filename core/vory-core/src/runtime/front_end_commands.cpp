#include "front_end_commands.h"

#include "settings/permissions.h"
#include "runtime.h"
#include "vory/base/env.h"
#include "vory/base/error.h"
#include "vory/base/log.h"

namespace vory::core {

namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kLogTarget = "vory_core::store";
constexpr std::size_t kKvKeyMinBytes = 4;
constexpr std::size_t kKvKeyMaxBytes = 128;

// The settings page is written for one platform name and shows its own texts for it.
constexpr std::string_view kViewOs = "windows";

bool key_char_ok(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

bool kv_key_allowed(std::string_view key) {
  if (key.size() < kKvKeyMinBytes || key.size() > kKvKeyMaxBytes || !key.starts_with("ui.")) return false;
  for (char c : key) {
    if (!key_char_ok(c)) return false;
  }
  return true;
}

ojson kv_get(Store& store, std::string_view key) {
  if (!kv_key_allowed(key)) return nullptr;
  if (auto value = store_get_kv(store, key)) return *value;
  return nullptr;
}

CommandReply kv_set(Store& store, const EmitEvent& emit, std::string_view key, std::string_view value) {
  if (!kv_key_allowed(key)) return CommandReply::fail("That setting can't be saved here.");
  if (value.size() > kKvValueMaxBytes) return CommandReply::fail("That's too much to save.");
  try {
    store_put_kv(store, key, value);
  } catch (const vory::Error& e) {
    vory::log::warn(kLogTarget, "store: kv_set {} failed: {}", key, e.what());
    return CommandReply::fail("Couldn't save that.");
  }
  if (emit) {
    ojson payload = ojson::object();
    payload["key"] = std::string(key);
    if (!emit(kKvChangedEvent, payload)) {
      vory::log::warn(kLogTarget, "store: {} for {} could not be emitted", kKvChangedEvent, key);
    }
  }
  return CommandReply::ok(nullptr);
}

ojson prefs_view(const ManagedPolicy& policy, const Prefs& stored, std::string_view version) {
  Prefs prefs = stored;
  policy_overlay_prefs(policy, prefs);

  ojson locks = ojson::object();
  auto lock = [&](PrefsField field, std::string_view sentence) {
    locks[std::string(prefs_field_name(field))] = std::string(sentence);
  };
  if (policy_module_disabled(policy, policy_module::kDictation)) {
    lock(PrefsField::dictation_enabled, kLockSetByIt);
    lock(PrefsField::dictation_cleanup, kLockSetByIt);
    lock(PrefsField::dictation_language, kLockSetByIt);
    lock(PrefsField::keep_model_warm, kLockSetByIt);
  }
  if (policy.disable_cloud_speech.value_or(false)) lock(PrefsField::meeting_languages, kLockEnglishOnly);
  if (policy_module_disabled(policy, policy_module::kClipboard)) lock(PrefsField::clipboard_history, kLockSetByIt);
  if (policy_module_disabled(policy, policy_module::kSnapshots)) lock(PrefsField::meeting_snapshots, kLockSetByIt);
  if (policy_module_disabled(policy, policy_module::kSearch)) {
    lock(PrefsField::folders, kLockSetByIt);
    lock(PrefsField::watch_downloads, kLockSetByIt);
  }
  if (policy_module_disabled(policy, policy_module::kAsk)) lock(PrefsField::ask_sees_screen, kLockSetByIt);

  ojson view = ojson::object();
  view["prefs"] = prefs_to_json_value(prefs);
  view["locks"] = std::move(locks);
  view["managed"] = !policy.sources.empty();
  view["screen_context"] = false;
  view["version"] = std::string(version);
  view["os"] = std::string(kViewOs);
  return view;
}

ojson prefs_get(Store& store, const PolicySources& policy_sources, std::string_view version) {
  const Prefs prefs = load_prefs(store).value_or(prefs_default());
  return prefs_view(policy_load(policy_sources), prefs, version);
}

ojson permissions_status(platform::Consent& consent) {
  ojson status = ojson::object();
  status["microphone"] = std::string(permission_state_text(permissions_microphone(consent)));
  status["accessibility"] = "granted";
  status["screen_recording"] = "granted";
  return status;
}

ojson request_microphone(platform::Consent& consent) {
  return std::string(permission_state_text(permissions_microphone(consent)));
}

ojson request_accessibility() { return true; }

CommandReply open_privacy_settings(platform::Opener& opener, std::string_view pane) {
  if (!permissions_pane_known(pane)) return CommandReply::fail("Unknown settings pane.");
  const std::optional<std::string_view> uri = permissions_settings_uri(pane);
  if (!uri) return CommandReply::ok(nullptr);
  try {
    opener.open(*uri);
  } catch (const platform::OpenError& e) {
    return CommandReply::fail(e.what());
  }
  return CommandReply::ok(nullptr);
}

// ---- commands of the runtime ---------------------------------------------------------------------------

namespace {

// Slides of a running recording follow the switch at once.
void prefs_apply_snapshots(Runtime& runtime, bool on) {
  const std::optional<std::string> session_id = runtime.recorder().with_recording(
      [](ActiveRecording* r) { return r ? std::optional<std::string>(r->session_id) : std::nullopt; });
  const std::shared_ptr<Snapshots>& snapshots = runtime.snapshots();
  if (!session_id || !snapshots) return;
  try {
    if (on) {
      const RuntimeStatus st = runtime.status();
      SnapshotTarget target;
      if (st.detected)
        target.app = st.detected->process ? *st.detected->process : st.detected->app;
      else if (st.recording.platform)
        target.app = *st.recording.platform;
      const std::int64_t started = st.recording.started_at_ms ? static_cast<std::int64_t>(*st.recording.started_at_ms)
                                                              : runtime.clock().now_ms();
      snapshots_session_begin(*snapshots, *session_id, std::move(target), started);
    } else {
      snapshots_session_end(*snapshots, *session_id);
    }
  } catch (const std::exception& e) {
    vory::log::warn(kRuntimeLogTarget, "snapshots: {}", e.what());
  }
}

}  // namespace

CommandReply prefs_set(Runtime& runtime, const nlohmann::json& prefs_arg, const PolicySources& policy_sources) {
  Prefs effective;
  try {
    effective = prefs_from_json(prefs_arg.dump());
  } catch (const std::exception& e) {
    throw PrefsArgumentError(e.what());
  }
  const ManagedPolicy policy = policy_load(policy_sources);
  policy_overlay_prefs(policy, effective);
  const Prefs old = load_prefs_or_default(runtime.store());

  try {
    store_put_kv(runtime.store(), kPrefsKey, prefs_save(effective));
  } catch (const std::exception& e) {
    // Applying settings that are not saved would have them vanish at the next start while the page
    // shows them as kept; the user is told and nothing changes.
    vory::log::warn(kRuntimeLogTarget, "prefs: saving the settings failed: {}", e.what());
    return CommandReply::fail(std::string(kPrefsSaveFailed));
  }

  if (effective.silence_minutes != old.silence_minutes && !env_utf8("VORY_SILENCE_MINUTES")) {
    const std::int64_t now = runtime.clock().now_ms();
    runtime.recorder().with_silence([&](SilenceBlock& b) {
      b.timeout_ms = static_cast<std::int64_t>(effective.silence_minutes) * 60'000;
      if (b.code == 3 && effective.silence_minutes == 0) {
        b.code = 1;
        b.last_voice_ms = now;
      } else if (b.code == 1) {
        b.last_voice_ms = now;
      }
    });
  }

  if (effective.meeting_snapshots != old.meeting_snapshots) prefs_apply_snapshots(runtime, effective.meeting_snapshots);

  runtime.publish_prefs(effective);

  runtime.update_status_if_changed([&](RuntimeStatus& s) {
    ShortcutStatus& k = s.shortcuts;
    if (k.dictation_key == effective.dictation_key && k.handsfree_shortcut == effective.handsfree_shortcut &&
        k.ask_shortcut == effective.ask_shortcut && k.capture_shortcut == effective.capture_shortcut)
      return false;
    k.dictation_key = effective.dictation_key;
    k.handsfree_shortcut = effective.handsfree_shortcut;
    k.ask_shortcut = effective.ask_shortcut;
    k.capture_shortcut = effective.capture_shortcut;
    return true;
  });

  return CommandReply::ok(prefs_view(policy, effective, runtime.version()));
}

ojson snapshot_command(const Runtime& runtime) { return runtime_status_json(runtime.status()); }

CommandReply sign_in_command(const Runtime& runtime,
                             const std::function<std::optional<std::string>()>& register_schemes,
                             const std::function<std::optional<std::string>(const std::string&)>& open_url) {
  if (std::optional<std::string> error = register_schemes()) {
    vory::log::warn("vory_desktop_lib", "deep link register before sign-in: {}", *error);
  }
  if (std::optional<std::string> error = open_url(runtime.endpoints().web_url + std::string(kSignInPath))) {
    return CommandReply::fail(std::move(*error));
  }
  return CommandReply::ok(nullptr);
}

Task<CommandReply> sign_out_command(std::shared_ptr<Runtime> runtime) {
  auto run = runtime_sign_out(std::move(runtime));
  co_await std::move(run);
  co_return CommandReply::ok(nullptr);
}

}  // namespace vory::core
