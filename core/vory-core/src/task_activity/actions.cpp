#include "task_activity/actions.h"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "activity/items.h"
#include "meetings/naming.h"
#include "runtime/runtime.h"
#include "screenday/screenday.h"
#include "store/store.h"
#include "task_activity/suggest.h"
#include "task_activity/tasks.h"
#include "vory/base/log.h"

namespace vory::core {
namespace {

using nlohmann::json;

constexpr std::string_view kSentTo = "Sent to ";

Card done_card(const TaskEvidence& row, std::int64_t now_ms) {
  Card card;
  card.id = fmt::format("{}{}", kDoneCardPrefix, row.id);
  card.kind = CardKind::nudge;
  card.tier = std::string(kTierNudgeDone);
  card.title = "Done";
  card.body = fmt::format("\u201c{}\u201d marked done", short_task_title(row.task_title.value_or("")));
  card_set_primary(card, "undo", "Undo");
  card_set_secondary(card, "dismiss", "Close");
  card.task_id = row.task_id;
  card.task_label = row.task_title;
  card.outcome = card.body;
  card.undo_until_ms = now_ms + kSuggestionUndoMs;
  card.suggestion_id = row.id;
  return card;
}

void announce(const std::string& task_id) {
  publish_task_evidence(task_id);
  activity_changed_notify();
}

std::string row_name(std::int64_t id) { return fmt::format("task evidence {}", id); }

Task<std::optional<std::string>> accept(std::shared_ptr<Runtime> rt, TaskEvidence row, std::int64_t now) {
  if (row.state != "open") co_return std::string("That suggestion was already handled.");
  std::optional<ApiClient> account = rt->account().account_context();
  if (!account) co_return std::string(kSignInToVoryFirst);
  const std::optional<std::string> task_path = task_api_path(row.task_id);
  if (!task_path) co_return std::string(kBadTaskId);
  const std::string& path = *task_path;
  Store& store = rt->store();
  const std::string note = task_evidence_note_text(store, row);
  const bool done = row.suggestion == "done";
  if (done) {
    auto mark = task_update_send(*account, "PATCH", path, json{{"status", "done"}});
    if (std::optional<std::string> failure = co_await std::move(mark)) co_return failure;
    auto post = task_update_send(*account, "POST", path + "/activity", json{{"content", note}});
    if (std::optional<std::string> failure = co_await std::move(post))
      log::warn(kTaskActivityTarget, "task evidence {}: activity not posted: {}", row.id, *failure);
  } else {
    auto post = task_update_send(*account, "POST", path + "/activity", json{{"content", note}});
    if (std::optional<std::string> failure = co_await std::move(post)) co_return failure;
  }
  if (std::optional<std::string> failure = store_write_after_backend(
          kTaskActivityTarget, row_name(row.id), [&] { task_evidence_set_state(store, row.id, "accepted", now); }))
    co_return failure;
  task_list_cache_clear();
  rt->cards().remove(fmt::format("{}{}", kTaskCardPrefix, row.id));
  if (done) {
    Card card = done_card(row, now);
    std::string id = card.id;
    const MonoTime pushed = rt->clock().mono_now();
    rt->cards().push(std::move(card));
    spawn_detached(rt->services().executor, cards_expire_at(rt, std::move(id), pushed));
  }
  announce(row.task_id);
  co_return std::nullopt;
}

Task<std::optional<std::string>> undo(std::shared_ptr<Runtime> rt, TaskEvidence row, std::int64_t now) {
  if (row.state != "accepted" || row.suggestion != "done") co_return std::string("There's nothing to undo.");
  if (sat_sub(now, row.resolved_ms.value_or(0)) > kSuggestionUndoMs)
    co_return std::string("It's too late to undo that here. Change the task in Tasks.");
  std::optional<ApiClient> account = rt->account().account_context();
  if (!account) co_return std::string(kSignInToVoryFirst);
  std::optional<std::string> path = task_api_path(row.task_id);
  if (!path) co_return std::string(kBadTaskId);
  auto put_back =
      task_update_send(*account, "PATCH", std::move(*path), json{{"status", row.prior_status.value_or("open")}});
  if (std::optional<std::string> failure = co_await std::move(put_back)) co_return failure;
  Store& store = rt->store();
  if (std::optional<std::string> failure = store_write_after_backend(
          kTaskActivityTarget, row_name(row.id), [&] { task_evidence_set_state(store, row.id, "dismissed", now); }))
    co_return failure;
  task_list_cache_clear();
  rt->cards().remove(fmt::format("{}{}", kDoneCardPrefix, row.id));
  announce(row.task_id);
  co_return std::nullopt;
}

std::optional<std::string> dismiss(Runtime& rt, const TaskEvidence& row, std::int64_t now) {
  if (row.state == "open") {
    try {
      task_evidence_set_state(rt.store(), row.id, "dismissed", now);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }
  rt.cards().remove(fmt::format("{}{}", kTaskCardPrefix, row.id));
  announce(row.task_id);
  return std::nullopt;
}

void never(Runtime& rt, const TaskEvidence& row, std::int64_t now) {
  Store& store = rt.store();
  std::vector<std::string> list = load_never_list(store);
  if (std::find(list.begin(), list.end(), row.task_id) == list.end()) {
    list.push_back(row.task_id);
    try {
      store_put_kv(store, kTaskSuggestNeverKey, json(list).dump());
    } catch (const std::exception& e) {
      log::info(kTaskActivityTarget, "task activity: never list: {}", e.what());
    }
  }
  try {
    task_evidence_dismiss_open_suggestions(store, row.task_id, now);
  } catch (const std::exception& e) {
    log::info(kTaskActivityTarget, "task activity: dismissing the suggestions of {}: {}", row.task_id, e.what());
  }
  rt.cards().remove(fmt::format("{}{}", kTaskCardPrefix, row.id));
  announce(row.task_id);
}

}  // namespace

std::string task_evidence_note_text(Store& store, const TaskEvidence& row) {
  std::string recipients = "the recipients";
  if (row.detail && row.detail->starts_with(kSentTo)) recipients = row.detail->substr(kSentTo.size());
  const std::string at = format_local_hhmm(row.at_ms);
  if (row.suggestion == "done") {
    std::optional<std::pair<std::string, std::int64_t>> file;
    try {
      for (auto& f : task_evidence_recent_files(store, row.task_id, row.at_ms - kEvidenceDayMs)) {
        if (f.second <= row.at_ms) {
          file = std::move(f);
          break;
        }
      }
    } catch (const std::exception&) {
      file.reset();
    }
    if (file)
      return fmt::format("Marked done from the desktop: {} was edited at {} and sent to {} at {}.", file->first,
                         format_local_hhmm(file->second), recipients, at);
    return fmt::format("Marked done from the desktop: \u201c{}\u201d was sent to {} at {}.", row.label, recipients, at);
  }
  return fmt::format("Sent from the desktop: \u201c{}\u201d to {} at {}.", row.label, recipients, at);
}

Task<std::optional<std::string>> task_suggestion_apply_action(std::shared_ptr<Runtime> rt, std::int64_t evidence_id,
                                                              std::string action) {
  auto locking = RowGuards::instance().lock(fmt::format("ev:{}", evidence_id));
  RowLock held = co_await std::move(locking);
  std::optional<TaskEvidence> row;
  try {
    row = task_evidence_get(rt->store(), evidence_id);
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  if (!row) co_return std::string(kSuggestionGone);
  const std::int64_t now = rt->clock().now_ms();
  if (action == "accept") {
    auto run = accept(rt, std::move(*row), now);
    co_return co_await std::move(run);
  }
  if (action == "undo") {
    auto run = undo(rt, std::move(*row), now);
    co_return co_await std::move(run);
  }
  if (action == "dismiss") co_return dismiss(*rt, *row, now);
  if (action == "never") {
    never(*rt, *row, now);
    co_return std::nullopt;
  }
  co_return fmt::format("Unknown action {}.", action);
}

}  // namespace vory::core
