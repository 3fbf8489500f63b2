#include "frontmost.h"

#include <unicode/unistr.h>

#include "layers.h"
#include "vory/base/utf8.h"

namespace vory::input {
namespace {

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Window titles are kept to 511 UTF-16 units, as a 512-unit buffer with its terminator holds.
constexpr std::size_t kTitleUnits = 511;

std::string title_cut(std::string_view title) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < title.size()) {
    std::size_t next = pos;
    auto c = utf8::decode_at(title, next);
    if (!c) break;
    const std::size_t n = *c > 0xFFFF ? 2 : 1;
    if (units + n > kTitleUnits) break;
    units += n;
    pos = next;
  }
  return std::string(title.substr(0, pos));
}

}  // namespace

std::string image_file_stem(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (file == "..") return std::string(file);
  const std::size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(file);
  return std::string(file.substr(0, dot));
}

std::optional<FrontmostApp> frontmost_app(platform::Foreground& foreground, bool include_title) {
  auto window = foreground.foreground(include_title);
  if (!window || window->pid == 0) return std::nullopt;
  FrontmostApp app;
  app.pid = window->pid;
  if (window->path) {
    app.path = utf8::make_valid(*window->path);
    app.name = unicode_lower(utf8::make_valid(image_file_stem(*window->path)));
    app.app_id = app.name;
  }
  if (include_title && window->title && !window->title->empty())
    app.title = title_cut(utf8::make_valid(*window->title));
  return app;
}

std::optional<FrontmostApp> frontmost_app(bool include_title) {
  auto layer = input_layers().foreground;
  if (!layer) return std::nullopt;
  return frontmost_app(*layer, include_title);
}

}  // namespace vory::input
