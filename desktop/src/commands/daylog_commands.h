#pragma once

// The day-log view's commands: the days and their text, deleting a day or the whole log, the folder, the
// stretches of a range of days, the time saved, the history totals and clearing the voice history, and
// the recently used applications.

#include <vector>

#include "core_state.h"
#include "daylog/daylog.h"
#include "dispatch/command_dispatch.h"

namespace vory::desktop {

// An entry as the front end reads it: date, start_ms, end_ms, kind, label, title, titles, detail.
Json day_stretch_json(const core::DayLogEntry& entry);

void add_daylog_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
