#include "screenday/views.h"

#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "screenday/day_text.h"
#include "screenlog/text_rules.h"
#include "text/text.h"
#include "vory/base/error.h"

namespace vory::core {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

}  // namespace

ViewJson screenlog_month_view(const std::filesystem::path& data_dir, std::string_view from, std::string_view to) {
  const TitleSegmentsMemo memo;
  if (from.size() != 10 || to.size() != 10 || from > to) throw Error(fmt::format("not a range: {}..{}", from, to));
  ViewJson out = ViewJson::array();
  const std::optional<CivilDate> first = screenday_parse_date(from);
  const std::optional<CivilDate> last = screenday_parse_date(to);
  if (!first || !last) return out;
  const std::string last_text = screenday_date_text(*last);
  CivilDate d = *first;
  std::string day_text = screenday_date_text(d);
  if (day_text > last_text) return out;
  std::vector<Entry> current = screenlog_read_view_items(data_dir, day_text);
  for (int n = 0; n < 62; ++n) {
    const CivilDate next = screenday_next_date(d);
    const std::string next_text = screenday_date_text(next);
    std::vector<Entry> following = screenlog_read_view_items(data_dir, next_text);
    const std::optional<std::int64_t> start = screen_day_start_ms(d);
    const std::optional<std::int64_t> end = screen_day_start_ms(next);
    if (start && end) {
      const std::vector<Entry> day = screen_day_entries_in_window(std::move(current), following, *start, *end);
      const std::vector<const Entry*> timed = timed_entries_sorted(day);
      if (!timed.empty()) {
        std::int64_t first_ms = kI64Max, last_ms = kI64Min, total = 0;
        std::vector<AppTotal> rows;
        std::unordered_map<std::string, std::size_t> index;
        for (const Entry* e : timed) {
          first_ms = std::min(first_ms, e->start_ms);
          last_ms = std::max(last_ms, e->end_ms);
          const std::int64_t ms = screenday_dwell_ms(e->dwell_s);
          total = saturating_add(total, ms);
          auto [it, fresh] = index.try_emplace(text_lower(e->bundle.empty() ? e->app : e->bundle), rows.size());
          if (fresh) rows.push_back({e->app, e->bundle, 0});
          rows[it->second].ms = saturating_add(rows[it->second].ms, ms);
        }
        month_app_totals_order(rows);
        ViewJson top = ViewJson::array();
        for (std::size_t i = 0; i < rows.size() && i < 3; ++i)
          top.push_back(ViewJson{{"app", rows[i].app}, {"bundle", rows[i].bundle}, {"ms", rows[i].ms}});
        out.push_back(ViewJson{{"date", day_text},
                               {"total_ms", total},
                               {"top_apps", std::move(top)},
                               {"first_ms", first_ms},
                               {"last_ms", last_ms},
                               {"focus_blocks", static_cast<std::uint32_t>(screen_day_focus_blocks(day).size())}});
      }
    }
    if (day_text == last_text) break;
    current = std::move(following);
    d = next;
    day_text = next_text;
  }
  return out;
}

}  // namespace vory::core
