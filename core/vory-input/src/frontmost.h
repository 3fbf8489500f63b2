#pragma once
// The application the user works in: the owner of the foreground window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vory/platform/foreground.h"

namespace vory::input {

struct FrontmostApp {
  std::string app_id;               // the same text as `name`
  std::string name;                 // the lower-cased file stem of the process image; empty when unknown
  std::optional<std::string> path;  // the image's full path
  std::optional<std::string> title;
  std::optional<std::uint32_t> pid;
  bool operator==(const FrontmostApp&) const = default;
};

// The stem of an image file's name: the part before its last full stop, except that a name whose only
// full stop is its first character, and "..", are kept whole.
std::string image_file_stem(std::string_view path);

// Nothing when there is no foreground window or its process is unknown. Never fails otherwise.
std::optional<FrontmostApp> frontmost_app(platform::Foreground& foreground, bool include_title);
// Through the installed foreground layer; nothing without one.
std::optional<FrontmostApp> frontmost_app(bool include_title);

}  // namespace vory::input
