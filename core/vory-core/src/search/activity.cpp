#include "search/activity.h"

#include <algorithm>
#include <fstream>

#include "daylog/daylog.h"
#include "screenlog/screenlog.h"
#include "search/search.h"
#include "text/text.h"
#include "vory/base/error.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

bool contains_all(std::string_view text, const std::vector<std::string>& terms) {
  return std::all_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return text.find(t) != std::string_view::npos; });
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::optional<std::string> search_activity_match(std::string_view query, const std::vector<std::string>& terms,
                                                 std::string_view text) {
  const std::string lower = unicode_lower(text);
  std::string_view needle;
  if (lower.find(unicode_lower(query)) != std::string::npos) {
    needle = query;
  } else {
    for (const std::string& t : terms) {
      if (lower.find(t) != std::string::npos) {
        needle = t;
        break;
      }
    }
    if (needle.empty()) return std::nullopt;
  }
  return std::string(trim_unicode(text_find_caseless(text, needle)));
}

bool search_activity_seen(std::set<ActivityKey>& seen, const ActivityHit& hit) {
  return seen.emplace(hit.date, unicode_lower(hit.app), unicode_lower(hit.title)).second;
}

std::vector<ActivityHit> search_activity_run(const std::filesystem::path& data_dir, std::string_view q) {
  const std::string query(trim_unicode(q));
  if (code_point_count(query) < 2) return {};
  std::vector<std::string> terms = query_terms(query);
  for (std::string& t : terms) t = unicode_lower(t);
  const std::string needle = unicode_lower(query);
  std::vector<ActivityHit> hits;

  std::size_t budget = kScreenlogLineBudget;
  const std::filesystem::path screenlog = data_dir / kScreenlogFolder;
  for (const std::string& day : list_jsonl_files(screenlog)) {
    if (budget == 0) break;
    std::ifstream in(screenlog / (day + ".jsonl"), std::ios::binary);
    if (!in) continue;
    std::string line;
    // Lines are read whole, however long.
    while (budget > 0 && std::getline(in, line)) {
      --budget;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!utf8::is_valid(line)) break;
      if (!contains_all(unicode_lower(line), terms)) continue;
      ScreenItem item;
      try {
        item = screenlog_item_from_json(line);
      } catch (const Error&) {
        continue;
      }
      std::string searched;
      for (const std::string* part : {&item.app, &item.title}) searched += unicode_lower(*part) + "\n";
      searched += unicode_lower(item.url.value_or("")) + "\n" + unicode_lower(item.excerpt) + "\n";
      for (const ScreenSubItem& s : item.items)
        searched += unicode_lower(s.from) + "\n" + unicode_lower(s.subject) + "\n" + unicode_lower(s.snippet) + "\n";
      if (!contains_all(searched, terms)) continue;
      ActivityHit hit;
      hit.source = "screen";
      hit.date = day;
      hit.app = item.app;
      hit.bundle = item.bundle;
      hit.title = item.title;
      hit.url = item.url;
      hit.start_ms = item.start_ms;
      hit.end_ms = item.end_ms;
      hit.exact = searched.find(needle) != std::string::npos;
      std::optional<std::string> snippet = search_activity_match(query, terms, item.excerpt);
      for (const ScreenSubItem& s : item.items) {
        if (snippet) break;
        snippet = search_activity_match(query, terms, s.snippet);
        if (!snippet) snippet = search_activity_match(query, terms, s.subject);
      }
      hit.snippet = snippet.value_or("");
      hits.push_back(std::move(hit));
    }
  }

  const std::size_t screen_hits = hits.size();
  std::size_t days_read = 0;
  for (const auto& [day, size] : daylog_list_days(data_dir)) {
    if (days_read++ >= kDaylogDayLimit) break;
    for (const DayLogEntry& e : daylog_read_day(data_dir, day)) {
      if (e.kind != DayLogKind::screen) continue;
      std::string searched = e.label + "\n";
      for (std::size_t i = 0; i < e.titles.size(); ++i) searched += (i ? "\n" : "") + e.titles[i];
      searched += "\n" + e.detail.value_or("");
      searched = unicode_lower(searched);
      if (!contains_all(searched, terms)) continue;
      const bool overlaps =
          std::any_of(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(screen_hits), [&](const ActivityHit& h) {
            return h.start_ms <= e.end_ms + kActivityOverlapMs && e.start_ms <= h.end_ms + kActivityOverlapMs;
          });
      if (overlaps) continue;
      ActivityHit hit;
      hit.source = "day";
      hit.date = e.date;
      hit.app = e.label;
      hit.title = e.title;
      for (const std::string& t : e.titles) {
        const std::string lower = unicode_lower(t);
        if (std::any_of(terms.begin(), terms.end(),
                        [&](const std::string& term) { return lower.find(term) != std::string::npos; })) {
          hit.title = t;
          break;
        }
      }
      hit.snippet = e.detail.value_or("");
      hit.start_ms = e.start_ms;
      hit.end_ms = e.end_ms;
      hit.exact = searched.find(needle) != std::string::npos;
      hits.push_back(std::move(hit));
    }
  }

  std::stable_sort(hits.begin(), hits.end(), [](const ActivityHit& a, const ActivityHit& b) {
    if (a.exact != b.exact) return a.exact;
    return a.start_ms > b.start_ms;
  });
  std::set<ActivityKey> seen;
  std::vector<ActivityHit> out;
  for (ActivityHit& h : hits) {
    if (!search_activity_seen(seen, h)) continue;
    out.push_back(std::move(h));
    if (out.size() == kActivityHitLimit) break;
  }
  return out;
}

ActivityStatus search_activity_status(const std::filesystem::path& data_dir) {
  std::set<std::string> dates;
  for (const std::string& d : list_jsonl_files(data_dir / kScreenlogFolder)) dates.insert(d);
  for (const auto& [d, size] : daylog_list_days(data_dir)) dates.insert(d);
  return ActivityStatus{!dates.empty(), dates.size()};
}

}  // namespace vory::core
