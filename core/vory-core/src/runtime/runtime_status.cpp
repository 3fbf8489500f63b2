#include "runtime_status.h"

#include <cmath>

#include "vory/base/json_helpers.h"

namespace vory::core {

using OJson = nlohmann::ordered_json;

void RecordingStatus::push_recent(RecentLine line) {
  recent.push_back(std::move(line));
  while (recent.size() > kRecentLines) recent.erase(recent.begin());
}

std::string_view slides_permission_name(SlidesPermission permission) {
  switch (permission) {
    case SlidesPermission::granted:
      return "granted";
    case SlidesPermission::denied:
      return "denied";
    case SlidesPermission::unsupported:
      return "unsupported";
  }
  return "unsupported";
}

namespace {

template <typename T>
OJson opt(const std::optional<T>& v) {
  return v ? OJson(*v) : OJson(nullptr);
}

OJson action_json(const std::optional<CardAction>& action) {
  if (!action) return nullptr;
  OJson out = OJson::object();
  out["id"] = action->id;
  out["label"] = action->label;
  return out;
}

OJson card_json(const Card& card) {
  OJson out = OJson::object();
  out["id"] = card.id;
  out["kind"] = card_kind_name(card.kind);
  out["tier"] = card.tier;
  out["title"] = card.title;
  out["body"] = opt(card.body);
  out["secondary"] = action_json(card.secondary);
  out["primary"] = action_json(card.primary);
  out["at_ms"] = opt(card.at_ms);
  if (card.app) out["app"] = *card.app;
  if (card.started_ms) out["started_ms"] = *card.started_ms;
  if (card.task_id) out["task_id"] = *card.task_id;
  if (card.task_label) out["task_label"] = *card.task_label;
  if (card.file_name) out["file_name"] = *card.file_name;
  if (card.file_ext) out["file_ext"] = *card.file_ext;
  if (card.outcome) out["outcome"] = *card.outcome;
  if (card.undo_until_ms) out["undo_until_ms"] = *card.undo_until_ms;
  if (card.decisions) out["decisions"] = *card.decisions;
  if (card.deadline_ms) out["deadline_ms"] = *card.deadline_ms;
  return out;
}

OJson recording_json(const RecordingStatus& r) {
  OJson out = OJson::object();
  out["state"] = r.state;
  out["session_id"] = opt(r.session_id);
  out["title"] = opt(r.title);
  out["platform"] = opt(r.platform);
  out["started_at_ms"] = opt(r.started_at_ms);
  out["elapsed_ms"] = r.elapsed_ms;
  out["running_since_ms"] = opt(r.running_since_ms);
  out["system_audio"] = r.system_audio;
  out["live"] = r.live;
  out["live_reason"] = opt(r.live_reason);
  out["stream_connected"] = r.stream_connected;
  OJson recent = OJson::array();
  for (const RecentLine& line : r.recent) {
    OJson l = OJson::object();
    l["who"] = line.who;
    l["text"] = line.text;
    recent.push_back(std::move(l));
  }
  out["recent"] = std::move(recent);
  return out;
}

OJson dictation_json(const DictationStatus& d) {
  OJson out = OJson::object();
  out["state"] = d.state;
  out["mode"] = opt(d.mode);
  out["route"] = opt(d.route);
  out["model"] = d.model;
  // format_f32 keeps the float's own shortest form (0.1f is 0.1, not 0.10000000149011612).
  out["model_progress"] =
      d.model_progress && std::isfinite(*d.model_progress) ? OJson(json::f32(*d.model_progress)) : OJson(nullptr);
  out["model_bytes"] = opt(d.model_bytes);
  out["last_outcome"] = opt(d.last_outcome);
  out["last_text"] = opt(d.last_text);
  out["needs_accessibility"] = d.needs_accessibility;
  return out;
}

OJson slides_json(const SlidesStatus& s) {
  OJson out = OJson::object();
  out["permission"] = slides_permission_name(s.permission);
  out["session_id"] = opt(s.session_id);
  out["window_title"] = opt(s.window_title);
  out["share_detected"] = s.share_detected;
  out["slide_like"] = s.slide_like;
  out["force"] = s.force;
  out["frames_kept"] = s.frames_kept;
  out["last_error"] = opt(s.last_error);
  return out;
}

}  // namespace

OJson runtime_status_json(const RuntimeStatus& s) {
  OJson out = OJson::object();
  out["version"] = s.version;

  OJson auth = OJson::object();
  auth["status"] = s.auth.status;
  auth["user"] = s.auth.user ? user_to_json(*s.auth.user) : OJson(nullptr);
  out["auth"] = std::move(auth);

  out["recording"] = recording_json(s.recording);

  OJson upload = OJson::object();
  upload["pending_segments"] = s.upload.pending_segments;
  upload["last_error"] = opt(s.upload.last_error);
  upload["backend_supports_native"] = opt(s.upload.backend_supports_native);
  out["upload"] = std::move(upload);

  if (s.detected) {
    const DetectedMeeting& d = *s.detected;
    OJson det = OJson::object();
    det["app"] = d.app;
    det["title"] = opt(d.title);
    det["url"] = opt(d.url);
    det["sources"] = d.sources;
    det["confirmed"] = d.confirmed;
    det["event_title"] = opt(d.event_title);
    det["process"] = opt(d.process);
    out["detected"] = std::move(det);
  } else {
    out["detected"] = nullptr;
  }

  out["error"] = opt(s.error);
  out["card"] = s.card ? card_json(*s.card) : OJson(nullptr);

  OJson upcoming = OJson::array();
  for (const UpcomingEvent& e : s.upcoming) {
    OJson u = OJson::object();
    u["key"] = e.key;
    u["title"] = e.title;
    u["start_ms"] = e.start_ms;
    u["platform"] = opt(e.platform);
    upcoming.push_back(std::move(u));
  }
  out["upcoming"] = std::move(upcoming);

  out["dictation"] = dictation_json(s.dictation);
  out["slides"] = s.slides ? slides_json(*s.slides) : OJson(nullptr);

  OJson shortcuts = OJson::object();
  shortcuts["dictation_key"] = s.shortcuts.dictation_key;
  shortcuts["handsfree_shortcut"] = s.shortcuts.handsfree_shortcut;
  shortcuts["ask_shortcut"] = s.shortcuts.ask_shortcut;
  shortcuts["ask_shortcut_active"] = s.shortcuts.ask_shortcut_active;
  shortcuts["ask_shortcut_fallback"] = s.shortcuts.ask_shortcut_fallback;
  shortcuts["capture_shortcut"] = s.shortcuts.capture_shortcut;
  out["shortcuts"] = std::move(shortcuts);

  OJson capture = OJson::object();
  if (s.capture.video) {
    OJson video = OJson::object();
    video["started_ms"] = s.capture.video->started_ms;
    video["title"] = s.capture.video->title;
    capture["video"] = std::move(video);
  } else {
    capture["video"] = nullptr;
  }
  out["capture"] = std::move(capture);

  OJson calendar = OJson::object();
  calendar["connected"] = opt(s.calendar.connected);
  OJson providers = OJson::array();
  for (const OJson& p : s.calendar.providers) providers.push_back(p);
  calendar["providers"] = std::move(providers);
  out["calendar"] = std::move(calendar);
  return out;
}

std::string serialize_runtime_status(const RuntimeStatus& status) {
  return json::dump_compact(runtime_status_json(status));
}

}  // namespace vory::core
