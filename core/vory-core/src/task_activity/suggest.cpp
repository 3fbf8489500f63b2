#include "task_activity/suggest.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "meetings/nudges.h"
#include "runtime/runtime.h"
#include "screenday/screenday.h"
#include "store/store.h"
#include "task_activity/evidence.h"
#include "text/text.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"
#include "vory/base/json_helpers.h"

namespace vory::core {
namespace {

using nlohmann::json;

constexpr std::size_t kShortTitleChars = 60;
constexpr std::size_t kShortTitleBlankAfter = 30;

std::optional<std::string> kv_text(Store& store, std::string_view key) {
  try {
    return store_get_kv(store, key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const BackendTask* find_task(const std::vector<BackendTask>& tasks, const std::string& id) {
  for (const BackendTask& t : tasks) {
    if (task_id_text(t) == id) return &t;
  }
  return nullptr;
}

Card suggestion_card(std::int64_t row_id, const std::string& task_id, const std::string& title,
                     const std::string& detail, std::optional<std::string> file_name) {
  Card card;
  card.id = fmt::format("{}{}", kTaskCardPrefix, row_id);
  card.kind = CardKind::nudge;
  card.tier = std::string(kTierNudgeTask);
  card.title = fmt::format("Mark \u201c{}\u201d done?", short_task_title(title));
  card.body = fmt::format("{}{}.", detail, file_name ? fmt::format(" with {}", *file_name) : std::string());
  card_set_primary(card, "accept", "Mark done");
  card_set_secondary(card, "not_now", "Not now");
  card.task_id = task_id;
  card.task_label = title;
  card.file_ext = file_extension(file_name);
  card.file_name = std::move(file_name);
  card.suggestion_id = row_id;
  return card;
}

}  // namespace

BroadcastSender<std::string>& task_evidence_channel() {
  static BroadcastSender<std::string> channel = broadcast_channel<std::string>(64);
  return channel;
}

void publish_task_evidence(const std::string& task_id) { (void)task_evidence_channel().send(task_id); }

std::vector<std::string> load_never_list(Store& store) {
  std::optional<std::string> text = kv_text(store, kTaskSuggestNeverKey);
  if (!text) return {};
  const json doc = vory::json::parse_or_discarded(*text);
  if (!doc.is_array()) return {};
  std::vector<std::string> out;
  for (const json& v : doc) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::map<std::string, std::int64_t> load_last_card_map(Store& store) {
  std::optional<std::string> text = kv_text(store, kTaskSuggestLastCardKey);
  if (!text) return {};
  const json doc = vory::json::parse_or_discarded(*text);
  if (!doc.is_object()) return {};
  std::map<std::string, std::int64_t> out;
  for (const auto& [k, v] : doc.items()) {
    // A time past the signed 64-bit range is no time: get<std::int64_t> would wrap it round.
    constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > kMost)) return {};
    out[k] = v.get<std::int64_t>();
  }
  return out;
}

bool may_show_task_card(Store& store, std::string_view task_id, std::int64_t now_ms) {
  const std::vector<std::string> never = load_never_list(store);
  if (std::find(never.begin(), never.end(), task_id) != never.end()) return false;
  const std::map<std::string, std::int64_t> last = load_last_card_map(store);
  auto it = last.find(std::string(task_id));
  return it == last.end() || sat_sub(now_ms, it->second) >= kEvidenceDayMs;
}

void note_task_card_shown(Store& store, const std::string& task_id, std::int64_t now_ms) {
  std::map<std::string, std::int64_t> map = load_last_card_map(store);
  std::erase_if(map, [&](const auto& e) { return sat_sub(now_ms, e.second) >= kEvidenceDayMs; });
  map[task_id] = now_ms;
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ',';
    first = false;
    out += json(k).dump();
    out += ':';
    out += std::to_string(v);
  }
  out += '}';
  try {
    store_put_kv(store, kTaskSuggestLastCardKey, out);
  } catch (const std::exception& e) {
    log::info(kTaskActivityTarget, "task activity: last card: {}", e.what());
  }
}

std::string short_task_title(std::string_view title) {
  std::string piece = utf8_prefix(title, kShortTitleChars);
  if (piece.size() == title.size()) return std::string(title);
  const std::size_t blank = piece.rfind(' ');
  if (blank != std::string::npos && blank > kShortTitleBlankAfter) piece.resize(blank);
  while (!piece.empty()) {
    std::size_t end = piece.size();
    std::optional<char32_t> c = utf8::decode_before(piece, end);
    if (!c || !utf8::is_white_space(*c)) break;
    piece.resize(end);
  }
  return piece + "\u2026";
}

Task<void> task_suggest_pass(std::shared_ptr<Runtime> rt, EvidenceSource source) {
  if (!policy_nudges_allowed(*rt)) co_return;
  std::optional<ApiClient> account = rt->account().account_context();
  if (!account) co_return;
  Store& store = rt->store();
  const std::int64_t now = rt->clock().now_ms();
  try {
    task_evidence_prune(store, now - kEvidenceKeepMs);
  } catch (const std::exception&) {
    // An old row left for the next pass does no harm.
    log::warn_caught(kTaskActivityTarget, "task activity: pruning the task evidence");
  }

  auto fetch = fetch_open_tasks(*account, runtime_idle(*rt), rt->clock());
  const std::vector<BackendTask> tasks = co_await std::move(fetch);
  if (tasks.empty()) co_return;
  std::optional<TaskMatch> m = match_task(evidence_text(source), tasks);
  if (!m) co_return;
  const BackendTask* task = find_task(tasks, m->task_id);
  if (task == nullptr) co_return;
  const std::string title = task_text_field(*task, "title");

  std::vector<std::pair<std::string, std::int64_t>> recent;
  try {
    recent = task_evidence_recent_files(store, m->task_id, now - kEvidenceDayMs);
  } catch (const std::exception&) {
    recent.clear();
  }
  std::vector<std::string> recent_labels;
  for (const auto& r : recent) recent_labels.push_back(r.first);

  std::string label;
  std::string detail;
  bool attachment_match = false;
  if (const auto* f = std::get_if<FileEvidence>(&source)) {
    for (const auto& [l, at] : recent) {
      if (l == f->name && now - at < kSameFileMs) co_return;
    }
    label = f->name;
    detail = f->folder == "downloads" ? "Saved in Downloads" : "Saved in a watched folder";
  } else if (const auto* mail = std::get_if<MailEvidence>(&source)) {
    label = std::string(trim_unicode(mail->subject));
    if (label.empty()) label = "(no subject)";
    detail = "Sent to " + recipients_text(mail->to);
    attachment_match = attachment_matches_task(mail->attachments, recent_labels, *task);
  } else {
    label = std::get<MeetingEvidence>(source).title;
    detail = "Recorded meeting";
  }
  const std::string_view kind = evidence_kind_text(source);
  bool supported = !recent.empty();
  if (kind == "mail" && !supported) supported = daylog_confirms_task(rt->data_dir(), *task, now);
  std::optional<Suggestion> suggestion = suggestion_for(kind, m->score, *task, supported, attachment_match);
  const std::vector<std::string> never = load_never_list(store);
  if (std::find(never.begin(), never.end(), m->task_id) != never.end()) suggestion.reset();

  std::optional<std::string> prior_status;
  if (auto it = task->find("status"); it != task->end() && it->is_string()) prior_status = it->get<std::string>();
  std::optional<std::string> stored_suggestion;
  if (suggestion) stored_suggestion = std::string(suggestion_text(*suggestion));
  std::int64_t row_id = 0;
  try {
    row_id = task_evidence_add(store, m->task_id, title, kind, label, detail, now, stored_suggestion, prior_status);
  } catch (const std::exception& e) {
    log::warn(kTaskActivityTarget, "task evidence: {}", e.what());
    co_return;
  }
  log::info(kTaskActivityTarget, "task evidence {}: {} matched by {} ({:.2f}), suggestion {}", row_id, kind, m->reason,
            m->score, stored_suggestion.value_or("none"));
  publish_task_evidence(m->task_id);

  if (suggestion == Suggestion::Done && may_show_task_card(store, m->task_id, now)) {
    note_task_card_shown(store, m->task_id, now);
    std::optional<std::string> file_name;
    if (const auto* mail = std::get_if<MailEvidence>(&source); mail && !mail->attachments.empty())
      file_name = mail->attachments.front();
    else if (!recent.empty())
      file_name = recent.front().first;
    rt->cards().push(suggestion_card(row_id, m->task_id, title, detail, std::move(file_name)));
  }
}

}  // namespace vory::core
