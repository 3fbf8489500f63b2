#pragma once
// Notices of files created or changed below folders. The watcher runs a thread of its own and calls the
// handler there, one event at a time; after the watcher's destructor returns the handler is not called
// again.
//
// Kinds: a new entry is `created`; a write, a closed write and an entry moved in are `modified`; an
// entry moved away is `modified` under its old name (the caller finds it gone). A recursive watch
// covers every subdirectory, and a subdirectory that appears later is watched and scanned once, so a
// file made before its watch took hold is still reported. Lost notices (a queue overflow) are dropped:
// callers that must not miss a file walk the folders themselves.
//
// Implementations: platform/fake (the test drives events) and platform/linux (inotify).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vory::platform {

class FsWatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FsEvent {
  enum class Kind { created, modified, removed, other };
  Kind kind = Kind::other;
  std::vector<std::filesystem::path> paths;  // full paths
  std::optional<std::string> error;          // set on an error report instead of a change
};
using FsEventHandler = std::function<void(const FsEvent&)>;

class FsWatcher {
 public:
  virtual ~FsWatcher() = default;
  // Starts watching the folder (with its subdirectories when recursive). A folder that does not exist
  // is watched from the moment it is made, and one that is removed is watched again once it is made
  // anew; what happens beside it meanwhile is not reported. Throws FsWatchError with the system's text
  // when the folder, or some of its subdirectories, cannot be watched (a file, or at the system's limit
  // of watches, say); whatever could be watched stays watched.
  virtual void watch(const std::filesystem::path& folder, bool recursive) = 0;
};

// platform/linux: inotify, one watch per directory. Throws FsWatchError when inotify or the thread
// cannot be started.
std::unique_ptr<FsWatcher> make_fs_watcher(FsEventHandler handler);

}  // namespace vory::platform
