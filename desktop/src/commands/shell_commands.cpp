#include "commands/shell_commands.h"

#include <cstdio>

#include "app/app.h"
#include "app/app_icons.h"
#include "app/autostart.h"
#include "app/shutdown.h"
#include "app/whats_new.h"
#include "store/store.h"
#include "vory/base/log.h"

namespace vory::desktop {
namespace {

constexpr std::string_view kTarget = "vory_desktop_lib";

// The application handle, which the program registers with the shell before any command runs.
App& managed_app(const CommandCall& call) {
  std::shared_ptr<App> app = call.shell.try_state<App>();
  if (!app) throw ArgError(state_missing_text(call.command, "app"));
  return *app;
}

// Where a UTF-8 sequence starting at `i` ends; a broken one counts as one byte.
std::size_t char_end(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return i + 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return i + 1;
  return i + n;
}

// Everything by value: the frame owns it while the lookup runs.
asio::awaitable<shell::Response> run_app_icon(AsyncRuntime* async, std::string name,
                                              std::optional<std::string> bundle) {
  auto lookup = async->run_blocking([name = std::move(name), bundle = std::move(bundle)] {
    return app_icon_for_program(name, bundle ? std::optional<std::string_view>(*bundle) : std::nullopt);
  });
  std::optional<std::string> url = co_await std::move(lookup);
  if (!url) co_return shell::Response::ok(Json(nullptr));
  co_return shell::Response::ok(Json(std::move(*url)));
}

}  // namespace

std::string page_log_text(std::string_view msg) {
  std::string out;
  out.reserve(std::min(msg.size(), kPageLogMaxBytes) + 16);
  std::size_t i = 0;
  while (i < msg.size()) {
    const std::size_t end = char_end(msg, i);
    std::string piece;
    const auto c = static_cast<unsigned char>(msg[i]);
    if (end == i + 1 && c < 0x20) {
      switch (c) {
        case '\n':
          piece = "\\n";
          break;
        case '\r':
          piece = "\\r";
          break;
        case '\t':
          piece = "\\t";
          break;
        default: {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          piece = hex;
        }
      }
    } else if (end == i + 1 && c == 0x7F) {
      piece = "\\x7f";
    } else if (end == i + 3 && msg.substr(i, 2) == "\xE2\x80" &&
               (static_cast<unsigned char>(msg[i + 2]) == 0xA8 || static_cast<unsigned char>(msg[i + 2]) == 0xA9)) {
      // The Unicode line and paragraph separators break lines in some viewers too.
      piece = static_cast<unsigned char>(msg[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else if (c == '\\') {
      piece = "\\\\";
    } else {
      piece.assign(msg.substr(i, end - i));
    }
    if (out.size() + piece.size() > kPageLogMaxBytes) {
      out += "\xE2\x80\xA6 (" + std::to_string(msg.size() - i) + " more bytes)";
      return out;
    }
    out += piece;
    i = end;
  }
  return out;
}

Json log_command(const CommandCall&, std::string msg) {
  if (log::enabled(log::Level::info)) log::info(kTarget, "[strip] {}", page_log_text(msg));
  return nullptr;
}

Json quit_app(const CommandCall& call) {
  quit_request(managed_app(call));
  return nullptr;
}

Json app_placement(const CommandCall&) {
  Json record = Json::object();
  record["translocated"] = false;
  record["in_applications"] = true;
  record["original_path"] = nullptr;
  return record;
}

asio::awaitable<shell::Response> move_to_applications(const CommandCall& call) {
  (void)managed_app(call);
  co_return shell::Response::err(std::string(kOnlyOnMacos));
}

shell::Response whats_new_show(const CommandCall& call, Core& core) {
  App& app = managed_app(call);
  std::optional<std::string> entry = whats_new_entry_for(app.version);
  if (!entry) return shell::Response::err(std::string(kNothingNew));
  whats_new_maybe_show(app, core.runtime(), *entry, app.version);
  return shell::Response::ok();
}

shell::Response autostart_status(const CommandCall& call) {
  App& app = managed_app(call);
  if (!app.platform.autostart) return shell::Response::err("This system has no start at sign-in.");
  std::string error;
  std::optional<bool> on = app.platform.autostart->is_enabled(error);
  if (!on) return shell::Response::err(error);
  return shell::Response::ok(Json(*on));
}

shell::Response autostart_set(const CommandCall& call, Core& core, bool enabled) {
  App& app = managed_app(call);
  if (!app.platform.autostart)
    return shell::Response::err("Could not change this. This system has no start at sign-in.");
  shell::Outcome changed = enabled ? app.platform.autostart->enable() : app.platform.autostart->disable();
  if (!changed) return shell::Response::err("Could not change this. " + changed.error());
  try {
    core::store_put_kv(core.store(), kAutostartDefaultedKey, "1");
  } catch (...) {
    // The choice is made; only the mark that keeps the default away is missing.
    log::warn_caught(kTarget, "[autostart] storing {}", kAutostartDefaultedKey);
  }
  std::string error;
  std::optional<bool> on = app.platform.autostart->is_enabled(error);
  if (!on) return shell::Response::err(error);
  return shell::Response::ok(Json(*on));
}

asio::awaitable<shell::Response> app_icon(const CommandCall& call, std::string name,
                                          std::optional<std::string> bundle) {
  return run_app_icon(&managed_app(call).async, std::move(name), std::move(bundle));
}

void add_shell_commands(std::vector<Command>& rows) {
  rows.push_back(command("app_icon", Runs::Task, app_icon, arg::text("name"), arg::optional(arg::text("bundle"))));
  rows.push_back(command("app_placement", Runs::Inline, app_placement));
  rows.push_back(
      command("autostart_set", Runs::Inline, autostart_set, arg::state<Core>("core"), arg::boolean("enabled")));
  rows.push_back(command("autostart_status", Runs::Inline, autostart_status));
  rows.push_back(command("log", Runs::Inline, log_command, arg::text("msg")));
  rows.push_back(command("move_to_applications", Runs::Task, move_to_applications));
  rows.push_back(command("quit_app", Runs::Inline, quit_app));
  rows.push_back(command("whats_new_show", Runs::Inline, whats_new_show, arg::state<Core>("core")));
}

}  // namespace vory::desktop
