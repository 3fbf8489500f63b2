// The screen-day window, timed entries, focus blocks, their activities and categories, and the titles
// that untitled rows borrow.
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "daylog/daylog.h"
#include "screenday/day_text.h"
#include "screenday/hosts.h"
#include "screenday/screenday.h"
#include "screenlog/text_rules.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// b.from − a.to ≤ limit, exactly, whatever the values.
bool gap_at_most(std::int64_t later_start, std::int64_t earlier_end, std::int64_t limit) {
  return static_cast<__int128>(later_start) - earlier_end <= limit;
}

std::optional<std::int64_t> local_offset_at(std::int64_t t) {
  if (const std::optional<long> offset = daylog_utc_offset_at(t)) return *offset;
  return std::nullopt;
}

}  // namespace

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kI64Max : kI64Min;
  return r;
}

std::int64_t screenday_dwell_ms(double dwell_s) {
  const double ms = std::round(dwell_s * 1000.0);
  if (std::isnan(ms) || ms <= 0) return 0;
  if (ms >= 9.223372036854775807e18) return kI64Max;
  return static_cast<std::int64_t>(ms);
}

// ---- the window ----

std::optional<CivilDate> screenday_parse_date(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (t[at + i] - '0');
    return v;
  };
  const CivilDate d{num(0, 4), static_cast<unsigned>(num(5, 2)), static_cast<unsigned>(num(8, 2))};
  const std::chrono::year_month_day ymd{std::chrono::year(d.year), std::chrono::month(d.month),
                                        std::chrono::day(d.day)};
  if (!ymd.ok()) return std::nullopt;
  return d;
}

CivilDate screenday_next_date(CivilDate d) {
  using namespace std::chrono;
  const year_month_day next{sys_days{year(d.year) / month(d.month) / day(d.day)} + days(1)};
  return {static_cast<int>(next.year()), static_cast<unsigned>(next.month()), static_cast<unsigned>(next.day())};
}

std::string screenday_date_text(CivilDate d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", d.year, d.month, d.day);
  return buf;
}

std::optional<std::int64_t> screen_day_start_ms(CivilDate d) {
  using namespace std::chrono;
  const std::int64_t day_number = sys_days{year(d.year) / month(d.month) / day(d.day)}.time_since_epoch().count();
  const std::int64_t local = day_number * 86'400 + 14'400;
  // Every offset in force around the hour is a candidate; a candidate is right when the instant it gives
  // has that very offset.
  std::vector<std::int64_t> offsets;
  for (std::int64_t probe : {-172'800, -86'400, -43'200, -10'800, 0, 10'800, 43'200, 86'400, 172'800}) {
    const std::optional<std::int64_t> o = local_offset_at(local + probe);
    if (o && std::find(offsets.begin(), offsets.end(), *o) == offsets.end()) offsets.push_back(*o);
  }
  std::optional<std::int64_t> best;
  for (std::int64_t o : offsets) {
    const std::int64_t instant = local - o;
    if (local_offset_at(instant) != o) continue;
    if (!best || instant < *best) best = instant;
  }
  if (!best) return std::nullopt;
  return *best * 1000;
}

std::vector<Entry> screen_day_entries_in_window(std::vector<Entry> day, std::vector<Entry> next, std::int64_t from_ms,
                                                std::int64_t to_ms) {
  std::vector<Entry> out;
  for (std::vector<Entry>* list : {&day, &next}) {
    for (Entry& e : *list) {
      if (e.start_ms >= from_ms && e.start_ms < to_ms) out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<const Entry*> timed_entries_sorted(const std::vector<Entry>& entries) {
  std::vector<const Entry*> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    if (e.end_ms > e.start_ms || (e.end_ms == e.start_ms && screenday_dwell_ms(e.dwell_s) > 0)) out.push_back(&e);
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) {
    return a->start_ms != b->start_ms ? a->start_ms < b->start_ms : a->end_ms < b->end_ms;
  });
  return out;
}

// ---- focus blocks ----

std::string focus_block_group_key(const Entry& e) {
  std::string key = text_lower(e.bundle.empty() ? e.app : e.bundle);
  key += '|';
  if (const std::optional<std::string> domain = url_domain(e.url)) {
    std::string_view rest = text_trim_space(*e.url);
    if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const std::size_t slash = rest.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    while (path.ends_with('/')) path.remove_suffix(1);
    key += *domain;
    key += text_lower(path);
  } else {
    key += text_lower(title_strip_editor_marks(e.title));
  }
  return key;
}

std::vector<FocusBlock> screen_day_focus_blocks(const std::vector<Entry>& entries) {
  struct Building {
    FocusBlock block;
    std::string key;
  };
  std::vector<Building> blocks;
  for (const Entry* e : timed_entries_sorted(entries)) {
    std::string key = focus_block_group_key(*e);
    const std::int64_t dwell = screenday_dwell_ms(e->dwell_s);
    if (!blocks.empty() && blocks.back().key == key && gap_at_most(e->start_ms, blocks.back().block.to_ms, 300'000)) {
      FocusBlock& b = blocks.back().block;
      b.to_ms = std::max(b.to_ms, e->end_ms);
      b.dwell_ms = saturating_add(b.dwell_ms, dwell);
      continue;
    }
    FocusBlock b;
    b.app = e->app;
    b.bundle = e->bundle;
    b.title = title_strip_editor_marks(e->title);
    b.domain = url_domain(e->url);
    b.from_ms = e->start_ms;
    b.to_ms = e->end_ms;
    b.dwell_ms = dwell;
    blocks.push_back({std::move(b), std::move(key)});
  }
  const bool any_long =
      std::any_of(blocks.begin(), blocks.end(), [](const Building& b) { return b.block.dwell_ms >= 120'000; });
  if (any_long) {
    std::vector<Building> kept;
    for (Building& b : blocks) {
      if (b.block.dwell_ms < 120'000) continue;
      if (!kept.empty() && kept.back().key == b.key && gap_at_most(b.block.from_ms, kept.back().block.to_ms, 600'000)) {
        FocusBlock& k = kept.back().block;
        k.to_ms = std::max(k.to_ms, b.block.to_ms);
        k.dwell_ms = saturating_add(k.dwell_ms, b.block.dwell_ms);
        continue;
      }
      kept.push_back(std::move(b));
    }
    blocks = std::move(kept);
  }
  std::vector<FocusBlock> out;
  out.reserve(blocks.size());
  for (Building& b : blocks) out.push_back(focus_block_categorise(std::move(b.block)));
  return out;
}

namespace {

bool matches_any(std::string_view domain, std::initializer_list<std::string_view> addresses) {
  return std::any_of(addresses.begin(), addresses.end(),
                     [&](std::string_view a) { return domain_matches_host(domain, a); });
}

std::optional<std::string> call_subject(const std::vector<std::string>& segments, std::string_view ltitle, bool call) {
  std::string joined;
  bool any = false;
  for (const std::string& s : segments) {
    const std::string l = text_lower(s);
    if (l.find("voice call") != std::string::npos || l.find("video call") != std::string::npos ||
        l.find("huddle") != std::string::npos || l == "zoom" || l == "zoom meeting" || l == "whatsapp")
      continue;
    if (any) joined += " - ";
    joined += s;
    any = true;
  }
  if (!any) return std::nullopt;
  if (call && ltitle.find("group") != std::string_view::npos) return "group:" + joined;
  return joined;
}

bool repo_char(char32_t c) {
  return text_char_is_letter(c) || text_char_is_number(c) || c == '-' || c == '.' || c == '_';
}

std::optional<std::string> github_repository(const std::vector<std::string>& segments) {
  for (const std::string& seg : segments) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= seg.size(); ++i) {
      if (i < seg.size() && seg[i] != ' ' && seg[i] != ',' && seg[i] != ':') continue;
      std::string_view word(seg.data() + start, i - start);
      start = i + 1;
      const std::u32string w = utf8::decode_lossy(text_trim_non_alnum(word));
      if (w.empty()) continue;
      const std::size_t slash = w.find(U'/');
      if (slash != std::u32string::npos && w.find(U'/', slash + 1) == std::u32string::npos && slash > 0 &&
          slash + 1 < w.size() &&
          std::all_of(w.begin(), w.end(), [](char32_t c) { return c == U'/' || repo_char(c); })) {
        std::string out;
        for (std::size_t k = slash + 1; k < w.size(); ++k) utf8::append(out, w[k]);
        return out;
      }
      const std::size_t hash = w.find(U'#');
      if (hash != std::u32string::npos && hash != 0 && hash != w.size() - 1 &&
          std::all_of(w.begin() + static_cast<std::ptrdiff_t>(hash) + 1, w.end(),
                      [](char32_t c) { return c >= U'0' && c <= U'9'; })) {
        std::string out;
        for (std::size_t k = 0; k < hash; ++k) utf8::append(out, w[k]);
        return out;
      }
    }
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 21> kWorkLabels = {
    "warp",        "figma",         "pages",         "notion",         "linear",          "iterm2",
    "github",      "ghostty",       "numbers",       "keynote",        "terminal",        "obsidian",
    "google docs", "google sheets", "google slides", "microsoft word", "microsoft excel", "microsoft powerpoint",
    hosts::kFigma, hosts::kNotion,  hosts::kLinear};

constexpr std::array<std::string_view, 10> kDesignLabels = {
    "figma",       "canva",       "sketch",      "framer", "adobe photoshop", "adobe illustrator", "affinity designer",
    hosts::kFigma, hosts::kCanva, hosts::kFramer};

constexpr std::array<std::string_view, 16> kReadingLabels = {"notion",
                                                             "linear",
                                                             "obsidian",
                                                             "pages",
                                                             "numbers",
                                                             "keynote",
                                                             "preview",
                                                             "books",
                                                             "microsoft word",
                                                             "microsoft excel",
                                                             "microsoft powerpoint",
                                                             "google docs",
                                                             "google sheets",
                                                             "google slides",
                                                             hosts::kNotion,
                                                             hosts::kLinear};

constexpr std::array<std::string_view, 12> kChatLabels = {
    "slack",    "signal",   "wechat",        "discord",        "whatsapp",          "messages",
    "imessage", "telegram", hosts::kDiscord, hosts::kSlackWeb, hosts::kWhatsAppWeb, hosts::kTelegramWeb};

constexpr std::array<std::string_view, 12> kMailboxes = {"inbox",   "sent",     "spam",      "mail",
                                                         "trash",   "drafts",   "starred",   "archive",
                                                         "snoozed", "all mail", "sent mail", "important"};

}  // namespace

std::optional<std::string> browser_domain_label(const std::optional<std::string>& domain, std::string_view lname) {
  if (domain && is_browser_name(lname)) return domain;
  return std::nullopt;
}

BlockActivity focus_block_activity(const FocusBlock& b) {
  BlockActivity a;
  a.from_ms = b.from_ms;
  a.to_ms = b.to_ms;
  a.dwell_ms = b.dwell_ms;
  const std::string name(text_trim_invisible(b.app));
  const std::string lname = text_lower(name);
  const std::vector<std::string> segments = title_segments(b.title, b.app, b.domain);
  const std::optional<std::string> first = segments.empty() ? std::nullopt : std::optional(segments.front());
  const std::string ltitle = text_lower(b.title);
  const bool call = ltitle.find("voice call") != std::string::npos || ltitle.find("video call") != std::string::npos ||
                    ltitle.find("huddle") != std::string::npos;

  auto decide = [&]() {
    auto as_call = [&](std::string label) {
      a.kind = BlockActivityKind::Call;
      a.label = std::move(label);
      a.subject = call_subject(segments, ltitle, call);
    };
    auto as_email = [&] {
      a.kind = BlockActivityKind::Email;
      a.label = b.domain ? "mail" : name;
      a.subject = first;
      if (first && one_of(text_lower(*first), kMailboxes)) a.subject.reset();
    };
    auto as_work = [&](std::string label, std::optional<std::string> subject) {
      a.kind = BlockActivityKind::Work;
      a.label = std::move(label);
      a.subject = std::move(subject);
    };
    if (b.domain) {
      if (const auto site = video_site_name(*b.domain)) {
        a.kind = BlockActivityKind::Watching;
        a.label = std::string(*site);
        for (const std::string& s : segments) {
          if (!a.detail.empty()) a.detail += ", ";
          a.detail += s;
        }
        if (*site != "YouTube" && *site != "Vimeo" && *site != "Twitch") a.subject = first;
        return;
      }
      for (const auto& [address, label] : hosts::kMeetings) {
        if (domain_matches_host(*b.domain, address)) return as_call(std::string(label));
      }
    }
    if (lname == "zoom" || lname == "zoom.us") return as_call("Zoom");
    if (lname == "webex") return as_call("Webex");
    if (lname == "facetime") return as_call("FaceTime");
    if (lname == "microsoft teams") return as_call("Teams");
    if (!b.domain && call) return as_call(name);
    if (b.domain && call && lname == "slack") return as_call("Slack");
    if (b.domain) {
      const std::string& d = *b.domain;
      if (domain_matches_host(d, hosts::kGmail) ||
          matches_any(d, {hosts::kOutlook[0], hosts::kOutlook[1], hosts::kOutlook[2]}))
        return as_email();
      for (const auto& [address, label] : hosts::kAssistants) {
        if (domain_matches_host(d, address)) return as_work(std::string(label), first);
      }
      if (domain_matches_host(d, hosts::kGitHub)) {
        std::optional<std::string> repo = github_repository(segments);
        return as_work("GitHub", repo ? repo : first);
      }
      if (domain_matches_host(d, hosts::kGoogleEditors)) {
        std::string label = "Google Docs";
        for (std::string_view product : {"Google Sheets", "Google Slides", "Google Forms", "Google Docs"}) {
          if (b.title.find(product) != std::string::npos) {
            label = product;
            break;
          }
        }
        return as_work(std::move(label), first);
      }
    } else {
      static constexpr std::array<std::string_view, 6> kMailApps = {"mail",       "outlook",    "microsoft outlook",
                                                                    "superhuman", "mimestream", "spark"};
      static constexpr std::array<std::string_view, 12> kEditors = {
          "code",     "cursor",  "xcode",     "zed",          "vscodium",      "windsurf",
          "webstorm", "pycharm", "rustrover", "sublime text", "intellij idea", "visual studio code"};
      if (one_of(lname, kMailApps)) return as_email();
      if (one_of(lname, kEditors))
        return as_work(name, segments.empty() ? std::nullopt : std::optional(segments.back()));
      if (lname == "claude" || lname == "chatgpt" || lname == "perplexity") return as_work(name, first);
    }
    std::string label = browser_domain_label(b.domain, lname).value_or(name);
    a.kind = one_of(text_lower(label), kWorkLabels) ? BlockActivityKind::Work : BlockActivityKind::Other;
    a.label = std::move(label);
    a.subject = first;
  };
  decide();
  if (a.subject && text_is_noise(*a.subject)) a.subject.reset();
  return a;
}

FocusBlock focus_block_categorise(FocusBlock b) {
  const BlockActivity a = focus_block_activity(b);
  const std::string l = text_lower(a.label);
  switch (a.kind) {
    case BlockActivityKind::Call:
      b.category = kCategoryMeeting;
      break;
    case BlockActivityKind::Watching:
      b.category = kCategoryWatching;
      break;
    case BlockActivityKind::Email:
      b.category = kCategoryMail;
      break;
    case BlockActivityKind::Work:
      if (one_of(l, kDesignLabels)) {
        b.category = kCategoryDesign;
      } else if (l == "claude" || l == "chatgpt" || l == "gemini" || l == "grok" || l == "perplexity") {
        b.category = kCategoryCoding;
      } else if (one_of(l, kReadingLabels)) {
        b.category = kCategoryReading;
      } else {
        b.category = kCategoryCoding;
      }
      break;
    case BlockActivityKind::Other:
      if (one_of(l, kChatLabels)) {
        b.category = kCategoryChat;
      } else if (one_of(l, kDesignLabels)) {
        b.category = kCategoryDesign;
      } else if (one_of(l, kReadingLabels)) {
        b.category = kCategoryReading;
      } else {
        b.category = b.domain ? kCategoryReading : kCategoryOther;
      }
      break;
  }
  return b;
}

void month_app_totals_order(std::vector<AppTotal>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const AppTotal& a, const AppTotal& b) { return a.ms != b.ms ? a.ms > b.ms : a.app < b.app; });
}

// ---- row titles ----

namespace {

bool is_assistant_app(std::string_view app) {
  const std::string l = text_lower(text_trim_invisible(app));
  return l == "claude" || l == "chatgpt" || l == "perplexity";
}

// min(|j.from − i.to|, |i.from − j.to|) ≤ limit, in 128 bits.
bool near_enough(std::int64_t i_from, std::int64_t i_to, std::int64_t j_from, std::int64_t j_to, std::int64_t limit) {
  const __int128 a = static_cast<__int128>(j_from) - i_to;
  const __int128 b = static_cast<__int128>(i_from) - j_to;
  const __int128 gap = std::min(a < 0 ? -a : a, b < 0 ? -b : b);
  return gap <= limit;
}

template <typename Untitled, typename Donor>
std::vector<std::optional<std::size_t>> find_donors(std::size_t n, Untitled&& untitled, Donor&& donor_ok) {
  std::vector<std::optional<std::size_t>> donors(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!untitled(i)) continue;
    for (std::size_t j = i; j-- > 0;) {
      if (donor_ok(i, j)) {
        donors[i] = j;
        break;
      }
    }
    if (donors[i]) continue;
    for (std::size_t j = i + 1; j < n; ++j) {
      if (donor_ok(i, j)) {
        donors[i] = j;
        break;
      }
    }
  }
  return donors;
}

}  // namespace

bool title_donor_ok(const std::vector<FocusBlock>& blocks, std::size_t i, std::size_t j) {
  const FocusBlock& u = blocks[i];
  const FocusBlock& d = blocks[j];
  if (u.app != d.app) return false;
  if (!d.domain && title_segments(d.title, d.app, std::nullopt).empty()) return false;
  return near_enough(u.from_ms, u.to_ms, d.from_ms, d.to_ms, is_assistant_app(u.app) ? 3'600'000 : 600'000);
}

bool trail_title_donor_ok(const std::vector<TrailStep>& steps, std::size_t i, std::size_t j) {
  const TrailStep& u = steps[i];
  const TrailStep& d = steps[j];
  if (u.app != d.app) return false;
  if (!d.domain && d.title.empty()) return false;
  return near_enough(u.from_ms, u.to_ms, d.from_ms, d.to_ms, 600'000);
}

std::vector<FocusBlock> focus_blocks_borrow_titles(const std::vector<FocusBlock>& blocks) {
  std::vector<bool> untitled(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i)
    untitled[i] = !blocks[i].domain && title_segments(blocks[i].title, blocks[i].app, std::nullopt).empty();
  const auto donors = find_donors(
      blocks.size(), [&](std::size_t i) { return untitled[i]; },
      [&](std::size_t i, std::size_t j) { return title_donor_ok(blocks, i, j); });
  std::vector<FocusBlock> out = blocks;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (donors[i]) out[i].title = blocks[*donors[i]].title;
  }
  return out;
}

void trail_borrow_titles(std::vector<TrailStep>& steps) {
  const auto donors = find_donors(
      steps.size(), [&](std::size_t i) { return !steps[i].domain && steps[i].title.empty(); },
      [&](std::size_t i, std::size_t j) { return trail_title_donor_ok(steps, i, j); });
  std::vector<std::string> titles;
  for (std::size_t i = 0; i < steps.size(); ++i) titles.push_back(donors[i] ? steps[*donors[i]].title : std::string());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (donors[i]) steps[i].title = std::move(titles[i]);
  }
}

std::string focus_block_display_title(std::string_view title, std::string_view app,
                                      const std::optional<std::string>& domain) {
  const std::vector<std::string> parts = title_segments(title, app, domain);
  const std::string_view sep = domain && video_site_name(*domain) ? ", " : " - ";
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace vory::core
