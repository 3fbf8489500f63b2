#pragma once
// One running program per data folder, in every mode: the start that takes the lock file in the folder
// uses the folder until it ends; a later start on the same folder, desktop or headless, finds it taken
// and must end without touching the store, the sessions or control.json.
//
//   InstanceLock lock(data_dir);
//   if (!lock.acquire()) return refuse();  // another live instance holds the folder
//
// The lock is an flock(2) on an open file: the system releases it when the holder ends, however it ends
// (a crash or kill -9 included), so a stale lock never keeps the folder taken. The descriptor is not
// inherited across exec.

#include <filesystem>

namespace vory::shell {

class InstanceLock {
 public:
  static constexpr const char* kFileName = "vory.lock";

  explicit InstanceLock(std::filesystem::path folder);
  ~InstanceLock();  // releases the lock
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // True: this process holds the folder now. False: another live process holds it. Throws
  // std::runtime_error when the folder or its lock file can't be made or locked (a folder without
  // write access that has no lock file yet, for one).
  bool acquire();

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  int fd_ = -1;
};

}  // namespace vory::shell
