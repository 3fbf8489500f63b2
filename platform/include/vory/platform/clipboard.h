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

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vory::platform {

// What() is the reason in words: "the clipboard is busy" when the owner does not answer in time.
class ClipboardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ClipboardItem {
  std::string target;
  std::string bytes;
  bool operator==(const ClipboardItem&) const = default;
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
  // At the program's end: hands what it owns to a running clipboard manager, when there is one. True
  // when a manager took it.
  virtual bool hand_over() { return false; }
};

// platform/linux: the X display `display` (nullopt: $DISPLAY), connected at the first call; without a
// display every call throws ClipboardError saying so.
std::shared_ptr<Clipboard> make_x11_clipboard(std::optional<std::string> display = std::nullopt);

}  // namespace vory::platform
