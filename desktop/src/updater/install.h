#pragma once
// Installation on Linux. The program lives in an install tree:
//
//   <root>/versions/<version>/   one folder per installed version, `VERSION` and `bin/vory` inside
//   <root>/current               a symlink to one of them; the desktop entry starts current/bin/vory
//
// A package is a gzip tar of one such version folder. Installing extracts the verified bytes from memory
// into a fresh private folder under versions/, checks it, renames it into place and swaps `current` with
// a rename, so `current` always names a complete version. The previous version is kept for a rollback:
// a marker written before the swap is removed once the new version's setup step ends, and a start that
// finds the marker left by an earlier start of the same version goes back to the previous one.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vory::desktop::updater {

class InstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct InstallTree {
  std::filesystem::path root;
  std::string running;  // the name of the version folder the program was started from
};

// The tree `executable` (the program's resolved path) belongs to, or nothing when it is not
// <root>/versions/<name>/bin/vory with <root>/current a symlink.
std::optional<InstallTree> install_tree_of(const std::filesystem::path& executable);

// Installs `package` (a gzip tar) as `version` into the tree of `executable`. Throws InstallError.
void install_package(const std::filesystem::path& executable, std::string_view package, const std::string& version);

// The program a relaunch starts: <root>/current/bin/vory.
std::filesystem::path install_relaunch_target(const InstallTree& tree);

// The program the desktop entries (link handler, start at sign-in) start: <root>/current/bin/vory when
// `executable` runs from an install tree, whose version folder a later update may delete; else
// `executable` itself.
std::filesystem::path install_entry_program(const std::filesystem::path& executable);

// At the very start: removes leftover .incoming-* folders and acts on the rollback marker. Gives the
// program to execute instead of going on (the previous version, `current` already swapped back), or
// nothing. Never throws; a tree it cannot read is left alone.
std::optional<std::filesystem::path> install_tree_startup(const std::filesystem::path& executable);

// The setup step of this version ended: the rollback marker goes.
void install_tree_setup_done(const std::filesystem::path& executable);

}  // namespace vory::desktop::updater
