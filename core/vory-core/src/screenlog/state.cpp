#include "screenlog/state.h"

#include <cmath>

namespace vory::core {
namespace {

struct StatusCell {
  Mutex mutex;
  ScreenLogStatus status VORY_GUARDED_BY(mutex);
};

StatusCell& cell() {
  static StatusCell c;
  return c;
}

bool visible_equal(const ScreenLogStatus& a, const ScreenLogStatus& b) {
  return a.state == b.state && a.missing == b.missing && a.ax == b.ax && a.screen == b.screen && a.model == b.model;
}

void put_status_float(std::string& out, double v) {
  if (!std::isfinite(v))
    out += "null";
  else
    screenlog_put_float(out, v);
}

Mutex g_shared_mutex;
std::shared_ptr<ScreenLogShared> g_shared VORY_GUARDED_BY(g_shared_mutex);

}  // namespace

std::string screenlog_status_json_text(const ScreenLogStatus& s) {
  std::string out = "{\"state\":";
  screenlog_put_text(out, s.state);
  out += ",\"missing\":[";
  for (std::size_t i = 0; i < s.missing.size(); ++i) {
    if (i) out += ',';
    screenlog_put_text(out, s.missing[i]);
  }
  out += "],\"ax\":";
  out += s.ax ? "true" : "false";
  out += ",\"screen\":";
  out += s.screen ? "true" : "false";
  out += ",\"model\":";
  screenlog_put_text(out, s.model);
  out += ",\"restarts\":" + std::to_string(s.restarts);
  out += ",\"last_entry_ms\":";
  out += s.last_entry_ms ? std::to_string(*s.last_entry_ms) : "null";
  out += ",\"entries\":" + std::to_string(s.entries);
  out += ",\"cpu\":";
  put_status_float(out, s.cpu);
  out += ",\"rss_mb\":";
  put_status_float(out, s.rss_mb);
  out += '}';
  return out;
}

nlohmann::ordered_json screenlog_status_json(const ScreenLogStatus& s) {
  using J = nlohmann::ordered_json;
  J j = J::object();
  j["state"] = s.state;
  j["missing"] = s.missing;
  j["ax"] = s.ax;
  j["screen"] = s.screen;
  j["model"] = s.model;
  j["restarts"] = s.restarts;
  j["last_entry_ms"] = s.last_entry_ms ? J(*s.last_entry_ms) : J(nullptr);
  j["entries"] = s.entries;
  j["cpu"] = std::isfinite(s.cpu) ? J(s.cpu) : J(nullptr);
  j["rss_mb"] = std::isfinite(s.rss_mb) ? J(s.rss_mb) : J(nullptr);
  return j;
}

BroadcastSender<ScreenLogStatus>& screenlog_status_channel() {
  static BroadcastSender<ScreenLogStatus> tx = broadcast_channel<ScreenLogStatus>(16);
  return tx;
}

void screenlog_status_update(const std::function<void(ScreenLogStatus&)>& change) {
  std::optional<ScreenLogStatus> publish;
  {
    StatusCell& c = cell();
    MutexLock lock(c.mutex);
    const ScreenLogStatus before = c.status;
    change(c.status);
    if (!visible_equal(before, c.status)) publish = c.status;
  }
  if (publish) (void)screenlog_status_channel().send(std::move(*publish));
}

ScreenLogStatus screenlog_status_snapshot() {
  StatusCell& c = cell();
  MutexLock lock(c.mutex);
  return c.status;
}

std::atomic<bool>& screenlog_paused() {
  static std::atomic<bool> paused{false};
  return paused;
}

std::atomic<bool>& capture_layer_live() {
  static std::atomic<bool> live{false};
  return live;
}

void ScreenLogShared::set_input(std::unique_ptr<CaptureInput> input) {
  std::unique_ptr<CaptureInput> old;
  MutexLock lock(input_mutex);
  old = std::exchange(capture_input, std::move(input));
  old.reset();  // closed under the lock, so no line goes to an input being closed
}

std::shared_ptr<ScreenLogShared> screenlog_shared_init() {
  MutexLock lock(g_shared_mutex);
  if (!g_shared) g_shared = std::make_shared<ScreenLogShared>();
  return g_shared;
}

std::shared_ptr<ScreenLogShared> screenlog_shared_if_created() {
  MutexLock lock(g_shared_mutex);
  return g_shared;
}

bool screenlog_send_command(ScreenLogShared& shared, const nlohmann::json& command) {
  std::string line = command.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  MutexLock lock(shared.input_mutex);
  if (!shared.capture_input) return false;
  return shared.capture_input->write_all(line);
}

}  // namespace vory::core
