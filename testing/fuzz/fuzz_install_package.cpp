// libFuzzer target over the updater's package installer: the bytes are the package (a tar, plain or
// gzip), installed as version 2.0.0 into a fresh install tree whose running version is 1.0.0. Whatever
// the package holds, nothing is written outside the tree, no link in the tree leads out of it, a refused
// package leaves the tree as it was (no half-extracted folder, `current` unchanged), and an installed one
// is complete.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "updater/install.h"

namespace {

namespace fs = std::filesystem;

// A private folder for the whole run, on a memory file system when there is one: every input writes
// and flushes a tree.
const fs::path& base() {
  static const fs::path* const dir = [] {
    std::string pattern = (fs::exists("/dev/shm") ? std::string("/dev/shm") : fs::temp_directory_path().string()) +
                          "/vory-fuzz-install-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    auto* d = new fs::path(pattern);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*dir, ec);
    });
    return d;
  }();
  return *dir;
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// True when `path`, with every link on the way resolved, lies inside `root`.
bool inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return true;  // a loop of links: unreachable, and so harmless
  const std::string r = root.string() + "/";
  return real == root || real.string().starts_with(r);
}

std::string current_target(const fs::path& root) {
  std::error_code ec;
  return fs::read_symlink(root / "current", ec).string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vory::desktop::updater;
  const fs::path root = fs::canonical(base()) / "root";
  const fs::path outside = fs::canonical(base()) / "outside";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::remove_all(outside, ec);
  const fs::path running = root / "versions" / "1.0.0";
  fs::create_directories(running / "bin");
  fs::create_directories(outside);
  write_file(running / "VERSION", "1.0.0\n");
  write_file(running / "bin" / "vory", "#!/bin/sh\n");
  ::chmod((running / "bin" / "vory").c_str(), 0755);
  fs::create_directory_symlink("versions/1.0.0", root / "current");

  bool installed = false;
  try {
    install_package(running / "bin" / "vory", std::string_view(reinterpret_cast<const char*>(data), size), "2.0.0");
    installed = true;
  } catch (const InstallError&) {}

  if (!fs::is_empty(outside)) __builtin_trap();
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec) && !inside(root, it->path())) __builtin_trap();
    if (it->path().filename().string().starts_with(".incoming-")) __builtin_trap();
  }
  if (installed) {
    if (current_target(root) != "versions/2.0.0") __builtin_trap();
    struct stat st {};
    const fs::path exe = root / "versions" / "2.0.0" / "bin" / "vory";
    if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) __builtin_trap();
  } else {
    if (current_target(root) != "versions/1.0.0") __builtin_trap();
    if (fs::exists(fs::symlink_status(root / "versions" / "2.0.0"))) __builtin_trap();
  }
  return 0;
}
