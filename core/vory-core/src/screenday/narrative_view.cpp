#include "screenday/views.h"

#include <fmt/format.h>

#include "meetings/naming.h"
#include "screenday/view_json.h"
#include "vory/base/error.h"

namespace vory::core {

using view_json::text_list;

std::string format_span_min(std::int64_t ms) {
  const std::int64_t n = ms >= 60'001 ? ms : 60'000;
  const std::int64_t minutes = (n / 60'000) % 60;
  const std::int64_t hours = n / 3'600'000;
  if (ms > 3'599'999) return minutes ? fmt::format("{} h {} min", hours, minutes) : fmt::format("{} h", hours);
  return fmt::format("{} min", minutes);
}

std::string narrative_markdown(std::string_view date, const std::vector<Block>& blocks) {
  if (blocks.empty()) return {};
  auto joined = [](const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& s : list) {
      if (!out.empty()) out += ", ";
      out += s;
    }
    return out;
  };
  std::string md = fmt::format("# {} \u2014 condensed narrative\n\n", date);
  for (const Block& b : blocks) {
    md += fmt::format("## {}\u2013{} \u00b7 {}\n\n**Narrative** \u2014 {}\n\n", format_local_hhmm(b.from_ms),
                      format_local_hhmm(b.to_ms), b.engine, b.narrative);
    if (!b.read.empty()) {
      md += "**Read**\n";
      for (const std::string& r : b.read) md += fmt::format("- {}\n", r);
      md += "\n";
    }
    if (!b.people.empty() || !b.orgs.empty()) {
      std::vector<std::string> named = b.people;
      named.insert(named.end(), b.orgs.begin(), b.orgs.end());
      md += fmt::format("**Named** \u2014 {}\n\n", joined(named));
    }
    if (!b.figures.empty()) md += fmt::format("**Figures and identifiers** \u2014 {}\n\n", joined(b.figures));
    if (!b.apps.empty()) {
      std::vector<std::string> apps;
      for (const AppTime& a : b.apps) apps.push_back(fmt::format("{} {}", a.app, format_span_min(a.ms)));
      md += fmt::format("**Time** \u2014 {}\n\n", joined(apps));
    }
  }
  return md;
}

ViewJson screenlog_narrative_view(const std::filesystem::path& data_dir, std::string_view date) {
  if (date.size() != 10) throw Error(fmt::format("not a date: {}", date));
  const std::vector<Block> blocks = screenlog_read_narrative(data_dir, date);
  ViewJson list = ViewJson::array();
  for (const Block& b : blocks) {
    ViewJson apps = ViewJson::array();
    for (const AppTime& a : b.apps) apps.push_back(ViewJson{{"app", a.app}, {"ms", a.ms}});
    list.push_back(ViewJson{{"from_ms", b.from_ms},
                            {"to_ms", b.to_ms},
                            {"engine", b.engine},
                            {"narrative", b.narrative},
                            {"read", text_list(b.read)},
                            {"people", text_list(b.people)},
                            {"orgs", text_list(b.orgs)},
                            {"figures", text_list(b.figures)},
                            {"apps", std::move(apps)},
                            {"attention_ms", b.attention_ms},
                            {"entries", b.entries}});
  }
  return ViewJson{
      {"date", std::string(date)}, {"blocks", std::move(list)}, {"markdown", narrative_markdown(date, blocks)}};
}

}  // namespace vory::core
