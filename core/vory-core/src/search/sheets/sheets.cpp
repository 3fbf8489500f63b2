#include "search/sheets/sheets.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zip.h>

#include "search/sheets/internal.h"

namespace vory::core::sheets {

// ---- row text -----------------------------------------------------------------------------------------

void SheetText::cell(std::string_view text) {
  if (text.empty()) return;
  if (!row_.empty()) row_.push_back('\t');
  row_.append(text);
}

void SheetText::end_row() {
  if (row_.empty()) return;
  out_.append(row_);
  out_.push_back('\n');
  row_.clear();
}

// ---- zip archive --------------------------------------------------------------------------------------

std::unique_ptr<ZipArchive> ZipArchive::open(const std::filesystem::path& path) {
  int error = 0;
  zip* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) return nullptr;
  return std::unique_ptr<ZipArchive>(new ZipArchive(archive));
}

std::unique_ptr<ZipArchive> ZipArchive::open(std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_error_fini(&error);
  if (!source) return nullptr;
  zip_error_init(&error);
  zip* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return nullptr;
  }
  return std::unique_ptr<ZipArchive>(new ZipArchive(archive));
}

ZipArchive::~ZipArchive() { zip_discard(archive_); }

bool ZipArchive::has(const std::string& name) const { return zip_name_locate(archive_, name.c_str(), 0) >= 0; }

std::optional<std::string> ZipArchive::read(const std::string& name, std::size_t cap) const {
  std::unique_ptr<Stream> s = stream(name);
  if (!s) return std::nullopt;
  std::string out;
  if (!s->fill(out, cap + 1) || !s->at_end() || out.size() > cap) return std::nullopt;
  return out;
}

std::unique_ptr<ZipArchive::Stream> ZipArchive::stream(const std::string& name) const {
  zip_file* file = zip_fopen(archive_, name.c_str(), 0);
  if (!file) return nullptr;
  return std::unique_ptr<Stream>(new Stream(file));
}

ZipArchive::Stream::~Stream() { zip_fclose(file_); }

bool ZipArchive::Stream::fill(std::string& buffer, std::size_t upto) {
  constexpr std::size_t kChunk = 64u << 10;
  while (!at_end_ && buffer.size() < upto) {
    const std::size_t want = std::min(kChunk, upto - buffer.size());
    const std::size_t old = buffer.size();
    buffer.resize(old + want);
    const zip_int64_t n = zip_fread(file_, buffer.data() + old, want);
    if (n < 0) {
      buffer.resize(old);
      return false;
    }
    buffer.resize(old + static_cast<std::size_t>(n));
    if (n == 0) at_end_ = true;
  }
  return true;
}

// ---- display texts ------------------------------------------------------------------------------------

std::string number_text(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2));
}

}  // namespace

std::string serial_date_text(double serial, DateKind kind, bool epoch_1904) {
  // Serial numbers far outside the calendar are no date; they keep their number.
  if (!std::isfinite(serial) || serial < 0 || serial > 2958466.0) return number_text(serial);
  double whole = std::floor(serial);
  auto seconds = static_cast<std::int64_t>(std::llround((serial - whole) * 86400.0));
  if (seconds >= 86400) {
    seconds -= 86400;
    whole += 1;
  }
  auto days = static_cast<std::int64_t>(whole);
  // Days from 1970-01-01: the 1900 system counts a 29 February 1900 that never was, so serials before
  // it are one day later than the epoch 1899-12-30 gives.
  std::int64_t unix_days;
  if (epoch_1904) {
    unix_days = days - 24107;
  } else {
    unix_days = days - 25569;
    if (days < 61) unix_days += 1;
  }
  char buf[48];
  const int hh = static_cast<int>(seconds / 3600), mm = static_cast<int>(seconds / 60 % 60),
            ss = static_cast<int>(seconds % 60);
  if (kind == DateKind::time) {
    // A duration may pass 24 hours; its days count as hours.
    std::snprintf(buf, sizeof buf, "%02lld:%02d:%02d", static_cast<long long>(days * 24 + hh), mm, ss);
    return buf;
  }
  int y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(unix_days, y, m, d);
  if (kind == DateKind::date_time) {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", y, m, d, hh, mm, ss);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m, d);
  }
  return buf;
}

DateKind date_kind_of_format(std::string_view code) {
  // Only the first section counts (positive numbers).
  bool date = false, time = false, month_or_minute = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == ';') break;
    if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (c == '\\' || c == '_' || c == '*') {
      ++i;
      continue;
    }
    if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      const std::string_view inner = code.substr(i + 1, close - i - 1);
      // Elapsed hours, minutes or seconds; colours and conditions are no date.
      if (!inner.empty() && (inner[0] == 'h' || inner[0] == 'H' || inner[0] == 's' || inner[0] == 'S' ||
                             inner[0] == 'm' || inner[0] == 'M'))
        time = true;
      i = close;
      continue;
    }
    switch (c) {
      case 'y':
      case 'Y':
      case 'd':
      case 'D':
        date = true;
        break;
      case 'h':
      case 'H':
      case 's':
      case 'S':
        time = true;
        break;
      case 'm':
      case 'M':
        month_or_minute = true;
        break;
      default:
        break;
    }
  }
  if (code.size() >= 7 && (code.substr(0, 7) == "General" || code.substr(0, 7) == "general")) return DateKind::none;
  if (date && time) return DateKind::date_time;
  if (date) return DateKind::date;
  if (time) return DateKind::time;
  if (month_or_minute) return DateKind::date;
  return DateKind::none;
}

DateKind date_kind_of_builtin(std::uint32_t id) {
  if (id >= 14 && id <= 17) return DateKind::date;
  if ((id >= 18 && id <= 21) || (id >= 45 && id <= 47)) return DateKind::time;
  if (id == 22) return DateKind::date_time;
  // East Asian built-in date formats.
  if ((id >= 27 && id <= 31) || (id >= 34 && id <= 36) || (id >= 50 && id <= 58)) return DateKind::date;
  if (id == 32 || id == 33) return DateKind::time;
  return DateKind::none;
}

// ---- entry points -------------------------------------------------------------------------------------

std::optional<Format> format_for_extension(std::string_view extension) {
  if (extension == "xls") return Format::xls;
  if (extension == "xlsx" || extension == "xlsm") return Format::xlsx;
  if (extension == "ods") return Format::ods;
  return std::nullopt;
}

namespace {

std::optional<std::string> from_zip(const ZipArchive& archive, Format format, std::size_t limit) {
  switch (format) {
    case Format::xlsx:
      return xlsx_first_sheet(archive, limit);
    case Format::ods:
      return ods_first_sheet(archive, limit);
    case Format::xlsb:
      return xlsb_first_sheet(archive, limit);
    case Format::xls:
      break;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// An open descriptor, closed on destruction.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int open_regular_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK a FIFO waits for a writer forever; a device node is no document either.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> first_sheet_text(const std::filesystem::path& given, Format format, std::size_t limit) {
  // The readers open the file that was checked, not whatever the name points at by then.
  Fd fd(open_regular_file(given));
  if (fd.get() < 0) return std::nullopt;
  const std::filesystem::path path = "/proc/self/fd/" + std::to_string(fd.get());
  try {
    if (format == Format::xls) return xls_first_sheet(fd.get(), limit);
    std::unique_ptr<ZipArchive> archive = ZipArchive::open(path);
    if (!archive) return std::nullopt;
    return from_zip(*archive, format, limit);
  } catch (const std::exception&) {
    // Out of memory on a hostile file, or a damaged part the parser refused: not a workbook.
    return std::nullopt;
  }
}

std::optional<std::string> first_sheet_text(const std::filesystem::path& path, std::string_view extension,
                                            std::size_t limit) {
  // One check of the file up front: trying four formats must not wait on a FIFO four times.
  {
    Fd fd(open_regular_file(path));
    if (fd.get() < 0) return std::nullopt;
  }
  if (std::optional<Format> f = format_for_extension(extension)) return first_sheet_text(path, *f, limit);
  for (Format f : kTryOrder) {
    if (auto text = first_sheet_text(path, f, limit)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> first_sheet_text(std::span<const std::uint8_t> bytes, Format format, std::size_t limit) {
  try {
    if (format == Format::xls) {
      char name[] = "/tmp/vory-xls-XXXXXX";
      const int fd = mkstemp(name);
      if (fd < 0) return std::nullopt;
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
      std::optional<std::string> text;
      if (done == bytes.size()) text = first_sheet_text(std::filesystem::path(name), Format::xls, limit);
      ::unlink(name);
      return text;
    }
    std::unique_ptr<ZipArchive> archive = ZipArchive::open(bytes);
    if (!archive) return std::nullopt;
    return from_zip(*archive, format, limit);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vory::core::sheets
