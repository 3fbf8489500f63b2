// The day's summary sentences: calls, watching, email and work in the order of their weight, each with
// the part of the day it lay in, and the other applications last.
#include <time.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "daylog/daylog.h"
#include "screenday/day_text.h"
#include "screenday/screenday.h"
#include "screenlog/text_rules.h"
#include "text/text.h"

namespace vory::core {
namespace {

constexpr std::array<std::string_view, 5> kPartWords = {"morning", "afternoon", "evening", "late evening", "night"};

std::size_t part_of_hour(int hour) {
  if (hour >= 5 && hour <= 11) return 0;
  if (hour >= 12 && hour <= 16) return 1;
  if (hour >= 17 && hour <= 20) return 2;
  if (hour >= 21 && hour <= 23) return 3;
  return 4;
}

std::size_t part_of_instant(std::int64_t ms) {
  std::int64_t secs = ms / 1000;
  if (ms % 1000 < 0) --secs;
  const std::optional<long> offset = daylog_utc_offset_at(secs);
  if (!offset) return 1;
  const std::int64_t second_of_day = ((secs % 86'400) + *offset % 86'400 + 2 * 86'400) % 86'400;
  return part_of_hour(static_cast<int>(second_of_day / 3600));
}

bool is_messaging(std::string_view label) {
  return label == "Slack" || label == "Signal" || label == "WhatsApp" || label == "FaceTime" || label == "Telegram";
}

bool is_assistant_label(std::string_view label) {
  if (label == "Grok" || label == "Claude" || label == "Gemini" || label == "ChatGPT" || label == "Perplexity")
    return true;
  const std::string l = text_lower(label);
  return l == "claude" || l == "chatgpt" || l == "perplexity";
}

std::int64_t total_dwell(const std::vector<const BlockActivity*>& acts) {
  std::int64_t total = 0;
  for (const BlockActivity* a : acts) total = saturating_add(total, a->dwell_ms);
  return total;
}

using Weighted = std::pair<std::int64_t, std::string>;

void add_calls(const std::vector<BlockActivity>& acts, std::vector<Weighted>& out) {
  std::vector<const BlockActivity*> calls;
  for (const BlockActivity& a : acts) {
    if (a.kind == BlockActivityKind::Call) calls.push_back(&a);
  }
  const std::int64_t total = total_dwell(calls);
  if (total < 300'000) return;
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::int64_t> group_ms;
  for (const BlockActivity* c : calls) {
    keys.push_back(text_lower(c->label + "|" + c->subject.value_or("")));
    std::int64_t& ms = group_ms[keys.back()];
    ms = saturating_add(ms, c->dwell_ms);
  }
  std::vector<std::string> taken, phrases, aside;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& key = keys[i];
    if (std::find(taken.begin(), taken.end(), key) != taken.end()) continue;
    if (group_ms[key] < 120'000) continue;
    taken.push_back(key);
    const BlockActivity& c = *calls[i];
    if (is_messaging(c.label) && c.subject) {
      const std::string& s = *c.subject;
      if (s.size() >= 6 && s.starts_with("group:")) {
        phrases.push_back(fmt::format("a {} group call in {}", c.label, text_trim_dots(std::string_view(s).substr(6))));
      } else {
        phrases.push_back(fmt::format("a {} call with {}", c.label, text_trim_dots(s)));
      }
    } else if (c.subject) {
      phrases.push_back(text_trim_dots(*c.subject));
    } else {
      aside.push_back(c.label);
    }
  }
  for (const std::string& label : aside) phrases.push_back(fmt::format("a {} call", label));
  const std::string when = time_of_day_phrase(calls);
  std::string sentence;
  if (phrases.empty()) {
    sentence = fmt::format("In calls {}", when);
  } else if (phrases.size() <= 4) {
    sentence = fmt::format("In meetings and calls {}: {}", when, join_and(phrases));
  } else {
    sentence = fmt::format("In meetings and calls {}: {}, {}, {} and {} more", when, phrases[0], phrases[1], phrases[2],
                           phrases.size() - 3);
  }
  out.emplace_back(total, sentence_case(sentence));
}

void add_watching(const std::vector<BlockActivity>& acts, std::vector<Weighted>& out) {
  struct Group {
    const BlockActivity* first;
    std::vector<const BlockActivity*> members;
  };
  std::vector<Group> groups;
  for (const BlockActivity& a : acts) {
    if (a.kind != BlockActivityKind::Watching) continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.first->label == a.label && g.first->subject == a.subject; });
    if (it == groups.end()) {
      groups.push_back({&a, {&a}});
    } else {
      it->members.push_back(&a);
    }
  }
  for (const Group& g : groups) {
    const std::int64_t ms = total_dwell(g.members);
    if (ms < 300'000) continue;
    std::vector<std::string> titles;
    for (const BlockActivity* m : g.members) {
      std::string t = text_trim_dots(m->detail);
      if (t.empty() || std::find(titles.begin(), titles.end(), t) != titles.end()) continue;
      titles.push_back(std::move(t));
    }
    const std::string when = time_of_day_phrase(g.members);
    const std::string& label = g.first->label;
    std::string sentence;
    if (titles.empty()) {
      sentence = fmt::format("watched {}, {}", label, when);
    } else if (titles.size() == 1) {
      sentence = fmt::format("watched {} on {}, {}", titles[0], label, when);
    } else if (g.first->subject) {
      sentence = fmt::format("watched {} episodes of {} on {}, {}", titles.size(), text_trim_dots(*g.first->subject),
                             label, when);
    } else if (titles.size() >= 4) {
      sentence = fmt::format("watched {}, {} and {} more videos on {}, {}", titles[0], titles[1], titles.size() - 2,
                             label, when);
    } else {
      sentence = fmt::format("watched {} on {}, {}", join_and(titles), label, when);
    }
    out.emplace_back(ms, sentence_case(sentence));
  }
}

void add_email(const std::vector<BlockActivity>& acts, std::vector<Weighted>& out) {
  std::vector<const BlockActivity*> mails;
  for (const BlockActivity& a : acts) {
    if (a.kind == BlockActivityKind::Email) mails.push_back(&a);
  }
  const std::int64_t total = total_dwell(mails);
  if (total < 300'000) return;
  std::vector<std::string> subjects;
  for (auto& [subject, ms] : subject_tally(mails, 0)) {
    if (subjects.size() == 2) break;
    subjects.push_back(text_trim_dots(subject));
  }
  const std::string when = time_of_day_phrase(mails);
  const std::string sentence = subjects.empty() ? fmt::format("on email {}", when)
                                                : fmt::format("on email {}, including {}", when, join_and(subjects));
  out.emplace_back(total, sentence_case(sentence));
}

void add_work(const std::vector<BlockActivity>& acts, std::vector<Weighted>& out) {
  std::vector<std::pair<std::string, std::vector<const BlockActivity*>>> apps;
  for (const BlockActivity& a : acts) {
    if (a.kind != BlockActivityKind::Work) continue;
    auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& p) { return p.first == a.label; });
    if (it == apps.end()) {
      apps.push_back({a.label, {&a}});
    } else {
      it->second.push_back(&a);
    }
  }
  for (const auto& [label, members] : apps) {
    const std::int64_t ms = total_dwell(members);
    if (ms < 300'000) continue;
    std::vector<std::string> topics;
    for (auto& [subject, t] : subject_tally(members, 120'000)) {
      if (topics.size() == 3) break;
      topics.push_back(text_trim_dots(subject));
    }
    const std::string when = time_of_day_phrase(members);
    std::string sentence;
    if (topics.empty()) {
      sentence = fmt::format("worked in {}, {}", label, when);
    } else if (is_assistant_label(label)) {
      sentence = fmt::format("in {} {}, on {}", label, when, join_and(topics));
    } else {
      sentence = fmt::format("worked in {} on {}, {}", label, join_and(topics), when);
    }
    out.emplace_back(ms, sentence_case(sentence));
  }
}

std::vector<std::string> other_apps(const std::vector<BlockActivity>& acts) {
  std::vector<std::pair<std::string, std::int64_t>> sums;
  for (const BlockActivity& a : acts) {
    if (a.kind != BlockActivityKind::Other || text_is_noise(a.label)) continue;
    auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& p) { return p.first == a.label; });
    if (it == sums.end()) {
      sums.emplace_back(a.label, a.dwell_ms);
    } else {
      it->second = saturating_add(it->second, a.dwell_ms);
    }
  }
  std::erase_if(sums, [](const auto& p) { return p.second < 300'000; });
  std::stable_sort(sums.begin(), sums.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (auto& p : sums) out.push_back(std::move(p.first));
  return out;
}

}  // namespace

std::string text_trim_dots(std::string_view text) {
  std::string_view t = text_trim_space(text);
  while (t.ends_with('.')) t.remove_suffix(1);
  // The start is no white space any more, so this trims the end alone.
  return std::string(text_trim_space(t));
}

std::string sentence_case(std::string_view text) {
  const std::string t = text_trim_dots(text);
  if (t.empty()) return {};
  return text_upper_first(t) + ".";
}

std::string part_of_day_phrase(std::string_view word) {
  if (word == "night") return "at night";
  if (word == "late evening") return "late in the evening";
  return fmt::format("in the {}", word);
}

std::string time_of_day_phrase(const std::vector<const BlockActivity*>& activities) {
  std::array<std::int64_t, 5> parts{};
  for (const BlockActivity* a : activities) {
    const __int128 mid = static_cast<__int128>(a->from_ms) + (static_cast<__int128>(a->to_ms) - a->from_ms) / 2;
    const std::size_t part = part_of_instant(static_cast<std::int64_t>(mid));
    parts[part] = saturating_add(parts[part], a->dwell_ms);
  }
  const std::int64_t total = std::max<std::int64_t>(1, total_dwell(activities));
  std::size_t top = 0;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] >= parts[top]) top = i;
  }
  const __int128 top_ms = parts[top];
  if (top_ms * 10 >= static_cast<__int128>(total) * 8) return part_of_day_phrase(kPartWords[top]);
  if (top_ms * 2 >= total) return "mostly " + part_of_day_phrase(kPartWords[top]);
  std::vector<std::size_t> counting;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (static_cast<__int128>(parts[i]) * 10 >= total) counting.push_back(i);
  }
  if (counting.size() < 2) return part_of_day_phrase(kPartWords[top]);
  return fmt::format("from {} to {}", kPartWords[counting.front()], kPartWords[counting.back()]);
}

std::vector<std::pair<std::string, std::int64_t>> subject_tally(const std::vector<const BlockActivity*>& activities,
                                                                std::int64_t floor_ms) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const BlockActivity* a : activities) {
    if (!a->subject) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return ascii_iequals(p.first, *a->subject); });
    if (it == out.end()) {
      out.emplace_back(*a->subject, a->dwell_ms);
    } else {
      it->second = saturating_add(it->second, a->dwell_ms);
    }
  }
  std::erase_if(out, [&](const auto& p) { return p.second < floor_ms; });
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

std::vector<std::string> screenday_summary(const std::vector<FocusBlock>& blocks) {
  std::vector<BlockActivity> acts;
  for (const FocusBlock& b : focus_blocks_borrow_titles(blocks)) acts.push_back(focus_block_activity(b));
  std::vector<Weighted> entries;
  add_calls(acts, entries);
  add_watching(acts, entries);
  add_email(acts, entries);
  add_work(acts, entries);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Weighted& a, const Weighted& b) { return a.first > b.first; });
  const std::vector<std::string> others = other_apps(acts);
  std::vector<std::string> out;
  const std::size_t keep = others.empty() ? 5 : 4;
  for (std::size_t i = 0; i < entries.size() && i < keep; ++i) out.push_back(std::move(entries[i].second));
  if (!others.empty()) {
    std::vector<std::string> names(
        others.begin(), others.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, others.size())));
    out.push_back(sentence_case(fmt::format("also in {}", join_and(names))));
  }
  return out;
}

}  // namespace vory::core
