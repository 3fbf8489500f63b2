// The folder watcher and its settling loop. The watcher's handler turns each created or modified path
// into a notice (the path and the label of the first watched folder covering it); the loop on
// `vory-watch` takes a file once no notice has come for it for 2 seconds and its size holds, reads its
// text and hands a FileChange to the owner of the FolderWatch.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "vory/base/channel.h"
#include "vory/base/clock.h"
#include "vory/platform/fs_watch.h"
#include "watch/folders.h"

namespace vory::core {

inline constexpr std::string_view kWatchLogTarget = "vory_core::watch";

// A settled file change.
struct FileChange {
  std::filesystem::path path;
  std::optional<std::string> text;  // extract_file_text's answer
  std::string label;                // "chosen" or "downloads"
  std::uint64_t size = 0;
};

struct ChangeNotice {
  std::filesystem::path path;
  std::string label;
};

// A file is taken once no notice came for this long and its size held over as long again.
inline constexpr std::chrono::seconds kSettleTime{2};
// The loop looks at its pending files at least this often.
inline constexpr std::chrono::milliseconds kNoticeWait{500};
// The same file at the same size is handled once within this time.
inline constexpr std::chrono::seconds kRepeatGuard{60};
// Handled files are remembered this long at most (until the next file is handled).
inline constexpr std::chrono::seconds kRecentKeep{600};
// Files above this size are never read.
inline constexpr std::uint64_t kMaxIndexedFileBytes = 52'428'800;

using FsWatcherFactory = std::function<std::unique_ptr<platform::FsWatcher>(platform::FsEventHandler)>;

// The running watcher and the receiving end of its changes. Dropping it closes the changes, stops the
// watcher, and waits for the loop, which ends at its next wait or send.
class FolderWatch {
 public:
  FolderWatch(Receiver<FileChange> changes, std::unique_ptr<platform::FsWatcher> watcher, std::jthread loop);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  Receiver<FileChange>& changes() { return *changes_; }

 private:
  std::optional<Receiver<FileChange>> changes_;
  std::unique_ptr<platform::FsWatcher> watcher_;
  std::jthread loop_;
};

// Starts the watcher over the folders (Downloads alone, every other folder with its subfolders) and the
// loop on `vory-watch`. A folder that cannot be watched is logged as "watch {path}: {error}" and left
// out; throws vory::Error when the watcher or the thread cannot be started.
std::unique_ptr<FolderWatch> watch_thread_run(std::vector<WatchedFolder> folders, const FsWatcherFactory& make_watcher,
                                              Clock& clock);

// The watcher's handler: errors and kinds other than created and modified are dropped; skipped names are
// dropped; every other path becomes a notice.
void watch_on_changes(const std::vector<WatchedFolder>& folders, Sender<ChangeNotice>& notices,
                      const platform::FsEvent& event);

// Runs until the notices end, a change cannot be sent, or stop is requested.
void watch_index_loop(Receiver<ChangeNotice> notices, Sender<FileChange> changes, Clock& clock,
                      std::stop_token stop = {});

}  // namespace vory::core
