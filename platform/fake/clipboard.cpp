#include "vory/platform/fake_clipboard.h"

#include <algorithm>

namespace vory::platform::fake {

std::uint32_t FakeClipboard::sequence() {
  MutexLock lock(mu_);
  return seq_;
}

std::uint32_t FakeClipboard::write(std::vector<ClipboardItem> items) {
  MutexLock lock(mu_);
  if (write_failure_) throw ClipboardError(*write_failure_);
  items_ = std::move(items);
  ours_ = true;
  ++writes_;
  publish_change({++seq_, true});
  return seq_;
}

std::uint32_t FakeClipboard::clear() {
  MutexLock lock(mu_);
  if (write_failure_) throw ClipboardError(*write_failure_);
  items_.clear();
  ours_ = false;
  ++writes_;
  return ++seq_;
}

std::vector<std::string> FakeClipboard::targets() {
  MutexLock lock(mu_);
  if (busy_ && !ours_) throw ClipboardError("the clipboard is busy");
  std::vector<std::string> out;
  for (const auto& i : items_) out.push_back(i.target);
  return out;
}

std::optional<std::string> FakeClipboard::read(const std::string& target) {
  return read_at_most(target, std::string::npos);
}

std::optional<std::string> FakeClipboard::read_at_most(const std::string& target, std::size_t limit) {
  MutexLock lock(mu_);
  if (busy_ && !ours_) throw ClipboardError("the clipboard is busy");
  for (const auto& i : items_) {
    if (i.target != target) continue;
    // A real owner's transfer stops at the limit; nothing of it is handed out.
    if (i.bytes.size() > limit) throw ClipboardTooLarge();
    largest_read_ = std::max(largest_read_, i.bytes.size());
    return i.bytes;
  }
  return std::nullopt;
}

std::size_t FakeClipboard::largest_read() const {
  MutexLock lock(mu_);
  return largest_read_;
}

void FakeClipboard::copy_elsewhere(std::vector<ClipboardItem> items) {
  MutexLock lock(mu_);
  items_ = std::move(items);
  ours_ = false;
  publish_change({++seq_, false});
}

void FakeClipboard::set_busy(bool busy) {
  MutexLock lock(mu_);
  busy_ = busy;
}

void FakeClipboard::fail_writes(std::optional<std::string> text) {
  MutexLock lock(mu_);
  write_failure_ = std::move(text);
}

std::vector<ClipboardItem> FakeClipboard::content() const {
  MutexLock lock(mu_);
  return items_;
}

std::optional<std::string> FakeClipboard::text() const {
  MutexLock lock(mu_);
  for (const auto& i : items_)
    if (i.target == "UTF8_STRING") return i.bytes;
  return std::nullopt;
}

bool FakeClipboard::owned_by_us() const {
  MutexLock lock(mu_);
  return ours_;
}

int FakeClipboard::writes() const {
  MutexLock lock(mu_);
  return writes_;
}

std::optional<ForegroundWindow> FakeForeground::foreground(bool with_title) {
  MutexLock lock(mu_);
  if (!window_) return std::nullopt;
  ForegroundWindow w = *window_;
  if (!with_title) w.title.reset();
  return w;
}

void FakeForeground::set(std::optional<ForegroundWindow> window) {
  MutexLock lock(mu_);
  window_ = std::move(window);
}

}  // namespace vory::platform::fake
