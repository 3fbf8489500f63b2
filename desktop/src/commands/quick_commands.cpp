#include "commands/quick_commands.h"

#include <unistd.h>

#include <memory>
#include <optional>

#include "app/app.h"
#include "clipboard.h"
#include "core_state.h"
#include "favicon/favicon.h"
#include "frontmost.h"
#include "input/input_setup.h"
#include "paste.h"
#include "quick/quick.h"
#include "text/text.h"
#include "vory/base/error.h"
#include "vory/base/runtime.h"
#include "windows/strip_panels.h"

namespace vory::desktop {
namespace {

constexpr std::string_view kCalcPasteNoClipboard = "Couldn\u2019t reach the clipboard, so nothing was pasted.";

asio::awaitable<Json> calc(const CommandCall&, Core& core, std::string q) {
  if (q.size() > quick::kCalcMaxQueryBytes) co_return Json(nullptr);
  quick::QuickServices services;
  services.data_dir = core.runtime().data_dir();
  services.blocking_pool = core.runtime().services().blocking_pool;
  services.caches = &core.quick_caches();
  auto answering = quick::quick_answer(std::move(services), std::move(q));
  const std::optional<quick::QuickResult> result = co_await std::move(answering);
  if (!result) co_return Json(nullptr);
  co_return quick::quick_result_json(*result);
}

// The blocking half of a paste: the frontmost application is checked, then the text goes through the
// clipboard paste dictation uses. Answers the error text, or nothing on success (also when the text
// was only left on the clipboard, never when it is in neither place).
// For a shell without input set-up; kept to the end of the process for the same reason.
const std::shared_ptr<input::PasteState>& fallback_paste_state() {
  static const std::shared_ptr<input::PasteState> state = std::make_shared<input::PasteState>();
  return state;
}

std::optional<std::string> paste_result_blocking(const std::shared_ptr<input::PasteState>& state,
                                                 const std::string& text) {
  const std::optional<input::FrontmostApp> front = input::frontmost_app(false);
  if (front && front->pid && *front->pid == static_cast<std::uint32_t>(::getpid())) return "No app to paste into.";
  input::PasteOptions options;
  options.target = std::nullopt;
  options.modifier_wait = std::chrono::milliseconds(1500);
  options.restore_clipboard = true;
  options.shift_mode = input::ShiftMode::Terminals;
  try {
    // With no clipboard to reach (no display) the paste neither lands nor leaves the text to paste by
    // hand: that is a failure, not the copied-instead success.
    try {
      (void)input::clipboard_layer()->sequence();
    } catch (const std::exception&) {
      return std::string(kCalcPasteNoClipboard);
    }
    input::paste_text(state, text, options);
  } catch (const Error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

asio::awaitable<shell::Response> calc_paste(const CommandCall& call, std::string text) {
  if (core::trim_unicode(text).empty() || text.size() > kCalcPasteMaxBytes)
    co_return shell::Response::err("Nothing to paste.");
  std::shared_ptr<App> app = call.shell.try_state<App>();
  if (!app) co_return shell::Response::err(state_missing_text(call.command, "app"));
  windows::panels_hide_on_main(call.shell);
  // The only ordering between the hide and the paste: the panel goes and the previous application
  // takes the focus back.
  auto waiting = app->clock.async_sleep_for(kCalcPasteFocusWait);
  co_await std::move(waiting);
  std::optional<std::string> failure;
  try {
    // The paste state must outlive the paste: the clipboard comes back when its restore runs, and a
    // state that goes away runs the restore at once, before the application has read the result.
    std::shared_ptr<input::PasteState> state;
    if (std::shared_ptr<InputState> input = call.shell.try_state<InputState>()) state = input->paste_state();
    if (!state) state = fallback_paste_state();
    auto paste = [state, text = std::move(text)] { return paste_result_blocking(state, text); };
    auto pasting = app->async.run_blocking(std::move(paste));
    failure = co_await std::move(pasting);
  } catch (const std::exception& e) {
    failure = std::string(e.what());
  }
  if (failure) co_return shell::Response::err(*failure);
  co_return shell::Response::ok(Json(nullptr));
}

asio::awaitable<Json> favicon(const CommandCall&, Core& core, std::string domain) {
  // Bound to names: g++ 12 destroys a temporary inside a co_await expression twice.
  favicon::FaviconServices services{core.runtime().data_dir(), core.runtime().services().blocking_pool};
  auto looking = favicon::favicon_for_domain(std::move(services), std::move(domain));
  std::optional<std::string> url = co_await std::move(looking);
  if (!url) co_return Json(nullptr);
  co_return Json(std::move(*url));
}

shell::Response local_apps(const CommandCall&) {
  return shell::Response::err("Installed apps aren't listed on this system yet.");
}

Json local_app_icon(const CommandCall&, Core&, std::string) { return Json(nullptr); }

}  // namespace

void add_quick_commands(std::vector<Command>& rows) {
  rows.push_back(command("calc", Runs::Task, calc, arg::state<Core>("core"), arg::text("q")));
  rows.push_back(command("calc_paste", Runs::Task, calc_paste, arg::text("text")));
  rows.push_back(command("favicon", Runs::Task, favicon, arg::state<Core>("core"), arg::text("domain")));
  rows.push_back(command("local_apps", Runs::Task, local_apps));
  rows.push_back(command("local_app_icon", Runs::Task, local_app_icon, arg::state<Core>("core"), arg::text("path")));
}

}  // namespace vory::desktop
