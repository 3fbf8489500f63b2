#pragma once
// A watcher for tests: it records what it is asked to watch and hands on the events the test makes,
// on the test's thread. The scripting side is for tests only.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vory/platform/fs_watch.h"

namespace vory::platform::fake {

struct FsWatchScript {
  struct Watched {
    std::filesystem::path folder;
    bool recursive = false;
  };
  std::mutex mutex;
  std::vector<Watched> watched;                        // guarded by mutex
  std::map<std::filesystem::path, std::string> fails;  // folder -> error text; guarded by mutex
  FsEventHandler handler;                              // the live watcher's; guarded by mutex
  bool alive = false;                                  // guarded by mutex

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
