// Legacy binary workbooks through FreeXL, which reads the whole file and renders dates itself.
//
// FreeXL reads past its buffers on some damaged files (found by fuzzing), so it runs in a child process
// of its own: a crash or a hang there costs the one workbook, never the program.

#include <fcntl.h>
#include <freexl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "search/sheets/internal.h"

// Present only in sanitizer builds.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace vory::core::sheets {
namespace {

class Handle {
 public:
  ~Handle() {
    if (h_) freexl_close(h_);
  }
  const void** out() { return &h_; }
  const void* get() const { return h_; }

 private:
  const void* h_ = nullptr;
};

std::optional<std::string> read_here(const std::filesystem::path& path, std::size_t limit) {
  Handle handle;
  const int opened = freexl_open(path.c_str(), handle.out());
  if (opened != FREEXL_OK || !handle.get()) return std::nullopt;
  unsigned int info = 0;
  if (freexl_get_info(handle.get(), FREEXL_BIFF_PASSWORD, &info) != FREEXL_OK || info != FREEXL_BIFF_PLAIN)
    return std::nullopt;
  unsigned int sheets = 0;
  if (freexl_get_info(handle.get(), FREEXL_BIFF_SHEET_COUNT, &sheets) != FREEXL_OK || sheets == 0) return std::nullopt;
  if (freexl_select_active_worksheet(handle.get(), 0) != FREEXL_OK) return std::nullopt;
  unsigned int rows = 0;
  unsigned short columns = 0;
  if (freexl_worksheet_dimensions(handle.get(), &rows, &columns) != FREEXL_OK) return std::nullopt;
  SheetText text(limit);
  for (unsigned int r = 0; r < rows; ++r) {
    for (unsigned short c = 0; c < columns; ++c) {
      FreeXL_CellValue cell;
      if (freexl_get_cell_value(handle.get(), r, c, &cell) != FREEXL_OK) return std::nullopt;
      switch (cell.type) {
        case FREEXL_CELL_INT:
          text.cell(std::to_string(cell.value.int_value));
          break;
        case FREEXL_CELL_DOUBLE:
          text.cell(number_text(cell.value.double_value));
          break;
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
        case FREEXL_CELL_DATE:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME:
          if (cell.value.text_value) text.cell(cell.value.text_value);
          break;
        default:
          break;
      }
    }
    text.end_row();
    if (text.full()) break;
  }
  return text.take();
}

// A reader that takes longer than this is stuck on a damaged file.
constexpr auto kChildTimeLimit = std::chrono::seconds(20);
// The child's answer: the text (at most the limit and one row of 256 full cells) and nothing else.
constexpr std::size_t kChildSlackBytes = 16u << 20;

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> xls_first_sheet(const std::filesystem::path& path, std::size_t limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // A sanitizer report in the child ends the child alone; the parent's callbacks (a fuzzer's crash
    // recorder) are not the child's to run.
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(nullptr);
    std::optional<std::string> text = read_here(path, limit);
    ::_exit(text && write_all(fds[1], *text) ? 0 : 1);
  }
  ::close(fds[1]);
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
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace vory::core::sheets
