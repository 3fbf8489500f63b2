// Legacy binary workbooks through the reader program vory-xls-reader (xls_reader_main.cpp).
//
// FreeXL reads past its buffers on some damaged files (found by fuzzing), so it runs in a program of
// its own: a crash or a hang there costs the one workbook, never the program. The program is started
// with posix_spawn, not fork: a forked copy of a process with dozens of threads and a large mapped
// model may only make async-signal-safe calls, and reading a workbook is not one.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "search/sheets/internal.h"

extern char** environ;

namespace vory::core::sheets {
namespace {

// A reader that takes longer than this is stuck on a damaged file.
constexpr auto kChildTimeLimit = std::chrono::seconds(20);
// The child's answer: the text (at most the limit and one row of 256 full cells) and nothing else.
constexpr std::size_t kChildSlackBytes = 16u << 20;

std::mutex reader_mutex;
std::filesystem::path reader_program;  // guarded by reader_mutex; empty: beside the executable

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// The compound file's layout as FreeXL reads it: a 512-byte header, then sectors of 512 or 4096 bytes, the
// directory a run of 128-byte entries with the name's byte length at 64.
constexpr std::size_t kHeaderBytes = 512;
constexpr std::size_t kSectorShiftAt = 0x1E;
constexpr std::size_t kDirectoryStartAt = 0x30;
constexpr std::size_t kEntryBytes = 128;
constexpr std::size_t kNameSizeAt = 64;
constexpr unsigned kNameFieldBytes = 64;

std::uint32_t little_endian(const std::uint8_t* at, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = bytes; i-- > 0;) v = (v << 8) | at[i];
  return v;
}

bool read_whole(int file, std::uint8_t* into, std::size_t bytes, off_t at) {
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::pread(file, into + done, bytes - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool xls_directory_names_fit(int file) {
  std::uint8_t header[kHeaderBytes];
  if (!read_whole(file, header, sizeof header, 0)) return false;
  const std::uint32_t shift = little_endian(header + kSectorShiftAt, 2);
  if (shift != 9 && shift != 12) return false;  // FreeXL refuses any other sector size before the directory
  const std::uint32_t sector_size = 1u << shift;
  // FreeXL's offset of the directory sector is computed in 32 bits, wrapping on a huge sector index.
  const std::uint32_t where = (little_endian(header + kDirectoryStartAt, 4) + 1) * sector_size;
  std::uint8_t sector[4096];
  if (!read_whole(file, sector, sector_size, static_cast<off_t>(where))) return false;
  for (std::size_t entry = 0; entry < sector_size; entry += kEntryBytes) {
    if (little_endian(sector + entry + kNameSizeAt, 2) > kNameFieldBytes) return false;
  }
  return true;
}

void set_xls_reader(std::filesystem::path program) {
  std::lock_guard lock(reader_mutex);
  reader_program = std::move(program);
}

std::filesystem::path xls_reader() {
  {
    std::lock_guard lock(reader_mutex);
    if (!reader_program.empty()) return reader_program;
  }
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path() / kXlsReaderName;
}

std::optional<std::string> xls_first_sheet(int file, std::size_t limit) {
  const std::filesystem::path program = xls_reader();
  if (program.empty()) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  SpawnActions actions;
  // The child reads the checked file as its input and answers on the pipe; it gets no other descriptor
  // of ours.
  if (!actions.ok() || ::posix_spawn_file_actions_adddup2(actions.get(), file, STDIN_FILENO) != 0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), fds[1], STDOUT_FILENO) != 0 ||
      ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  std::string program_text = program.string();
  std::string path_text = "/proc/self/fd/0";
  std::string limit_text = std::to_string(limit);
  char* argv[] = {program_text.data(), path_text.data(), limit_text.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program_text.c_str(), actions.get(), nullptr, argv, environ);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  bool ok = true;
  const auto deadline = std::chrono::steady_clock::now() + kChildTimeLimit;
  char buf[64 * 1024];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ok = false;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = false;
      break;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit + kChildSlackBytes) {
      ok = false;
      break;
    }
  }
  ::close(fds[0]);
  if (!ok) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // The program's answer to a reader that crashed is right (the workbook is unreadable), but under the
  // fuzzer the crash is the finding: stop so that the input is kept. A reader we killed is not one, nor a
  // fault the reader found inside FreeXL (kXlsReaderFreeXlFaultExit, a refusal below).
  if (ok && (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == kXlsReaderSanitizerExit))) {
    if (WIFSIGNALED(status))
      std::fprintf(stderr, "%s ended by signal %d\n", program_text.c_str(), WTERMSIG(status));
    else
      std::fprintf(stderr, "%s stopped by a sanitizer report\n", program_text.c_str());
    std::abort();
  }
#endif
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace vory::core::sheets
