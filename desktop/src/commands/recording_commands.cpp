#include "commands/recording_commands.h"

#include <utility>

#include "recording/recording.h"

namespace vory::desktop {

asio::awaitable<shell::Response> start_recording(const CommandCall&, Core& core, std::optional<std::string> title) {
  std::shared_ptr<core::Runtime> runtime = core.runtime_handle();
  core::StartRequest request;
  request.title = std::move(title);
  auto run = runtime->recorder().start_recording(std::move(request));
  core::StartOutcome out = co_await std::move(run);
  if (!out.ok) co_return shell::Response::err(std::move(out.error));
  co_return shell::Response::ok(Json(std::move(out.session_id)));
}

asio::awaitable<shell::Response> stop_recording(const CommandCall&, Core& core) {
  std::shared_ptr<core::Runtime> runtime = core.runtime_handle();
  auto run = runtime->recorder().stop_recording(core::StopReason::user);
  co_await std::move(run);
  co_return shell::Response::ok(Json(nullptr));
}

Json pause_recording(const CommandCall&, Core& core) {
  core.runtime().recorder().pause();
  return Json(nullptr);
}

Json resume_recording(const CommandCall&, Core& core) {
  core.runtime().recorder().resume();
  return Json(nullptr);
}

asio::awaitable<shell::Response> recording_resume(const CommandCall&, Core& core, std::string id,
                                                  std::optional<std::string> title) {
  std::shared_ptr<core::Runtime> runtime = core.runtime_handle();
  core::StartRequest request;
  request.title = std::move(title);
  request.resume_session_id = std::move(id);
  auto run = runtime->recorder().start_recording(std::move(request));
  core::StartOutcome out = co_await std::move(run);
  if (!out.ok) co_return shell::Response::err(std::move(out.error));
  Json answer = Json::object();
  answer["session_id"] = std::move(out.session_id);
  answer["resumed"] = out.resumed;
  co_return shell::Response::ok(std::move(answer));
}

void add_recording_commands(std::vector<Command>& rows) {
  rows.push_back(command("start_recording", Runs::Task, start_recording, arg::state<Core>("core"),
                         arg::optional(arg::text("title"))));
  rows.push_back(command("stop_recording", Runs::Task, stop_recording, arg::state<Core>("core")));
  rows.push_back(command("pause_recording", Runs::Inline, pause_recording, arg::state<Core>("core")));
  rows.push_back(command("resume_recording", Runs::Inline, resume_recording, arg::state<Core>("core")));
  rows.push_back(command("recording_resume", Runs::Task, recording_resume, arg::state<Core>("core"), arg::text("id"),
                         arg::optional(arg::text("title"))));
}

}  // namespace vory::desktop
