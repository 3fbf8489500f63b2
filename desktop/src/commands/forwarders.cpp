#include "commands/forwarders.h"

#include <cmath>
#include <utility>
#include <variant>

namespace vory::desktop {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

Json level_value(float level) {
  if (!std::isfinite(level)) return nullptr;
  return static_cast<double>(level);
}

bool silent(const Json& level) { return level.is_null() || (level.is_number() && level.get<double>() <= 0.0); }

double level_number(const Json& level) { return level.is_number() ? level.get<double>() : 0.0; }

bool shown(const shell::Shell& shell, std::string_view window) {
  const std::optional<shell::WindowProps> props = shell.window(window);
  return props && props->visible;
}

}  // namespace

bool LevelPacer::due(const Json& value, Time now) {
  bool send;
  if (!last_) {
    send = true;
  } else if (silent(value) && silent(*last_)) {
    send = false;  // null and 0 both read as silence on a page
  } else if (!silent(value) && std::abs(level_number(value) - level_number(*last_)) < kVisible) {
    send = now - last_at_ >= kKeepAlive;
  } else {
    send = silent(value) || now - last_at_ >= kGap;
  }
  if (send) {
    last_ = value;
    last_at_ = now;
  }
  return send;
}

std::string_view runtime_event_name(const core::RuntimeEvent& event) {
  return std::visit(Overload{
                        [](const core::NotesReadyEvent&) { return std::string_view("notes:ready"); },
                        [](const core::LevelEvent&) { return std::string_view("level"); },
                        [](const core::DictationTextEvent&) { return std::string_view("dictation:text"); },
                        [](const core::RecordingFinishedEvent&) { return std::string_view("recording:finished"); },
                    },
                    event);
}

Json runtime_event_payload(const core::RuntimeEvent& event) {
  return std::visit(Overload{
                        [](const core::NotesReadyEvent& e) {
                          return Json{{"session_id", e.session_id}};
                        },
                        [](const core::LevelEvent& e) {
                          return Json{{"v", level_value(e.value)}};
                        },
                        [](const core::DictationTextEvent& e) {
                          return Json{{"text", e.text}};
                        },
                        [](const core::RecordingFinishedEvent& e) {
                          Json payload = Json::object();
                          payload["session_id"] = e.session_id;
                          payload["title"] = e.title ? Json(*e.title) : Json(nullptr);
                          payload["reason"] = e.reason;
                          return payload;
                        },
                    },
                    event);
}

Task<void> forward_runtime_events(BroadcastReceiver<core::RuntimeEvent> events, shell::Shell* shell,
                                  ShowPanel show_panel) {
  LevelPacer pacer;
  for (;;) {
    BroadcastResult<core::RuntimeEvent> next = co_await events.recv();
    if (next.closed()) co_return;
    if (!next.has_value()) continue;  // a lag: the lost messages are gone, go on with the oldest kept
    const core::RuntimeEvent& event = *next.value;
    const Json payload = runtime_event_payload(event);
    if (std::holds_alternative<core::LevelEvent>(event)) {
      if (!pacer.due(payload["v"], std::chrono::steady_clock::now())) continue;
      // Only a page that shows a meter listens for the level (a panel on its notes does not), and a
      // hidden page draws none: the others are not woken ten times a second for it. A window shown again
      // has the next level within kKeepAlive. A window that does not exist simply gets nothing.
      for (std::string_view window : {kStripWindow, kPanelWindow})
        if (shell->listens(window, "level") && shown(*shell, window)) shell->emit_to(window, "level", payload);
      continue;
    }
    shell->emit(runtime_event_name(event), payload);
    if (const auto* finished = std::get_if<core::RecordingFinishedEvent>(&event); finished && show_panel) {
      show_panel(Json{{"view", "notes"}, {"id", finished->session_id}, {"justFinished", true}});
    }
  }
}

Task<void> forward_task_evidence(BroadcastReceiver<std::string> ids, shell::Shell* shell) {
  for (;;) {
    BroadcastResult<std::string> next = co_await ids.recv();
    if (next.closed()) co_return;
    if (!next.has_value()) continue;  // a lag: the newest ids kept still come
    shell->emit("task:evidence", Json{{"task_id", *next.value}});
  }
}

Task<void> forward_activity_changed(BroadcastReceiver<core::ActivityChanged> changes, shell::Shell* shell) {
  for (;;) {
    BroadcastResult<core::ActivityChanged> next = co_await changes.recv();
    if (next.closed()) co_return;
    // A lag stands for the notices it lost: the view reloads for them as for any other.
    shell->emit("activity:changed", Json(nullptr));
  }
}

Task<void> forward_slides_changed(BroadcastReceiver<std::string> slides, shell::Shell* shell) {
  for (;;) {
    BroadcastResult<std::string> next = co_await slides.recv();
    if (next.closed()) co_return;
    if (!next.has_value()) continue;
    shell->emit("slides:changed", Json{{"session_id", *next.value}});
  }
}

}  // namespace vory::desktop
