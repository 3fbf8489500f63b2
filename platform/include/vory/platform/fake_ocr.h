#pragma once
// The scripted side of the OCR fake: answers the text the test set, or fails when none is set.

#include <mutex>
#include <optional>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/platform/ocr.h"

namespace vory::platform {

class FakeTextReader final : public TextReader {
 public:
  void set_text(std::optional<std::string> text) {
    MutexLock lock(mutex_);
    text_ = std::move(text);
  }
  // The paths read, and whether each file existed while it was read.
  std::vector<std::pair<std::filesystem::path, bool>> reads() const {
    MutexLock lock(mutex_);
    return reads_;
  }
  std::string read_image_file(const std::filesystem::path& path) override {
    MutexLock lock(mutex_);
    std::error_code ec;
    reads_.emplace_back(path, std::filesystem::exists(path, ec));
    if (!text_) throw OcrError("no text");
    return *text_;
  }

 private:
  mutable Mutex mutex_;
  std::optional<std::string> text_ VORY_GUARDED_BY(mutex_);
  std::vector<std::pair<std::filesystem::path, bool>> reads_ VORY_GUARDED_BY(mutex_);
};

}  // namespace vory::platform
