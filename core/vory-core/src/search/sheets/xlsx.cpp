// Office Open XML workbooks: the package's relationships lead to the workbook, its first sheet, the
// shared strings and the styles. The sheet is read only as far as the text needs.

#include <charconv>
#include <cstring>
#include <map>
#include <vector>

#include <pugixml.hpp>

#include "search/sheets/internal.h"
#include "search/sheets/xml.h"

namespace vory::core::sheets {

std::string folder_of(const std::string& part) {
  const std::size_t slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

std::string resolve(const std::string& base_folder, std::string_view target) {
  std::string joined =
      !target.empty() && target[0] == '/' ? std::string(target.substr(1)) : base_folder + std::string(target);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string piece = joined.substr(start, end - start);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out.push_back('/');
    out += p;
  }
  return out;
}

std::map<std::string, Relationship> read_relationships(const ZipArchive& archive, const std::string& part) {
  std::map<std::string, Relationship> out;
  const std::string rels = folder_of(part) + "_rels/" + part.substr(folder_of(part).size()) + ".rels";
  std::optional<std::string> bytes = archive.read(rels);
  if (!bytes) return out;
  pugi::xml_document doc;
  if (!doc.load_buffer_inplace(bytes->data(), bytes->size())) return out;
  for (pugi::xml_node r : xml::children(xml::first_child(doc, "Relationships"), "Relationship")) {
    out[r.attribute("Id").value()] = Relationship{r.attribute("Type").value(), r.attribute("Target").value()};
  }
  return out;
}

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The text of a shared or inline string: every <t>, phonetic runs left out.
void rich_text(pugi::xml_node node, std::string& out) {
  for (pugi::xml_node child : node.children()) {
    const std::string_view name = xml::local_name(child);
    if (name == "t") {
      out += child.text().get();
    } else if (name == "r") {
      rich_text(child, out);
    }
  }
}

std::vector<std::string> read_shared_strings(const ZipArchive& archive, const std::string& part, bool& ok) {
  std::vector<std::string> strings;
  ok = true;
  if (part.empty() || !archive.has(part)) return strings;
  std::optional<std::string> bytes = archive.read(part);
  if (!bytes) {
    ok = false;
    return strings;
  }
  pugi::xml_document doc;
  if (!doc.load_buffer_inplace(bytes->data(), bytes->size())) {
    ok = false;
    return strings;
  }
  for (pugi::xml_node si : xml::children(xml::first_child(doc, "sst"), "si")) {
    std::string text;
    rich_text(si, text);
    strings.push_back(std::move(text));
  }
  return strings;
}

std::uint32_t to_u32(const char* text) {
  std::uint32_t v = 0;
  std::from_chars(text, text + std::strlen(text), v);
  return v;
}

// The date kind of each cell style index.
std::vector<DateKind> read_styles(const ZipArchive& archive, const std::string& part) {
  std::vector<DateKind> kinds;
  if (part.empty() || !archive.has(part)) return kinds;
  std::optional<std::string> bytes = archive.read(part);
  if (!bytes) return kinds;
  pugi::xml_document doc;
  if (!doc.load_buffer_inplace(bytes->data(), bytes->size())) return kinds;
  pugi::xml_node sheet = xml::first_child(doc, "styleSheet");
  std::map<std::uint32_t, DateKind> custom;
  for (pugi::xml_node f : xml::children(xml::first_child(sheet, "numFmts"), "numFmt")) {
    custom[to_u32(f.attribute("numFmtId").value())] = date_kind_of_format(f.attribute("formatCode").value());
  }
  for (pugi::xml_node xf : xml::children(xml::first_child(sheet, "cellXfs"), "xf")) {
    const std::uint32_t id = to_u32(xf.attribute("numFmtId").value());
    auto it = custom.find(id);
    kinds.push_back(it != custom.end() ? it->second : date_kind_of_builtin(id));
  }
  return kinds;
}

struct Book {
  std::vector<std::string> strings;
  std::vector<DateKind> styles;
  bool epoch_1904 = false;
};

std::string cell_text(pugi::xml_node c, const Book& book) {
  const std::string_view type = c.attribute("t").value();
  pugi::xml_node v = xml::first_child(c, "v");
  const char* value = v.text().get();
  if (type == "s") {
    std::size_t index = 0;
    const std::size_t n = std::strlen(value);
    auto [end, ec] = std::from_chars(value, value + n, index);
    if (n == 0 || ec != std::errc() || end != value + n || index >= book.strings.size()) return {};
    return book.strings[index];
  }
  if (type == "inlineStr") {
    std::string text;
    rich_text(xml::first_child(c, "is"), text);
    return text;
  }
  if (type == "b") {
    if (!*value) return {};
    return std::strcmp(value, "0") == 0 || std::strcmp(value, "false") == 0 ? "FALSE" : "TRUE";
  }
  if (type == "str" || type == "e" || type == "d") return value;
  // A number (type "n" or none).
  if (!*value) return {};
  const std::size_t n = std::strlen(value);
  double number = 0;
  auto [end, ec] = std::from_chars(value, value + n, number);
  if (ec != std::errc() || end != value + n) return value;
  const std::uint32_t style = to_u32(c.attribute("s").value());
  const DateKind kind = style < book.styles.size() ? book.styles[style] : DateKind::none;
  if (kind != DateKind::none) return serial_date_text(number, kind, book.epoch_1904);
  return number_text(number);
}

}  // namespace

std::optional<std::string> xlsx_first_sheet(const ZipArchive& archive, std::size_t limit) {
  std::string workbook_part = "xl/workbook.xml";
  for (const auto& [id, rel] : read_relationships(archive, "")) {
    if (ends_with(rel.type, "/officeDocument")) workbook_part = resolve("", rel.target);
  }
  std::optional<std::string> workbook = archive.read(workbook_part);
  if (!workbook) return std::nullopt;
  pugi::xml_document wdoc;
  if (!wdoc.load_buffer_inplace(workbook->data(), workbook->size())) return std::nullopt;
  pugi::xml_node wb = xml::first_child(wdoc, "workbook");
  pugi::xml_node first = xml::first_child(xml::first_child(wb, "sheets"), "sheet");
  if (!first) return std::nullopt;
  Book book;
  const std::string_view d1904 = xml::first_child(wb, "workbookPr").attribute("date1904").value();
  book.epoch_1904 = d1904 == "1" || d1904 == "true";

  std::string sheet_id;
  for (pugi::xml_attribute a : first.attributes()) {
    if (ends_with(a.name(), ":id")) sheet_id = a.value();
  }
  const std::map<std::string, Relationship> rels = read_relationships(archive, workbook_part);
  const std::string base = folder_of(workbook_part);
  auto sheet_rel = rels.find(sheet_id);
  if (sheet_rel == rels.end()) return std::nullopt;
  const std::string sheet_part = resolve(base, sheet_rel->second.target);
  std::string strings_part, styles_part;
  for (const auto& [id, rel] : rels) {
    if (ends_with(rel.type, "/sharedStrings")) strings_part = resolve(base, rel.target);
    if (ends_with(rel.type, "/styles")) styles_part = resolve(base, rel.target);
  }
  bool strings_ok = true;
  book.strings = read_shared_strings(archive, strings_part, strings_ok);
  if (!strings_ok) return std::nullopt;
  book.styles = read_styles(archive, styles_part);

  return read_progressively<std::string>(
      archive, sheet_part, [&](std::string& bytes, bool whole) -> std::optional<std::string> {
        pugi::xml_document doc;
        const pugi::xml_parse_result parsed = doc.load_buffer_inplace(bytes.data(), bytes.size());
        // A whole part must parse; a prefix is cut somewhere and keeps what was read before the cut.
        if (whole && !parsed) return std::nullopt;
        pugi::xml_node data = xml::first_child(xml::first_child(doc, "worksheet"), "sheetData");
        SheetText text(limit);
        for (pugi::xml_node row : xml::children(data, "row")) {
          // The last row of a prefix may be cut short: it waits for a longer prefix.
          if (!whole && !xml::next_sibling(row, "row")) break;
          for (pugi::xml_node c : xml::children(row, "c")) text.cell(cell_text(c, book));
          text.end_row();
          if (text.full()) return text.take();
        }
        if (whole) return text.take();
        return std::nullopt;
      });
}

}  // namespace vory::core::sheets
