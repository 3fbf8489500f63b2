// Managed policy: settings an administrator imposes through the policy registry keys (machine, then
// user) and the machine-wide policy file, merged field by field with the first source that sets a field
// winning. Read afresh at every use; never written, cached or watched.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "prefs.h"
#include "vory/platform/registry.h"

namespace vory::core {

struct ManagedPolicy {
  // Labels of the sources that were present, machine key, user key, file; empty in a per-source record.
  std::vector<std::string> sources;
  std::optional<std::string> update_channel;  // trimmed, ASCII lower case, never empty
  std::optional<std::string> api_url;
  std::optional<std::string> stream_url;
  std::optional<std::string> web_url;
  std::optional<std::vector<std::string>> disabled_modules;  // each trimmed and not empty, case as written
  std::optional<bool> disable_updates;
  std::optional<bool> disable_cloud_speech;

  bool operator==(const ManagedPolicy&) const = default;
};

// Module names of disabled_modules, compared without ASCII case.
namespace policy_module {
inline constexpr std::string_view kDictation = "dictation";
inline constexpr std::string_view kClipboard = "clipboard";
inline constexpr std::string_view kSnapshots = "snapshots";
inline constexpr std::string_view kSearch = "search";
inline constexpr std::string_view kAsk = "ask";
inline constexpr std::string_view kNudges = "nudges";
}  // namespace policy_module

inline constexpr std::string_view kPolicyRegistryKey = "SOFTWARE\\Policies\\Vory";
inline constexpr std::string_view kPolicyMachineLabel = "HKLM\\SOFTWARE\\Policies\\Vory";
inline constexpr std::string_view kPolicyUserLabel = "HKCU\\SOFTWARE\\Policies\\Vory";

// Where the policy comes from. The setup step fills this once with the platform's registry and its
// machine-wide policy file; tests pass a fake registry and a file of their own. A null registry reads
// no keys.
struct PolicySources {
  platform::Registry* registry = nullptr;
  std::filesystem::path file;
};

// The merged policy; never fails: a missing or broken source contributes nothing (broken ones are
// logged). Logs the summary line when any source was present.
ManagedPolicy policy_load(const PolicySources& sources);

// Changes the preferences in place to what the policy allows.
void policy_overlay_prefs(const ManagedPolicy& policy, Prefs& prefs);

// True when an entry of disabled_modules names the module (same length, ASCII case ignored).
bool policy_module_disabled(const ManagedPolicy& policy, std::string_view module);

// ---- the steps of policy_load, for the tests and the fuzz target ----

// Names as stored, in byte order, to neutral JSON values.
using PolicyEntries = std::map<std::string, nlohmann::json>;

std::optional<ManagedPolicy> policy_read_registry(platform::Registry& registry, platform::RegistryHive hive);
// A registry value in the neutral form; nothing for a type the reader skips.
std::optional<nlohmann::json> policy_registry_value(const platform::RegistryValue& value);
std::optional<ManagedPolicy> policy_read_file(const std::filesystem::path& path);
// The file's bytes as read: the reader behind policy_read_file. `label` names the file in warnings.
std::optional<ManagedPolicy> policy_parse_file_text(std::string_view bytes, const std::string& label);
ManagedPolicy policy_apply_entries(const PolicyEntries& entries);
void policy_merge(ManagedPolicy& into, const ManagedPolicy& source);
std::optional<bool> policy_parse_bool(std::string_view name, const nlohmann::json& value);
std::optional<std::string> policy_parse_string(std::string_view name, const nlohmann::json& value);
std::optional<std::string> policy_parse_url(std::string_view name, const nlohmann::json& value,
                                            const std::vector<std::string_view>& prefixes);
std::optional<std::vector<std::string>> policy_parse_list(std::string_view name, const nlohmann::json& value);
// "DisableUpdates=... UpdateChannel=... ApiUrl=... StreamUrl=... WebUrl=... DisabledModules=...
// DisableCloudSpeech=...", unset fields as None.
std::string policy_summary(const ManagedPolicy& policy);

}  // namespace vory::core
