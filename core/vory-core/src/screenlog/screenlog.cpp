#include "screenlog/screenlog.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daylog/daylog.h"
#include "vory/base/error.h"

namespace vory::core {
namespace {

std::string text_field(const nlohmann::json& o, const char* key, bool required) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    if (required) throw Error(fmt::format("screen item: missing {}", key));
    return {};
  }
  if (!it->is_string()) throw Error(fmt::format("screen item: {} is not a text", key));
  return it->get<std::string>();
}

std::optional<std::string> opt_text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Error(fmt::format("screen item: {} is not a text", key));
  return it->get<std::string>();
}

std::int64_t int_field(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) throw Error(fmt::format("screen item: {} is not a number", key));
  return it->get<std::int64_t>();
}

}  // namespace

ScreenItem screenlog_item_from_json(std::string_view line) {
  nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw Error("screen item: not a JSON object");
  ScreenItem item;
  item.app = text_field(doc, "app", true);
  item.bundle = text_field(doc, "bundle", false);
  item.title = text_field(doc, "title", false);
  item.url = opt_text(doc, "url");
  item.excerpt = text_field(doc, "excerpt", false);
  item.start_ms = int_field(doc, "start_ms");
  item.end_ms = int_field(doc, "end_ms");
  if (auto it = doc.find("items"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) throw Error("screen item: items is not a list");
    for (const nlohmann::json& e : *it) {
      if (!e.is_object()) throw Error("screen item: an item is not an object");
      ScreenSubItem s;
      s.kind = text_field(e, "kind", false);
      s.from = text_field(e, "from", false);
      s.subject = text_field(e, "subject", false);
      s.snippet = text_field(e, "snippet", false);
      s.url = opt_text(e, "url");
      if (auto at = e.find("at"); at != e.end() && at->is_number_integer()) s.at = at->get<std::int64_t>();
      item.items.push_back(std::move(s));
    }
  }
  return item;
}

std::vector<std::string> list_jsonl_files(const std::filesystem::path& folder) {
  std::vector<std::string> days;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != 16 || name.substr(10) != ".jsonl" || !is_day_key(name.substr(0, 10))) continue;
    days.push_back(name.substr(0, 10));
  }
  std::sort(days.begin(), days.end(), std::greater<>());
  return days;
}

}  // namespace vory::core
