#pragma once
// The sizes and positions of the program's windows, kept across runs in one JSON file:
//   {"<label>": {"x": 10, "y": 20, "width": 400, "height": 300, "maximized": false}, ...}
// Windows on the excluded list are never remembered nor restored (the program places those itself).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/shell/outcome.h"

namespace vory::shell {

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

class WindowStateFile {
 public:
  // Reads the file when it exists; an unreadable file or entry counts as nothing kept (and is replaced
  // at the next save).
  WindowStateFile(std::filesystem::path path, std::vector<std::string> excluded);

  bool tracks(std::string_view label) const;
  // The kept geometry of a tracked window, or none.
  std::optional<WindowGeometry> restore(std::string_view label) const;
  // Notes the window's current geometry (ignored for an excluded window or a size that is not positive).
  void remember(std::string_view label, const WindowGeometry& geometry);
  // Writes every kept entry through a temporary file and a rename; the folder is made when missing.
  Outcome save() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::vector<std::string> excluded_;
  mutable Mutex mutex_;
  std::map<std::string, WindowGeometry, std::less<>> entries_ VORY_GUARDED_BY(mutex_);
};

}  // namespace vory::shell
