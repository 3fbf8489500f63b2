// Helper programs of the X11 tests: started with the test's environment, standard output optionally sent
// to a pipe, and killed at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vory::desktop::test {

// The program args[0] (a path) with those arguments; -1 when it cannot be started.
inline pid_t spawn(const std::vector<std::string>& args, int out_fd = -1) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// What the shell command prints on its standard output.
inline std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// The running PulseAudio server's address, from `pactl info`; empty when none answers.
inline std::string pulse_server_address() {
  const std::string info = output_of("pactl info");
  const auto at = info.find("Server String: ");
  if (at == std::string::npos) return {};
  return info.substr(at + 15, info.find('\n', at) - at - 15);
}

// Kills and reaps it; nothing for a pid that never started.
inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Runs `args`, waits for the line `want` on its standard output, and leaves it running; -1 when the line
// never comes.
inline pid_t spawn_until(const std::vector<std::string>& args, const std::string& want) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  const pid_t pid = spawn(args, p[1]);
  ::close(p[1]);
  std::string line;
  char c = 0;
  while (::read(p[0], &c, 1) == 1) {
    if (c != '\n') {
      line += c;
    } else if (line == want) {
      break;
    } else {
      line.clear();
    }
  }
  ::close(p[0]);
  return line == want ? pid : -1;
}

}  // namespace vory::desktop::test
