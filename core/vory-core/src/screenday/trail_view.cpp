#include "screenday/views.h"

#include <algorithm>

#include <fmt/format.h>

#include "screenday/day_text.h"
#include "screenday/view_json.h"
#include "screenlog/text_rules.h"
#include "text/text.h"
#include "vory/base/error.h"

namespace vory::core {

using view_json::optional_text;
using view_json::text_list;

std::vector<TrailStep> screenday_trail_steps(const std::vector<Entry>& entries, std::int64_t from_ms,
                                             std::int64_t to_ms) {
  const TitleSegmentsMemo memo;
  std::vector<TrailStep> steps;
  std::vector<std::string> keys;
  for (const Entry* e : timed_entries_sorted(entries)) {
    if (e->end_ms <= from_ms || e->start_ms >= to_ms) continue;
    std::string key = focus_block_group_key(*e);
    if (steps.empty() || keys.back() != key || static_cast<__int128>(e->start_ms) - steps.back().to_ms >= 300'001) {
      TrailStep s;
      s.from_ms = e->start_ms;
      s.to_ms = e->end_ms;
      s.app = e->app;
      s.bundle = e->bundle;
      s.domain = url_domain(e->url);
      s.title = title_strip_editor_marks(e->title);
      steps.push_back(std::move(s));
      keys.push_back(std::move(key));
    }
    TrailStep& s = steps.back();
    s.to_ms = std::max(s.to_ms, e->end_ms);
    s.dwell_ms = saturating_add(s.dwell_ms, screenday_dwell_ms(e->dwell_s));
    for (const Item& item : e->items) {
      const std::string_view subject = text_trim_space(item.subject);
      if (s.things.size() >= 3 || text_is_noise(subject)) continue;
      if (std::find(s.things.begin(), s.things.end(), subject) != s.things.end()) continue;
      s.things.emplace_back(subject);
    }
  }
  for (TrailStep& s : steps) {
    s.title = focus_block_display_title(s.title, s.app, s.domain);
    const std::string folded = text_fold_alnum_lower(s.title);
    std::erase_if(s.things, [&](const std::string& t) { return text_fold_alnum_lower(t) == folded; });
  }
  trail_borrow_titles(steps);
  return steps;
}

ViewJson screenlog_trail_view(const std::filesystem::path& data_dir, std::string_view date, std::int64_t from_ms,
                              std::int64_t to_ms) {
  if (to_ms <= from_ms || date.size() != 10) throw Error(fmt::format("not a span: {} {}..{}", date, from_ms, to_ms));
  ViewJson out = ViewJson::array();
  for (const TrailStep& s : screenday_trail_steps(screenlog_read_view_items(data_dir, date), from_ms, to_ms)) {
    out.push_back(ViewJson{{"from_ms", s.from_ms},
                           {"to_ms", s.to_ms},
                           {"app", s.app},
                           {"bundle", s.bundle},
                           {"domain", optional_text(s.domain)},
                           {"title", s.title},
                           {"dwell_ms", s.dwell_ms},
                           {"things", text_list(s.things)}});
  }
  return out;
}

}  // namespace vory::core
