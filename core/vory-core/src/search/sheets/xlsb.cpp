// Binary workbooks (xlsb): the same package as Office Open XML, with the workbook, sheets, shared
// strings and styles as streams of binary records instead of XML. A record is its type and its size,
// each a little-endian number in 7-bit groups (the high bit says another byte follows), then its bytes.
// Only the records the text needs are read: the first sheet's id, the 1904 flag, the shared strings,
// the number formats of the cell styles, and the rows and cells of the first sheet.

#include <bit>
#include <cstring>
#include <map>
#include <vector>

#include "search/sheets/internal.h"

namespace vory::core::sheets {
namespace {

// Record types.
constexpr std::uint32_t kRowHeader = 0;
constexpr std::uint32_t kCellBlank = 1;
constexpr std::uint32_t kCellRk = 2;
constexpr std::uint32_t kCellError = 3;
constexpr std::uint32_t kCellBool = 4;
constexpr std::uint32_t kCellReal = 5;
constexpr std::uint32_t kCellString = 6;
constexpr std::uint32_t kCellSharedString = 7;
constexpr std::uint32_t kFormulaString = 8;
constexpr std::uint32_t kFormulaNumber = 9;
constexpr std::uint32_t kFormulaBool = 10;
constexpr std::uint32_t kFormulaError = 11;
constexpr std::uint32_t kSharedStringItem = 19;
constexpr std::uint32_t kNumberFormat = 44;
constexpr std::uint32_t kCellStyle = 47;
constexpr std::uint32_t kWorkbookProperties = 153;
constexpr std::uint32_t kSheetBundle = 156;
constexpr std::uint32_t kBeginCellStyles = 617;
constexpr std::uint32_t kEndCellStyles = 618;

struct Record {
  std::uint32_t type = 0;
  std::string_view body;
};

// Walks the records of a part; stops (false) at the end or at a record that runs past the bytes.
class Records {
 public:
  explicit Records(std::string_view bytes) : bytes_(bytes) {}
  bool next(Record& r) {
    std::uint32_t type = 0, size = 0;
    if (!number(type, 2) || !number(size, 4) || size > bytes_.size() - pos_) return false;
    r.type = type;
    r.body = bytes_.substr(pos_, size);
    pos_ += size;
    return true;
  }

 private:
  bool number(std::uint32_t& out, int max_bytes) {
    out = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos_ >= bytes_.size()) return false;
      const auto b = static_cast<unsigned char>(bytes_[pos_++]);
      out |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return true;
  }
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Little-endian reads inside one record's body; a read past its end fails the reader.
class Reader {
 public:
  explicit Reader(std::string_view body) : body_(body) {}
  bool ok() const { return ok_; }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
  double f64() { return std::bit_cast<double>(take(8)); }
  // A character count and that many UTF-16 units, as UTF-8; `nullable` takes 0xFFFFFFFF as no text.
  std::string wide_string(bool nullable = false) {
    const std::uint32_t count = u32();
    if (!ok_ || (nullable && count == 0xFFFFFFFF)) return {};
    if (count > (body_.size() - pos_) / 2) {
      ok_ = false;
      return {};
    }
    std::u16string units(count, u'\0');
    for (char16_t& u : units) u = static_cast<char16_t>(take(2));
    return utf16_to_utf8(units);
  }

 private:
  std::uint64_t take(std::size_t n) {
    if (!ok_ || n > body_.size() - pos_) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(body_[pos_ + i])) << (8 * i);
    pos_ += n;
    return v;
  }
  static std::string utf16_to_utf8(const std::u16string& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
      char32_t c = units[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        c = 0xFFFD;  // a lone surrogate
      }
      append_utf8(out, c);
    }
    return out;
  }
  static void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  std::string_view body_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// An RK number: a 30-bit integer or the high 30 bits of a double, either perhaps divided by 100.
double rk_value(std::uint32_t rk) {
  double v = (rk & 2) != 0 ? static_cast<double>(static_cast<std::int32_t>(rk) >> 2)
                           : std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32);
  return (rk & 1) != 0 ? v / 100 : v;
}

std::string error_text(std::uint8_t code) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    case 0x2A:
      return "#N/A";
    case 0x2B:
      return "#GETTING_DATA";
    default:
      return {};
  }
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

struct Book {
  std::vector<std::string> strings;
  std::vector<DateKind> styles;
  bool epoch_1904 = false;
};

std::string number_cell(double value, std::uint32_t style, const Book& book) {
  const DateKind kind = style < book.styles.size() ? book.styles[style] : DateKind::none;
  return kind != DateKind::none ? serial_date_text(value, kind, book.epoch_1904) : number_text(value);
}

// The display text of one cell record, or nothing for a record that is no cell.
std::optional<std::string> cell_text(const Record& r, const Book& book, bool& ok) {
  if (r.type < kCellBlank || r.type > kFormulaError) return std::nullopt;
  Reader in(r.body);
  in.u32();                                           // column
  const std::uint32_t style = in.u32() & 0x00FFFFFF;  // the style index; the top byte holds flags
  std::string text;
  switch (r.type) {
    case kCellBlank:
      break;
    case kCellRk:
      text = number_cell(rk_value(in.u32()), style, book);
      break;
    case kCellError:
    case kFormulaError:
      text = error_text(in.u8());
      break;
    case kCellBool:
    case kFormulaBool:
      text = in.u8() != 0 ? "TRUE" : "FALSE";
      break;
    case kCellReal:
    case kFormulaNumber:
      text = number_cell(in.f64(), style, book);
      break;
    case kCellString:
    case kFormulaString:
      text = in.wide_string();
      break;
    case kCellSharedString: {
      const std::uint32_t index = in.u32();
      if (index < book.strings.size()) text = book.strings[index];
      break;
    }
    default:
      break;
  }
  if (!in.ok()) ok = false;
  return text;
}

std::vector<std::string> read_shared_strings(const std::string& bytes) {
  std::vector<std::string> strings;
  Records records(bytes);
  for (Record r; records.next(r);) {
    if (r.type != kSharedStringItem) continue;
    Reader in(r.body);
    in.u8();  // rich-text and phonetic flags: what follows the text is not needed
    strings.push_back(in.wide_string());
  }
  return strings;
}

std::vector<DateKind> read_styles(const std::string& bytes) {
  std::map<std::uint32_t, DateKind> custom;
  std::vector<std::uint32_t> formats;
  bool in_cell_styles = false;
  Records records(bytes);
  for (Record r; records.next(r);) {
    if (r.type == kNumberFormat) {
      Reader in(r.body);
      const std::uint16_t id = in.u16();
      const std::string code = in.wide_string();
      if (in.ok()) custom[id] = date_kind_of_format(code);
    } else if (r.type == kBeginCellStyles) {
      in_cell_styles = true;
    } else if (r.type == kEndCellStyles) {
      in_cell_styles = false;
    } else if (r.type == kCellStyle && in_cell_styles) {
      Reader in(r.body);
      in.u16();  // the parent style
      formats.push_back(in.u16());
    }
  }
  std::vector<DateKind> kinds;
  for (std::uint32_t id : formats) {
    auto it = custom.find(id);
    kinds.push_back(it != custom.end() ? it->second : date_kind_of_builtin(id));
  }
  return kinds;
}

}  // namespace

std::optional<std::string> xlsb_first_sheet(const ZipArchive& archive, std::size_t limit) {
  std::string workbook_part = "xl/workbook.bin";
  for (const auto& [id, rel] : read_relationships(archive, "")) {
    if (ends_with(rel.type, "/officeDocument")) workbook_part = resolve("", rel.target);
  }
  if (!ends_with(workbook_part, ".bin")) return std::nullopt;
  std::optional<std::string> workbook = archive.read(workbook_part);
  if (!workbook) return std::nullopt;
  Book book;
  std::optional<std::string> sheet_id;
  Records records(*workbook);
  for (Record r; records.next(r);) {
    if (r.type == kWorkbookProperties) {
      Reader in(r.body);
      book.epoch_1904 = (in.u32() & 1) != 0;
    } else if (r.type == kSheetBundle && !sheet_id) {
      Reader in(r.body);
      in.u32();  // visibility
      in.u32();  // tab id
      std::string rel = in.wide_string(true);
      if (!in.ok()) return std::nullopt;
      sheet_id = std::move(rel);
    }
  }
  if (!sheet_id) return std::nullopt;
  const std::map<std::string, Relationship> rels = read_relationships(archive, workbook_part);
  const std::string base = folder_of(workbook_part);
  auto sheet_rel = rels.find(*sheet_id);
  if (sheet_rel == rels.end()) return std::nullopt;
  std::string strings_part, styles_part;
  for (const auto& [id, rel] : rels) {
    if (ends_with(rel.type, "/sharedStrings")) strings_part = resolve(base, rel.target);
    if (ends_with(rel.type, "/styles")) styles_part = resolve(base, rel.target);
  }
  if (!strings_part.empty() && archive.has(strings_part)) {
    std::optional<std::string> bytes = archive.read(strings_part);
    if (!bytes) return std::nullopt;
    book.strings = read_shared_strings(*bytes);
  }
  if (!styles_part.empty() && archive.has(styles_part)) {
    if (std::optional<std::string> bytes = archive.read(styles_part)) book.styles = read_styles(*bytes);
  }

  return read_progressively<std::string>(
      archive, resolve(base, sheet_rel->second.target),
      [&](std::string& bytes, bool whole) -> std::optional<std::string> {
        SheetText text(limit);
        Records rows(bytes);
        bool in_row = false;
        for (Record r; rows.next(r);) {
          if (r.type == kRowHeader) {
            if (in_row) text.end_row();
            in_row = true;
            if (text.full()) return text.take();
            continue;
          }
          bool ok = true;
          std::optional<std::string> cell = cell_text(r, book, ok);
          if (!ok) return std::nullopt;  // a damaged cell record: not a workbook we can read
          if (cell && in_row) text.cell(*cell);
        }
        // A prefix may end inside a row: only a whole part finishes its last row.
        if (!whole) return std::nullopt;
        if (in_row) text.end_row();
        return text.take();
      });
}

}  // namespace vory::core::sheets
