#include "updater/state.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "quick/replace_file.h"
#include "text/text.h"
#include "vory/base/json_helpers.h"
#include "vory/base/log.h"

namespace vory::desktop::updater {
namespace {

// Far above the two keys a real file holds; a larger file is not read at all.
constexpr std::uintmax_t kMaxPrefsBytes = 64 * 1024;

nlohmann::ordered_json channel_value(const std::optional<ReleaseChannel>& channel) {
  if (!channel) return nullptr;
  return std::string(channel_json(*channel));
}

// null, "production" or "staging" exactly; anything else makes the whole file invalid.
bool read_channel_value(const nlohmann::json& value, std::optional<ReleaseChannel>& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text == "production") {
    out = ReleaseChannel::production;
  } else if (text == "staging") {
    out = ReleaseChannel::staging;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<ReleaseChannel> parse_update_channel(std::string_view text) {
  const std::string word = vory::ascii_lower(core::trim_unicode(text));
  if (word == "production" || word == "prod" || word == "stable") return ReleaseChannel::production;
  if (word == "staging" || word == "beta" || word == "dev") return ReleaseChannel::staging;
  return std::nullopt;
}

UpdaterPrefs read_updater_prefs(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxPrefsBytes) return {};
  std::optional<std::string> text = quick::read_whole_file(path);
  if (!text) return {};
  nlohmann::json value;
  try {
    value = json::parse_strict(*text);
  } catch (const std::exception&) {
    return {};
  }
  if (!value.is_object()) return {};
  UpdaterPrefs prefs;
  if (auto it = value.find("channel"); it != value.end() && !read_channel_value(*it, prefs.channel)) return {};
  if (auto it = value.find("confirmed"); it != value.end() && !read_channel_value(*it, prefs.confirmed)) return {};
  return prefs;
}

std::string updater_prefs_text(const UpdaterPrefs& prefs) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["channel"] = channel_value(prefs.channel);
  doc["confirmed"] = channel_value(prefs.confirmed);
  return doc.dump(2);
}

nlohmann::ordered_json update_status_json(const UpdateStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = status.state;
  out["version"] = status.version ? nlohmann::ordered_json(*status.version) : nlohmann::ordered_json(nullptr);
  out["channel"] = std::string(channel_json(status.channel));
  out["baked_channel"] = std::string(channel_json(status.baked_channel));
  out["channel_source"] = status.channel_source;
  out["message"] = status.message ? nlohmann::ordered_json(*status.message) : nlohmann::ordered_json(nullptr);
  out["deferred"] = status.deferred;
  return out;
}

bool is_staff_email(std::string_view email, std::string_view staff_domain) {
  const std::string_view trimmed = core::trim_unicode(email);
  const std::size_t at = trimmed.rfind('@');
  if (at == std::string_view::npos || staff_domain.empty()) return false;
  return vory::ascii_iequals(trimmed.substr(at + 1), staff_domain);
}

UpdaterState::UpdaterState(core::ManagedPolicy p, std::filesystem::path path, UpdaterSettings s, UpdaterHooks h)
    : policy(std::move(p)),
      prefs_path(std::move(path)),
      settings(std::move(s)),
      hooks(std::move(h)),
      http(make_update_http(hooks.blocking, settings)) {
  status.channel = settings.baked_channel;
  status.baked_channel = settings.baked_channel;
}

ChannelChoice effective_channel(const UpdaterState& state) {
  if (state.policy.update_channel)
    if (auto channel = parse_update_channel(*state.policy.update_channel)) return {*channel, "policy"};
  if (state.is_staff && state.is_staff()) {
    if (auto saved = read_updater_prefs(state.prefs_path).channel) return {*saved, "user"};
    return {state.settings.baked_channel, "build"};
  }
  return {ReleaseChannel::production, "account"};
}

void save_updater_prefs(const UpdaterState& state, const UpdaterPrefs& prefs) {
  // A crash mid-write leaves the old file or the new one, never a torn one that would reset the choice.
  if (!quick::replace_file(state.prefs_path, updater_prefs_text(prefs)))
    log::warn(kTarget, "[updater] could not save prefs: {}", std::strerror(errno));
}

UpdateStatus make_status(const UpdaterState& state, std::string state_name) {
  const ChannelChoice choice = effective_channel(state);
  UpdateStatus status;
  status.state = std::move(state_name);
  status.channel = choice.channel;
  status.baked_channel = state.settings.baked_channel;
  status.channel_source = choice.source;
  return status;
}

void emit_update_status(const UpdaterState& state, const UpdateStatus& status) {
  if (!state.hooks.emit) return;
  try {
    state.hooks.emit(update_status_json(status));
  } catch (const std::exception&) {
    // A window that cannot be reached misses one status; the next one carries the news.
    log::warn_caught(kTarget, "sending the update status");
  }
}

UpdateStatus set_update_status(UpdaterState& state, UpdateStatus status) {
  {
    MutexLock lock(state.mutex);
    state.status = status;
  }
  emit_update_status(state, status);
  return status;
}

UpdateStatus stored_status(const UpdaterState& state) {
  MutexLock lock(state.mutex);
  return state.status;
}

}  // namespace vory::desktop::updater
