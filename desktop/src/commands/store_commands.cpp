#include "commands/store_commands.h"

#include <utility>

#include "app/app.h"
#include "app/deep_links.h"
#include "runtime/front_end_commands.h"
#include "account/signin.h"

namespace vory::desktop {
namespace {

shell::Response answer(core::CommandReply reply) {
  if (reply.is_ok()) return shell::Response::ok(std::move(*reply.value));
  return shell::Response::err(std::move(reply.error));
}

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json kv_get(const CommandCall&, Core& core, std::string key) { return core::kv_get(core.store(), key); }

shell::Response kv_set(const CommandCall&, Core& core, std::string key, std::string value) {
  return answer(core::kv_set(core.store(), core.emitter(), key, value));
}

Json prefs_get(const CommandCall&, Core& core) {
  return core::prefs_get(core.store(), core.policy_sources(), core.version());
}

shell::Response prefs_set(const CommandCall& call, Core& core, Json prefs) {
  core::CommandReply reply;
  try {
    reply = core::prefs_set(core.runtime(), nlohmann::json(std::move(prefs)), core.policy_sources());
  } catch (const core::PrefsArgumentError& e) {
    // The record is the argument: a record that cannot be read is answered like any bad argument.
    return shell::Response::err(invalid_args_text("prefs", call.command, e.what()));
  }
  if (reply.is_ok()) return shell::Response::ok(std::move(*reply.value));
  return shell::Response::err(std::move(reply.error));
}

Json snapshot(const CommandCall&, Core& core) { return core::snapshot_command(core.runtime()); }

shell::Response sign_in(const CommandCall& call, Core& core) {
  std::shared_ptr<App> app = call.shell.try_state<App>();
  auto register_schemes = [&app]() -> std::optional<std::string> {
    if (!app) return std::nullopt;  // no application handle: nothing registered, nothing to renew
    return link_schemes_renew(*app);
  };
  auto open_url = [&call](const std::string& url) -> std::optional<std::string> {
    shell::Outcome opened = call.shell.open_url(url);
    if (opened) return std::nullopt;
    return opened.error();
  };
  core::CommandReply reply = core::sign_in_command(core.runtime(), register_schemes, open_url);
  if (reply.is_ok()) return shell::Response::ok(std::move(*reply.value));
  return shell::Response::err(std::move(reply.error));
}

asio::awaitable<shell::Response> sign_out(const CommandCall&, Core& core) {
  std::shared_ptr<core::Runtime> runtime = core.runtime_handle();
  auto run = core::sign_out_command(std::move(runtime));
  core::CommandReply reply = co_await std::move(run);
  if (reply.is_ok()) co_return shell::Response::ok(std::move(*reply.value));
  co_return shell::Response::err(std::move(reply.error));
}

Json permissions_status(const CommandCall&, Core& core) { return core::permissions_status(core.consent()); }

// These three take no `core` argument; the layers they ask are the Core's all the same.
Json request_microphone(const CommandCall& call) {
  return core::request_microphone(managed_core(call.shell, call.command)->consent());
}

Json request_accessibility(const CommandCall&) { return core::request_accessibility(); }

shell::Response open_privacy_settings(const CommandCall& call, std::string pane) {
  return answer(core::open_privacy_settings(managed_core(call.shell, call.command)->opener(), pane));
}

Json clip_row_json(const core::ClipRow& row) {
  Json out = Json::object();
  out["id"] = row.id;
  out["text"] = row.text;
  out["app"] = or_null(row.app);
  out["kind"] = row.kind;
  out["pinned"] = row.pinned;
  out["at_ms"] = row.at_ms;
  out["title"] = or_null(row.title);
  out["width"] = or_null(row.width);
  out["height"] = or_null(row.height);
  return out;
}

Json clips(const CommandCall&, Core& core) {
  Json list = Json::array();
  for (const core::ClipRow& row : core::clips_list(core.store(), kClipListLimit)) list.push_back(clip_row_json(row));
  return list;
}

void add_store_commands(std::vector<Command>& rows) {
  rows.push_back(command("kv_get", Runs::Inline, kv_get, arg::state<Core>("core"), arg::text("key")));
  rows.push_back(
      command("kv_set", Runs::Inline, kv_set, arg::state<Core>("core"), arg::text("key"), arg::text("value")));
  rows.push_back(command("prefs_get", Runs::Inline, prefs_get, arg::state<Core>("core")));
  rows.push_back(command("prefs_set", Runs::Inline, prefs_set, arg::state<Core>("core"), arg::json("prefs")));
  rows.push_back(command("snapshot", Runs::Inline, snapshot, arg::state<Core>("core")));
  rows.push_back(command("sign_in", Runs::Inline, sign_in, arg::state<Core>("core")));
  rows.push_back(command("sign_out", Runs::Task, sign_out, arg::state<Core>("core")));
  rows.push_back(command("permissions_status", Runs::Inline, permissions_status, arg::state<Core>("core")));
  rows.push_back(command("request_microphone", Runs::Task, request_microphone));
  rows.push_back(command("request_accessibility", Runs::Inline, request_accessibility));
  rows.push_back(command("open_privacy_settings", Runs::Inline, open_privacy_settings, arg::text("pane")));
  rows.push_back(command("clips", Runs::Inline, clips, arg::state<Core>("core")));
}

}  // namespace vory::desktop
