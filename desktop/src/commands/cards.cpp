#include "commands/cards.h"

#include <utility>

#include "app/panel_entry.h"
#include "cards.h"
#include "vory/platform/opener.h"

namespace vory::desktop {

std::optional<std::string> card_notes_meeting_id(std::string_view card_id) {
  for (const std::string_view prefix : {core::kNotesReadyPrefix, core::kRecordingFinishedPrefix}) {
    if (card_id.starts_with(prefix)) return std::string(card_id.substr(prefix.size()));
  }
  return std::nullopt;
}

asio::awaitable<shell::Response> card_action_task(const CommandCall& call, Core& core, std::string id,
                                                  std::string action) {
  const std::optional<std::string> meeting = card_notes_meeting_id(id);
  const bool open_notes = action == "open" && meeting;
  auto run = core::cards_handle_action(core.runtime_handle(), std::move(id), std::move(action));
  core::CardActionResult out = co_await std::move(run);
  if (!out.ok) co_return shell::Response::err(std::move(out.error));
  if (open_notes) {
    if (!panel_show_notes(call.shell, meeting)) co_return shell::Response::err(std::string(kPanelUnavailable));
    co_return shell::Response::ok(Json(nullptr));
  }
  if (out.open) {
    try {
      core.opener().open(*out.open);
    } catch (const std::exception& e) {
      co_return shell::Response::err(e.what());
    }
  }
  co_return shell::Response::ok(Json(nullptr));
}

void add_card_commands(std::vector<Command>& rows) {
  rows.push_back(command("card_action", Runs::Task, card_action_task, arg::state<Core>("core"), arg::text("id"),
                         arg::text("action")));
}

}  // namespace vory::desktop
