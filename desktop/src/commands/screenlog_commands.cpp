#include "commands/screenlog_commands.h"

#include <optional>

#include "core_state.h"
#include "settings/prefs.h"
#include "screenday/views.h"
#include "screenlog/state.h"

namespace vory::desktop {
namespace {

const std::filesystem::path& data_dir(Core& core) { return core.runtime().data_dir(); }

Json screenlog_status(const CommandCall&) { return core::screenlog_status_json(core::screenlog_status_snapshot()); }

// The supervisor acts on it at its next tick.
Json screenlog_set_paused(const CommandCall&, bool on) {
  core::screenlog_paused().store(on);
  return Json(nullptr);
}

Json screenlog_day(const CommandCall&, Core& core, std::string date) {
  return core::screenlog_day_view(data_dir(core), date);
}

Json screenlog_month(const CommandCall&, Core& core, std::string from, std::string to) {
  return core::screenlog_month_view(data_dir(core), from, to);
}

Json screenlog_trail(const CommandCall&, Core& core, std::string date, std::int64_t from_ms, std::int64_t to_ms) {
  return core::screenlog_trail_view(data_dir(core), date, from_ms, to_ms);
}

Json screenlog_narrative(const CommandCall&, Core& core, std::string date) {
  return core::screenlog_narrative_view(data_dir(core), date);
}

Json screenlog_items(const CommandCall&, Core& core, std::optional<std::uint32_t> days) {
  const core::Prefs prefs = core::load_prefs_or_default(core.store());
  return core::screenlog_items_view(data_dir(core), prefs.screen_activity, days,
                                    core.runtime().services().clock->now_ms());
}

}  // namespace

void add_screenlog_commands(std::vector<Command>& rows) {
  rows.push_back(command("screenlog_set_paused", Runs::Inline, screenlog_set_paused, arg::boolean("on")));
  rows.push_back(command("screenlog_status", Runs::Inline, screenlog_status));
  rows.push_back(command("screenlog_day", Runs::Inline, screenlog_day, arg::state<Core>("core"), arg::text("date")));
  rows.push_back(command("screenlog_month", Runs::Inline, screenlog_month, arg::state<Core>("core"), arg::text("from"),
                         arg::text("to")));
  rows.push_back(command("screenlog_trail", Runs::Inline, screenlog_trail, arg::state<Core>("core"), arg::text("date"),
                         arg::integer("fromMs"), arg::integer("toMs")));
  rows.push_back(
      command("screenlog_narrative", Runs::Inline, screenlog_narrative, arg::state<Core>("core"), arg::text("date")));
  rows.push_back(command("screenlog_items", Runs::Inline, screenlog_items, arg::state<Core>("core"),
                         arg::optional(arg::integer<std::uint32_t>("days"))));
}

}  // namespace vory::desktop
