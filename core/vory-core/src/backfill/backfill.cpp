#include "backfill/backfill.h"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <mutex>
#include <system_error>
#include <thread>

#include "search/extract.h"
#include "search/file_index.h"
#include "vory/base/log.h"
#include "vory/base/thread.h"
#include "vory/base/thread_annotations.h"
#include "watch/watch.h"

namespace vory::core {

BackfillWalk::BackfillWalk(std::shared_ptr<Store> store, BackfillServices services)
    : store_(std::move(store)), services_(std::move(services)) {}

bool BackfillWalk::directory_skipped(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {"dist",    "venv",        "build",       "target",
                                                             "Library", "__pycache__", "node_modules"};
  static constexpr std::array<std::string_view, 3> kSuffixes = {".app", ".bundle", ".photoslibrary"};
  if (name.empty() || name[0] == '.') return true;
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  for (std::string_view s : kSuffixes) {
    if (name.size() >= s.size() && name.substr(name.size() - s.size()) == s) return true;
  }
  return false;
}

void BackfillWalk::forget_stale() {
  // Files deleted meanwhile, and those of folders no longer in the list, leave the index.
  try {
    // The list as it is when the rows have been read, not the one this step began with: the nudge engine
    // may have indexed a file of a folder added since.
    file_index_prune(*store_, [this] { return watched_folders_as_stored(*store_, *services_.known); });
  } catch (const std::exception& e) {
    log::warn(kBackfillLogTarget, "backfill: {}", e.what());
  }
}

Duration BackfillWalk::step(std::stop_token stop) {
  std::optional<std::vector<WatchedFolder>> stored = watched_folders_as_stored(*store_, *services_.known);
  const bool readable = stored.has_value();
  // Settings that cannot be read give the defaults' list to walk, but never a reason to forget files.
  std::vector<WatchedFolder> list =
      stored ? std::move(*stored) : watched_folders_from(prefs_default(), *services_.known);
  const Clock& clock = *services_.clock;
  bool due = true;
  if (!current_ || !same_folder_list(list, *current_)) {
    walk_.reset();
    last_completion_.reset();
    current_ = std::move(list);
    prune_due_ = readable;
  } else if (last_completion_ && clock.mono_now() - *last_completion_ < kBackfillRepeat) {
    due = false;
  }
  if (current_->empty()) due = false;
  if (!due && !prune_due_) return kBackfillNap;
  const std::optional<std::chrono::milliseconds> idle = services_.idle->idle_time();
  // A failed query counts as an active user. Forgetting stale files is work too (a stat per indexed
  // file): it waits for the idle user like the walk.
  if (!idle || *idle < kBackfillIdleTime) return kBackfillNap;
  if (prune_due_) {
    prune_due_ = false;
    forget_stale();
  }
  if (!due) return kBackfillNap;
  batch(stop);
  return kBackfillBatchPause;
}

void BackfillWalk::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const Duration pause = step(stop);
    if (!services_.clock->sleep_for(pause, stop)) return;
  }
}

void BackfillWalk::batch(std::stop_token stop) {
  if (!walk_) {
    walk_.emplace(Walk{});  // not emplace(): clang 14, which checks the lock annotations, rejects it here
    for (const WatchedFolder& f : *current_) walk_->dirs.push_back(Dir{f.path, 0, f.label});
  }
  const std::int64_t indexed_ms = services_.clock->now_ms();
  int indexed = 0;
  int skipped = 0;
  while (!stop.stop_requested()) {
    if (!walk_->files.empty()) {
      const File file = std::move(walk_->files.front());
      walk_->files.pop_front();
      if (std::optional<bool> recorded = handle_file(file, indexed_ms)) ++(*recorded ? indexed : skipped);
      if (indexed >= kBackfillBatchIndexed || skipped >= kBackfillBatchSkipped) return;
    } else if (walk_->queued <= kBackfillQueueLimit && !walk_->dirs.empty()) {
      const Dir dir = std::move(walk_->dirs.front());
      walk_->dirs.pop_front();
      list_directory(dir);
    } else {
      log::info(kBackfillLogTarget, "backfill: walk complete");
      walk_.reset();
      last_completion_ = services_.clock->mono_now();
      forget_stale();
      return;
    }
  }
}

void BackfillWalk::list_directory(const Dir& dir) {
  DIR* d = ::opendir(dir.path.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::filesystem::path path = dir.path / e->d_name;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      if (dir.depth + 1 >= kBackfillDepthLimit || directory_skipped(path_name_text(path))) continue;
      walk_->dirs.push_back(Dir{path, dir.depth + 1, dir.label});
    } else if (type == DT_REG) {
      // Links are neither followed nor recorded; FIFOs, sockets and devices are no documents.
      if (file_name_skipped(path)) continue;
      ++walk_->queued;
      walk_->files.push_back(File{path, dir.label});
    }
  }
  ::closedir(d);
}

std::optional<bool> BackfillWalk::handle_file(const File& file, std::int64_t indexed_ms) {
  struct stat st {};
  if (::stat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxIndexedFileBytes) return false;
  if (file_index_unchanged(*store_, file.path, size, stat_mtime_ms(st))) return false;
  std::optional<std::string> text = extract_file_text(file.path);
  try {
    file_index_put(*store_, file.path, file.label, text, indexed_ms);
  } catch (const std::exception& e) {
    log::warn(kBackfillLogTarget, "backfill: {}", e.what());
  }
  return true;
}

namespace {

// The running walks, so that the exit handler can stop them before the process ends.
struct Registry {
  Mutex mutex;
  std::vector<std::weak_ptr<std::jthread>> threads VORY_GUARDED_BY(mutex);
};
Registry& registry() {
  static Registry* r = new Registry();  // outlives every thread
  return *r;
}

void stop_and_join(std::jthread& t) {
  t.request_stop();
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

}  // namespace

std::shared_ptr<void> backfill_start(std::shared_ptr<Store> store, Clock& clock,
                                     std::shared_ptr<platform::KnownFolders> known) {
  BackfillServices services;
  services.clock = &clock;
  services.idle = platform::make_idle_monitor();
  services.known = std::move(known);
  auto walk = std::make_shared<BackfillWalk>(std::move(store), std::move(services));
  std::shared_ptr<std::jthread> thread;
  try {
    thread = std::make_shared<std::jthread>(
        spawn_named("vory-backfill", [walk](std::stop_token stop) { walk->run(std::move(stop)); }));
  } catch (const std::system_error&) {
    return nullptr;  // the runtime goes on without the walk
  }
  {
    MutexLock lock(registry().mutex);
    auto& list = registry().threads;
    std::erase_if(list, [](const std::weak_ptr<std::jthread>& w) { return w.expired(); });
    list.push_back(thread);
  }
  return std::shared_ptr<void>(thread.get(), [thread](void*) mutable {
    stop_and_join(*thread);
    thread.reset();
  });
}

void backfill_shutdown() {
  std::vector<std::shared_ptr<std::jthread>> live;
  {
    MutexLock lock(registry().mutex);
    for (const auto& w : registry().threads) {
      if (auto t = w.lock()) live.push_back(std::move(t));
    }
  }
  for (const auto& t : live) stop_and_join(*t);
}

}  // namespace vory::core
