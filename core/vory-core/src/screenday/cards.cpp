// Focus-block labels and the day's cards: system processes dropped, stretches capped, blocks grouped by
// category and activity, then meetings, interruptions, fragmented runs and short stragglers merged.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "screenday/day_text.h"
#include "screenday/screenday.h"
#include "screenlog/text_rules.h"
#include "text.h"

namespace vory::core {
namespace {

bool is_browser_app(std::string_view app) { return is_browser_name(text_lower(text_trim_invisible(app))); }

// The block's domain when a browser shows it and it holds a letter or digit.
std::optional<std::string> browser_site(const FocusBlock& b) {
  if (b.domain && is_browser_app(b.app) && text_has_alnum(*b.domain)) return b.domain;
  return std::nullopt;
}

struct WorkCard {
  std::string title, who, summary, app, bundle;
  std::vector<std::pair<std::int64_t, std::int64_t>> blocks;
  std::optional<std::string> domain;
  std::string_view category;
  std::int64_t from_ms = 0, to_ms = 0, dwell_ms = 0;
  std::vector<std::pair<std::string, std::int64_t>> parts;
  std::string key;
  std::int64_t top_dwell_ms = 0;
};

void take_identity(WorkCard& acc, const WorkCard& c) {
  acc.title = c.title;
  acc.who = c.who;
  acc.summary = c.summary;
  acc.app = c.app;
  acc.bundle = c.bundle;
  acc.domain = c.domain;
  acc.category = c.category;
  acc.key = c.key;
  acc.top_dwell_ms = c.top_dwell_ms;
}

WorkCard day_card_merge(std::vector<WorkCard>::iterator first, std::vector<WorkCard>::iterator last) {
  WorkCard acc = std::move(*first);
  for (auto it = first + 1; it != last; ++it) {
    WorkCard& c = *it;
    acc.from_ms = std::min(acc.from_ms, c.from_ms);
    acc.to_ms = std::max(acc.to_ms, c.to_ms);
    acc.dwell_ms = saturating_add(acc.dwell_ms, c.dwell_ms);
    acc.blocks.insert(acc.blocks.end(), c.blocks.begin(), c.blocks.end());
    acc.parts.insert(acc.parts.end(), c.parts.begin(), c.parts.end());
    const bool acc_meeting = acc.category == kCategoryMeeting;
    const bool c_meeting = c.category == kCategoryMeeting;
    if (acc_meeting != c_meeting) {
      if (c_meeting) take_identity(acc, c);
    } else if (c.top_dwell_ms > acc.top_dwell_ms) {
      take_identity(acc, c);
    }
  }
  return acc;
}

void merge_run(std::vector<WorkCard>& cards, std::size_t from, std::size_t to_inclusive) {
  const auto first = cards.begin() + static_cast<std::ptrdiff_t>(from);
  const auto last = cards.begin() + static_cast<std::ptrdiff_t>(to_inclusive) + 1;
  WorkCard merged = day_card_merge(first, last);
  *first = std::move(merged);
  cards.erase(first + 1, last);
}

bool gap_ok(std::int64_t later_from, std::int64_t earlier_to, std::int64_t limit) {
  return static_cast<__int128>(later_from) - earlier_to <= limit;
}

bool watching_or_meeting(std::string_view c) { return c == kCategoryWatching || c == kCategoryMeeting; }

void pass_meetings(std::vector<WorkCard>& cards) {
  for (std::size_t i = 0; i < cards.size();) {
    bool merged = false;
    if (cards[i].category == kCategoryMeeting && i + 2 < cards.size()) {
      for (std::size_t z = cards.size() - 1; z >= i + 2; --z) {
        if (cards[z].key != cards[i].key || !gap_ok(cards[z].from_ms, cards[i].to_ms, 1'500'000)) continue;
        bool between = false;
        for (std::size_t k = i + 1; k < z && !between; ++k) between = cards[k].category == kCategoryMeeting;
        if (between) continue;
        merge_run(cards, i, z);
        merged = true;
        break;
      }
    }
    if (!merged) ++i;
  }
}

void pass_interruptions(std::vector<WorkCard>& cards) {
  for (std::size_t j = 0; j < cards.size();) {
    if (j + 2 < cards.size()) {
      const WorkCard& a = cards[j];
      const WorkCard& b = cards[j + 1];
      const WorkCard& c = cards[j + 2];
      if (!watching_or_meeting(a.category) && b.dwell_ms <= 179'999 && b.category != kCategoryMeeting &&
          c.category == a.category && gap_ok(b.from_ms, a.to_ms, 300'000) && gap_ok(c.from_ms, b.to_ms, 300'000)) {
        merge_run(cards, j, j + 2);
        continue;
      }
    }
    ++j;
  }
}

void pass_fragments(std::vector<WorkCard>& cards) {
  for (std::size_t j = 0; j < cards.size();) {
    if (!watching_or_meeting(cards[j].category)) {
      std::size_t k = j;
      while (k + 1 < cards.size() && cards[k + 1].category == cards[j].category &&
             gap_ok(cards[k + 1].from_ms, cards[k].to_ms, 300'000) &&
             std::min(cards[k].dwell_ms, cards[k + 1].dwell_ms) < 600'000)
        ++k;
      if (k > j) {
        merge_run(cards, j, k);
        continue;
      }
    }
    ++j;
  }
}

void pass_stragglers(std::vector<WorkCard>& cards) {
  for (std::size_t k = 0; k < cards.size();) {
    if (k + 1 < cards.size()) {
      const WorkCard& a = cards[k];
      const WorkCard& b = cards[k + 1];
      if (!watching_or_meeting(a.category) && !watching_or_meeting(b.category) && b.dwell_ms <= 179'999 &&
          gap_ok(b.from_ms, a.to_ms, 300'000)) {
        const bool held = k + 2 < cards.size() && gap_ok(cards[k + 2].from_ms, b.to_ms, 300'000) &&
                          cards[k + 2].category == b.category;
        if (!held) {
          merge_run(cards, k, k + 1);
          continue;
        }
      }
    }
    ++k;
  }
}

std::string card_summary(const WorkCard& c) {
  std::vector<std::pair<std::string, std::int64_t>> others;
  for (const auto& part : c.parts) {
    const std::string& name = part.first;
    const std::int64_t ms = part.second;
    if (name.empty() || ascii_iequals(name, c.title)) continue;
    auto it = std::find_if(others.begin(), others.end(), [&](const auto& p) { return ascii_iequals(p.first, name); });
    if (it == others.end()) {
      others.emplace_back(name, ms);
    } else {
      it->second = saturating_add(it->second, ms);
    }
  }
  if (others.empty()) return {};
  std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> names;
  for (std::size_t i = 0; i < others.size() && i < 3; ++i) names.push_back(others[i].first);
  if (others.size() > 3) names.push_back(fmt::format("{} more", others.size() - 3));
  return "Also " + join_and(names);
}

constexpr std::array<std::string_view, 12> kSystemApps = {"dock",
                                                          "spotlight",
                                                          "loginwindow",
                                                          "windowserver",
                                                          "control centre",
                                                          "control center",
                                                          "systemuiserver",
                                                          "universalaccessd",
                                                          "screensaverengine",
                                                          "notification centre",
                                                          "notification center",
                                                          "usernotificationcenter"};

}  // namespace

std::string focus_block_label(const FocusBlock& b) {
  const std::optional<std::string_view> site = b.domain ? video_site_name(*b.domain) : std::nullopt;
  std::string base;
  if (const std::optional<std::string> d = browser_site(b)) {
    base = *d;
  } else {
    const std::string_view name = text_trim_invisible(b.app);
    if (!name.empty() && !text_is_noise(name)) base = std::string(name);
  }
  const std::string text = focus_block_display_title(b.title, b.app, b.domain);
  if (site) return text.empty() ? fmt::format("Watching {}", *site) : fmt::format("Watching {} on {}", text, *site);
  if (!base.empty()) {
    if (text.empty() || ascii_iequals(text, base)) return base;
    return fmt::format("{} \u00b7 {}", base, text);
  }
  if (!text.empty()) return text;
  return "Untitled";
}

std::vector<DayCard> screenday_cards(const std::vector<FocusBlock>& input) {
  std::vector<FocusBlock> blocks;
  for (FocusBlock& b : focus_blocks_borrow_titles(input)) {
    const std::string name = text_lower(text_trim_invisible(b.app));
    if (std::find(kSystemApps.begin(), kSystemApps.end(), name) != kSystemApps.end()) continue;
    if (name == "finder") {
      const std::vector<std::string> segs = title_segments(b.title, b.app, std::nullopt);
      if (std::all_of(segs.begin(), segs.end(), [](const std::string& s) { return ascii_iequals(s, "desktop"); }))
        continue;
    }
    const std::int64_t span = std::max<std::int64_t>(300'000, b.dwell_ms > INT64_MAX / 3 ? INT64_MAX : 3 * b.dwell_ms);
    b.to_ms = std::min(b.to_ms, saturating_add(b.from_ms, span));
    blocks.push_back(std::move(b));
  }

  struct Group {
    std::string key;
    std::optional<std::string> subject;
    std::vector<std::pair<FocusBlock, BlockActivity>> blocks;
  };
  std::vector<Group> groups;
  for (FocusBlock& raw : blocks) {
    FocusBlock b = focus_block_categorise(std::move(raw));
    BlockActivity a = focus_block_activity(b);
    const std::string key = fmt::format("{}|{}", b.category, text_lower(a.subject ? *a.subject : a.label));
    if (!groups.empty() && groups.back().key == key &&
        gap_ok(b.from_ms, groups.back().blocks.back().first.to_ms, 300'000)) {
      groups.back().blocks.emplace_back(std::move(b), std::move(a));
      continue;
    }
    Group g;
    g.key = key;
    g.subject = a.subject;
    g.blocks.emplace_back(std::move(b), std::move(a));
    groups.push_back(std::move(g));
  }

  std::vector<WorkCard> cards;
  for (const Group& g : groups) {
    std::size_t dom = 0;
    for (std::size_t i = 1; i < g.blocks.size(); ++i) {
      if (g.blocks[i].first.dwell_ms >= g.blocks[dom].first.dwell_ms) dom = i;
    }
    const FocusBlock& d = g.blocks[dom].first;
    const std::string t = browser_site(d).value_or(g.blocks[dom].second.label);
    WorkCard c;
    if (d.domain && video_site_name(*d.domain)) {
      c.title = focus_block_label(d);
    } else if (g.subject) {
      std::string_view s = *g.subject;
      while (s.starts_with("group:")) s.remove_prefix(6);
      c.title = std::string(s);
      c.who = t;
    } else {
      const std::string r = focus_block_display_title(d.title, d.app, d.domain);
      if (r.empty() || ascii_iequals(r, t)) {
        c.title = t;
      } else {
        c.title = r;
        c.who = t;
      }
    }
    c.app = d.app;
    c.bundle = d.bundle;
    c.domain = d.domain;
    c.category = d.category;
    c.from_ms = g.blocks.front().first.from_ms;
    c.to_ms = g.blocks.front().first.to_ms;
    for (const auto& [b, a] : g.blocks) {
      c.blocks.emplace_back(b.from_ms, b.to_ms);
      c.to_ms = std::max(c.to_ms, b.to_ms);
      c.dwell_ms = saturating_add(c.dwell_ms, b.dwell_ms);
    }
    c.parts.emplace_back(c.title, c.dwell_ms);
    c.key = g.key;
    c.top_dwell_ms = d.dwell_ms;
    cards.push_back(std::move(c));
  }

  pass_meetings(cards);
  pass_interruptions(cards);
  pass_fragments(cards);
  pass_stragglers(cards);

  std::vector<DayCard> out;
  out.reserve(cards.size());
  for (WorkCard& c : cards) {
    DayCard d;
    d.summary = card_summary(c);
    d.title = std::move(c.title);
    d.who = std::move(c.who);
    d.app = std::move(c.app);
    d.bundle = std::move(c.bundle);
    d.blocks = std::move(c.blocks);
    d.domain = std::move(c.domain);
    d.category = c.category;
    d.from_ms = c.from_ms;
    d.to_ms = c.to_ms;
    d.dwell_ms = c.dwell_ms;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace vory::core
