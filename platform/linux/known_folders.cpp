#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

#include "vory/platform/known_folders.h"

namespace vory::platform {
namespace {

namespace fs = std::filesystem;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// One value of user-dirs.dirs: a double-quoted path that is absolute or starts with $HOME; backslash
// escapes a character. Anything else is not a valid entry and is skipped, as xdg-user-dirs does.
std::optional<fs::path> parse_user_dir(std::string_view value, const fs::path& home) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    text += value[i];
  }
  constexpr std::string_view kHome = "$HOME";
  if (text.rfind(kHome, 0) == 0) {
    std::string_view rest = std::string_view(text).substr(kHome.size());
    if (!rest.empty() && rest.front() != '/') return std::nullopt;  // "$HOMEX" is not home
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest.empty() ? home : home / fs::path(rest);
  }
  if (!text.empty() && text.front() == '/') return fs::path(text);
  return std::nullopt;
}

class XdgKnownFolders final : public KnownFolders {
 public:
  XdgKnownFolders(EnvLookup env, std::optional<fs::path> passwd_home)
      : env_(std::move(env)), passwd_home_(std::move(passwd_home)) {}

  fs::path home() const override {
    if (auto h = env_("HOME"); h && !h->empty()) return *h;
    if (passwd_home_ && !passwd_home_->empty()) return *passwd_home_;
    throw KnownFolderError("no home folder: HOME is not set and the password database has no entry");
  }

  fs::path data_home() const override { return base_dir("XDG_DATA_HOME", ".local/share"); }
  fs::path config_home() const override { return base_dir("XDG_CONFIG_HOME", ".config"); }
  fs::path downloads() const override { return user_dir("XDG_DOWNLOAD_DIR", "Downloads"); }
  fs::path videos() const override { return user_dir("XDG_VIDEOS_DIR", "Videos"); }

 private:
  fs::path base_dir(const char* var, const char* fallback) const {
    if (auto v = env_(var); v && !v->empty() && fs::path(*v).is_absolute()) return *v;
    return home() / fallback;
  }

  fs::path user_dir(std::string_view key, const char* fallback) const {
    const fs::path h = home();
    std::optional<fs::path> found;
    std::ifstream in(config_home() / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      const std::string_view l = trim(line);
      if (l.empty() || l.front() == '#') continue;
      const auto eq = l.find('=');
      if (eq == std::string_view::npos || trim(l.substr(0, eq)) != key) continue;
      // Later lines win, as when the file is sourced by a shell.
      if (auto p = parse_user_dir(trim(l.substr(eq + 1)), h)) found = std::move(p);
    }
    return found ? *found : h / fallback;
  }

  EnvLookup env_;
  std::optional<fs::path> passwd_home_;
};

std::optional<fs::path> passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr) {
    return std::nullopt;
  }
  return fs::path(result->pw_dir);
}

}  // namespace

std::unique_ptr<KnownFolders> make_xdg_known_folders(EnvLookup env, std::optional<fs::path> passwd_home) {
  return std::make_unique<XdgKnownFolders>(std::move(env), std::move(passwd_home));
}

std::unique_ptr<KnownFolders> make_known_folders() {
  return make_xdg_known_folders(
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        return v ? std::optional<std::string>(v) : std::nullopt;
      },
      passwd_home());
}

}  // namespace vory::platform
