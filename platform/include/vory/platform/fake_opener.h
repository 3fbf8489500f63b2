#pragma once
// Records the addresses it is asked to open; can be told to fail.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vory/platform/opener.h"

namespace vory::platform::fake {

class FakeOpener final : public Opener {
 public:
  // Every later open() fails with this text (nothing: they succeed again).
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }
  void open(std::string_view address) override {
    std::lock_guard lock(mu_);
    if (failure_) throw OpenError(*failure_);
    opened_.emplace_back(address);
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> failure_;  // guarded by mu_
  std::vector<std::string> opened_;     // guarded by mu_
};

}  // namespace vory::platform::fake
