#pragma once
// Records the addresses it is asked to open; can be told to fail.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/platform/opener.h"

namespace vory::platform::fake {

class FakeOpener final : public Opener {
 public:
  // Every later open() fails with this text (nothing: they succeed again).
  void fail_with(std::optional<std::string> text) {
    MutexLock lock(mu_);
    failure_ = std::move(text);
  }
  void open(std::string_view address) override {
    MutexLock lock(mu_);
    if (failure_) throw OpenError(*failure_);
    opened_.emplace_back(address);
  }
  std::vector<std::string> opened() {
    MutexLock lock(mu_);
    return opened_;
  }

 private:
  Mutex mu_;
  std::optional<std::string> failure_ VORY_GUARDED_BY(mu_);
  std::vector<std::string> opened_ VORY_GUARDED_BY(mu_);
};

}  // namespace vory::platform::fake
