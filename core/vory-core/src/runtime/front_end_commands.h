// Bodies of the core's front-end commands: the local store, settings and permissions (kv_get, kv_set,
// prefs_get, prefs_set, permissions_status, request_microphone, request_accessibility,
// open_privacy_settings), the status snapshot and sign-in (sign_in, sign_out). The desktop dispatcher
// finds them by name, takes their arguments by key and hands them what they need from Core; each answers
// a JSON value or the sentence the front end shows as it is.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/policy.h"
#include "settings/prefs.h"
#include "store/store.h"
#include "vory/base/error.h"
#include "vory/base/runtime.h"
#include "vory/platform/consent.h"
#include "vory/platform/opener.h"

namespace vory::core {

class Runtime;

// A command's answer: a JSON value, or a failure sentence.
struct CommandReply {
  std::optional<nlohmann::ordered_json> value;
  std::string error;

  static CommandReply ok(nlohmann::ordered_json v) { return {std::move(v), {}}; }
  static CommandReply fail(std::string sentence) { return {std::nullopt, std::move(sentence)}; }
  bool is_ok() const { return value.has_value(); }
};

// Emits a front-end event to every window; false when it could not be delivered.
using EmitEvent = std::function<bool(std::string_view event, const nlohmann::ordered_json& payload)>;

inline constexpr std::string_view kKvChangedEvent = "kv:changed";
// Longest value the front end may store, in UTF-8 bytes.
inline constexpr std::size_t kKvValueMaxBytes = 16384;

// The front end may read and write only its own keys: "ui." and then ASCII letters, digits, "-", "."
// and "_", 4 to 128 bytes in all. This keeps it away from the native side's entries.
bool kv_key_allowed(std::string_view key);

// The stored text, or null (also for a refused key, which is not looked up).
nlohmann::ordered_json kv_get(Store& store, std::string_view key);
// Stores the value and emits kv:changed {"key": key}; answers null, or one of the sentences.
CommandReply kv_set(Store& store, const EmitEvent& emit, std::string_view key, std::string_view value);

// The two sentences beside a setting the policy fixes.
inline constexpr std::string_view kLockSetByIt = "Set by your IT team";
inline constexpr std::string_view kLockEnglishOnly =
    "Your IT team keeps speech on this device, so meetings are English only";

// The settings view: the preferences after the policy's overlay, the locked keys with their sentences,
// whether any policy source was found, and the facts screen_context, version and os.
nlohmann::ordered_json prefs_view(const ManagedPolicy& policy, const Prefs& prefs, std::string_view version);
// The stored preferences (the defaults when none can be read) as the settings view, with the policy
// read afresh. `version` is the running version text of the runtime's status.
nlohmann::ordered_json prefs_get(Store& store, const PolicySources& policy_sources, std::string_view version);

// {"microphone": <state>, "accessibility": "granted", "screen_recording": "granted"}
nlohmann::ordered_json permissions_status(platform::Consent& consent);
// The microphone state as a JSON text, "granted" or "denied"; asks nothing and changes nothing.
nlohmann::ordered_json request_microphone(platform::Consent& consent);
// Always true: there is nothing to ask for on this platform.
nlohmann::ordered_json request_accessibility();
// Opens the settings page of the pane; null, "Unknown settings pane." or the opener's error text.
CommandReply open_privacy_settings(platform::Opener& opener, std::string_view pane);

// ---- commands of the runtime ---------------------------------------------------------------------------

inline constexpr std::string_view kPrefsSaveFailed = "Vory couldn't save your settings. Try again.";

// The `prefs` argument could not be read as preferences; what() is the reader's message.
class PrefsArgumentError : public Error {
 public:
  using Error::Error;
};

// `prefs_set`: saves the whole record (the policy's overlay applied), applies the silence timeout,
// publishes the record and the shortcut texts, and answers the settings view. Throws
// PrefsArgumentError for an unreadable argument; answers kPrefsSaveFailed (changing nothing) when the
// record cannot be saved.
CommandReply prefs_set(Runtime& runtime, const nlohmann::json& prefs_arg, const PolicySources& policy_sources);

// `snapshot`: the status in its JSON form.
nlohmann::ordered_json snapshot_command(const Runtime& runtime);

// `sign_in`: registers the deep-link scheme again (a failure is only logged) and opens the sign-in page.
// Each hook answers the error's text, or none on success. Answers null, or the opener's error text.
CommandReply sign_in_command(const Runtime& runtime,
                             const std::function<std::optional<std::string>()>& register_schemes,
                             const std::function<std::optional<std::string>(const std::string&)>& open_url);
// `sign_out`: signs out and answers null.
Task<CommandReply> sign_out_command(std::shared_ptr<Runtime> runtime);

}  // namespace vory::core
