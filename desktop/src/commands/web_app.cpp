#include "commands/web_app.h"

#include <utility>

#include "commands/allow_list.h"
#include "commands/sentences.h"
#include "net/handoff.h"

namespace vory::desktop {
namespace {

shell::Response answer_of(core::CommandAnswer answer) {
  if (answer.value) return shell::Response::ok(Json(std::move(*answer.value)));
  return shell::Response::err(std::move(answer.sentence));
}

// Everything by value: the frame owns it while the request is out.
asio::awaitable<shell::Response> run_api_request(std::optional<core::ApiClient> account, core::Endpoints endpoints,
                                                 std::string method, std::string base, std::string path,
                                                 std::optional<nlohmann::json> body) {
  auto request = core::api_request_command(std::move(account), std::move(endpoints), std::move(method), std::move(base),
                                           std::move(path), std::move(body), backend_command_rules());
  core::CommandAnswer answer = co_await std::move(request);
  co_return answer_of(std::move(answer));
}

asio::awaitable<shell::Response> run_connect_app(std::optional<core::ApiClient> account, core::Endpoints endpoints,
                                                 std::string app, std::optional<std::string> toolkit) {
  auto request = core::connect_app_command(std::move(account), std::move(endpoints), std::move(app), std::move(toolkit),
                                           backend_command_rules());
  core::CommandAnswer answer = co_await std::move(request);
  co_return answer_of(std::move(answer));
}

}  // namespace

core::BackendCommandRules backend_command_rules() {
  core::BackendCommandRules rules;
  rules.path_allowed = [](std::string_view method, std::string_view base,
                          std::string_view path) -> std::optional<std::string> {
    RequestCheck check = api_request_path_allowed(method, base, path);
    if (!check.allowed()) return std::nullopt;
    return check.method();
  };
  rules.error_sentence = [](const core::ApiError& error) { return commands_error_sentence(error); };
  rules.backend_error_text = [](std::uint16_t status, std::string body) {
    return commands_backend_error_text(status, std::move(body));
  };
  return rules;
}

// The account is taken when the command runs: a sign-in or sign-out later on does not change a request
// already out.
asio::awaitable<shell::Response> api_request(const CommandCall&, Core& core, std::string method, std::string base,
                                             std::string path, std::optional<Json> body) {
  std::optional<nlohmann::json> plain_body;
  if (body) plain_body = nlohmann::json(std::move(*body));
  return run_api_request(core.runtime().account().account_context(), core.runtime().endpoints(), std::move(method),
                         std::move(base), std::move(path), std::move(plain_body));
}

asio::awaitable<shell::Response> connect_app(const CommandCall&, Core& core, std::string app,
                                             std::optional<std::string> toolkit) {
  return run_connect_app(core.runtime().account().account_context(), core.runtime().endpoints(), std::move(app),
                         std::move(toolkit));
}

shell::Response open_web(const CommandCall& call, Core& core, std::string path) {
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  // Nothing is trimmed between the two: the address is the setting as it stands.
  shell::Outcome opened = call.shell.open_url(core.runtime().endpoints().web_url + path);
  if (!opened) return shell::Response::err(opened.error());
  return shell::Response::ok();
}

Json handoff_status(const CommandCall&) { return Json::parse(core::handoff_status_json()); }

void add_web_app_commands(std::vector<Command>& rows) {
  rows.push_back(command("api_request", Runs::Task, api_request, arg::state<Core>("core"), arg::text("method"),
                         arg::text("base"), arg::text("path"), arg::optional(arg::json("body"))));
  rows.push_back(command("connect_app", Runs::Task, connect_app, arg::state<Core>("core"), arg::text("app"),
                         arg::optional(arg::text("toolkit"))));
  rows.push_back(command("handoff_status", Runs::Inline, handoff_status));
  rows.push_back(command("open_web", Runs::Inline, open_web, arg::state<Core>("core"), arg::text("path")));
}

}  // namespace vory::desktop
