#include "daylog/builder.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <random>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "daylog/references.h"
#include "vory/base/log.h"

namespace vory::core {
namespace fs = std::filesystem;
namespace {

constexpr int kMinCaptureWidth = 200;
constexpr int kMinCaptureHeight = 150;
constexpr int kCaptureBound = 1280;
constexpr int kJpegWidth = 1280;
constexpr int kJpegQuality = 70;
constexpr std::size_t kDetailReferences = 2;

std::string random_uuid() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::array<unsigned char, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 8) {
    const std::uint64_t r = gen();
    for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

}  // namespace

void daylog_group_add_title(ScreenGroup& g) {
  if (g.title.empty()) return;
  const std::string key = daylog_normalise(g.title);
  for (auto& [t, n] : g.title_counts) {
    if (daylog_normalise(t) == key) {
      ++n;
      return;
    }
  }
  g.title_counts.emplace_back(g.title, 1);
}

std::optional<DayLogEntry> daylog_group_close(ScreenGroup g, std::int64_t end_ms) {
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < g.title_counts.size(); ++i) {
    if (g.title_counts[i].second > 1) chosen.push_back(i);
  }
  if (chosen.empty() && !g.title_counts.empty()) chosen.push_back(0);
  if (chosen.size() > 1) {
    std::stable_sort(chosen.begin(), chosen.end(),
                     [&](std::size_t a, std::size_t b) { return g.title_counts[a].second > g.title_counts[b].second; });
    if (chosen.size() > 3) chosen.resize(3);
    std::sort(chosen.begin(), chosen.end());
  }
  if (end_ms - g.start_ms < kDaylogShortestMs) return std::nullopt;
  DayLogEntry e;
  e.date = daylog_local_day(g.start_ms);
  e.label = std::move(g.label);
  for (std::size_t i : chosen) e.titles.push_back(g.title_counts[i].first);
  if (!e.titles.empty()) e.title = e.titles.front();
  e.detail = std::move(g.detail);
  e.start_ms = g.start_ms;
  e.end_ms = end_ms;
  e.kind = DayLogKind::screen;
  return e;
}

std::optional<std::string> daylog_ocr_detail(std::string_view title, std::string_view text) {
  std::vector<std::string> parts;
  if (std::optional<std::string> kind = document_kind_of(fmt::format("{}\n{}", title, text))) {
    if (daylog_normalise(title).find(*kind) == std::string::npos) parts.push_back(std::move(*kind));
  }
  std::set<std::string> known;
  for (const Reference& r : extract_references(title)) known.insert(r.value);
  std::size_t added = 0;
  for (const Reference& r : extract_references(text)) {
    if (added == kDetailReferences) break;
    if (known.contains(r.value)) continue;
    parts.push_back(text_clean_line(r.raw, 30));
    ++added;
  }
  if (parts.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(parts, ", "));
}

void daylog_write_screen(const fs::path& data_dir, const std::vector<DayLogEntry>& entries) {
  for (const DayLogEntry& e : entries) {
    try {
      daylog_write_line(data_dir, e.start_ms, daylog_format_entry(e.start_ms, e.end_ms, e.label, e.titles, e.detail));
    } catch (const std::exception& ex) {
      log::warn(kDaylogTarget, "daylog: write: {}", ex.what());
    }
  }
}

DaylogBuilder::DaylogBuilder(fs::path data_dir, DaylogBuilderLayers layers, std::uint32_t own_pid)
    : data_dir_(std::move(data_dir)), layers_(std::move(layers)), own_pid_(own_pid) {
  if (!layers_.uuid) layers_.uuid = random_uuid;
}

void DaylogBuilder::flush() {
  pending_.reset();
  std::vector<DayLogEntry> out;
  if (current_) {
    const std::int64_t end = current_->last_ms;
    if (auto e = daylog_group_close(std::move(*current_), end)) out.push_back(std::move(*e));
    current_.reset();
  }
  daylog_write_screen(data_dir_, out);
}

void DaylogBuilder::cycle(std::int64_t now) {
  auto [enabled, excluded] =
      layers_.settings ? layers_.settings() : std::pair<bool, std::vector<std::string>>{true, {}};
  if (!enabled) {
    flush();
    return;
  }
  excluded_ = std::move(excluded);
  const std::optional<Sample> s = sample();
  std::vector<DayLogEntry> out;
  day_change(now, s, out);
  if (s) group(now, *s);
  expire(now, out);
  daylog_write_screen(data_dir_, out);
  ocr_attempt(now);
}

std::optional<DaylogBuilder::Sample> DaylogBuilder::sample() {
  if (!layers_.frontmost) return std::nullopt;
  std::optional<FrontmostWindow> w = layers_.frontmost();
  if (!w) return std::nullopt;
  if (layers_.presence) {
    const DaylogBuilderLayers::Presence p = layers_.presence();
    // A locked session shows the lock screen, whatever window was in front before.
    if (p.locked) return std::nullopt;
    if (p.idle_ms && *p.idle_ms / 1000 >= kDaylogIdleLimitMs / 1000) {
      const ExclusionVerdict v = daylog_excluded_apps(*w, {}, 0);
      if (v.excluded() || !v.media) return std::nullopt;
    }
  }
  const ExclusionVerdict v = daylog_excluded_apps(*w, excluded_, own_pid_);
  if (v.excluded()) return std::nullopt;
  auto [label, title] = daylog_clean_window_title(*w);
  Sample s;
  const std::string id = daylog_normalise(w->app_id);
  s.key = fmt::format("{}|{}", id.empty() ? daylog_normalise(w->app_name) : id, daylog_normalise(label));
  s.label = std::move(label);
  s.title = std::move(title);
  s.pid = w->pid;
  s.media = v.media;
  s.app_id = w->app_id;
  s.app_name = w->app_name;
  return s;
}

void DaylogBuilder::day_change(std::int64_t now, const std::optional<Sample>& s, std::vector<DayLogEntry>& out) {
  if (!current_) return;
  const std::string today = daylog_local_day(now);
  if (daylog_local_day(current_->start_ms) == today) return;
  const std::int64_t midnight = daylog_local_midnight(today).value_or(now);
  ScreenGroup carried = *current_;
  const std::int64_t gap = now - current_->last_ms;
  const std::int64_t end = std::min(current_->last_ms, midnight - 1000);
  if (auto e = daylog_group_close(std::move(*current_), end)) out.push_back(std::move(*e));
  current_.reset();
  if (s && s->key == carried.key && gap <= kDaylogGapMs - 1) {
    carried.start_ms = midnight;
    carried.last_ms = now;
    current_ = std::move(carried);
  }
  if (pending_) pending_->start_ms = std::max(pending_->start_ms, midnight);
}

ScreenGroup DaylogBuilder::new_group(std::int64_t now, const Sample& s) {
  ScreenGroup g;
  g.key = s.key;
  g.label = s.label;
  g.title = s.title;
  g.pid = s.pid;
  g.media = s.media;
  g.app_id = s.app_id;
  g.app_name = s.app_name;
  g.start_ms = g.last_ms = now;
  daylog_group_add_title(g);
  return g;
}

void DaylogBuilder::group(std::int64_t now, const Sample& s) {
  if (!current_) {
    current_ = new_group(now, s);
  } else if (s.key == current_->key) {
    current_->last_ms = now;
    current_->pid = s.pid;
    current_->title = s.title;
    daylog_group_add_title(*current_);
    pending_.reset();
  } else if (pending_ && s.key == pending_->key) {
    pending_->last_ms = now;
    pending_->title = s.title;
    daylog_group_add_title(*pending_);
  } else {
    pending_ = new_group(now, s);
  }
}

void DaylogBuilder::expire(std::int64_t now, std::vector<DayLogEntry>& out) {
  if (pending_ && now - pending_->last_ms >= kDaylogGapMs) pending_.reset();
  if (current_ && now - current_->last_ms >= kDaylogGapMs) {
    const std::int64_t end = current_->last_ms;
    if (auto e = daylog_group_close(std::move(*current_), end)) out.push_back(std::move(*e));
    current_ = std::move(pending_);
    pending_.reset();
  }
}

void DaylogBuilder::ocr_attempt(std::int64_t now) {
  if (!current_ || current_->ocr_tried || current_->media || current_->last_ms != now ||
      now - current_->start_ms < kDaylogOcrAgeMs || !current_->pid)
    return;
  current_->ocr_tried = true;
  try {
    if (std::optional<std::string> text = ocr_text(*current_)) {
      if (std::optional<std::string> detail = daylog_ocr_detail(current_->title, *text)) current_->detail = detail;
    }
  } catch (const std::exception& e) {
    log::info(kDaylogTarget, "daylog: no text read: {}", e.what());
  }
}

std::optional<std::string> DaylogBuilder::ocr_text(const ScreenGroup& g) {
  if (layers_.capture_layer_running && layers_.capture_layer_running()) return std::nullopt;
  if (!layers_.capture || !layers_.jpeg || !layers_.ocr || !layers_.capture->supported()) return std::nullopt;
  std::vector<platform::CaptureWindow> kept;
  for (platform::CaptureWindow& w : layers_.capture->windows()) {
    if (w.pid == *g.pid && w.width >= kMinCaptureWidth && w.height >= kMinCaptureHeight) kept.push_back(std::move(w));
  }
  if (kept.empty()) return std::nullopt;
  const platform::CaptureWindow* chosen = nullptr;
  if (!g.title.empty()) {
    const std::string want = daylog_normalise(g.title);
    for (const platform::CaptureWindow& w : kept) {
      if (daylog_normalise(w.title).find(want) != std::string::npos) {
        chosen = &w;
        break;
      }
    }
  }
  if (!chosen) {
    for (const platform::CaptureWindow& w : kept) {
      if (!chosen || w.width * w.height >= chosen->width * chosen->height) chosen = &w;
    }
  }
  // Another window of the same process may be private (an incognito window of the same browser): the
  // window captured is checked with its own title.
  const FrontmostWindow as_seen{g.app_id, g.app_name, chosen->title, chosen->pid};
  if (daylog_excluded_apps(as_seen, excluded_, own_pid_).excluded()) return std::nullopt;

  const platform::Frame frame = layers_.capture->capture(chosen->handle, kCaptureBound);
  const std::string jpeg = layers_.jpeg(frame, kJpegWidth, kJpegQuality);
  const fs::path folder = data_dir_ / kDaylogFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  const fs::path image = folder / fmt::format(".ocr-{}.jpg", layers_.uuid());
  {
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    out.write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
    out.close();
    if (!out) {
      fs::remove(image, ec);
      return std::nullopt;
    }
  }
  std::optional<std::string> text;
  try {
    text = layers_.ocr(image);
  } catch (const std::exception& e) {
    log::info(kDaylogTarget, "daylog: ocr: {}", e.what());
  }
  fs::remove(image, ec);
  return text;
}

void daylog_builder_run(DaylogBuilder& builder, Receiver<WorkerReply>& stop, Clock& clock) {
  for (;;) {
    std::optional<WorkerReply> request = stop.recv_blocking_for(kDaylogSampleWait, clock);
    if (request) {
      builder.flush();
      (void)request->send(WorkerStopAck{});
      return;
    }
    if (stop.is_ended()) return;
    builder.cycle(clock.now_ms());
  }
}

}  // namespace vory::core
