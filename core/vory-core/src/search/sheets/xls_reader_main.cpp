// vory-xls-reader PATH LIMIT: writes the first sheet of the legacy binary workbook at PATH to its
// standard output as tab-separated lines, stopping once the text is longer than LIMIT bytes. Exit
// status 0 when the text is complete on the output, 1 for every failure (nothing to rely on then).
// FreeXL reads the whole file and renders dates itself.
#include <fcntl.h>
#include <freexl.h>
#include <unistd.h>

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "search/sheets/internal.h"

namespace {

using namespace vory::core::sheets;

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

std::optional<std::string> read_workbook(const std::filesystem::path& path, std::size_t limit) {
  {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    const bool fit = xls_directory_names_fit(file);
    ::close(file);
    // FreeXL would read past its buffer on this file.
    if (!fit) return std::nullopt;
  }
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

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// A sanitizer's default exit status is the reader's own failure status; the fuzz target tells them apart
// by this one. Options given in the environment still apply beside it.
extern "C" const char* __asan_default_options() { return "exitcode=86:print_suppressions=0:allow_user_segv_handler=1"; }
extern "C" const char* __ubsan_default_options() { return "exitcode=86"; }
static_assert(kXlsReaderSanitizerExit == 86);
// FreeXL's own faults on damaged files, which the separate process exists to contain: its record readers
// copy string lengths the file states without checking them against the record (heap reads past the
// record buffer, seen through the memcpy interceptor), and it leaks its mini stream buffer when the
// stream's sector chain breaks off early (valgrind sees the same block definitely lost). The library is
// built without the sanitizer and without symbols, so its module is the narrowest match; every report
// from our own code, and any crash, still stops the reader.
extern "C" const char* __asan_default_suppressions() { return "interceptor_via_lib:libfreexl.so\n"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libfreexl.so\n"; }

namespace {

// The same record readers also read far enough past the record to leave the mapped heap, which is a
// SIGSEGV and not a report. A fault with FreeXL on the stack is that one; our code calls nothing back from
// it, so a fault anywhere else is ours and still ends the reader by the signal. Only the fuzz build asks:
// the program takes any crash of the reader for an unreadable workbook.
bool freexl_on_stack() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "libfreexl.so")) return true;
  }
  return false;
}

struct sigaction sanitizer_segv {};
struct sigaction sanitizer_bus {};

// Returning puts the sanitizer's handler back and runs the faulting instruction again, so a fault of ours
// is reported as before.
void on_fault(int signal, siginfo_t*, void*) {
  if (freexl_on_stack()) ::_exit(kXlsReaderFreeXlFaultExit);
  ::sigaction(signal, signal == SIGBUS ? &sanitizer_bus : &sanitizer_segv, nullptr);
}

void watch_faults() {
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGSEGV, &action, &sanitizer_segv);
  ::sigaction(SIGBUS, &action, &sanitizer_bus);
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  watch_faults();
#endif
  if (argc != 3) return 1;
  std::size_t limit = 0;
  const char* end = argv[2] + std::strlen(argv[2]);
  const auto [at, error] = std::from_chars(argv[2], end, limit);
  if (error != std::errc() || at != end || at == argv[2]) return 1;
  const std::optional<std::string> text = read_workbook(argv[1], limit);
  return text && write_all(STDOUT_FILENO, *text) ? 0 : 1;
}
