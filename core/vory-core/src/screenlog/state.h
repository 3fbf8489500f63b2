// What the screen log's threads share: the status the front end sees (one process-wide cell, published on
// a broadcast channel when its visible part changes), the paused flag, `ScreenLogShared` and the one way
// to write a line to the capture layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "screenlog/screenlog.h"
#include "vory/base/channel.h"
#include "vory/base/thread_annotations.h"

namespace vory::core {

// ---- status ----

struct ScreenLogStatus {
  std::string state = "off";  // off, paused, needs_permission, unavailable, starting, running, waiting
  std::vector<std::string> missing;
  bool ax = false;
  bool screen = false;
  std::string model;
  std::uint32_t restarts = 0;
  std::optional<std::int64_t> last_entry_ms;
  std::uint64_t entries = 0;
  double cpu = 0.0;
  double rss_mb = 0.0;
  bool operator==(const ScreenLogStatus&) const = default;
};

// The ten keys in order; floats with a fractional part, null when not finite.
std::string screenlog_status_json_text(const ScreenLogStatus& s);
nlohmann::ordered_json screenlog_status_json(const ScreenLogStatus& s);

// Applies the change under the status lock; publishes a copy (after the lock) when state, missing, ax,
// screen or model changed.
void screenlog_status_update(const std::function<void(ScreenLogStatus&)>& change);
ScreenLogStatus screenlog_status_snapshot();
// 16 slots.
BroadcastSender<ScreenLogStatus>& screenlog_status_channel();

std::atomic<bool>& screenlog_paused();

// ---- shared state ----

struct CondenseReply {
  std::string id;
  bool ok = false;
  std::string narrative;
  std::vector<std::string> read, people, orgs;
  std::string why;
};

// The write end of the capture layer's standard input; closing it shows the capture layer the end.
class CaptureInput {
 public:
  virtual ~CaptureInput() = default;
  // The whole text, or false (a broken pipe included).
  virtual bool write_all(std::string_view text) = 0;
};

struct ScreenLogShared {
  Mutex excluded_mutex;
  std::vector<std::string> excluded VORY_GUARDED_BY(excluded_mutex);

  // Also the condense lock: a batch checks, appends and advances under it (never while waiting).
  Mutex condensed_mutex;
  std::int64_t condensed_until_ms VORY_GUARDED_BY(condensed_mutex) = 0;

  Mutex pending_mutex;
  std::optional<Entry> pending VORY_GUARDED_BY(pending_mutex);

  Mutex input_mutex;
  std::unique_ptr<CaptureInput> capture_input VORY_GUARDED_BY(input_mutex);

  Mutex waiters_mutex;
  std::map<std::string, Sender<CondenseReply>> condense_waiters VORY_GUARDED_BY(waiters_mutex);

  std::atomic<bool> condensing{false};
  std::atomic<bool> hello_seen{false};
  std::atomic<bool> on_device_ready{false};

  // Replaces the input (the old one is closed); nullptr closes it.
  void set_input(std::unique_ptr<CaptureInput> input);
};

std::shared_ptr<ScreenLogShared> screenlog_shared_init();
// Nothing until screenlog_shared_init has run in this process.
std::shared_ptr<ScreenLogShared> screenlog_shared_if_created();

// Set while a capture layer has greeted and not yet ended; the day-log builder then leaves the screen
// to it.
std::atomic<bool>& capture_layer_live();

// One compact line (keys in sorted order) and "\n"; false when no input is open or the write failed.
bool screenlog_send_command(ScreenLogShared& shared, const nlohmann::json& command);

}  // namespace vory::core
