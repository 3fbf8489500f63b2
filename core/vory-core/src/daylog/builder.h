// The day-log builder: every five seconds it looks at the window in front, groups what the user keeps
// working in into stretches, reads a stretch's window once by OCR for a short detail, and writes each
// stretch of a minute or more into the day file when it ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daylog/daylog.h"
#include "daylog/privacy.h"
#include "vory/base/channel.h"
#include "vory/base/clock.h"
#include "vory/platform/capture.h"
#include "runtime/worker_stop.h"

namespace vory::core {

inline constexpr std::chrono::seconds kDaylogSampleWait{5};
inline constexpr std::int64_t kDaylogIdleLimitMs = 180'000;
inline constexpr std::int64_t kDaylogGapMs = 120'000;
inline constexpr std::int64_t kDaylogShortestMs = 60'000;
inline constexpr std::int64_t kDaylogOcrAgeMs = 60'000;

// What the builder looks at; every member may be empty (nothing of that kind then).
struct DaylogBuilderLayers {
  // The window in front, with its title.
  std::function<std::optional<FrontmostWindow>()> frontmost;
  // The milliseconds since the last input (nothing when unknown), and whether the session is locked.
  struct Presence {
    std::optional<std::int64_t> idle_ms;
    bool locked = false;
  };
  std::function<Presence()> presence;
  // (`screen_activity`, `screen_activity_excluded`) of the current settings.
  std::function<std::pair<bool, std::vector<std::string>>()> settings;
  // The screen log's capture layer is running (the builder then takes no captures of its own).
  std::function<bool()> capture_layer_running;
  std::shared_ptr<platform::WindowCapture> capture;
  // JPEG bytes of a frame no wider than the bound, or throws.
  std::function<std::string(const platform::Frame&, int width_bound, int quality)> jpeg;
  // The text read from an image file, or throws.
  std::function<std::string(const std::filesystem::path&)> ocr;
  // A fresh random name part for the temporary image (a version-4 UUID).
  std::function<std::string()> uuid;
};

struct ScreenGroup {
  std::string key;
  std::string label;
  std::string title;
  std::optional<std::uint32_t> pid;
  bool media = false;
  std::vector<std::pair<std::string, std::uint32_t>> title_counts;
  std::optional<std::string> detail;
  std::int64_t start_ms = 0;
  std::int64_t last_ms = 0;
  bool ocr_tried = false;
  // The application of its first sample, for the privacy check of the window its OCR captures.
  std::string app_id, app_name;
};

void daylog_group_add_title(ScreenGroup& group);
// The screen entry of a group that lasted a minute or more (its most seen titles, at most three).
std::optional<DayLogEntry> daylog_group_close(ScreenGroup group, std::int64_t end_ms);
// The document kind (unless the title names it) and up to two references of the OCR text that the
// title does not hold, joined with ", ".
std::optional<std::string> daylog_ocr_detail(std::string_view title, std::string_view text);
// Writes each entry (a failure is logged and the next is still written).
void daylog_write_screen(const std::filesystem::path& data_dir, const std::vector<DayLogEntry>& entries);

// The builder's state and one cycle of its loop; the thread body runs it every five seconds.
class DaylogBuilder {
 public:
  DaylogBuilder(std::filesystem::path data_dir, DaylogBuilderLayers layers, std::uint32_t own_pid);

  // One cycle at `now_ms`: settings, sample, day change, grouping, expiry, writing, the OCR attempt.
  void cycle(std::int64_t now_ms);
  // Closes and writes the current group (the pending one is dropped).
  void flush();
  const std::optional<ScreenGroup>& current() const { return current_; }
  const std::optional<ScreenGroup>& pending() const { return pending_; }

 private:
  struct Sample {
    std::string key, label, title;
    std::optional<std::uint32_t> pid;
    bool media = false;
    std::string app_id, app_name;
  };
  std::optional<Sample> sample();
  static ScreenGroup new_group(std::int64_t now, const Sample& s);
  void day_change(std::int64_t now, const std::optional<Sample>& s, std::vector<DayLogEntry>& out);
  void group(std::int64_t now, const Sample& s);
  void expire(std::int64_t now, std::vector<DayLogEntry>& out);
  void ocr_attempt(std::int64_t now);
  std::optional<std::string> ocr_text(const ScreenGroup& g);

  std::filesystem::path data_dir_;
  DaylogBuilderLayers layers_;
  std::uint32_t own_pid_;
  std::vector<std::string> excluded_;  // the user's exclusions as of the latest cycle
  std::optional<ScreenGroup> current_;
  std::optional<ScreenGroup> pending_;
};

// The thread body: waits up to five seconds on `stop` (on `clock`), then runs a cycle. A stop request
// writes the current stretch and is answered; a closed channel ends the loop without writing.
void daylog_builder_run(DaylogBuilder& builder, Receiver<WorkerReply>& stop, Clock& clock);

}  // namespace vory::core
