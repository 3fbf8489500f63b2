#include "commands/meeting_join.h"

#include <optional>

#include "meetings/calendar.h"
#include "meetings/links.h"

namespace vory::desktop {

namespace {

shell::Response open_meeting_link(const CommandCall& call, const std::optional<std::string>& link) {
  if (!link) return shell::Response::err(std::string(kCantOpenMeetingLink));
  shell::Outcome opened = call.shell.open_url(*link);
  if (!opened) return shell::Response::err(opened.error());
  return shell::Response::ok();
}

}  // namespace

shell::Response join_upcoming(const CommandCall& call, Core& core, std::string key) {
  std::optional<std::string> link;
  // The list is copied under the calendar lock; the link is opened after it is released.
  if (std::optional<core::Event> event = core::calendar_find(core.runtime().calendar_events(), key)) {
    if (event->conference_url) link = core::meeting_link_parse(*event->conference_url);
  }
  return open_meeting_link(call, link);
}

shell::Response notification_join(const CommandCall& call, std::string url) {
  return open_meeting_link(call, core::meeting_link_parse(url));
}

void add_meeting_join_commands(std::vector<Command>& rows) {
  rows.push_back(command("join_upcoming", Runs::Inline, join_upcoming, arg::state<Core>("core"), arg::text("key")));
  rows.push_back(command("notification_join", Runs::Inline, notification_join, arg::text("url")));
}

}  // namespace vory::desktop
