#pragma once
// Scripted microphone consent for tests.

#include <mutex>
#include <string>
#include <vector>

#include "vory/platform/consent.h"

namespace vory::platform::fake {

class FakeConsent final : public Consent {
 public:
  void set_microphone_consent(std::vector<std::string> texts) {
    std::lock_guard lock(mu_);
    texts_ = std::move(texts);
  }
  std::vector<std::string> microphone_consent() override {
    std::lock_guard lock(mu_);
    ++reads_;
    return texts_;
  }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;  // guarded by mu_
  int reads_ = 0;                   // guarded by mu_
};

}  // namespace vory::platform::fake
