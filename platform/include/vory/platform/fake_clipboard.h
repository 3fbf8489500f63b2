#pragma once
// A clipboard and a foreground window for tests: other programs' copies, an owner that does not answer
// and a refused write are set by the test; the program's own writes are kept for it to read.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/platform/clipboard.h"
#include "vory/platform/foreground.h"

namespace vory::platform::fake {

class FakeClipboard final : public Clipboard {
 public:
  std::uint32_t sequence() override;
  std::uint32_t write(std::vector<ClipboardItem> items) override;
  std::uint32_t clear() override;
  std::vector<std::string> targets() override;
  std::optional<std::string> read(const std::string& target) override;
  std::optional<std::string> read_at_most(const std::string& target, std::size_t limit) override;

  // ---- the test's side ----
  // Another program copies these items.
  void copy_elsewhere(std::vector<ClipboardItem> items);
  // Reads fail as with an owner that does not answer.
  void set_busy(bool busy);
  // Writes fail with this text (nothing: they work again).
  void fail_writes(std::optional<std::string> text);
  std::vector<ClipboardItem> content() const;
  // The UTF8_STRING item, when there is one.
  std::optional<std::string> text() const;
  bool owned_by_us() const;
  int writes() const;
  // The size of the largest content any read handed out.
  std::size_t largest_read() const;

 private:
  mutable Mutex mu_;
  std::vector<ClipboardItem> items_ VORY_GUARDED_BY(mu_);
  std::uint32_t seq_ VORY_GUARDED_BY(mu_) = 1;
  bool ours_ VORY_GUARDED_BY(mu_) = false;
  bool busy_ VORY_GUARDED_BY(mu_) = false;
  std::optional<std::string> write_failure_ VORY_GUARDED_BY(mu_);
  int writes_ VORY_GUARDED_BY(mu_) = 0;
  std::size_t largest_read_ VORY_GUARDED_BY(mu_) = 0;
};

class FakeForeground final : public Foreground {
 public:
  std::optional<ForegroundWindow> foreground(bool with_title) override;
  void set(std::optional<ForegroundWindow> window);

 private:
  Mutex mu_;
  std::optional<ForegroundWindow> window_ VORY_GUARDED_BY(mu_);
};

}  // namespace vory::platform::fake
