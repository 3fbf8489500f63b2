#include "vory/platform/fake_fs_watch.h"

namespace vory::platform::fake {

bool FsWatchScript::emit(const FsEvent& event) {
  // The handler runs under the lock, as on a watcher's single thread: the destructor waits for it.
  MutexLock lock(mutex);
  if (!alive || !handler) return false;
  handler(event);
  return true;
}

FakeFsWatcher::FakeFsWatcher(std::shared_ptr<FsWatchScript> script, FsEventHandler handler)
    : script_(std::move(script)) {
  MutexLock lock(script_->mutex);
  script_->handler = std::move(handler);
  script_->alive = true;
}

FakeFsWatcher::~FakeFsWatcher() {
  FsEventHandler gone;
  MutexLock lock(script_->mutex);
  script_->alive = false;
  gone = std::move(script_->handler);
  script_->handler = nullptr;
}

void FakeFsWatcher::watch(const std::filesystem::path& folder, bool recursive) {
  MutexLock lock(script_->mutex);
  if (auto it = script_->fails.find(folder); it != script_->fails.end()) throw FsWatchError(it->second);
  script_->watched.push_back({folder, recursive});
}

}  // namespace vory::platform::fake
