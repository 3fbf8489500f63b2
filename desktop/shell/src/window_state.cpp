#include "vory/shell/window_state.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "shell_log.h"

namespace vory::shell {

namespace {

// A coordinate or size that fits an int; none for anything else.
std::optional<int> int_field(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  const auto value = it->get<std::int64_t>();
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

WindowStateFile::WindowStateFile(std::filesystem::path path, std::vector<std::string> excluded)
    : path_(std::move(path)), excluded_(std::move(excluded)) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) {
    detail::log_warn("window state file " + path_.string() + " is unreadable; starting afresh");
    return;
  }
  for (const auto& [label, entry] : doc.items()) {
    if (!entry.is_object() || !tracks(label)) continue;
    auto x = int_field(entry, "x"), y = int_field(entry, "y");
    auto w = int_field(entry, "width"), h = int_field(entry, "height");
    if (!x || !y || !w || !h || *w <= 0 || *h <= 0) continue;
    WindowGeometry g{*x, *y, *w, *h, false};
    if (auto m = entry.find("maximized"); m != entry.end() && m->is_boolean()) g.maximized = m->get<bool>();
    entries_.emplace(label, g);
  }
}

bool WindowStateFile::tracks(std::string_view label) const {
  return std::find(excluded_.begin(), excluded_.end(), label) == excluded_.end();
}

std::optional<WindowGeometry> WindowStateFile::restore(std::string_view label) const {
  if (!tracks(label)) return std::nullopt;
  MutexLock lock(mutex_);
  auto it = entries_.find(label);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void WindowStateFile::remember(std::string_view label, const WindowGeometry& geometry) {
  if (!tracks(label) || geometry.width <= 0 || geometry.height <= 0) return;
  MutexLock lock(mutex_);
  entries_.insert_or_assign(std::string(label), geometry);
}

Outcome WindowStateFile::save() const {
  nlohmann::json doc = nlohmann::json::object();
  {
    MutexLock lock(mutex_);
    for (const auto& [label, g] : entries_)
      doc[label] = {{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
  }
  std::error_code ec;
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return Outcome::failure("cannot make the folder of " + path_.string() + ": " + ec.message());
  const std::filesystem::path tmp = path_.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << doc.dump(2) << '\n';
    out.flush();
    if (!out) return Outcome::failure("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, path_, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return Outcome::failure("cannot replace " + path_.string());
  }
  return Outcome::success();
}

}  // namespace vory::shell
