#include "commands/screenlog_commands.h"

#include "screenlog/state.h"

namespace vory::desktop {
namespace {

Json screenlog_status(const CommandCall&) { return core::screenlog_status_json(core::screenlog_status_snapshot()); }

// The supervisor acts on it at its next tick.
Json screenlog_set_paused(const CommandCall&, bool on) {
  core::screenlog_paused().store(on);
  return Json(nullptr);
}

}  // namespace

void add_screenlog_commands(std::vector<Command>& rows) {
  rows.push_back(command("screenlog_set_paused", Runs::Inline, screenlog_set_paused, arg::boolean("on")));
  rows.push_back(command("screenlog_status", Runs::Inline, screenlog_status));
}

}  // namespace vory::desktop
