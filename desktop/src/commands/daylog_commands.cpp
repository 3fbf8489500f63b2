#include "commands/daylog_commands.h"

#include <system_error>

#include <utility>

#include "app/app_icons.h"
#include "daylog/views.h"
#include "vory/base/error.h"
#include "vory/base/runtime.h"
#include "vory/base/utf8.h"

namespace vory::desktop {
namespace {

namespace fs = std::filesystem;

const fs::path& data_dir(Core& core) { return core.runtime().data_dir(); }
std::int64_t now_ms(Core& core) { return core.runtime().services().clock->now_ms(); }

// Runs a body that throws vory::Error (or a system error) for the front end's sentence.
template <typename F>
shell::Response answer(F&& body) {
  try {
    return shell::Response::ok(std::forward<F>(body)());
  } catch (const std::exception& e) {
    return shell::Response::err(e.what());
  }
}

const char* kind_name(core::DayLogKind k) {
  switch (k) {
    case core::DayLogKind::meeting:
      return "meeting";
    case core::DayLogKind::dictation:
      return "dictation";
    case core::DayLogKind::screen:
      break;
  }
  return "screen";
}

Json daylog_days(const CommandCall&, Core& core) {
  Json out = Json::array();
  for (const auto& [day, bytes] : core::daylog_list_days(data_dir(core))) {
    Json o = Json::object();
    o["date"] = day;
    o["bytes"] = bytes;
    out.push_back(std::move(o));
  }
  return out;
}

shell::Response daylog_get(const CommandCall&, Core& core, std::string date) {
  return answer([&] { return Json(core::daylog_get_text(data_dir(core), date)); });
}

shell::Response daylog_delete(const CommandCall&, Core& core, std::string date) {
  return answer([&] {
    core::daylog_delete_day(data_dir(core), date, now_ms(core));
    return Json(nullptr);
  });
}

shell::Response daylog_clear(const CommandCall&, Core& core) {
  return answer([&] {
    core::daylog_clear_all(data_dir(core), now_ms(core));
    return Json(nullptr);
  });
}

Json daylog_dir(const CommandCall&, Core& core) {
  return Json(utf8::make_valid((data_dir(core) / core::kDaylogFolder).string()));
}

shell::Response daylog_reveal(const CommandCall&, Core& core) {
  return answer([&] {
    const fs::path folder = data_dir(core) / core::kDaylogFolder;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The system's text alone: the front end shows it, and the data folder's path is not for display.
    if (ec) throw Error(ec.message());
    core.opener().open(folder.string());
    return Json(nullptr);
  });
}

shell::Response daylog_stretches(const CommandCall&, Core& core, std::string from, std::string to) {
  return answer([&] {
    Json out = Json::array();
    for (core::DayLogEntry& e : core::daylog_stretches(data_dir(core), from, to)) out.push_back(day_stretch_json(e));
    return out;
  });
}

shell::Response daylog_saved(const CommandCall&, Core& core, std::string from, std::string to) {
  if (auto e = core::daylog_range_error(from, to)) return shell::Response::err(*e);
  const auto pairs = core::daylog_dictation_words(core.store());
  Json out = Json::array();
  for (const core::DaySaved& d : core::daylog_saved_stats(data_dir(core), from, to, pairs)) {
    Json o = Json::object();
    o["date"] = d.date;
    o["words"] = d.words;
    o["meetings"] = d.meetings;
    o["dictation_min"] = d.dictation_min;
    o["meeting_min"] = d.meeting_min;
    o["total_min"] = d.total_min;
    out.push_back(std::move(o));
  }
  return shell::Response::ok(std::move(out));
}

Json history_clear_stats(const CommandCall&, Core& core) {
  const core::HistoryClearStats s = core::daylog_history_clear_stats(data_dir(core), core.store());
  Json o = Json::object();
  o["dictations"] = s.dictations;
  o["voice_saved_min"] = s.voice_saved_min;
  o["screen_days"] = s.screen_days;
  o["screen_saved_min"] = s.screen_saved_min;
  return o;
}

shell::Response voice_history_clear(const CommandCall&, Core& core) {
  return answer([&] {
    core::daylog_voice_history_clear(data_dir(core), core.store());
    return Json(nullptr);
  });
}

asio::awaitable<shell::Response> daylog_recent_apps(const CommandCall&, Core& core) {
  try {
    auto job = run_blocking(core.runtime().services().blocking_pool, [dir = data_dir(core)] {
      return core::daylog_recent_apps_run(dir, [](std::string_view name) { return app_icon_probe(name); });
    });
    const std::vector<core::RecentApp> apps = co_await std::move(job);
    Json out = Json::array();
    for (const core::RecentApp& a : apps) {
      Json o = Json::object();
      o["name"] = a.name;
      o["ms"] = a.ms;
      o["bundle"] = a.bundle ? Json(*a.bundle) : Json(nullptr);
      out.push_back(std::move(o));
    }
    co_return shell::Response::ok(std::move(out));
  } catch (const std::exception& e) {
    co_return shell::Response::err(e.what());
  }
}

}  // namespace

Json day_stretch_json(const core::DayLogEntry& e) {
  Json o = Json::object();
  o["date"] = e.date;
  o["start_ms"] = e.start_ms;
  o["end_ms"] = e.end_ms;
  o["kind"] = kind_name(e.kind);
  o["label"] = e.label;
  o["title"] = e.title;
  o["titles"] = e.titles;
  o["detail"] = e.detail ? Json(*e.detail) : Json(nullptr);
  return o;
}

void add_daylog_commands(std::vector<Command>& rows) {
  rows.push_back(command("daylog_clear", Runs::Inline, daylog_clear, arg::state<Core>("core")));
  rows.push_back(command("daylog_days", Runs::Inline, daylog_days, arg::state<Core>("core")));
  rows.push_back(command("daylog_delete", Runs::Inline, daylog_delete, arg::state<Core>("core"), arg::text("date")));
  rows.push_back(command("daylog_dir", Runs::Inline, daylog_dir, arg::state<Core>("core")));
  rows.push_back(command("daylog_get", Runs::Inline, daylog_get, arg::state<Core>("core"), arg::text("date")));
  rows.push_back(command("daylog_recent_apps", Runs::Task, daylog_recent_apps, arg::state<Core>("core")));
  rows.push_back(command("daylog_reveal", Runs::Inline, daylog_reveal, arg::state<Core>("core")));
  rows.push_back(command("daylog_saved", Runs::Inline, daylog_saved, arg::state<Core>("core"), arg::text("from"),
                         arg::text("to")));
  rows.push_back(command("daylog_stretches", Runs::Inline, daylog_stretches, arg::state<Core>("core"),
                         arg::text("from"), arg::text("to")));
  rows.push_back(command("history_clear_stats", Runs::Inline, history_clear_stats, arg::state<Core>("core")));
  rows.push_back(command("voice_history_clear", Runs::Inline, voice_history_clear, arg::state<Core>("core")));
}

}  // namespace vory::desktop
