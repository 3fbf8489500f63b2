// Temporary folders and environment overrides, so a test never touches the user's real folders.
//
//   TestHomes homes;                      // XDG_DATA_HOME, XDG_CONFIG_HOME, HOME inside a temp folder,
//   homes.env().set("VORY_API_URL", server.base_url());   // every VORY_* cleared, more set per test
//
// The environment is process-wide and setenv is not thread-safe: change it only while no other thread
// of the test reads it (before starting what is tested, and after stopping it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vory::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vory-test");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
  // Creates a sub-folder (with parents) and returns its path.
  std::filesystem::path make_dir(const std::filesystem::path& rel) const;

 private:
  void remove() noexcept;
  std::filesystem::path path_;
};

// Sets and unsets environment variables for its lifetime; the destructor puts back every variable it
// touched as it was before the first change, in reverse order.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);
  // Unsets every variable whose name begins with `prefix` (such as "VORY_").
  ScopedEnv& unset_prefixed(std::string_view prefix);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temporary home: HOME, XDG_DATA_HOME and XDG_CONFIG_HOME point at folders inside one TempDir, and
// every VORY_* variable is cleared; all restored on destruction.
class TestHomes {
 public:
  TestHomes();
  const TempDir& dir() const { return dir_; }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path data_home() const { return dir_ / "data"; }
  std::filesystem::path config_home() const { return dir_ / "config"; }
  ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace vory::testing
