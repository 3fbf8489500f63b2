#pragma once
// The updater's shared state: the release channels and the rules that choose one, the saved choice
// file `updater.json`, the status record the front end follows, and everything a check, a download and
// an installation share. One UpdaterState lives for the whole run; the shell manages it.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "settings/policy.h"
#include "runtime/runtime_status.h"
#include "updater/feed.h"
#include "vory/base/clock.h"
#include "vory/base/thread_annotations.h"
#include "vory/platform/signer_query.h"

namespace vory::desktop::updater {

inline constexpr std::string_view kTarget = "vory_desktop_lib::updater";

// Trims Unicode white space, lower-cases ASCII letters and compares the whole text.
std::optional<ReleaseChannel> parse_update_channel(std::string_view text);

// ---- updater.json -------------------------------------------------------------------------------------

struct UpdaterPrefs {
  std::optional<ReleaseChannel> channel;    // a staff user's choice
  std::optional<ReleaseChannel> confirmed;  // the channel whose releases the user confirmed once
  bool operator==(const UpdaterPrefs&) const = default;
};

// Never fails: anything but a well-formed file (missing, unreadable, too large, a duplicate key, a value
// other than null, "production" or "staging") gives both fields unset, silently.
UpdaterPrefs read_updater_prefs(const std::filesystem::path& path);
// The file's bytes: two-space indented, `channel` then `confirmed`, no final newline.
std::string updater_prefs_text(const UpdaterPrefs& prefs);

// ---- the status record --------------------------------------------------------------------------------

struct UpdateStatus {
  std::string state = "idle";
  std::optional<std::string> version;
  ReleaseChannel channel = ReleaseChannel::production;
  ReleaseChannel baked_channel = ReleaseChannel::production;
  std::string channel_source = "build";
  std::optional<std::string> message;
  bool deferred = false;
  bool operator==(const UpdateStatus&) const = default;
};

nlohmann::ordered_json update_status_json(const UpdateStatus& status);

// Where the effective channel came from: "policy", "account", "user" or "build".
struct ChannelChoice {
  ReleaseChannel channel;
  std::string source;
};

// Whether an e-mail address belongs to the staff domain: the whole text after its last "@" (surrounding
// white space trimmed) equals the domain, ASCII case ignored.
bool is_staff_email(std::string_view email, std::string_view staff_domain);

// ---- the shared state ---------------------------------------------------------------------------------

// A release that passed minisign (and the signer check), held in memory until it is installed.
struct PendingUpdate {
  FoundUpdate update;  // the update whose key verified the bytes
  std::shared_ptr<const std::string> bytes;
};

// What the updater reaches outside itself; the setup step binds these to the program, tests to fakes.
struct UpdaterHooks {
  // Sends `update:status` to every window; failures are the hook's to swallow.
  std::function<void(const nlohmann::ordered_json&)> emit;
  // A copy of the runtime status, or nothing while the shell has no Core yet.
  std::function<std::optional<core::RuntimeStatus>()> runtime_status;
  // Installs verified bytes as that version; throws std::exception whose what() is the failure text.
  std::function<void(const FoundUpdate& update, const std::string& bytes)> install;
  // Starts the installed version in place of this process (the installation succeeded).
  std::function<void()> relaunch;
  std::shared_ptr<platform::SignerQuery> signer;
  std::filesystem::path executable;  // the running program's file; empty when unknown
  std::filesystem::path temp_dir;    // where the signer check writes its copy
  boost::asio::any_io_executor blocking;
  Clock* clock = nullptr;
};

class UpdaterState {
 public:
  UpdaterState(core::ManagedPolicy policy, std::filesystem::path prefs_path, UpdaterSettings settings,
               UpdaterHooks hooks);

  const core::ManagedPolicy policy;
  const std::filesystem::path prefs_path;
  const UpdaterSettings settings;
  const UpdaterHooks hooks;
  const std::shared_ptr<UpdateHttp> http;
  // Present in the running program; without it no account is staff.
  std::function<bool()> is_staff;

  bool updates_disabled() const { return policy.disable_updates.value_or(false); }

  // Guards the fields below; held only for short copies and moves.
  mutable Mutex mutex;
  std::optional<FoundUpdate> awaiting_update VORY_GUARDED_BY(mutex);
  std::optional<PendingUpdate> pending VORY_GUARDED_BY(mutex);
  UpdateStatus status VORY_GUARDED_BY(mutex);
  bool checking VORY_GUARDED_BY(mutex) = false;
  bool installing VORY_GUARDED_BY(mutex) = false;
};

// The channel in effect now: the policy's, else a staff user's saved choice or the build's, else
// production for every other account.
ChannelChoice effective_channel(const UpdaterState& state);

// Writes updater.json (through a temporary file and a rename); a failure is logged and otherwise ignored.
void save_updater_prefs(const UpdaterState& state, const UpdaterPrefs& prefs);

// A status of that state with the channel fields of this moment, no version, no message, not deferred.
UpdateStatus make_status(const UpdaterState& state, std::string state_name);

void emit_update_status(const UpdaterState& state, const UpdateStatus& status);
// Stores a copy as the current status, then sends it; gives it back.
UpdateStatus set_update_status(UpdaterState& state, UpdateStatus status);
UpdateStatus stored_status(const UpdaterState& state);

}  // namespace vory::desktop::updater
