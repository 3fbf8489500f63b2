#include "commands/clipboard_commands.h"

#include "clipboard.h"
#include "vory/base/log.h"

namespace vory::desktop {

shell::Response copy_text(const CommandCall&, std::string text) {
  if (text.size() > kCopyTextMaxBytes) return shell::Response::err("That's too much to copy.");
  try {
    input::clipboard_put_text(text, true);
  } catch (const std::exception& e) {
    log::warn("vory_desktop_lib", "copy_text: {}", e.what());
    return shell::Response::err("Couldn't copy that.");
  }
  return shell::Response::ok(Json(nullptr));
}

void add_clipboard_commands(std::vector<Command>& rows) {
  rows.push_back(command("copy_text", Runs::Inline, copy_text, arg::text("text")));
}

}  // namespace vory::desktop
