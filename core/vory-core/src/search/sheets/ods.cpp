// OpenDocument spreadsheets: content.xml holds every table; the first one is read only as far as the
// text needs. Repeated empty cells and rows are skipped, never expanded.

#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include <pugixml.hpp>

#include "search/sheets/internal.h"
#include "search/sheets/xml.h"

namespace vory::core::sheets {
namespace {

// A repeat count as written; 1 when absent or unreadable.
std::uint64_t repeat_of(pugi::xml_node node, const char* attribute) {
  const char* text = node.attribute(attribute).value();
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text, text + std::strlen(text), n);
  if (ec != std::errc() || n == 0) return 1;
  return n;
}

void paragraph_text(pugi::xml_node node, std::string& out) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
      continue;
    }
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = xml::local_name(child);
    if (name == "s") {
      // Runs of spaces; a hostile count is held to something a cell could show.
      const std::uint64_t n = std::min<std::uint64_t>(repeat_of(child, "text:c"), 1024);
      out.append(static_cast<std::size_t>(n), ' ');
    } else if (name == "tab") {
      out.push_back('\t');
    } else if (name == "line-break") {
      out.push_back('\n');
    } else if (name != "annotation" && name != "note") {
      paragraph_text(child, out);
    }
  }
}

const char* attr(pugi::xml_node c, const char* name, std::string_view local) {
  pugi::xml_attribute a = c.attribute(name);
  if (!a) a = xml::attribute(c, local);
  return a.value();
}

std::string date_value_text(std::string_view v) {
  const std::size_t t = v.find('T');
  if (t == std::string_view::npos) return std::string(v);
  std::string_view time = v.substr(t + 1);
  if (const std::size_t dot = time.find_first_of(".Z+-"); dot != std::string_view::npos) time = time.substr(0, dot);
  if (time == "00:00:00" || time.empty()) return std::string(v.substr(0, t));
  return std::string(v.substr(0, t)) + " " + std::string(time);
}

// "PT13H45M00S" (hours may pass 24, seconds may have a fraction) as "13:45:00".
std::string time_value_text(std::string_view v) {
  if (v.substr(0, 2) != "PT") return std::string(v);
  unsigned long long h = 0, m = 0;
  double s = 0;
  std::size_t pos = 2;
  while (pos < v.size()) {
    std::size_t end = pos;
    while (end < v.size() && ((v[end] >= '0' && v[end] <= '9') || v[end] == '.')) ++end;
    if (end == pos || end >= v.size()) return std::string(v);
    const std::string_view num = v.substr(pos, end - pos);
    const char unit = v[end];
    if (unit == 'S') {
      std::from_chars(num.data(), num.data() + num.size(), s);
    } else {
      unsigned long long n = 0;
      std::from_chars(num.data(), num.data() + num.size(), n);
      if (unit == 'H')
        h = n;
      else if (unit == 'M')
        m = n;
      else
        return std::string(v);
    }
    pos = end + 1;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02d", h, m, static_cast<int>(s));
  return buf;
}

std::string cell_text(pugi::xml_node c) {
  const std::string_view type = attr(c, "office:value-type", "value-type");
  if (type == "float" || type == "percentage" || type == "currency") {
    const std::string_view v = attr(c, "office:value", "value");
    double number = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), number);
    if (!v.empty() && ec == std::errc() && end == v.data() + v.size()) return number_text(number);
    if (!v.empty()) return std::string(v);
  } else if (type == "date") {
    const std::string_view v = attr(c, "office:date-value", "date-value");
    if (!v.empty()) return date_value_text(v);
  } else if (type == "time") {
    const std::string_view v = attr(c, "office:time-value", "time-value");
    if (!v.empty()) return time_value_text(v);
  } else if (type == "boolean") {
    const std::string_view v = attr(c, "office:boolean-value", "boolean-value");
    if (!v.empty()) return v == "true" || v == "1" ? "TRUE" : "FALSE";
  }
  std::string text;
  bool first = true;
  for (pugi::xml_node p : xml::children(c, "p")) {
    if (!first) text.push_back('\n');
    first = false;
    paragraph_text(p, text);
  }
  return text;
}

void collect_rows(pugi::xml_node parent, std::vector<pugi::xml_node>& rows) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = xml::local_name(child);
    if (name == "table-row") {
      rows.push_back(child);
    } else if (name == "table-row-group" || name == "table-header-rows" || name == "table-rows") {
      collect_rows(child, rows);
    }
  }
}

}  // namespace

std::optional<std::string> ods_first_sheet(const ZipArchive& archive, std::size_t limit) {
  if (!archive.has("content.xml")) return std::nullopt;
  return read_progressively<std::string>(
      archive, "content.xml", [&](std::string& bytes, bool whole) -> std::optional<std::string> {
        pugi::xml_document doc;
        const pugi::xml_parse_result parsed = doc.load_buffer_inplace(bytes.data(), bytes.size());
        if (whole && !parsed) return std::nullopt;
        pugi::xml_node sheet =
            xml::first_child(xml::first_child(xml::first_child(doc, "document-content"), "body"), "spreadsheet");
        pugi::xml_node table = xml::first_child(sheet, "table");
        if (!table) return std::nullopt;  // no sheet yet (a prefix) or none at all
        // A second table, or the whole part, means the first table is complete.
        const bool table_done = whole || xml::next_sibling(table, "table");
        std::vector<pugi::xml_node> rows;
        collect_rows(table, rows);
        if (!table_done && !rows.empty()) rows.pop_back();  // the last row of a prefix may be cut short
        SheetText text(limit);
        for (pugi::xml_node row : rows) {
          std::vector<std::pair<std::string, std::uint64_t>> cells;
          for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element) continue;
            const std::string_view name = xml::local_name(c);
            if (name != "table-cell" && name != "covered-table-cell") continue;
            std::string value = cell_text(c);
            if (value.empty()) continue;
            cells.emplace_back(std::move(value), repeat_of(c, "table:number-columns-repeated"));
          }
          if (cells.empty()) continue;
          for (std::uint64_t r = repeat_of(row, "table:number-rows-repeated"); r > 0; --r) {
            for (const auto& [value, times] : cells) {
              for (std::uint64_t i = 0; i < times && !text.full(); ++i) text.cell(value);
            }
            text.end_row();
            if (text.full()) return text.take();
          }
        }
        if (table_done) return text.take();
        return std::nullopt;
      });
}

}  // namespace vory::core::sheets
