#include "updater/updater_app.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <boost/url/parse.hpp>

#include "app/app.h"
#include "updater/install.h"
#include "updater/updater.h"
#include "updater_build_settings.h"
#include "vory/base/log.h"
#include "vory/base/thread_annotations.h"

namespace vory::desktop {
namespace {

using updater::kTarget;
using updater::UpdaterState;

Mutex relaunch_mutex;
std::optional<std::filesystem::path> relaunch_target VORY_GUARDED_BY(relaunch_mutex);

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool is_loopback_address(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const std::string host(parsed->encoded_host());
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::shared_ptr<UpdaterState> updater_of(const CommandCall& call) {
  std::shared_ptr<UpdaterState> state = managed_updater(call.shell);
  if (!state) throw ArgError("state() called before manage() for vory::desktop::updater::UpdaterState");
  return state;
}

shell::Response answer(const updater::CommandAnswer& a) {
  if (a.error) return shell::Response::err(*a.error);
  return shell::Response::ok(updater::update_status_json(*a.status));
}

Json update_status(const CommandCall& call) {
  return updater::update_status_json(updater::stored_status(*updater_of(call)));
}

asio::awaitable<shell::Response> check_for_update(const CommandCall& call) {
  auto checked = updater::updater_check(updater_of(call), true);
  const updater::UpdateStatus status = co_await std::move(checked);
  co_return shell::Response::ok(updater::update_status_json(status));
}

asio::awaitable<shell::Response> install_update(const CommandCall& call, std::optional<bool> confirm) {
  auto installed = updater::install_update(updater_of(call), confirm.value_or(false));
  const updater::CommandAnswer done = co_await std::move(installed);
  co_return answer(done);
}

asio::awaitable<shell::Response> set_update_channel(const CommandCall& call, std::string channel) {
  auto set = updater::set_update_channel(updater_of(call), std::move(channel));
  const updater::CommandAnswer done = co_await std::move(set);
  co_return answer(done);
}

}  // namespace

updater::UpdaterSettings updater_settings(const std::string& running_version) {
  updater::UpdaterSettings s;
  s.feed_base = VORY_BUILD_UPDATE_FEED_BASE;
  s.production_folder = VORY_BUILD_UPDATE_FEED_FOLDER;
  s.key_a = VORY_BUILD_UPDATER_PUBKEY;
  s.key_b = VORY_BUILD_UPDATER_PUBKEY_B;
  s.baked_channel =
      updater::parse_update_channel(VORY_BUILD_RELEASE_CHANNEL).value_or(updater::ReleaseChannel::production);
  s.staff_domain = VORY_BUILD_STAFF_EMAIL_DOMAIN;
  s.running_version = running_version;

  if (std::string feed = env_text("VORY_UPDATE_FEED_URL"); !feed.empty()) {
    while (feed.ends_with('/')) feed.pop_back();
    log::info(kTarget, "[updater] feed base from VORY_UPDATE_FEED_URL: {}", feed);
    s.feed_base = feed;
  }
  // Trusting another authority or key is for test runs against a stand-in on this machine only.
  const bool loopback = is_loopback_address(s.feed_base);
  struct Override {
    const char* name;
    std::string* field;
  } overrides[] = {
      {"VORY_UPDATE_CA_FILE", &s.ca_file}, {"VORY_UPDATE_KEY_A", &s.key_a}, {"VORY_UPDATE_KEY_B", &s.key_b}};
  for (const Override& o : overrides) {
    std::string value = env_text(o.name);
    if (value.empty()) continue;
    if (!loopback) {
      log::warn(kTarget, "[updater] {} ignored: the feed is not on this machine", o.name);
      continue;
    }
    log::info(kTarget, "[updater] {} in effect for the loopback feed", o.name);
    *o.field = std::move(value);
  }
  return s;
}

std::shared_ptr<UpdaterState> managed_updater(const shell::Shell& shell) { return shell.try_state<UpdaterState>(); }

void updater_start(App& app, const core::ManagedPolicy& policy, const std::filesystem::path& data_dir) {
  App* a = &app;
  updater::UpdaterHooks hooks;
  hooks.emit = [a](const nlohmann::ordered_json& status) { a->shell.emit("update:status", status); };
  hooks.runtime_status = [a]() -> std::optional<core::RuntimeStatus> {
    std::shared_ptr<Core> core = a->shell.try_state<Core>();
    if (!core) return std::nullopt;
    return core->runtime().status();
  };
  const std::filesystem::path executable = app.platform.executable;
  hooks.install = [executable](const updater::FoundUpdate& update, const std::string& bytes) {
    updater::install_package(executable, bytes, update.version);
  };
  hooks.relaunch = [a, executable] {
    std::optional<updater::InstallTree> tree = updater::install_tree_of(executable);
    if (!tree) return;
    {
      MutexLock lock(relaunch_mutex);
      relaunch_target = updater::install_relaunch_target(*tree);
    }
    // The command that asked answers first; the new version starts once this process has ended.
    asio::post(a->async.executor(), [a] { a->shell.quit(0); });
  };
  hooks.signer = platform::make_linux_signer_query();
  hooks.executable = executable;
  std::error_code ec;
  hooks.temp_dir = std::filesystem::temp_directory_path(ec);
  if (ec) hooks.temp_dir = "/tmp";
  hooks.blocking = app.async.blocking_executor();
  hooks.clock = &app.clock;

  auto state = std::make_shared<UpdaterState>(policy, data_dir / "updater.json", updater_settings(app.version),
                                              std::move(hooks));
  const std::string domain = state->settings.staff_domain;
  state->is_staff = [a, domain] {
    std::shared_ptr<Core> core = a->shell.try_state<Core>();
    if (!core) return false;
    const core::RuntimeStatus status = core->runtime().status();
    if (!status.auth.user || !status.auth.user->email) return false;
    return updater::is_staff_email(*status.auth.user->email, domain);
  };
  const bool run_loop = updater::updater_log_start(*state);
  app.shell.manage(state);
  // The installation at quit: whatever is staged, without relaunch.
  app.shutdown.install_update = [state] { (void)updater::updater_install_staged(*state, false); };
  if (run_loop) app.async.spawn_detached(updater::updater_background_loop(state));
}

void add_update_commands(std::vector<Command>& rows) {
  rows.push_back(command("check_for_update", Runs::Task, check_for_update));
  rows.push_back(command("install_update", Runs::Task, install_update, arg::optional(arg::boolean("confirm"))));
  rows.push_back(command("set_update_channel", Runs::Task, set_update_channel, arg::text("channel")));
  rows.push_back(command("update_status", Runs::Inline, update_status));
}

void updater_tray_check_start(App& app) {
  std::shared_ptr<UpdaterState> state = managed_updater(app.shell);
  if (!state) return;
  app.async.spawn_detached(updater::updater_tray_check(std::move(state)));
}

std::optional<std::filesystem::path> updater_relaunch_target() {
  MutexLock lock(relaunch_mutex);
  return relaunch_target;
}

void exec_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> kept{program.string()};
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] != "--autostart") kept.push_back(args[i]);
  std::vector<char*> argv;
  for (std::string& arg : kept) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  log::error(kTarget, "[updater] cannot start {}: {}", program.string(), std::strerror(errno));
}

}  // namespace vory::desktop
