#include "app/app_icons.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "vory/base/base64.h"
#include "search/search.h"
#include "text/text.h"
#include "vory/base/thread_annotations.h"

namespace vory::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// Bigger icons read better in the pages; the first size that exists wins.
constexpr const char* kSizes[] = {"128x128", "96x96", "64x64", "48x48", "256x256",
                                  "512x512", "32x32", "24x24", "16x16"};
constexpr std::uintmax_t kLargestIcon = 4 * 1024 * 1024;

std::string trimmed(std::string_view s) { return std::string(core::trim_unicode(s)); }

// Candidates, cache keys and the names the probe answers are all fully lower-cased, the same way as the
// recent-apps list that looks the probe's answers up.
std::string lower(std::string_view s) { return core::unicode_lower(s); }

std::optional<std::string> read_png(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kLargestIcon || size < kPngSignature.size()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  if (!in || !bytes.starts_with(kPngSignature)) return std::nullopt;  // SVG and other formats: a miss
  return bytes;
}

struct DesktopEntry {
  std::string icon;
  std::string exec_program;  // the Exec line's program, base name, lower case
  std::string wm_class;      // lower case
};

// The [Desktop Entry] group's Icon, Exec and StartupWMClass.
std::optional<DesktopEntry> read_entry(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  DesktopEntry e;
  bool in_group = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trimmed(std::string_view(line).substr(0, eq));
    const std::string value = trimmed(std::string_view(line).substr(eq + 1));
    if (key == "Icon") {
      e.icon = value;
    } else if (key == "StartupWMClass") {
      e.wm_class = lower(value);
    } else if (key == "Exec") {
      std::string program = value.substr(0, value.find(' '));
      program.erase(std::remove(program.begin(), program.end(), '"'), program.end());
      e.exec_program = lower(fs::path(program).filename().string());
    }
  }
  if (e.icon.empty()) return std::nullopt;
  return e;
}

// The entry's own name, and its last dotted part (org.gnome.Calculator -> calculator).
bool entry_name_matches(const fs::path& file, const std::string& candidate) {
  const std::string stem = lower(file.stem().string());
  if (stem == candidate) return true;
  const auto dot = stem.rfind('.');
  return dot != std::string::npos && stem.substr(dot + 1) == candidate;
}

std::optional<std::string> icon_name_for(const std::string& candidate, const std::vector<fs::path>& data_dirs) {
  for (const fs::path& dir : data_dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir / "applications", ec), end;
    if (ec) continue;
    std::optional<std::string> weak;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& file = it->path();
      if (file.extension() != ".desktop") continue;
      auto entry = read_entry(file);
      if (!entry) continue;
      if (entry_name_matches(file, candidate)) return entry->icon;
      if (!weak && (entry->exec_program == candidate || entry->wm_class == candidate)) weak = entry->icon;
    }
    if (weak) return weak;
  }
  return std::nullopt;
}

std::optional<std::string> icon_file_for(const std::string& icon, const std::vector<fs::path>& data_dirs) {
  if (icon.empty() || icon.find("..") != std::string::npos) return std::nullopt;
  if (fs::path(icon).is_absolute()) return read_png(icon);
  if (icon.find('/') != std::string::npos) return std::nullopt;
  for (const fs::path& dir : data_dirs) {
    // hicolor first: every theme falls back to it.
    std::vector<fs::path> themes{dir / "icons" / "hicolor"};
    std::error_code ec;
    for (fs::directory_iterator it(dir / "icons", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory() && it->path().filename() != "hicolor") themes.push_back(it->path());
    for (const fs::path& theme : themes)
      for (const char* size : kSizes)
        if (auto png = read_png(theme / size / "apps" / (icon + ".png"))) return png;
    if (auto png = read_png(dir / "pixmaps" / (icon + ".png"))) return png;
  }
  return std::nullopt;
}

std::optional<std::string> candidate_of(std::string_view text) {
  std::string s = trimmed(text);
  const auto slash = s.find_last_of("\\/");
  if (slash != std::string::npos) s = s.substr(slash + 1);
  s = trimmed(s);
  if (s.ends_with(".exe") || s.ends_with(".EXE")) s.resize(s.size() - 4);
  s = lower(trimmed(s));
  if (s.empty() || s.find_first_of("<>:\"|?*") != std::string::npos) return std::nullopt;
  return s;
}

Mutex g_cache_mutex;
std::map<std::string, std::optional<std::string>> g_cache VORY_GUARDED_BY(g_cache_mutex);

}  // namespace

std::string app_icon_cache_key(std::string_view name, std::optional<std::string_view> bundle) {
  return lower(bundle ? trimmed(*bundle) : std::string()) + "|" + lower(trimmed(name));
}

std::vector<std::string> app_icon_candidates(std::string_view name, std::optional<std::string_view> bundle) {
  std::vector<std::string> out;
  if (bundle && !trimmed(*bundle).empty())
    if (auto c = candidate_of(*bundle)) out.push_back(*c);
  if (auto c = candidate_of(name)) out.push_back(*c);
  return out;
}

std::vector<fs::path> app_icon_data_dirs() {
  std::vector<fs::path> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home) {
    dirs.emplace_back(data_home);
  } else if (home && *home) {
    dirs.push_back(fs::path(home) / ".local" / "share");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  std::stringstream split(list);
  for (std::string d; std::getline(split, d, ':');)
    if (!d.empty()) dirs.emplace_back(d);
  return dirs;
}

std::optional<std::string> app_icon_search(const std::vector<std::string>& candidates,
                                           const std::vector<fs::path>& data_dirs) {
  for (const std::string& candidate : candidates) {
    const std::string icon = icon_name_for(candidate, data_dirs).value_or(candidate);
    if (auto png = icon_file_for(icon, data_dirs)) return png_data_url(*png);
  }
  return std::nullopt;
}

std::optional<std::string> app_icon_for_program(std::string_view name, std::optional<std::string_view> bundle) {
  if (bundle && trimmed(*bundle).empty()) bundle.reset();
  if (trimmed(name).empty() && !bundle) return std::nullopt;
  const std::string key = app_icon_cache_key(name, bundle);
  {
    MutexLock lock(g_cache_mutex);
    if (auto it = g_cache.find(key); it != g_cache.end()) return it->second;
  }
  // Searched without the lock: two callers missing the same key both search, and store equal values.
  std::optional<std::string> result = app_icon_search(app_icon_candidates(name, bundle), app_icon_data_dirs());
  MutexLock lock(g_cache_mutex);
  g_cache.insert_or_assign(key, result);
  return result;
}

std::optional<std::string> app_icon_probe(std::string_view name) {
  if (!app_icon_for_program(name, std::nullopt)) return std::nullopt;
  return lower(name);
}

std::string png_data_url(std::string_view png) {
  std::string out = "data:image/png;base64,";
  base64::encode_append(out, png);
  return out;
}

}  // namespace vory::desktop
