// A `zenity --entry` for the X11 tests and benchmarks that type or paste into a focused text field.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "vory/testing/eventually.h"

extern char** environ;

namespace vory::desktop::test {

// A `zenity --entry` with the input focus; what it prints when submitted goes to a file.
class FocusedEntry {
 public:
  FocusedEntry(const std::filesystem::path& dir, const std::string& title) : out_(dir / (title + ".out")) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args{"zenity", "--entry", "--title=" + title, "--text=" + title};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "zenity", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ > 0)
      focused_ = std::system(("timeout 20 xdotool search --sync --onlyvisible --name " + title +
                              " windowfocus --sync >/dev/null 2>&1")
                                 .c_str()) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~FocusedEntry() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FocusedEntry(const FocusedEntry&) = delete;
  FocusedEntry& operator=(const FocusedEntry&) = delete;
  bool focused() const { return focused_; }
  // Presses Return and answers what zenity printed.
  std::string submit() {
    if (pid_ <= 0 || std::system("xdotool key Return") != 0) return {};
    (void)vory::testing::eventually([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                                    std::chrono::seconds(5), std::chrono::milliseconds(10));
    pid_ = -1;
    std::ifstream in(out_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  bool focused_ = false;
};

}  // namespace vory::desktop::test
