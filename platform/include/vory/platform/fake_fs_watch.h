#pragma once
// A watcher for tests: it records what it is asked to watch and hands on the events the test makes,
// on the test's thread. The scripting side is for tests only.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/platform/fs_watch.h"

namespace vory::platform::fake {

struct FsWatchScript {
  struct Watched {
    std::filesystem::path folder;
    bool recursive = false;
  };
  Mutex mutex;
  std::vector<Watched> watched VORY_GUARDED_BY(mutex);
  std::map<std::filesystem::path, std::string> fails VORY_GUARDED_BY(mutex);  // folder -> error text
  FsEventHandler handler VORY_GUARDED_BY(mutex);                              // the live watcher's
  bool alive VORY_GUARDED_BY(mutex) = false;

  // Delivers an event to the live watcher's handler, on the calling thread; false when none lives.
  bool emit(const FsEvent& event);
};

class FakeFsWatcher final : public FsWatcher {
 public:
  FakeFsWatcher(std::shared_ptr<FsWatchScript> script, FsEventHandler handler);
  ~FakeFsWatcher() override;
  void watch(const std::filesystem::path& folder, bool recursive) override;

 private:
  std::shared_ptr<FsWatchScript> script_;
};

}  // namespace vory::platform::fake
