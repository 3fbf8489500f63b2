#pragma once
// A scripted signer query: answers for the running program and for any other file, or a failure, and a
// record of the files it was asked about together with whether each existed when asked.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/platform/signer_query.h"

namespace vory::platform::fake {

class FakeSignerQuery final : public SignerQuery {
 public:
  explicit FakeSignerQuery(std::filesystem::path running) : running_(std::move(running)) {}

  // What a query of the running program answers, or the failure it throws.
  void script_running(SignerAnswer answer) {
    MutexLock lock(mu_);
    running_answer_ = std::move(answer);
  }
  // What a query of any other file answers.
  void script_package(SignerAnswer answer) {
    MutexLock lock(mu_);
    package_answer_ = std::move(answer);
  }
  // Every later query throws SignerQueryError with this text (nothing: they answer again).
  void fail_with(std::optional<std::string> text) {
    MutexLock lock(mu_);
    failure_ = std::move(text);
  }

  SignerAnswer query(const std::filesystem::path& file) override {
    MutexLock lock(mu_);
    std::error_code ec;
    asked_.emplace_back(file, std::filesystem::is_regular_file(file, ec));
    if (failure_) throw SignerQueryError(*failure_);
    return file == running_ ? running_answer_ : package_answer_;
  }

  // The files asked about, each with whether it existed as a regular file at that moment.
  std::vector<std::pair<std::filesystem::path, bool>> asked() {
    MutexLock lock(mu_);
    return asked_;
  }

 private:
  Mutex mu_;
  std::filesystem::path running_;
  SignerAnswer running_answer_ VORY_GUARDED_BY(mu_){"NotSigned", ""};
  SignerAnswer package_answer_ VORY_GUARDED_BY(mu_){"NotSigned", ""};
  std::optional<std::string> failure_ VORY_GUARDED_BY(mu_);
  std::vector<std::pair<std::filesystem::path, bool>> asked_ VORY_GUARDED_BY(mu_);
};

}  // namespace vory::platform::fake
