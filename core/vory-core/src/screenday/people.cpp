// The people and organisations named more than once in the day's narratives, filtered of tools, dates,
// acronyms, the day's applications and the user's own names.
#include <algorithm>
#include <array>
#include <unordered_map>

#include "screenday/day_text.h"
#include "screenday/screenday.h"
#include "text/text.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

constexpr std::array<std::string_view, 75> kStopList = {"api",
                                                        "apis",
                                                        "browser",
                                                        "engineering",
                                                        "screenshot",
                                                        "markdown",
                                                        "linux",
                                                        "agent",
                                                        "agents",
                                                        "days",
                                                        "ran",
                                                        "foundations",
                                                        "observability",
                                                        "bank",
                                                        "google",
                                                        "github",
                                                        "linkedin",
                                                        "microsoft",
                                                        "apple",
                                                        "amazon",
                                                        "anthropic",
                                                        "gemini",
                                                        "codex",
                                                        "opus",
                                                        "kimi",
                                                        "asana",
                                                        "google meet",
                                                        "google drive",
                                                        "google docs",
                                                        "google sheets",
                                                        "microsoft teams",
                                                        "nvidia",
                                                        "intel",
                                                        "amd",
                                                        "adobe",
                                                        "youtube",
                                                        "chrome",
                                                        "today",
                                                        "yesterday",
                                                        "tomorrow",
                                                        "page",
                                                        "settings",
                                                        "inbox",
                                                        "draft",
                                                        "drafts",
                                                        "jan",
                                                        "feb",
                                                        "mar",
                                                        "apr",
                                                        "may",
                                                        "jun",
                                                        "jul",
                                                        "aug",
                                                        "sep",
                                                        "sept",
                                                        "oct",
                                                        "nov",
                                                        "dec",
                                                        "mon",
                                                        "tue",
                                                        "wed",
                                                        "thu",
                                                        "fri",
                                                        "sat",
                                                        "sun",
                                                        "builds",
                                                        "screenshots",
                                                        "macs",
                                                        "powerpoint",
                                                        "excel",
                                                        "word",
                                                        "backspace",
                                                        "coordinate",
                                                        "tervalune",
                                                        "vory"};

struct Tally {
  std::string name;
  std::uint64_t mentions = 0;
  std::uint64_t first = 0;
};

bool accepted(std::string_view s, const std::string& lower, const std::vector<std::string>& app_names,
              const std::vector<std::string>& owner_names) {
  if (text_is_noise(s)) return false;
  std::size_t letters = 0, capitals = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto c = utf8::decode_at(s, pos);
    if (!c) {
      ++pos;
      continue;
    }
    if (text_char_is_letter(*c)) {
      ++letters;
      if (text_char_is_upper(*c)) ++capitals;
    }
  }
  if (letters < 2 || capitals + (lower.ends_with('s') ? 1 : 0) >= letters) return false;
  if (std::find(kStopList.begin(), kStopList.end(), lower) != kStopList.end()) return false;
  for (const std::string& app : app_names) {
    if (lower == app || (lower.size() > app.size() && lower.starts_with(app) && lower[app.size()] == ' ')) return false;
  }
  // Words: the runs of letters and digits.
  pos = 0;
  std::size_t start = 0;
  bool in_word = false;
  auto owner_word = [&](std::string_view w) {
    return std::find(owner_names.begin(), owner_names.end(), w) != owner_names.end();
  };
  while (pos < lower.size()) {
    const std::size_t at = pos;
    const auto c = utf8::decode_at(lower, pos);
    const bool alnum = c && (text_char_is_letter(*c) || text_char_is_number(*c));
    if (!c) ++pos;
    if (alnum && !in_word) {
      start = at;
      in_word = true;
    } else if (!alnum && in_word) {
      if (owner_word(std::string_view(lower).substr(start, at - start))) return false;
      in_word = false;
    }
  }
  if (in_word && owner_word(std::string_view(lower).substr(start))) return false;
  return !lower.starts_with("the ");
}

bool prefix_word(std::string_view a, std::string_view b) {
  return a.size() > b.size() && a.starts_with(b) && a[b.size()] == ' ';
}

}  // namespace

std::vector<std::string> screenday_named_things(const std::vector<Block>& blocks,
                                                const std::vector<std::string>& app_names,
                                                const std::vector<std::string>& owner_names, NamedList selector) {
  std::vector<Tally> tally;
  std::unordered_map<std::string, std::size_t> index;  // ASCII-folded name → its tally entry
  std::uint64_t position = 0;
  for (const Block& b : blocks) {
    for (const std::string& item : selector == NamedList::People ? b.people : b.orgs) {
      const std::string_view s = text_trim_space(item);
      const std::string lower = text_lower(s);
      if (accepted(s, lower, app_names, owner_names)) {
        auto [it, fresh] = index.try_emplace(ascii_lower(s), tally.size());
        if (fresh) {
          tally.push_back({std::string(s), 1, position});
        } else {
          ++tally[it->second].mentions;
        }
      }
      ++position;
    }
  }
  std::erase_if(tally, [](const Tally& t) { return t.mentions < 2; });
  std::sort(tally.begin(), tally.end(), [](const Tally& a, const Tally& b) {
    return a.mentions != b.mentions ? a.mentions > b.mentions : a.first < b.first;
  });
  std::vector<std::string> out, kept_lower;
  for (const Tally& t : tally) {
    const std::string a = text_lower(t.name);
    if (std::any_of(kept_lower.begin(), kept_lower.end(),
                    [&](const std::string& k) { return prefix_word(a, k) || prefix_word(k, a); }))
      continue;
    kept_lower.push_back(a);
    out.push_back(t.name);
    if (out.size() == 8) break;
  }
  return out;
}

}  // namespace vory::core
