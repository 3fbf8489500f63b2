#include "app/deep_links.h"

#include "app/app.h"
#include "app_context.h"
#include "meetings/links.h"
#include "recording/recording.h"
#include "vory/base/log.h"

namespace vory::desktop {
namespace {

constexpr std::string_view kTarget = "vory_desktop_lib";

}  // namespace

DesktopHandoffHost::DesktopHandoffHost(App& app, std::shared_ptr<core::Runtime> runtime)
    : app_(app), runtime_(std::move(runtime)) {}

bool DesktopHandoffHost::is_signed_in() { return runtime_->is_signed_in(); }

bool DesktopHandoffHost::is_recording() { return runtime_->recorder().recording_busy(); }

bool DesktopHandoffHost::same_session(const std::string& token) { return runtime_->account().same_session(token); }

void DesktopHandoffHost::hand_over_session(std::string token, std::optional<std::string> device_id) {
  runtime_->sign_in_with_token(std::move(token), std::move(device_id));
}

boost::asio::awaitable<core::TextOutcome> DesktopHandoffHost::start_recording(std::optional<std::string> title,
                                                                              core::RecordLink link) {
  core::StartRequest request{
      std::move(title), std::nullopt,
      core::MeetingHint{std::move(link.url), std::move(link.event), std::move(link.title), std::move(link.start)}};
  auto run = runtime_->recorder().start_recording(std::move(request));
  core::StartOutcome outcome = co_await std::move(run);
  if (outcome.ok) co_return core::TextOutcome{true, std::move(outcome.session_id)};
  co_return core::TextOutcome{false, std::move(outcome.error)};
}

std::optional<std::string> DesktopHandoffHost::meeting_link_parse(std::string_view text) {
  return core::meeting_link_parse(text);
}

std::optional<std::string> DesktopHandoffHost::open_url(const std::string& url) {
  shell::Outcome opened = app_.shell.open_url(url);
  if (opened) return std::nullopt;
  return opened.error();
}

std::optional<std::string> DesktopHandoffHost::register_schemes() { return link_schemes_renew(app_); }

std::optional<std::string> link_schemes_renew(const App& app) {
  if (!app.platform.register_schemes) return std::nullopt;
  return app.platform.register_schemes();
}

bool is_program_link(std::string_view text) {
  return text.size() > kDeepLinkScheme.size() && text.starts_with(kDeepLinkScheme) &&
         text[kDeepLinkScheme.size()] == ':';
}

std::string link_for_log(std::string_view link) { return std::string(link.substr(0, link.find_first_of("?#"))); }

void handle_deep_link(App& app, std::string_view link) {
  log::info(kTarget, "deep link arrived: {}", link_for_log(link));
  if (app.deep_links && app.deep_links->handoff_record_link(link)) return;
  std::optional<core::SigninLink> signin = core::handoff_signin_link(link);
  if (!signin) return;
  log::info(kTarget, "deep link carried a token (len {})", signin->token.size());
  std::shared_ptr<Core> core = app.shell.try_state<Core>();
  if (!core) throw std::logic_error("state() called before manage() for vory_desktop_lib::Core");
  // The runtime runs the sign-in as a task of its own; nobody waits for it here.
  core->runtime().sign_in_with_token(std::move(signin->token), std::move(signin->device_id));
}

void on_second_instance(App& app, const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    if (is_program_link(arg)) handle_deep_link(app, arg);
}

void deep_links_setup(App& app, const std::shared_ptr<core::HandoffHost>& host) {
  app.deep_links = std::make_shared<core::DeepLinks>(app.async.executor(), app.clock, host);
  // A shell that registers no schemes has nothing to renew.
  if (app.platform.register_schemes) {
    (void)host->register_schemes();
    app.async.spawn_detached(app.deep_links->deep_link_watch());
  }
  // The link the program was started with, if any.
  for (std::size_t i = 1; i < app.platform.args.size(); ++i)
    if (is_program_link(app.platform.args[i])) handle_deep_link(app, app.platform.args[i]);
}

}  // namespace vory::desktop
