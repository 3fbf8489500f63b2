#include "daylog/views.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "store/history.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "screenlog/screenlog.h"
#include "screenlog/state.h"
#include "search/search.h"
#include "text/text.h"
#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/base/thread.h"
#include "vory/base/thread_annotations.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kStretchDays = 62;
constexpr std::int64_t kDictationRows = 100'000;
constexpr std::int64_t kSameMeetingMs = 180'000;
constexpr std::size_t kRecentDays = 30;
constexpr std::size_t kRecentApps = 60;
constexpr std::size_t kIconThreads = 6;

constexpr std::string_view kAsideMark = ".md.unreadable-";

// Removes a file; a file that is not there counts as removed. The front end shows the system's text,
// which must not carry the data folder's path.
void remove_file(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw Error(ec.message());
}

// The steps of an erase all run even when one fails, so that a file that cannot be removed keeps none of the
// others; the first failure is what the user is told, once every step was tried.
class EraseSteps {
 public:
  template <class Step>
  void run(Step&& step) {
    try {
      step();
    } catch (const Error& e) {
      fail(e.what());
    }
  }
  void fail(std::string text) {
    if (!failed_) failed_ = std::move(text);
  }
  void finish() const {
    if (failed_) throw Error(*failed_);
  }

 private:
  std::optional<std::string> failed_;
};

// The copies that a writer kept aside of a day file it could not read ("{day}.md.unreadable-{ms}") go
// with the day when the user erases it; with no day, those of every day.
void remove_aside_copies(const fs::path& data_dir, std::optional<std::string_view> day, EraseSteps& steps) {
  std::error_code ec;
  fs::directory_iterator it(data_dir / kDaylogFolder, ec);
  if (ec) return;  // no folder, no copies; a folder that cannot be listed failed the listing before
  std::vector<fs::path> copies;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = utf8::make_valid(it->path().filename().string());
    if (name.size() <= 10 + kAsideMark.size() || std::string_view(name).substr(10, kAsideMark.size()) != kAsideMark)
      continue;
    const std::string_view stem = std::string_view(name).substr(0, 10);
    if (day ? stem == *day : is_day_key(stem)) copies.push_back(it->path());
  }
  if (ec) steps.fail(ec.message());
  for (const fs::path& p : copies) steps.run([&] { remove_file(p); });
}

bool in_range(std::string_view d, std::string_view from, std::string_view to) { return from <= d && d <= to; }

std::uint32_t count_meetings(const std::vector<DayLogEntry>& entries) {
  std::vector<const DayLogEntry*> counted;
  for (const DayLogEntry& e : entries) {
    if (e.kind != DayLogKind::meeting) continue;
    const bool duplicate = std::any_of(counted.begin(), counted.end(), [&](const DayLogEntry* c) {
      const std::int64_t gap = c->start_ms > e.start_ms ? c->start_ms - e.start_ms : e.start_ms - c->start_ms;
      return ascii_iequals(c->title, e.title) && gap <= kSameMeetingMs;
    });
    if (!duplicate) counted.push_back(&e);
  }
  return static_cast<std::uint32_t>(counted.size());
}

// The meetings of one day file, remembered while the file stays the same (its inode, size and change
// time, and the zone it was read in): the totals over every day of a long history read only what changed.
struct SeenDay {
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string zone;
  std::uint32_t meetings = 0;
};
Mutex g_seen_days_mutex;
std::unordered_map<std::string, SeenDay> g_seen_days VORY_GUARDED_BY(g_seen_days_mutex);

std::uint32_t day_meetings(const fs::path& data_dir, const std::string& day) {
  const std::optional<fs::path> path = daylog_day_path(data_dir, day);
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0) return count_meetings(daylog_read_day(data_dir, day));
  const char* tz = std::getenv("TZ");
  SeenDay now{st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
              tz != nullptr ? tz : "", 0};
  const std::string key = path->string();
  {
    MutexLock lock(g_seen_days_mutex);
    if (auto it = g_seen_days.find(key); it != g_seen_days.end() && it->second.ino == now.ino &&
                                         it->second.size == now.size && it->second.mtime_ns == now.mtime_ns &&
                                         it->second.zone == now.zone)
      return it->second.meetings;
  }
  now.meetings = count_meetings(daylog_read_day(data_dir, day));
  MutexLock lock(g_seen_days_mutex);
  if (g_seen_days.size() > 100'000) g_seen_days.clear();
  g_seen_days[key] = now;
  return now.meetings;
}

}  // namespace

std::string daylog_get_text(const fs::path& data_dir, std::string_view date) {
  std::string error;
  const std::optional<fs::path> path = daylog_day_path(data_dir, date, &error);
  if (!path) throw Error(error);
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string text = std::move(buf).str();
  if (in.bad() || !utf8::is_valid(text)) return {};
  return text;
}

void daylog_delete_day(const fs::path& data_dir, std::string_view date, std::int64_t now_ms) {
  std::string error;
  const std::optional<fs::path> path = daylog_day_path(data_dir, date, &error);
  if (!path) throw Error(error);
  // The screen log's files of the day first: both logs record the same activity.
  EraseSteps steps;
  steps.run([&] { screenlog_forget_day(data_dir, date, now_ms); });
  {
    DaylogMarks& m = daylog_marks();
    MutexLock lock(m.mutex);
    m.marks[daylog_day_mark_key(data_dir, date)] = now_ms;
    steps.run([&] { remove_file(*path); });
    remove_aside_copies(data_dir, date, steps);
  }
  daylog_notify_changed(date);
  steps.finish();
}

void daylog_clear_all(const fs::path& data_dir, std::int64_t now_ms) {
  EraseSteps steps;
  steps.run([&] { screenlog_forget_all(data_dir, now_ms); });
  if (std::shared_ptr<ScreenLogShared> shared = screenlog_shared_if_created()) {
    {
      MutexLock lock(shared->pending_mutex);
      shared->pending.reset();
    }
    MutexLock lock(shared->condensed_mutex);
    shared->condensed_until_ms = now_ms;
  }
  {
    DaylogMarks& m = daylog_marks();
    MutexLock lock(m.mutex);
    m.marks[daylog_clear_mark_key(data_dir)] = now_ms;
    std::string error;
    const auto days = daylog_list_days_checked(data_dir, error);
    if (!days) steps.fail(error);
    if (days)
      for (const auto& day : *days) steps.run([&] { remove_file(data_dir / kDaylogFolder / (day.first + ".md")); });
    remove_aside_copies(data_dir, std::nullopt, steps);
  }
  (void)daylog_change_channel().send(std::nullopt);
  steps.finish();
}

void daylog_clean_leftovers(const fs::path& data_dir) {
  std::error_code ec;
  fs::directory_iterator it(data_dir / kDaylogFolder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool ocr = name.size() > 4 && name.starts_with(".ocr-");
    const bool tmp = name.size() > 6 && name.ends_with(".md.tmp");
    if (!ocr && !tmp) continue;
    std::error_code rec;
    fs::remove(it->path(), rec);
  }
}

std::optional<std::string> daylog_range_error(std::string_view from, std::string_view to) {
  if (from.size() == 10 && to.size() == 10 && from <= to) return std::nullopt;
  return fmt::format("not a range: {}..{}", from, to);
}

std::vector<DayLogEntry> daylog_stretches(const fs::path& data_dir, std::string_view from, std::string_view to) {
  if (auto e = daylog_range_error(from, to)) throw Error(*e);
  std::vector<DayLogEntry> out;
  std::size_t days = 0;
  for (const auto& [day, size] : daylog_list_days(data_dir)) {
    if (!in_range(day, from, to)) continue;
    if (days++ == kStretchDays) break;
    std::vector<DayLogEntry> entries = daylog_read_day(data_dir, day);
    std::move(entries.begin(), entries.end(), std::back_inserter(out));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const DayLogEntry& a, const DayLogEntry& b) { return a.start_ms < b.start_ms; });
  return out;
}

std::vector<DaySaved> daylog_saved_stats(const fs::path& data_dir, std::string_view from, std::string_view to,
                                         const std::vector<DictationWords>& dictations) {
  std::map<std::string, std::uint64_t, std::less<>> words;
  for (const auto& [day, n] : daylog_dictated_counts(data_dir)) {
    if (in_range(day, from, to)) words[day] = n;
  }
  std::map<std::string, std::uint64_t, std::less<>> sums;
  // The rows come newest first, so a run of them shares a day: its key is formatted and looked up once.
  std::optional<std::int64_t> run_day;
  std::uint64_t* run_sum = nullptr;
  for (const auto& [at, n] : dictations) {
    const std::optional<std::int64_t> number = daylog_local_day_number(at);
    if (!number || number != run_day) {
      run_sum = &sums[daylog_local_day(at)];
      run_day = number;
    }
    *run_sum += n;
  }
  for (const auto& [day, sum] : sums) {
    if (!in_range(day, from, to)) continue;
    std::uint64_t& w = words[day];
    w = std::max(w, sum);
  }
  std::map<std::string, std::uint32_t, std::less<>> meetings;
  for (const auto& [day, size] : daylog_list_days(data_dir)) {
    if (!in_range(day, from, to)) continue;
    if (const std::uint32_t n = day_meetings(data_dir, day)) meetings[day] = n;
  }
  std::map<std::string, DaySaved> days;
  for (const auto& [day, w] : words)
    days[day].words = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, 0xFFFFFFFFu));
  for (const auto& [day, m] : meetings) days[day].meetings = m;
  std::vector<DaySaved> out;
  for (auto& [day, s] : days) {
    s.date = day;
    const double w = s.words;
    s.dictation_min = std::max(0.0, w / 40.0 - w / 150.0);
    s.meeting_min = 15.0 * s.meetings;
    s.total_min = s.dictation_min + s.meeting_min;
    if (s.total_min > 0) out.push_back(std::move(s));
  }
  return out;
}

std::vector<DictationWords> daylog_dictation_words(Store& store) {
  std::vector<DictationWords> out;
  try {
    // The rows store_list_dictations gives, newest first, but only the two columns counted: sorting and
    // copying the other eight made this ten times slower over a long history.
    auto lock = store.lock();
    auto q = lock.db().query("SELECT cleaned, at_ms FROM dictation ORDER BY at_ms DESC LIMIT ?1");
    q.bind(1, kDictationRows);
    out.reserve(static_cast<std::size_t>(kDictationRows));
    while (q.step()) out.emplace_back(q.int64(1), dictated_words(q.text_view(0)));
  } catch (const std::exception&) {
    out.clear();  // No dictations can be read: none counted.
  }
  return out;
}

HistoryClearStats daylog_history_clear_stats(const fs::path& data_dir, Store& store) {
  const std::vector<DictationWords> pairs = daylog_dictation_words(store);
  HistoryClearStats s;
  for (const DaySaved& d : daylog_saved_stats(data_dir, "0000-01-01", "9999-12-31", pairs)) {
    s.voice_saved_min += d.dictation_min;
    s.screen_saved_min += d.meeting_min;
  }
  s.screen_days = daylog_list_days(data_dir).size();
  s.dictations = pairs.size();
  return s;
}

void daylog_voice_history_clear(const fs::path& data_dir, Store& store) {
  store_clear_dictations(store);
  daylog_dictated_remove(data_dir);
}

std::vector<RecentApp> daylog_recent_apps_run(const fs::path& data_dir, const IconProbe& probe) {
  std::vector<RecentApp> apps;
  std::unordered_map<std::string, std::string> bundles;
  std::vector<std::pair<std::string, std::uint64_t>> days = daylog_list_days(data_dir);
  if (days.size() > kRecentDays) days.resize(kRecentDays);
  for (const auto& [day, size] : days) {
    for (const ScreenItem& item : screenlog_read_view_items(data_dir, day)) {
      const std::string_view app = trim_unicode(item.app);
      const std::string_view bundle = trim_unicode(item.bundle);
      if (app.empty() || bundle.empty()) continue;
      bundles.try_emplace(unicode_lower(app), bundle);
    }
    for (const DayLogEntry& e : daylog_read_day(data_dir, day)) {
      if (e.kind != DayLogKind::screen) continue;
      const std::string_view label = trim_unicode(e.label);
      if (label.empty() || label.find('.') != std::string_view::npos) continue;
      const std::int64_t ms = std::max<std::int64_t>(0, e.end_ms - e.start_ms);
      auto it =
          std::find_if(apps.begin(), apps.end(), [&](const RecentApp& a) { return ascii_iequals(a.name, label); });
      if (it != apps.end())
        it->ms += ms;
      else
        apps.push_back({std::string(label), std::nullopt, ms});
    }
  }
  std::stable_sort(apps.begin(), apps.end(), [](const RecentApp& a, const RecentApp& b) { return a.ms > b.ms; });
  if (apps.size() > kRecentApps) apps.resize(kRecentApps);
  std::vector<std::string> unknown;
  for (RecentApp& a : apps) {
    if (auto it = bundles.find(unicode_lower(a.name)); it != bundles.end()) a.bundle = it->second;
    if (!a.bundle) unknown.push_back(a.name);
  }
  std::unordered_set<std::string> with_icon;
  for (std::size_t i = 0; i < unknown.size(); i += kIconThreads) {
    const std::size_t n = std::min(kIconThreads, unknown.size() - i);
    std::vector<std::optional<std::string>> found(n);
    ThreadGroup group;
    for (std::size_t j = 0; j < n; ++j) {
      group.spawn("daylog-icon", [&, j] {
        try {
          found[j] = probe(unknown[i + j]);
        } catch (const std::exception&) {
          // A failed lookup is a name without an icon.
          log::warn_caught(kDaylogTarget, "looking up the icon of {}", unknown[i + j]);
        }
      });
    }
    group.join();  // before the next group starts
    for (auto& f : found) {
      if (f) with_icon.insert(std::move(*f));
    }
  }
  std::erase_if(apps, [&](const RecentApp& a) { return !a.bundle && !with_icon.contains(unicode_lower(a.name)); });
  return apps;
}

}  // namespace vory::core
