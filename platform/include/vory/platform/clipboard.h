#pragma once
// The system clipboard (on X11 the CLIPBOARD selection; PRIMARY, which follows every text selection, is
// never read or written).
//
// Content is a list of items, each a target name (a MIME type or an X target such as UTF8_STRING) with
// its bytes. A sequence number counts every change of the clipboard's owner, the program's own writes
// included, so a writer can tell whether anybody copied since.
//
// Implementations: platform/fake (scriptable) and platform/linux (X11 over XCB: an owner thread with a
// hidden window serves our content, XFixes drives the sequence number).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vory/base/thread_annotations.h"

namespace vory::platform {

// What() is the reason in words: "the clipboard is busy" when the owner does not answer in time.
class ClipboardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The content is larger than the reader would take; it was not read whole.
class ClipboardTooLarge : public ClipboardError {
 public:
  ClipboardTooLarge() : ClipboardError("the clipboard holds too much to read") {}
};

struct ClipboardItem {
  std::string target;
  std::string bytes;
  bool operator==(const ClipboardItem&) const = default;
};

// One copy: a program (this one included) took the clipboard. The owner leaving it is not a copy.
struct ClipboardChange {
  std::uint32_t sequence = 0;  // the clipboard's sequence number of this change
  bool ours = false;           // this program's own write
  bool operator==(const ClipboardChange&) const = default;
};

// The copies one watcher has not taken yet, in order. Bounded: a watcher that stops taking them loses
// the oldest rather than growing without end.
class ClipboardChangeFeed {
 public:
  static constexpr std::size_t kKept = 1024;
  // Blocks until a change arrives; nothing once the feed is closed.
  std::optional<ClipboardChange> next();
  void push(ClipboardChange change);
  void close();

 private:
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<ClipboardChange> changes_ VORY_GUARDED_BY(mu_);
  bool closed_ VORY_GUARDED_BY(mu_) = false;
};

// Thread-safe.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::uint32_t sequence() = 0;
  // Replaces the content with these items, served by this program; answers the sequence number of this
  // very write. Throws ClipboardError.
  virtual std::uint32_t write(std::vector<ClipboardItem> items) = 0;
  // Leaves the clipboard without content; answers the sequence number of that change.
  virtual std::uint32_t clear() = 0;
  // The targets the content is offered as (the protocol's own targets left out); empty when there is no
  // content. Throws ClipboardError.
  virtual std::vector<std::string> targets() = 0;
  // The content as one target; nothing when the owner refuses that target. Throws ClipboardError.
  virtual std::optional<std::string> read(const std::string& target) = 0;
  // Like read, but throws ClipboardTooLarge as soon as the content proves longer than `limit` bytes.
  virtual std::optional<std::string> read_at_most(const std::string& target, std::size_t limit);
  // At the program's end: hands what it owns to a running clipboard manager, when there is one. True
  // when a manager took it.
  virtual bool hand_over() { return false; }

  // Every copy from now on, until unwatch closes the feed. Throws ClipboardError when changes cannot be
  // followed (no display).
  virtual std::shared_ptr<ClipboardChangeFeed> watch();
  void unwatch(const std::shared_ptr<ClipboardChangeFeed>& feed);

 protected:
  // Implementations call this for every copy.
  void publish_change(ClipboardChange change);

 private:
  Mutex watch_mu_;
  std::vector<std::shared_ptr<ClipboardChangeFeed>> feeds_ VORY_GUARDED_BY(watch_mu_);
};

// platform/linux: the X display `display` (nullopt: $DISPLAY), connected at the first call; without a
// display every call throws ClipboardError saying so. `selection` "PRIMARY" gives the selection that a
// middle click or xterm's Shift+Insert pastes; only CLIPBOARD is handed to a clipboard manager.
std::shared_ptr<Clipboard> make_x11_clipboard(std::optional<std::string> display = std::nullopt,
                                              std::string selection = "CLIPBOARD");

}  // namespace vory::platform
