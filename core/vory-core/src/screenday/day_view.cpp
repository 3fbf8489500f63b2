#include "screenday/views.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "screenday/day_text.h"
#include "screenday/view_json.h"
#include "screenlog/text_rules.h"
#include "text/text.h"
#include "vory/base/error.h"

namespace vory::core {
namespace {

using view_json::optional_text;
using view_json::text_list;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kBucketMs = 900'000;

std::int64_t clamp_i64(__int128 v) {
  if (v > kI64Max) return kI64Max;
  if (v < kI64Min) return kI64Min;
  return static_cast<std::int64_t>(v);
}

// The entries of the screen day of `date`: those of its file and the next date's file that start in
// [04:00 of the date, 04:00 of the next date). Nothing when either bound does not exist.
std::vector<Entry> screen_day_entries(const std::filesystem::path& data_dir, std::string_view date) {
  const std::optional<CivilDate> d = screenday_parse_date(date);
  if (!d) return {};
  const CivilDate next = screenday_next_date(*d);
  const std::optional<std::int64_t> from = screen_day_start_ms(*d);
  const std::optional<std::int64_t> to = screen_day_start_ms(next);
  if (!from || !to) return {};
  return screen_day_entries_in_window(screenlog_read_view_items(data_dir, date),
                                      screenlog_read_view_items(data_dir, screenday_date_text(next)), *from, *to);
}

// ---- the day's own pieces ----

struct AppSpan {
  std::string app, bundle;
  std::optional<std::string> domain;
  std::int64_t total_ms = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> segments;
};

ViewJson apps_json(const std::vector<const Entry*>& timed) {
  std::vector<AppSpan> spans;
  std::unordered_map<std::string, std::size_t> index;
  for (const Entry* e : timed) {
    std::optional<std::string> site = url_domain(e->url);
    std::string key = text_lower(e->bundle.empty() ? e->app : e->bundle);
    key += '|';
    if (site) key += *site;
    auto [it, fresh] = index.try_emplace(std::move(key), spans.size());
    if (fresh) spans.push_back({e->app, e->bundle, std::move(site), 0, {}});
    AppSpan& s = spans[it->second];
    s.total_ms = saturating_add(s.total_ms, screenday_dwell_ms(e->dwell_s));
    if (!s.segments.empty() && static_cast<__int128>(e->start_ms) - s.segments.back().second <= 300'000) {
      s.segments.back().second = std::max(s.segments.back().second, e->end_ms);
    } else {
      s.segments.emplace_back(e->start_ms, e->end_ms);
    }
  }
  std::stable_sort(spans.begin(), spans.end(), [](const AppSpan& a, const AppSpan& b) {
    if (a.total_ms != b.total_ms) return a.total_ms > b.total_ms;
    if (a.app != b.app) return a.app < b.app;
    return a.domain < b.domain;  // an absent site first
  });
  ViewJson out = ViewJson::array();
  for (const AppSpan& s : spans) {
    ViewJson segs = ViewJson::array();
    for (const auto& [from, to] : s.segments) segs.push_back(ViewJson::array({from, to}));
    out.push_back(ViewJson{{"app", s.app},
                           {"bundle", s.bundle},
                           {"domain", optional_text(s.domain)},
                           {"total_ms", s.total_ms},
                           {"segments", std::move(segs)}});
  }
  return out;
}

ViewJson curve_json(const std::vector<const Entry*>& timed) {
  ViewJson out = ViewJson::array();
  if (timed.empty()) return out;
  std::int64_t first = kI64Max, last = kI64Min;
  for (const Entry* e : timed) {
    first = std::min(first, e->start_ms);
    last = std::max(last, e->end_ms);
  }
  __int128 q = first / kBucketMs;
  if (first % kBucketMs < 0) --q;
  const __int128 base = q * kBucketMs;
  const __int128 span = (static_cast<__int128>(last) - base) / kBucketMs;
  const std::size_t n = static_cast<std::size_t>(std::clamp<__int128>(span, 0, 1999));
  std::vector<std::int64_t> ms(n + 1, 0);
  auto bucket = [&](std::int64_t x) -> std::size_t {
    const __int128 d = static_cast<__int128>(x) - base;
    if (d < -899'999) return 0;
    return static_cast<std::size_t>(std::min<__int128>(d / kBucketMs, static_cast<__int128>(n)));
  };
  for (const Entry* e : timed) {
    const std::int64_t d = screenday_dwell_ms(e->dwell_s);
    const __int128 len = static_cast<__int128>(e->end_ms) - e->start_ms;
    if (len < 1) {
      const std::size_t b = bucket(e->start_ms);
      ms[b] = saturating_add(ms[b], d);
      continue;
    }
    const std::size_t b0 = bucket(e->start_ms), b1 = bucket(e->end_ms);
    __int128 given = 0;
    for (std::size_t i = b0; i <= b1; ++i) {
      __int128 share;
      if (i == b1) {
        share = static_cast<__int128>(d) - given;
      } else {
        const __int128 lo = base + static_cast<__int128>(i) * kBucketMs;
        const __int128 hi = lo + kBucketMs;
        const __int128 overlap =
            std::max<__int128>(0, std::min<__int128>(e->end_ms, hi) - std::max<__int128>(e->start_ms, lo));
        share = static_cast<__int128>(d) * overlap / len;
        given += share;
      }
      ms[i] = saturating_add(ms[i], clamp_i64(share));
    }
  }
  for (std::size_t i = 0; i <= n; ++i)
    out.push_back(ViewJson{{"start_ms", clamp_i64(base + static_cast<__int128>(i) * kBucketMs)}, {"ms", ms[i]}});
  return out;
}

ViewJson story_json(const std::vector<FocusBlock>& focus) {
  struct Line {
    std::string label;
    std::int64_t from_ms, to_ms, ms;
  };
  std::vector<Line> lines;
  for (const FocusBlock& b : focus_blocks_borrow_titles(focus)) {
    std::string label = focus_block_label(b);
    if (!lines.empty() && lines.back().label == label) {
      lines.back().to_ms = std::max(lines.back().to_ms, b.to_ms);
      lines.back().ms = saturating_add(lines.back().ms, b.dwell_ms);
      continue;
    }
    lines.push_back({std::move(label), b.from_ms, b.to_ms, b.dwell_ms});
  }
  ViewJson out = ViewJson::array();
  for (const Line& l : lines) {
    out.push_back(ViewJson{{"from_ms", l.from_ms},
                           {"to_ms", l.to_ms},
                           {"text", fmt::format("{} \u2014 {}", l.label, format_span_short(l.ms))}});
  }
  return out;
}

ViewJson focus_json(const std::vector<FocusBlock>& focus) {
  ViewJson out = ViewJson::array();
  for (const FocusBlock& b : focus) {
    out.push_back(ViewJson{{"from_ms", b.from_ms},
                           {"to_ms", b.to_ms},
                           {"app", b.app},
                           {"bundle", b.bundle},
                           {"domain", optional_text(b.domain)},
                           {"title", b.title},
                           {"dwell_ms", b.dwell_ms},
                           {"category", std::string(b.category)}});
  }
  return out;
}

ViewJson cards_json(const std::vector<DayCard>& cards) {
  ViewJson out = ViewJson::array();
  for (const DayCard& c : cards) {
    ViewJson spans = ViewJson::array();
    for (const auto& [from, to] : c.blocks) spans.push_back(ViewJson::array({from, to}));
    out.push_back(ViewJson{{"from_ms", c.from_ms},
                           {"to_ms", c.to_ms},
                           {"category", std::string(c.category)},
                           {"title", c.title},
                           {"who", c.who},
                           {"summary", c.summary},
                           {"app", c.app},
                           {"bundle", c.bundle},
                           {"domain", optional_text(c.domain)},
                           {"dwell_ms", c.dwell_ms},
                           {"blocks", std::move(spans)}});
  }
  return out;
}

ViewJson figures_json(const std::vector<Block>& blocks) {
  ViewJson out = ViewJson::array();
  std::unordered_set<std::string> seen;
  for (const Block& b : blocks) {
    for (const std::string& f : b.figures) {
      if (seen.insert(text_lower(text_trim_space(f))).second) out.push_back(f);
    }
  }
  return out;
}

// A counting table that remembers the order of first counts, so ties go to the earliest.
struct Counts {
  std::vector<std::pair<std::string, std::size_t>> rows;
  std::unordered_map<std::string, std::size_t> index;
  void add(std::string key) {
    auto [it, fresh] = index.try_emplace(key, rows.size());
    if (fresh) rows.emplace_back(std::move(key), 0);
    ++rows[it->second].second;
  }
  const std::string* top() const {
    const std::pair<std::string, std::size_t>* best = nullptr;
    for (const auto& r : rows) {
      if (!best || r.second > best->second) best = &r;
    }
    return best ? &best->first : nullptr;
  }
};

constexpr std::array<std::string_view, 12> kTitleBrowsers = {
    "google chrome", "chrome", "safari",        "firefox", "mozilla firefox", "microsoft edge",
    "edge",          "brave",  "brave browser", "arc",     "opera",           "vivaldi"};

}  // namespace

std::string format_span_short(std::int64_t ms) {
  const std::int64_t x = saturating_add(std::max<std::int64_t>(ms, 0), 30'000);
  const std::int64_t hours = x / 3'600'000;
  const std::int64_t minutes = x / 60'000 - hours * 60;
  if (ms > 3'569'999) return minutes ? fmt::format("{} h {} m", hours, minutes) : fmt::format("{} h", hours);
  return minutes ? fmt::format("{} m", minutes) : std::string("<1 m");
}

std::vector<std::string> screenday_owner_names(const std::vector<Entry>& entries, const std::vector<Block>& blocks) {
  Counts first_names, bracketed;
  for (const Entry& e : entries) {
    const std::string title = text_lower(e.title);
    std::string_view rest;
    bool found = false;
    for (std::string_view browser : kTitleBrowsers) {
      for (std::string_view dash : {" \u2013 ", " - "}) {
        const std::string pattern = fmt::format("{}{}", browser, dash);
        if (const std::size_t at = title.find(pattern); at != std::string::npos) {
          rest = std::string_view(title).substr(at + pattern.size());
          found = true;
          break;
        }
      }
      if (found) break;
    }
    if (!found) continue;
    const std::vector<std::string_view> words = text_words(rest);
    if (!words.empty()) first_names.add(std::string(text_trim_non_alnum(words.front())));
    if (const std::size_t open = rest.find('('); open != std::string_view::npos) {
      std::string_view inside = rest.substr(open + 1);
      inside = inside.substr(0, inside.find_first_of(")."));
      bracketed.add(std::string(text_trim_space(inside)));
    }
  }
  std::vector<std::string> names;
  if (const std::string* first = first_names.top(); first && first->size() >= 2) {
    names.push_back(*first);
    const std::string prefix = *first + " ";
    for (const Block& b : blocks) {
      for (const std::vector<std::string>* list : {&b.people, &b.orgs}) {
        for (const std::string& item : *list) {
          const std::string l = text_lower(item);
          if (!l.starts_with(prefix)) continue;
          for (std::string_view w : text_words(std::string_view(l).substr(prefix.size()))) names.emplace_back(w);
        }
      }
    }
  }
  if (const std::string* b = bracketed.top(); b && b->size() >= 2) names.push_back(*b);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

ViewJson screenday_day_json(const std::vector<Entry>& entries, const std::vector<Block>& blocks) {
  const TitleSegmentsMemo memo;
  const std::vector<FocusBlock> focus = screen_day_focus_blocks(entries);
  std::vector<std::string> app_names;
  for (const Entry& e : entries) {
    std::string name = text_lower(text_trim_invisible(e.app));
    if (!name.empty()) app_names.push_back(std::move(name));
  }
  std::sort(app_names.begin(), app_names.end());
  app_names.erase(std::unique(app_names.begin(), app_names.end()), app_names.end());
  const std::vector<std::string> owners = screenday_owner_names(entries, blocks);
  const std::vector<std::string> people = screenday_named_things(blocks, app_names, owners, NamedList::People);
  std::vector<std::string> orgs = screenday_named_things(blocks, app_names, owners, NamedList::Orgs);
  std::erase_if(orgs, [&](const std::string& o) {
    return std::any_of(people.begin(), people.end(), [&](const std::string& p) { return ascii_iequals(o, p); });
  });
  const std::vector<const Entry*> timed = timed_entries_sorted(entries);

  ViewJson out = ViewJson::object();
  out["focus"] = focus_json(focus);
  out["apps"] = apps_json(timed);
  out["curve"] = curve_json(timed);
  out["story"] = story_json(focus);
  out["cards"] = cards_json(screenday_cards(focus));
  out["summary"] = text_list(screenday_summary(focus));
  out["people"] = text_list(people);
  out["orgs"] = text_list(orgs);
  out["figures"] = figures_json(blocks);
  return out;
}

ViewJson screenlog_day_view(const std::filesystem::path& data_dir, std::string_view date) {
  if (date.size() != 10) throw Error(fmt::format("not a date: {}", date));
  const std::vector<Entry> entries = screen_day_entries(data_dir, date);
  return screenday_day_json(entries, screenlog_read_narrative(data_dir, date));
}

}  // namespace vory::core
