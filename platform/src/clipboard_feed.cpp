#include <algorithm>

#include "vory/platform/clipboard.h"

namespace vory::platform {

std::optional<ClipboardChange> ClipboardChangeFeed::next() {
  MutexUniqueLock lock(mu_);
  while (!closed_ && changes_.empty()) cv_.wait(lock.native());
  if (closed_) return std::nullopt;
  ClipboardChange c = changes_.front();
  changes_.pop_front();
  return c;
}

void ClipboardChangeFeed::push(ClipboardChange change) {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    if (changes_.size() >= kKept) changes_.pop_front();
    changes_.push_back(change);
  }
  cv_.notify_one();
}

void ClipboardChangeFeed::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
    changes_.clear();
  }
  cv_.notify_all();
}

std::optional<std::string> Clipboard::read_at_most(const std::string& target, std::size_t limit) {
  auto bytes = read(target);
  if (bytes && bytes->size() > limit) throw ClipboardTooLarge();
  return bytes;
}

std::shared_ptr<ClipboardChangeFeed> Clipboard::watch() {
  auto feed = std::make_shared<ClipboardChangeFeed>();
  MutexLock lock(watch_mu_);
  feeds_.push_back(feed);
  return feed;
}

void Clipboard::unwatch(const std::shared_ptr<ClipboardChangeFeed>& feed) {
  {
    MutexLock lock(watch_mu_);
    std::erase(feeds_, feed);
  }
  if (feed) feed->close();
}

void Clipboard::publish_change(ClipboardChange change) {
  MutexLock lock(watch_mu_);
  for (const auto& f : feeds_) f->push(change);
}

}  // namespace vory::platform
