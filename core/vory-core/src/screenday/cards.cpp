// Focus-block labels and the day's cards: system processes dropped, stretches capped, blocks grouped by
// category and activity, then meetings, interruptions, fragmented runs and short stragglers merged.
#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "screenday/day_text.h"
#include "screenday/screenday.h"
#include "screenlog/text_rules.h"
#include "text/text.h"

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

// Folds the next `n` cards of `rest` into `acc`.
void day_card_merge(WorkCard& acc, std::vector<WorkCard>::iterator rest, std::size_t n) {
  for (auto it = rest; it != rest + static_cast<std::ptrdiff_t>(n); ++it) {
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
}

// One merge pass. The cards before the one under examination never change again, so the pass streams:
// `decide` looks at the current card and the cards after it and says how many of those to fold into it
// (0: none, move on). A merged card is examined again against what follows.
template <typename Decide>
void merge_pass(std::vector<WorkCard>& cards, Decide&& decide) {
  if (cards.empty()) return;
  std::vector<WorkCard> out;
  out.reserve(cards.size());
  WorkCard cur = std::move(cards[0]);
  std::size_t next = 1;
  for (;;) {
    const std::span<const WorkCard> rest(cards.data() + next, cards.size() - next);
    const std::size_t n = decide(static_cast<const WorkCard&>(cur), rest);
    if (n > 0) {
      day_card_merge(cur, cards.begin() + static_cast<std::ptrdiff_t>(next), n);
      next += n;
      continue;
    }
    out.push_back(std::move(cur));
    if (next == cards.size()) break;
    cur = std::move(cards[next++]);
  }
  cards = std::move(out);
}

bool gap_ok(std::int64_t later_from, std::int64_t earlier_to, std::int64_t limit) {
  return static_cast<__int128>(later_from) - earlier_to <= limit;
}

bool watching_or_meeting(std::string_view c) { return c == kCategoryWatching || c == kCategoryMeeting; }

// Pass 1: a meeting card takes in everything up to the last later card of its meeting that starts within
// 25 minutes of its end, when no other meeting lies between and at least one card does.
std::size_t meetings(const WorkCard& cur, std::span<const WorkCard> rest) {
  if (cur.category != kCategoryMeeting || rest.size() < 2) return 0;
  for (std::size_t z = rest.size(); z-- > 1;) {
    if (rest[z].key != cur.key || !gap_ok(rest[z].from_ms, cur.to_ms, 1'500'000)) continue;
    bool between = false;
    for (std::size_t k = 0; k < z && !between; ++k) between = rest[k].category == kCategoryMeeting;
    if (!between) return z + 1;
  }
  return 0;
}

// Pass 2: a short interruption between two cards of one category.
std::size_t interruptions(const WorkCard& a, std::span<const WorkCard> rest) {
  if (rest.size() < 2) return 0;
  const WorkCard& b = rest[0];
  const WorkCard& c = rest[1];
  if (!watching_or_meeting(a.category) && b.dwell_ms <= 179'999 && b.category != kCategoryMeeting &&
      c.category == a.category && gap_ok(b.from_ms, a.to_ms, 300'000) && gap_ok(c.from_ms, b.to_ms, 300'000))
    return 2;
  return 0;
}

// Pass 3: a run of one category with small gaps, one card of each neighbouring pair under 10 minutes.
std::size_t fragments(const WorkCard& j, std::span<const WorkCard> rest) {
  if (watching_or_meeting(j.category)) return 0;
  std::size_t n = 0;
  const WorkCard* k = &j;
  while (n < rest.size() && rest[n].category == j.category && gap_ok(rest[n].from_ms, k->to_ms, 300'000) &&
         std::min(k->dwell_ms, rest[n].dwell_ms) < 600'000) {
    k = &rest[n];
    ++n;
  }
  return n;
}

// Pass 4: a short straggler joins the card before it, unless a card of its own category follows closely.
std::size_t stragglers(const WorkCard& a, std::span<const WorkCard> rest) {
  if (rest.empty()) return 0;
  const WorkCard& b = rest[0];
  if (watching_or_meeting(a.category) || watching_or_meeting(b.category) || b.dwell_ms > 179'999 ||
      !gap_ok(b.from_ms, a.to_ms, 300'000))
    return 0;
  const bool held = rest.size() > 1 && gap_ok(rest[1].from_ms, b.to_ms, 300'000) && rest[1].category == b.category;
  return held ? 0 : 1;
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

  merge_pass(cards, meetings);
  merge_pass(cards, interruptions);
  merge_pass(cards, fragments);
  merge_pass(cards, stragglers);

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
