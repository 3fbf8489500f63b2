#include "screenlog/text_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "daylog/daylog.h"
#include "search/search.h"
#include "text/text.h"

namespace vory::core {
namespace {

std::string_view trim_ws(std::string_view s) { return trim_unicode(s); }

std::string lower_trim(std::string_view s) { return unicode_lower(trim_unicode(s)); }

}  // namespace

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::size_t screenlog_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string_view screenlog_prefix_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::int64_t screenlog_entry_ms(double dwell_s) {
  const double ms = dwell_s * 1000.0;
  if (std::isnan(ms)) return 0;
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

std::vector<AppTime> screenlog_top_apps(const std::vector<Entry>& window, std::size_t n) {
  std::vector<AppTime> apps;
  std::unordered_map<std::string, std::size_t> index;
  for (const Entry& e : window) {
    const std::int64_t ms = screenlog_entry_ms(e.dwell_s);
    auto [it, fresh] = index.try_emplace(lower_trim(e.app), apps.size());
    if (fresh)
      apps.push_back({e.app, ms});
    else
      apps[it->second].ms = saturating_add(apps[it->second].ms, ms);
  }
  std::stable_sort(apps.begin(), apps.end(), [](const AppTime& a, const AppTime& b) {
    if (a.ms != b.ms) return a.ms > b.ms;
    return a.app < b.app;
  });
  if (apps.size() > n) apps.resize(n);
  return apps;
}

std::string join_and(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  std::string out = items[0];
  for (std::size_t i = 1; i < items.size(); ++i) {
    out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

std::pair<std::string, std::vector<std::string>> screenlog_extractive_summary(const std::vector<Entry>& window) {
  std::int64_t attention = 0;
  for (const Entry& e : window) attention = saturating_add(attention, screenlog_entry_ms(e.dwell_s));
  if (attention <= 999) return {"Little to report in this window.", {}};

  std::vector<std::string> names;
  for (const AppTime& a : screenlog_top_apps(window, 3)) {
    if (!a.app.empty()) names.push_back(a.app);
  }

  struct Group {
    std::string title, app;
    double dwell_s = 0;
    std::string excerpt;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> by_key;
  for (const Entry& e : window) {
    if (trim_ws(e.title).empty() || e.title == "(untitled)") continue;
    auto [it, fresh] = by_key.try_emplace(lower_trim(e.title), groups.size());
    if (fresh) {
      groups.push_back({e.title, e.app, e.dwell_s, e.excerpt});
      continue;
    }
    Group& g = groups[it->second];
    g.dwell_s += e.dwell_s;
    if (screenlog_chars(g.excerpt) < 40) g.excerpt = e.excerpt;
  }
  std::erase_if(groups, [](const Group& g) { return !(g.dwell_s >= 20.0); });
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.dwell_s > b.dwell_s; });
  if (groups.size() > 5) groups.resize(5);

  std::vector<std::string> quoted;
  for (std::size_t i = 0; i < groups.size() && i < 3; ++i) quoted.push_back("\"" + groups[i].title + "\"");

  std::string narrative;
  if (!names.empty() && !quoted.empty())
    narrative = join_and(names) + ", mostly " + join_and(quoted) + ".";
  else if (!names.empty())
    narrative = join_and(names) + ".";
  else if (!quoted.empty())
    narrative = join_and(quoted) + ".";
  else
    narrative = "Screen activity.";

  std::vector<std::string> lines;
  for (const Group& g : groups) {
    std::string line = "\"" + g.title + "\" in " + g.app;
    std::optional<std::string> sentence;
    screenlog_for_each_line(g.excerpt, [&](std::string_view l) {
      const std::string_view t = trim_ws(l);
      if (screenlog_chars(t) < 40) return true;
      const std::vector<std::string> s = screenlog_sentences(t);
      if (!s.empty()) sentence = text_clean_line(s.front(), 140);
      return false;
    });
    if (sentence) line += ": " + *sentence;
    lines.push_back(std::move(line));
  }
  return {std::move(narrative), std::move(lines)};
}

}  // namespace vory::core
