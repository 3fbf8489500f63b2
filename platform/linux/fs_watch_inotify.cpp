// The watcher over inotify: one watch per directory, a thread that waits on the inotify descriptor and
// an eventfd that wakes it to stop.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "vory/base/thread.h"
#include "vory/base/thread_annotations.h"
#include "vory/platform/fs_watch.h"

namespace vory::platform {
namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR;

bool within(const std::filesystem::path& folder, const std::filesystem::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) return true;
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

class InotifyWatcher final : public FsWatcher {
 public:
  explicit InotifyWatcher(FsEventHandler handler) : handler_(std::move(handler)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) throw FsWatchError(std::strerror(errno));
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
      const int e = errno;
      ::close(fd_);
      throw FsWatchError(std::strerror(e));
    }
    try {
      thread_ = spawn_named("vory-fs-watch", [this] { run(); });
    } catch (const std::system_error& e) {
      ::close(fd_);
      ::close(wake_);
      throw FsWatchError(e.what());
    }
  }

  ~InotifyWatcher() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(wake_);
  }

  void watch(const std::filesystem::path& folder, bool recursive) override {
    {
      MutexLock lock(mutex_);
      roots_.push_back({folder, recursive});
    }
    std::optional<std::string> first_error;
    take_root({folder, recursive}, nullptr, first_error);
    if (first_error) throw FsWatchError(*first_error);
  }

 private:
  struct Root {
    std::filesystem::path path;
    bool recursive;
  };
  // A folder above roots that do not exist yet, watched only to see them made.
  struct Waiting {
    std::filesystem::path dir;
    std::vector<Root> roots;
  };

  // Watches a root folder; one that does not exist (yet, or any more) is waited for, from the nearest
  // folder above it that does. With `found` set, the entries met are reported as created.
  void take_root(const Root& root, std::vector<std::filesystem::path>* found, std::optional<std::string>& first_error) {
    int code = 0;
    std::optional<std::string> error;
    if (!add_one(root.path, error, &code)) {
      if (code == ENOENT) {
        wait_for(root);
      } else if (!first_error) {
        first_error = error;
      }
      return;
    }
    add_children(root.path, root.recursive, found, first_error);
  }

  // Adds a watch for `dir` (and, when recursive, each subdirectory, not following links). With `found`
  // set, the entries met on the way are reported as created: they may predate their watch.
  void add_tree(const std::filesystem::path& dir, bool recursive, std::vector<std::filesystem::path>* found,
                std::optional<std::string>& first_error) {
    if (!add_one(dir, first_error) || !recursive) return;
    add_children(dir, true, found, first_error);
  }

  void add_children(const std::filesystem::path& dir, bool recursive, std::vector<std::filesystem::path>* found,
                    std::optional<std::string>& first_error) {
    if (!recursive && !found) return;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::filesystem::path entry = it->path();
      if (found) found->push_back(entry);
      std::error_code sec;
      if (recursive && it->is_directory(sec) && !it->is_symlink(sec)) add_tree(entry, true, found, first_error);
    }
  }

  bool add_one(const std::filesystem::path& dir, std::optional<std::string>& first_error, int* code = nullptr) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) {
      if (code) *code = errno;
      if (!first_error) first_error = std::strerror(errno);
      return false;
    }
    MutexLock lock(mutex_);
    dirs_[wd] = dir;
    return true;
  }

  // Watches the nearest existing folder above `root` for the next step towards it. A folder that cannot
  // be watched there (no access, no watches left) leaves the root unwatched, as at the start.
  void wait_for(const Root& root) {
    std::filesystem::path at = root.path;
    for (int depth = 0; depth < 256 && at.has_relative_path(); ++depth) {
      const std::filesystem::path below = at;
      at = at.parent_path();
      const int wd = ::inotify_add_watch(fd_, at.empty() ? "." : at.c_str(), kMask);
      if (wd < 0) {
        if (errno == ENOENT) continue;
        return;
      }
      {
        MutexLock lock(mutex_);
        Waiting& w = waiting_[wd];
        w.dir = at;
        w.roots.push_back(root);
      }
      // Made while the watch was being set up: its creation was not seen, so go on from there now.
      std::error_code ec;
      if (std::filesystem::is_directory(below, ec)) {
        bool taken = false;
        {
          MutexLock lock(mutex_);
          auto& roots = waiting_[wd].roots;
          auto it = std::find_if(roots.begin(), roots.end(),
                                 [&](const Root& r) { return r.path == root.path && r.recursive == root.recursive; });
          if (it != roots.end()) {
            roots.erase(it);
            taken = true;
          }
        }
        if (taken) {
          std::optional<std::string> ignored;
          take_root(root, nullptr, ignored);
        }
      }
      return;
    }
  }

  bool covered_recursively(const std::filesystem::path& dir) {
    MutexLock lock(mutex_);
    for (const Root& r : roots_) {
      if (r.recursive && within(r.path, dir)) return true;
    }
    return false;
  }

  void deliver(FsEvent::Kind kind, std::vector<std::filesystem::path> paths) {
    FsEvent event;
    event.kind = kind;
    event.paths = std::move(paths);
    handler_(event);
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        FsEvent e;
        e.error = std::strerror(errno);
        handler_(e);
        return;
      }
      if (fds[1].revents) return;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        handle(*ev);
      }
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) return;  // lost notices: the walk catches up
    std::filesystem::path dir;
    bool ours = false;        // a watched folder's event, reported
    std::vector<Root> again;  // roots to take (or wait for) anew
    bool release = false;     // the waiting watch is no longer needed
    {
      MutexLock lock(mutex_);
      if (ev.mask & IN_IGNORED) {
        // A root folder that went away is waited for until it is made again.
        if (auto it = dirs_.find(ev.wd); it != dirs_.end()) {
          for (const Root& r : roots_)
            if (r.path == it->second) again.push_back(r);
          dirs_.erase(it);
        }
        if (auto wt = waiting_.find(ev.wd); wt != waiting_.end()) {
          again.insert(again.end(), wt->second.roots.begin(), wt->second.roots.end());
          waiting_.erase(wt);
        }
      } else {
        auto it = dirs_.find(ev.wd);
        auto wt = waiting_.find(ev.wd);
        if ((it == dirs_.end() && wt == waiting_.end()) || ev.len == 0) return;
        ours = it != dirs_.end();
        dir = ours ? it->second : wt->second.dir;
        if (wt != waiting_.end() && (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
          const std::filesystem::path made = dir / ev.name;
          auto& roots = wt->second.roots;
          for (auto r = roots.begin(); r != roots.end();) {
            if (within(made, r->path)) {
              again.push_back(*r);
              r = roots.erase(r);
            } else {
              ++r;
            }
          }
          if (roots.empty()) {
            release = !ours;
            waiting_.erase(wt);
          }
        }
      }
    }
    if (release) ::inotify_rm_watch(fd_, ev.wd);
    for (const Root& r : again) {
      std::vector<std::filesystem::path> found;
      std::optional<std::string> error;
      take_root(r, &found, error);
      for (std::filesystem::path& f : found) deliver(FsEvent::Kind::created, {std::move(f)});
      if (error) {
        FsEvent e;
        e.error = *error;
        handler_(e);
      }
    }
    if (!ours) return;
    const std::filesystem::path path = dir / ev.name;
    if (ev.mask & IN_CREATE) {
      deliver(FsEvent::Kind::created, {path});
    } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM)) {
      deliver(FsEvent::Kind::modified, {path});
    }
    // A directory that appears below a recursive folder is watched, then scanned once for what was
    // made in it before the watch took hold.
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && covered_recursively(path)) {
      std::vector<std::filesystem::path> found;
      std::optional<std::string> error;
      add_tree(path, true, &found, error);
      for (std::filesystem::path& f : found) deliver(FsEvent::Kind::created, {std::move(f)});
      if (error) {
        FsEvent e;
        e.error = *error;
        handler_(e);
      }
    }
  }

  FsEventHandler handler_;  // called on the watcher's thread only
  int fd_ = -1;
  int wake_ = -1;
  Mutex mutex_;
  std::map<int, std::filesystem::path> dirs_ VORY_GUARDED_BY(mutex_);
  std::vector<Root> roots_ VORY_GUARDED_BY(mutex_);
  std::map<int, Waiting> waiting_ VORY_GUARDED_BY(mutex_);  // by watch descriptor
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<FsWatcher> make_fs_watcher(FsEventHandler handler) {
  return std::make_unique<InotifyWatcher>(std::move(handler));
}

}  // namespace vory::platform
