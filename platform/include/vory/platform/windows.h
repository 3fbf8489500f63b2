#pragma once
// The visible top-level windows that have a title, front first, each with the base name of its
// process image and its process id.
//
// Implementations: a scripted fake (fake_windows.h) and X11 (make_x11_window_list): the window
// manager's stacking list when there is one, else the root's children; iconic windows are kept,
// withdrawn ones are not. A listing never throws and never ends the process: without a display it
// finds nothing, and the next listing connects again.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vory::platform {

struct TitledWindow {
  std::string process;  // base name of the process image; empty when it cannot be found
  std::string title;
  std::uint32_t pid = 0;
  bool operator==(const TitledWindow&) const = default;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  virtual std::vector<TitledWindow> titled_windows() = 0;
};

std::shared_ptr<WindowList> make_x11_window_list();

// The base name of /proc/<pid>/exe; empty when it cannot be read.
std::string process_image_name(std::uint32_t pid);

}  // namespace vory::platform
