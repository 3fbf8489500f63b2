// The items view: what the capture layer saw inside windows over the last days, each thing once.
#include <algorithm>
#include <unordered_map>

#include "daylog/daylog.h"
#include "screenday/views.h"
#include "screenlog/reader.h"

namespace vory::core {

ViewJson screenlog_items_view(const std::filesystem::path& data_dir, bool enabled, std::optional<std::uint32_t> days,
                              std::int64_t now_ms) {
  ViewJson out = ViewJson::array();
  if (!enabled) return out;
  const std::uint32_t n = std::min<std::uint32_t>(7, std::max<std::uint32_t>(1, days.value_or(3)));
  const std::int64_t now = std::max<std::int64_t>(0, now_ms);
  std::vector<Entry> entries;
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::string day = daylog_local_day(now - static_cast<std::int64_t>(k) * 86'400'000);
    if (day.empty()) continue;
    std::vector<Entry> more = screenlog_read_view_items(data_dir, day);
    entries.insert(entries.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  struct Seen {
    std::string key;
    const Item* item;
    const Entry* entry;
  };
  std::vector<Seen> seen;
  std::unordered_map<std::string, std::size_t> index;
  for (const Entry& e : entries) {
    for (const Item& item : e.items) {
      std::string key = screenlog_item_key(item);
      auto [it, fresh] = index.try_emplace(key, seen.size());
      if (fresh) {
        seen.push_back({std::move(key), &item, &e});
      } else if (seen[it->second].entry->end_ms <= e.end_ms) {
        seen[it->second].item = &item;
        seen[it->second].entry = &e;
      }
    }
  }
  std::stable_sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) {
    if (a.entry->end_ms != b.entry->end_ms) return a.entry->end_ms > b.entry->end_ms;
    return a.key < b.key;
  });
  for (const Seen& s : seen) {
    ViewJson o = ViewJson::object();
    o["kind"] = s.item->kind;
    o["from"] = s.item->from;
    o["subject"] = s.item->subject;
    o["snippet"] = s.item->snippet;
    if (s.item->url) o["url"] = *s.item->url;
    if (s.item->at) o["at"] = *s.item->at;
    o["app"] = s.entry->app;
    o["bundle"] = s.entry->bundle;
    o["seen_ms"] = s.entry->end_ms;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace vory::core
