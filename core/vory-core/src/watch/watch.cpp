#include "watch/watch.h"

#include <sys/stat.h>

#include <map>
#include <system_error>
#include <utility>

#include "search/extract.h"
#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/base/thread.h"

namespace vory::core {

FolderWatch::FolderWatch(Receiver<FileChange> changes, std::unique_ptr<platform::FsWatcher> watcher, std::jthread loop)
    : changes_(std::move(changes)), watcher_(std::move(watcher)), loop_(std::move(loop)) {}

FolderWatch::~FolderWatch() {
  loop_.request_stop();
  changes_.reset();  // the loop's next send fails
  watcher_.reset();  // the notices end: the loop's wait returns
  if (loop_.joinable()) loop_.join();
}

void watch_on_changes(const std::vector<WatchedFolder>& folders, Sender<ChangeNotice>& notices,
                      const platform::FsEvent& event) {
  if (event.error) return;
  if (event.kind != platform::FsEvent::Kind::created && event.kind != platform::FsEvent::Kind::modified) return;
  for (const std::filesystem::path& path : event.paths) {
    if (file_name_skipped(path)) continue;
    std::string label(kLabelChosen);
    for (const WatchedFolder& f : folders) {
      if (path_within(f.path, path)) {
        label = f.label;
        break;
      }
    }
    notices.send(ChangeNotice{path, std::move(label)});
  }
}

std::unique_ptr<FolderWatch> watch_thread_run(std::vector<WatchedFolder> folders, const FsWatcherFactory& make_watcher,
                                              Clock& clock) {
  auto [notice_tx, notice_rx] = unbounded_channel<ChangeNotice>();
  std::unique_ptr<platform::FsWatcher> watcher;
  try {
    watcher = make_watcher([folders, tx = std::move(notice_tx)](const platform::FsEvent& event) mutable {
      watch_on_changes(folders, tx, event);
    });
  } catch (const platform::FsWatchError& e) {
    throw Error(e.what());
  }
  for (const WatchedFolder& f : folders) {
    try {
      watcher->watch(f.path, f.label != kLabelDownloads);
    } catch (const platform::FsWatchError& e) {
      log::warn(kWatchLogTarget, "watch {}: {}", path_text(f.path), e.what());
    }
  }
  auto [change_tx, change_rx] = unbounded_channel<FileChange>();
  std::jthread loop;
  try {
    loop = spawn_named("vory-watch",
                       [rx = std::move(notice_rx), tx = std::move(change_tx), &clock](std::stop_token stop) mutable {
                         watch_index_loop(std::move(rx), std::move(tx), clock, stop);
                       });
  } catch (const std::system_error& e) {
    throw Error(fmt::format("starting vory-watch: {}", e.what()));
  }
  return std::make_unique<FolderWatch>(std::move(change_rx), std::move(watcher), std::move(loop));
}

namespace {

struct Pending {
  std::string label;
  std::uint64_t size = 0;
  MonoTime at;
};
struct Handled {
  std::uint64_t size = 0;
  MonoTime at;
};

std::uint64_t size_or_zero(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

void watch_index_loop(Receiver<ChangeNotice> notices, Sender<FileChange> changes, Clock& clock, std::stop_token stop) {
  std::map<std::filesystem::path, Pending> pending;
  std::map<std::filesystem::path, Handled> recent;
  while (!stop.stop_requested()) {
    if (std::optional<ChangeNotice> n = notices.recv_blocking_for(kNoticeWait, clock)) {
      const std::uint64_t size = size_or_zero(n->path);
      pending[n->path] = Pending{std::move(n->label), size, clock.mono_now()};
    } else if (notices.is_ended()) {
      return;
    }

    const MonoTime now = clock.mono_now();
    std::vector<std::pair<std::filesystem::path, Pending>> due;
    for (auto it = pending.begin(); it != pending.end();) {
      if (now - it->second.at >= kSettleTime) {
        due.emplace_back(it->first, std::move(it->second));
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [path, p] : due) {
      if (stop.stop_requested()) return;
      struct stat st {};
      struct stat lst {};
      if (::stat(path.c_str(), &st) != 0 || ::lstat(path.c_str(), &lst) != 0) continue;
      // Directories, links and anything but a regular file are not indexed.
      if (!S_ISREG(st.st_mode) || S_ISLNK(lst.st_mode)) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size == 0 || size > kMaxIndexedFileBytes) continue;
      if (size != p.size) {
        pending[path] = Pending{std::move(p.label), size, now};
        continue;
      }
      if (auto r = recent.find(path); r != recent.end() && r->second.size == size && now - r->second.at < kRepeatGuard)
        continue;
      recent[path] = Handled{size, now};
      for (auto r = recent.begin(); r != recent.end();) {
        r = now - r->second.at >= kRecentKeep ? recent.erase(r) : std::next(r);
      }
      std::optional<std::string> text = extract_file_text(path);
      if (!changes.send(FileChange{path, std::move(text), std::move(p.label), size})) return;
    }
  }
}

}  // namespace vory::core
