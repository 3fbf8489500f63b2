#pragma once
// Scripted microphone consent for tests.

#include <mutex>
#include <string>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/platform/consent.h"

namespace vory::platform::fake {

class FakeConsent final : public Consent {
 public:
  void set_microphone_consent(std::vector<std::string> texts) {
    MutexLock lock(mu_);
    texts_ = std::move(texts);
  }
  std::vector<std::string> microphone_consent() override {
    MutexLock lock(mu_);
    ++reads_;
    return texts_;
  }
  int reads() {
    MutexLock lock(mu_);
    return reads_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> texts_ VORY_GUARDED_BY(mu_);
  int reads_ VORY_GUARDED_BY(mu_) = 0;
};

}  // namespace vory::platform::fake
