#include "ask/ready.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "daylog/daylog.h"
#include "daylog/privacy.h"
#include "runtime/runtime.h"
#include "text/text.h"
#include "vory/base/thread_annotations.h"

namespace vory::core {

namespace {

constexpr std::array<std::string_view, 8> kNeverCounted = {
    "dock", "vory", "finder", "explorer", "loginwindow", "screensaver", "system settings", "system preferences"};

}  // namespace

AskReadyNotice ask_ready_notice(const std::optional<std::string>& thread_id, const std::string& question, bool artifact,
                                std::int64_t now_ms) {
  std::optional<std::string> thread;
  if (thread_id && !trim_unicode(*thread_id).empty() && thread_id->find("::") == std::string::npos) thread = thread_id;
  const std::string line = text_clean_line(question, 90);
  AskReadyNotice n;
  n.card.id = "ask-ready::" + thread.value_or("") + "::" + std::to_string(now_ms);
  n.card.tier = "ask-ready";
  n.card.title = artifact ? "Artifact ready" : "Answer ready";
  if (!line.empty()) n.card.body = line;
  n.card.primary = CardAction{"open", artifact ? "View artifact" : "Open"};
  n.payload = nlohmann::ordered_json::object();
  n.payload["artifact"] = artifact;
  n.payload["card_id"] = n.card.id;
  n.payload["question"] = line;
  n.payload["thread_id"] = thread ? nlohmann::ordered_json(*thread) : nlohmann::ordered_json(nullptr);
  return n;
}

void ask_ready_remove_last(Runtime& runtime, AskReadyLast& last) {
  MutexLock lock(last.mutex);
  std::optional<std::string> card = std::exchange(last.card, std::nullopt);
  if (card) runtime.cards().remove(*card);
}

nlohmann::ordered_json ask_ready(Runtime& runtime, AskReadyLast& last, const std::optional<std::string>& thread_id,
                                 const std::string& question, bool artifact) {
  AskReadyNotice n = ask_ready_notice(thread_id, question, artifact, runtime.clock().now_ms());
  ask_ready_remove_last(runtime, last);
  const std::string id = n.card.id;
  if (runtime.cards().push(std::move(n.card))) {
    MutexLock lock(last.mutex);
    last.card = id;
  }
  return n.payload;
}

nlohmann::ordered_json top_apps_json(const std::vector<TopApp>& apps) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const TopApp& a : apps) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["label"] = a.label;
    item["minutes"] = a.minutes;
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<TopApp> ask_top_apps_read(const std::filesystem::path& data_dir, std::int64_t now_ms) {
  struct Total {
    std::string label;
    std::int64_t ms = 0;
  };
  std::map<std::string, Total> totals;
  for (int k = 0; k < 7; ++k) {
    const std::string day = daylog_local_day(now_ms - static_cast<std::int64_t>(k) * 86'400'000);
    for (const DayLogEntry& e : daylog_read_day(data_dir, day)) {
      if (e.kind != DayLogKind::screen) continue;
      const std::string label(trim_unicode(e.label));
      if (label.empty()) continue;
      const std::string lower = daylog_normalise(label);
      if (std::find(kNeverCounted.begin(), kNeverCounted.end(), lower) != kNeverCounted.end()) continue;
      if (lower.size() >= 4 && lower.starts_with("vory")) continue;
      const std::int64_t span = e.end_ms - e.start_ms;
      auto [it, fresh] = totals.try_emplace(lower, Total{label, 0});
      it->second.ms += span <= 60'000 ? 60'000 : span;
    }
  }
  std::vector<TopApp> out;
  for (const auto& [key, t] : totals) out.push_back(TopApp{t.label, t.ms / 60'000});
  std::sort(out.begin(), out.end(), [](const TopApp& a, const TopApp& b) {
    return a.minutes != b.minutes ? a.minutes > b.minutes : a.label < b.label;
  });
  if (out.size() > 8) out.resize(8);
  return out;
}

}  // namespace vory::core
