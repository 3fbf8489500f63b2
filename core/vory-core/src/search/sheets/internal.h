// What the three readers share: the row text builder and the zip archive over libzip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "search/sheets/sheets.h"

struct zip;
struct zip_file;

namespace vory::core::sheets {

// Builds the tab-separated text: empty cells are dropped, a row without text adds nothing.
class SheetText {
 public:
  explicit SheetText(std::size_t limit) : limit_(limit) {}
  void cell(std::string_view text);
  void end_row();
  // More than the limit is held: the caller stops reading.
  bool full() const { return out_.size() + row_.size() > limit_; }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::size_t limit_;
  std::string out_;
  std::string row_;
};

class ZipArchive {
 public:
  static std::unique_ptr<ZipArchive> open(const std::filesystem::path& path);
  // The bytes must outlive the archive.
  static std::unique_ptr<ZipArchive> open(std::span<const std::uint8_t> bytes);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  bool has(const std::string& name) const;
  // The whole entry; nothing when it is missing, damaged or inflates past `cap` bytes.
  std::optional<std::string> read(const std::string& name, std::size_t cap = kMaxPartBytes) const;

  // An entry read in growing prefixes, for parts of which only the beginning may be needed.
  class Stream {
   public:
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Appends to `buffer` until it holds `upto` bytes or the entry ends; false on a read error.
    bool fill(std::string& buffer, std::size_t upto);
    bool at_end() const { return at_end_; }

   private:
    friend class ZipArchive;
    explicit Stream(zip_file* file) : file_(file) {}
    zip_file* file_;
    bool at_end_ = false;
  };
  std::unique_ptr<Stream> stream(const std::string& name) const;

 private:
  explicit ZipArchive(zip* archive) : archive_(archive) {}
  zip* archive_;
};

// Reads a part in prefixes of growing size and hands each prefix to `attempt` (with whether the part is
// whole) until it answers a result; the prefix never grows past kMaxPartBytes (absent then).
template <typename Result, typename Attempt>
std::optional<Result> read_progressively(const ZipArchive& archive, const std::string& name, Attempt&& attempt) {
  std::unique_ptr<ZipArchive::Stream> s = archive.stream(name);
  if (!s) return std::nullopt;
  std::string buffer;
  for (std::size_t upto = 256u << 10;; upto *= 4) {
    if (upto > kMaxPartBytes) upto = kMaxPartBytes + 1;
    if (!s->fill(buffer, upto)) return std::nullopt;
    const bool whole = s->at_end();
    if (buffer.size() > kMaxPartBytes) return std::nullopt;
    // The parser works in place, so each attempt gets a copy it may change.
    std::string copy = buffer;
    if (std::optional<Result> r = attempt(copy, whole)) return r;
    if (whole) return std::nullopt;
  }
}

// The package relationships of Office Open XML and binary workbooks.
struct Relationship {
  std::string type;
  std::string target;
};
// The folder of a part name, with its trailing "/" (empty at the root).
std::string folder_of(const std::string& part);
// A relationship target resolved against the folder of the part that names it.
std::string resolve(const std::string& base_folder, std::string_view target);
// The relationships of `part` by id (none when its .rels part is missing or damaged).
std::map<std::string, Relationship> read_relationships(const ZipArchive& archive, const std::string& part);

std::optional<std::string> xlsx_first_sheet(const ZipArchive& archive, std::size_t limit);
std::optional<std::string> xlsb_first_sheet(const ZipArchive& archive, std::size_t limit);
std::optional<std::string> ods_first_sheet(const ZipArchive& archive, std::size_t limit);
// The workbook open as `file`, read by the reader program (a crash or a hang there costs the one
// workbook).
std::optional<std::string> xls_first_sheet(int file, std::size_t limit);

// Whether the names of the entries in the compound file's first directory sector state lengths that fit
// their 64-byte field, read the way FreeXL finds that sector (`file` is read with pread; its offset is
// kept). FreeXL converts each name with the stated length, up to 65535 bytes, and so reads past its buffer
// on a file that states more; the format caps the length at 64, so such a file is damaged. False too when
// the sector cannot be read whole, which FreeXL refuses as well.
bool xls_directory_names_fit(int file);

// The reader's exit status when a sanitizer stops it, apart from its own failure status 1, so that a fuzz
// build can tell a fault inside the reader from a workbook it refused.
inline constexpr int kXlsReaderSanitizerExit = 86;
// The fuzz build's reader exit status when it stops on a memory fault inside FreeXL itself: the fault the
// separate process exists to contain, so the fuzz target takes it as the refusal the program sees.
inline constexpr int kXlsReaderFreeXlFaultExit = 87;

}  // namespace vory::core::sheets
