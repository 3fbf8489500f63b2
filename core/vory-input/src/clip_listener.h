#pragma once
// The clipboard listener: on the thread "vory-input-clipboard" it follows every copy, drops what must
// not be kept (the program's own writes, content marked secret, password managers, the program itself,
// oversized or empty content), reads the text or the picture, decides its kind and hands a ClipChange to
// the one installed handler. Log target `vory_input::win::clipboard`.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "clip_filter.h"
#include "frontmost.h"
#include "vory/platform/clipboard.h"
#include "vory/platform/foreground.h"

namespace vory::input {

// A clipboard target is read only up to this size, and a larger picture is TooLarge.
inline constexpr std::size_t kClipReadLimit = 41'943'040;
// Longer texts (in code points) are TooLarge.
inline constexpr std::size_t kClipTextLimit = 1'000'000;

enum class ClipKind : std::uint8_t { Text = 0, Link = 1, Code = 2, Image = 3, FileList = 4 };

struct ClipChange {
  std::optional<std::string> text;  // exactly as read; absent for a picture
  std::optional<FrontmostApp> source;
  std::optional<std::string> image;  // PNG bytes, or a whole BMP file
  bool image_is_dib = false;         // `image` is a BMP file
  std::int64_t at_ms = 0;
  ClipKind kind = ClipKind::Text;
};

using ClipHandler = std::function<void(ClipChange)>;

// Code points of a valid UTF-8 text.
std::size_t clip_code_points(std::string_view text);

// The kind of a copied text (never Image or FileList).
ClipKind clip_text_kind(std::string_view text);

// A BMP file for a device-independent bitmap (a BMP without its 14-byte file header); nothing for one
// shorter than 40 bytes or whose header size is below 12 or past its end.
std::optional<std::string> bmp_from_dib(std::string_view dib);

// What one copy becomes: a change to hand over, or nothing (logged at debug level when dropped for a
// reason). `self_pid` is this process.
struct ClipReadContext {
  platform::Clipboard& clipboard;
  platform::Foreground* foreground = nullptr;
  std::uint32_t self_pid = 0;
  std::int64_t now_ms = 0;
};
std::optional<ClipChange> clipboard_read_change(const ClipReadContext& ctx, const platform::ClipboardChange& change);

// The process-wide change-handler slot.
// Throws vory::Error "a clipboard watcher is already running" when one is installed.
void clipboard_handler_install(ClipHandler handler);
void clipboard_handler_clear();
// Runs the installed handler under the slot's lock; drops the change without one.
void clipboard_handler_call(ClipChange change);

class RunningClipboardListener {
 public:
  RunningClipboardListener(std::shared_ptr<platform::Clipboard> clipboard,
                           std::shared_ptr<platform::ClipboardChangeFeed> feed, std::jthread thread);
  RunningClipboardListener(RunningClipboardListener&&) noexcept = default;
  RunningClipboardListener& operator=(RunningClipboardListener&&) noexcept = default;
  ~RunningClipboardListener();

 private:
  friend void clipboard_listener_stop(RunningClipboardListener& listener);
  std::shared_ptr<platform::Clipboard> clipboard_;
  std::shared_ptr<platform::ClipboardChangeFeed> feed_;
  std::jthread thread_;
};

// Installs the handler and starts "vory-input-clipboard" on the installed clipboard and foreground
// layers. Throws vory::Error: the slot's text, the clipboard's failure, or "the clipboard is not
// available". The handler is removed again when the start fails.
RunningClipboardListener clipboard_listener_start(ClipHandler handler);
// Ends the thread and empties the handler slot; a stopped listener can be stopped again.
void clipboard_listener_stop(RunningClipboardListener& listener);

}  // namespace vory::input
