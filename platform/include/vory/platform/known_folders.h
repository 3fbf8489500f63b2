#pragma once
// The user's well-known folders. Linux answers from the XDG base and user directories:
//   home         $HOME, else the password database
//   data_home    $XDG_DATA_HOME when set to an absolute path, else ~/.local/share
//   config_home  $XDG_CONFIG_HOME when set to an absolute path, else ~/.config
//   downloads    XDG_DOWNLOAD_DIR from config_home/user-dirs.dirs, else ~/Downloads
//   videos       XDG_VIDEOS_DIR from config_home/user-dirs.dirs, else ~/Videos
// Relative XDG values are ignored, as the XDG base directory rules say. Nothing is created here.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vory::platform {

class KnownFolderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // Each throws KnownFolderError when the folder cannot be worked out (no home folder at all).
  virtual std::filesystem::path home() const = 0;
  virtual std::filesystem::path data_home() const = 0;
  virtual std::filesystem::path config_home() const = 0;
  virtual std::filesystem::path downloads() const = 0;
  virtual std::filesystem::path videos() const = 0;
};

// The program's own folders: data_home or config_home followed by the application identifier.
std::filesystem::path app_data_dir(const KnownFolders& folders);
std::filesystem::path app_config_dir(const KnownFolders& folders);

// Reads the environment (and user-dirs.dirs) at each call, so a test's environment applies.
std::unique_ptr<KnownFolders> make_known_folders();

// The same rules over a given environment lookup and home fallback (the password database's answer,
// or nullopt), for tests of the rules themselves.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::unique_ptr<KnownFolders> make_xdg_known_folders(EnvLookup env, std::optional<std::filesystem::path> passwd_home);

}  // namespace vory::platform
