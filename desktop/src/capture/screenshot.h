#pragma once
// Region screenshots: the monitor under the pointer is grabbed, the selection window shows the grab,
// and the chosen region is saved as a PNG in the data folder's `captures`, put on the clipboard, added to
// the clipboard history and registered under an id the assistant can attach.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_bar.h"
#include "core_state.h"
#include "dispatch/command_dispatch.h"
#include "vory/base/clock.h"
#include "vory/platform/capture.h"
#include "vory/platform/screen.h"

namespace vory::desktop {

inline constexpr std::string_view kCaptureLogTarget = "vory_desktop_lib::capture";
inline constexpr std::string_view kCaptureWinLogTarget = "vory_desktop_lib::capture_win::win";

inline constexpr std::string_view kScreenshotBusy = "A screenshot is already being taken.";
inline constexpr std::string_view kScreenshotNotTaken = "Couldn't take the screenshot.";
inline constexpr std::string_view kScreenshotNotSaved = "Couldn't save the screenshot.";

// Files of `captures` older than this are removed when the next screenshot starts.
inline constexpr std::int64_t kCapturesKeptMs = 86'400'000;
// A PNG above this size is kept as a JPEG instead.
inline constexpr std::uint64_t kScreenshotPngLimit = 12'582'912;
inline constexpr std::chrono::milliseconds kPanelHideSettle{180};
inline constexpr std::chrono::seconds kSelectionWait{120};

// What the screenshot command reaches beyond the shell; a test registers its own with the shell's
// managed state, else the system's are made at the first screenshot.
struct CaptureLayers {
  std::shared_ptr<platform::Screen> screen;
  Clock* clock = &SystemClock::instance();
  // PNG bytes and the BMP file of the same picture; throws with the clipboard's reason.
  std::function<void(std::string png, std::optional<std::string> bmp)> clipboard_put_png;
  // The window list a recording of one window is checked against.
  std::shared_ptr<platform::WindowCapture> windows;
};

// How long a blocking worker waits for the main thread before it counts the answer as lost.
inline constexpr std::chrono::seconds kMainThreadLimit{10};

// Runs `fn` on the shell's main thread and waits for its value; `lost` when the loop dropped it or did not
// get to it in time. Blocks: call it from the blocking pool (or the main thread, where it runs inline).
template <class T>
T capture_on_main(shell::Shell& shell, std::function<T()> fn, T lost) {
  if (shell.on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> answer = promise->get_future();
  if (!shell.post([promise, fn = std::move(fn)] { promise->set_value(fn()); })) return lost;
  if (answer.wait_for(kMainThreadLimit) != std::future_status::ready) return lost;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return lost;
  }
}

// Whether the side panel is shown, asked on the main thread. Blocks: call it from the blocking pool.
bool capture_panel_visible(shell::Shell& shell);
std::shared_ptr<CaptureLayers> capture_layers(shell::Shell& shell);

struct ScreenshotEntry {
  std::filesystem::path path;
  std::string mime;  // "image/png" or "image/jpeg"
  bool operator==(const ScreenshotEntry&) const = default;
};

// Screenshot ids with their files, for the life of the process.
class ScreenshotRegistry {
 public:
  static void insert(const std::string& id, ScreenshotEntry entry);
  static std::optional<ScreenshotEntry> find(std::string_view id);
};

// "cap-<ns since 1970, hex>-<random, hex>", lower case without leading zeros.
std::string screenshot_id(WallTime now, std::uint64_t random);

// Removes the folder's entries last written more than kCapturesKeptMs before now; failures ignored.
void captures_clean(const std::filesystem::path& folder, WallTime now);

// Saves the selection's part of the frame (scaled from the page's viewport to the frame) as a PNG at
// `png_path` and puts it on the clipboard. Nothing is saved for a selection that is not finite, a viewport
// without size, or a region under 4 × 4 frame pixels. Nothing or the sentence to answer.
std::optional<std::string> capture_save_selection(const platform::Frame& frame, const Selection& selection,
                                                  const std::filesystem::path& png_path, const CaptureLayers& layers);

void add_screenshot_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
