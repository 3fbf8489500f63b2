#include "bug_shot/bug_shot.h"

#include "capture/capture_image.h"
#include "capture/screenshot.h"
#include "core_state.h"
#include "meetings/notes.h"
#include "vory/base/base64.h"
#include "vory/base/log.h"
#include "vory/base/runtime.h"

namespace vory::desktop {
namespace {

Json status_only(std::string_view status) {
  Json out = Json::object();
  out["status"] = status;
  return out;
}

// Main thread: the panel's X11 id while it is shown.
std::optional<std::uint64_t> visible_panel_id(shell::Shell& shell) {
  if (!shell.window("panel")) return std::nullopt;
  if (!shell.is_visible("panel").value_or(false)) return std::nullopt;
  return shell.native_window_id("panel");
}

// A task row with a plain body: the capture (bounded by the screen layer's two seconds) runs on the task's
// own thread.
Json bug_report_screenshot(const CommandCall& call) {
  shell::Shell& shell = call.shell;
  std::shared_ptr<CaptureLayers> layers = capture_layers(shell);
  auto work = [&shell, screen = layers->screen]() -> Json {
    const std::optional<std::uint64_t> id = capture_on_main<std::optional<std::uint64_t>>(
        shell, [&shell] { return visible_panel_id(shell); }, std::nullopt);
    if (!id) return status_only("unavailable");
    if (!screen->window_capture_supported()) return status_only("unavailable");
    platform::Frame frame;
    try {
      frame = screen->capture_window(*id, kBugShotMaxWidth);
    } catch (const std::exception& e) {
      log::warn(kBugShotLogTarget, "[bug] screenshot: {}", e.what());
      return status_only("unavailable");
    }
    return bug_shot_answer(frame);
  };
  try {
    return work();
  } catch (const std::exception&) {
    return status_only("unavailable");
  }
}

}  // namespace

Json bug_shot_answer(const platform::Frame& frame) {
  if (frame.width <= 0 || frame.height <= 0 ||
      frame.rgba.size() < static_cast<std::size_t>(frame.width) * frame.height * 4)
    return status_only("unavailable");
  std::string png;
  try {
    png = capture_png_encode(frame);
  } catch (const std::exception&) {
    return status_only("unavailable");
  }
  if (png.size() > kBugShotMostBytes) {
    log::info(kBugShotLogTarget, "[bug] screenshot dropped: {} bytes", png.size());
    Json out = status_only("too_large");
    out["bytes"] = static_cast<std::uint64_t>(png.size());
    return out;
  }
  Json out = status_only("ok");
  out["png"] = base64::encode(png);
  out["bytes"] = static_cast<std::uint64_t>(png.size());
  out["width"] = static_cast<std::uint32_t>(frame.width);
  out["height"] = static_cast<std::uint32_t>(frame.height);
  return out;
}

void add_bug_shot_commands(std::vector<Command>& rows) {
  rows.push_back(command("bug_report_screenshot", Runs::Task, bug_report_screenshot));
}

}  // namespace vory::desktop
