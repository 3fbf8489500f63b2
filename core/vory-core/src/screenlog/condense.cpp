#include "screenlog/condense.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "daylog/daylog.h"
#include "meetings/naming.h"
#include "screenlog/text_rules.h"
#include "vory/base/log.h"

namespace vory::core {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr auto kReplyWait = std::chrono::seconds(90);
constexpr std::size_t kNamesKept = 12;
constexpr std::size_t kAppsKept = 8;

json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

std::optional<CondenseReply> ask_on_device(ScreenLogShared& shared, const std::vector<Entry>& window, Clock& clock) {
  const std::string id = screenlog_request_id();
  auto [tx, rx] = unbounded_channel<CondenseReply>();
  {
    MutexLock lock(shared.waiters_mutex);
    shared.condense_waiters.insert_or_assign(id, std::move(tx));
  }
  json entries = json::array();
  std::int64_t to_ms = std::numeric_limits<std::int64_t>::min();
  for (const Entry& e : window) {
    entries.push_back({{"app", e.app},
                       {"dwell_s", number_or_null(e.dwell_s)},
                       {"excerpt", e.excerpt},
                       {"linger_s", number_or_null(e.linger_s)},
                       {"start_ms", e.start_ms},
                       {"title", e.title}});
    to_ms = std::max(to_ms, e.end_ms);
  }
  const json request = {{"cmd", "condense"},
                        {"entries", std::move(entries)},
                        {"from", format_local_hhmm(window.front().start_ms)},
                        {"id", id},
                        {"to", format_local_hhmm(to_ms)}};
  const auto forget = [&] {
    MutexLock lock(shared.waiters_mutex);
    shared.condense_waiters.erase(id);
  };
  if (!screenlog_send_command(shared, request)) {
    forget();
    return std::nullopt;
  }
  std::optional<CondenseReply> reply = rx.recv_blocking_for(kReplyWait, clock);
  if (!reply) {
    // Out of time or the capture layer gone: the same for the pass, and the same line.
    forget();
    log::warn(kScreenlogTarget, "screenlog: condense reply timed out");
    return std::nullopt;
  }
  if (!reply->ok) {
    log::info(kScreenlogTarget, "screenlog: on-device condense unavailable ({}); using the extractive summary",
              reply->why);
    return std::nullopt;
  }
  return reply;
}

std::int64_t saturating_sum_ms(const std::vector<Entry>& window) {
  std::int64_t total = 0;
  for (const Entry& e : window) {
    const std::int64_t ms = screenlog_entry_ms(e.dwell_s);
    if (__builtin_add_overflow(total, ms, &total))
      total = ms > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return total;
}

enum class Batch { more, done };

Batch run_batch(const fs::path& data_dir, ScreenLogShared& shared, const std::string& today,
                const std::string& yesterday, Clock& clock) {
  std::int64_t mark = 0;
  {
    MutexLock lock(shared.condensed_mutex);
    mark = shared.condensed_until_ms;
  }
  std::vector<Entry> all = screenlog_read_items(data_dir, yesterday);
  if (today != yesterday) {
    std::vector<Entry> t = screenlog_read_items(data_dir, today);
    all.insert(all.end(), std::make_move_iterator(t.begin()), std::make_move_iterator(t.end()));
  }
  std::vector<Entry> window;
  for (Entry& e : all) {
    if (e.end_ms > mark) window.push_back(std::move(e));
  }
  if (window.empty()) return Batch::done;
  std::stable_sort(window.begin(), window.end(),
                   [](const Entry& a, const Entry& b) { return a.start_ms < b.start_ms; });
  if (window.size() > kCondenseWindow) window.resize(kCondenseWindow);

  std::optional<CondenseReply> reply;
  if (shared.hello_seen.load() && shared.on_device_ready.load()) reply = ask_on_device(shared, window, clock);

  const std::string window_text = screenlog_window_text(window);
  auto [extractive, extractive_lines] = screenlog_extractive_summary(window);
  Block b;
  b.engine = "extractive";
  b.narrative = extractive;
  b.read = extractive_lines;
  if (reply) {
    std::string candidate = second_person_rewrite(screenlog_grounded_text(reply->narrative, window_text));
    std::vector<std::string> lines;
    for (const std::string& r : reply->read) {
      std::string g = screenlog_grounded_text(r, window_text);
      if (!g.empty()) lines.push_back(std::move(g));
    }
    b.people = screenlog_keep_mentioned(reply->people, window_text, kNamesKept);
    b.orgs = screenlog_keep_mentioned(reply->orgs, window_text, kNamesKept);
    if (!candidate.empty()) {
      b.engine = "apple-on-device";
      b.narrative = std::move(candidate);
      if (!lines.empty()) b.read = std::move(lines);
    }
  }
  b.figures = screenlog_figures(window);
  b.apps = screenlog_top_apps(window, kAppsKept);
  b.from_ms = window.front().start_ms;
  b.to_ms = window.front().end_ms;
  for (const Entry& e : window) b.to_ms = std::max(b.to_ms, e.end_ms);
  b.attention_ms = saturating_sum_ms(window);
  b.entries = window.size();

  const std::string day = daylog_local_day(b.from_ms);
  try {
    (void)screenlog_narrative_path(data_dir, day);
  } catch (const std::exception& e) {
    log::warn(kScreenlogTarget, "screenlog: narrative write: {}", e.what());
    return Batch::done;
  }
  {
    // Check, append and advance as one step: of two passes over the same window only the first writes.
    MutexLock condense(shared.condensed_mutex);
    if (shared.condensed_until_ms != mark) return window.size() < kCondenseWindow ? Batch::done : Batch::more;
    try {
      ScreenlogFiles& files = screenlog_file_lock();
      MutexLock lock(files.mutex);
      screenlog_append_block_locked(files, data_dir, b);
    } catch (const std::exception& e) {
      log::warn(kScreenlogTarget, "screenlog: narrative write: {}", e.what());
      return Batch::done;
    }
    shared.condensed_until_ms = b.to_ms;
  }
  daylog_notify_changed(day);
  return window.size() < kCondenseWindow ? Batch::done : Batch::more;
}

}  // namespace

std::string screenlog_request_id() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

void screenlog_condense(const fs::path& data_dir, ScreenLogShared& shared, std::int64_t now_ms, Clock& clock) {
  const std::string today = daylog_local_day(now_ms);
  const std::string yesterday = daylog_local_day(now_ms - kDayMs);
  for (int i = 0; i < kCondenseBatches; ++i) {
    try {
      if (run_batch(data_dir, shared, today, yesterday, clock) == Batch::done) return;
    } catch (const std::exception& e) {
      log::warn(kScreenlogTarget, "screenlog: condense: {}", e.what());
      return;
    }
  }
}

}  // namespace vory::core
