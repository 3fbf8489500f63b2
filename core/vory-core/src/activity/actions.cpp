#include "activity/actions.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "store/store.h"
#include "task_activity/actions.h"
#include "task_activity/tasks.h"
#include "text/text.h"
#include "vory/base/log.h"
#include "vory/base/json_helpers.h"

namespace vory::core {
namespace {

using nlohmann::json;

std::string unknown(std::string_view action) { return fmt::format("Unknown action {}.", action); }

ActivityAnswer entry(Runtime& rt, std::string_view id) {
  std::optional<ActivityFeedItem> item = activity_item_get(rt.store(), id, rt.clock().now_ms());
  if (!item) return std::string(kItemGone);
  return std::move(*item);
}

std::optional<std::string> id_of(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return v.dump();
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  return std::nullopt;
}

Task<ActivityAnswer> answer_check(std::shared_ptr<Runtime> rt, ActivityItem row, std::string action) {
  const std::int64_t now = rt->clock().now_ms();
  std::optional<CheckStep> next = activity_check_next_state(row.state, action, now);
  if (!next) co_return std::string(kAlreadyHandled);
  if (next->state == "done") {
    if (!row.task_id) co_return std::string(kTaskGone);
    std::optional<ApiClient> account = rt->account().account_context();
    if (!account) co_return std::string(kSignInToVoryFirst);
    const std::optional<std::string> task_path = task_api_path(*row.task_id);
    if (!task_path) co_return std::string(kBadTaskId);
    const std::string& path = *task_path;
    auto mark = task_update_send(*account, "PATCH", path, json{{"status", "done"}});
    if (std::optional<std::string> failure = co_await std::move(mark)) co_return std::move(*failure);
    auto note = task_update_send(*account, "POST", path + "/activity", json{{"content", kCheckNote}});
    if (std::optional<std::string> failure = co_await std::move(note))
      log::warn(kActivityTarget, "[activity] comment not posted: {}", *failure);
    task_list_cache_clear();
  }
  Store& store = rt->store();
  const auto write = [&] { activity_item_set_state(store, row.id, next->state, next->until_ms, now); };
  if (next->state == "done") {
    if (std::optional<std::string> failure = store_write_after_backend(kActivityTarget, row.id, write))
      co_return std::move(*failure);
  } else {
    try {
      write();
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
  }
  if (row.ref) {
    if (std::optional<std::int64_t> ev = feed_evidence_id(*row.ref); ev && next->state != "not_now") {
      try {
        task_evidence_set_state(store, *ev, next->state == "done" ? "accepted" : "dismissed", now);
      } catch (const std::exception& e) {
        log::info(kActivityTarget, "[activity] evidence behind {}: {}", row.id, e.what());
      }
    }
  }
  rt->cards().remove(fmt::format("{}{}", kCheckPrefix, row.id));
  activity_changed_notify();
  co_return entry(*rt, row.id);
}

Task<ActivityAnswer> make_task(std::shared_ptr<Runtime> rt, ActivityItem row) {
  if (row.state != "open") co_return std::string(kAlreadyHandled);
  std::optional<ApiClient> account = rt->account().account_context();
  if (!account) co_return std::string(kSignInToVoryFirst);
  json body = json::object();
  body["title"] = row.title;
  body["source"] = "meeting";
  if (row.source_name && !trim_unicode(*row.source_name).empty())
    body["description"] = fmt::format("From {}.", *row.source_name);
  ApiReply reply;
  try {
    auto run = api_send(*account, kTaskRequestTimeout, "POST", std::string(kTasksRoute), std::nullopt, std::move(body));
    reply = co_await std::move(run);
  } catch (const std::exception&) {
    co_return std::string(kCantReachVory);
  }
  if (reply.status == 401) co_return std::string(kSignInExpired);
  if (reply.status < 200 || reply.status > 299) {
    log::warn(kActivityTarget, "[activity] task create: HTTP {}", reply.status);
    co_return std::string("Couldn't make the task. Try again.");
  }
  const std::optional<std::string> task_id = created_task_id(reply.body);
  if (!task_id) co_return std::string("The task was made, but Vory couldn't link it here.");
  const std::int64_t now = rt->clock().now_ms();
  Store& store = rt->store();
  if (std::optional<std::string> failure = store_write_after_backend(kActivityTarget, row.id, [&] {
        Store::Lock lock = store.lock();
        auto q = lock.db().query("UPDATE activity_item SET state='tasked', task_id=?2, resolved_ms=?3 WHERE id=?1");
        q.bind(1, row.id).bind(2, *task_id).bind(3, now);
        q.run();
      }))
    co_return std::move(*failure);
  task_list_cache_clear();
  activity_changed_notify();
  co_return entry(*rt, row.id);
}

}  // namespace

std::optional<std::string> created_task_id(std::string_view body) {
  const json doc = vory::json::parse_or_discarded(body);
  if (!doc.is_object()) return std::nullopt;
  if (auto it = doc.find("id"); it != doc.end()) return id_of(*it);
  if (auto t = doc.find("task"); t != doc.end() && t->is_object()) {
    if (auto it = t->find("id"); it != t->end()) return id_of(*it);
  }
  return std::nullopt;
}

Task<ActivityAnswer> activity_apply_action(std::shared_ptr<Runtime> rt, std::string id, std::string action) {
  if (std::optional<std::int64_t> ev = feed_evidence_id(id)) {
    if (action != "undo" && action != "never" && action != "accept" && action != "dismiss") co_return unknown(action);
    auto run = task_suggestion_apply_action(rt, *ev, action);
    if (std::optional<std::string> failure = co_await std::move(run)) co_return std::move(*failure);
    co_return entry(*rt, id);
  }
  if (id.starts_with("rec:")) co_return entry(*rt, id);

  auto locking = RowGuards::instance().lock(id);
  RowLock held = co_await std::move(locking);
  std::optional<ActivityItem> row;
  try {
    row = activity_item_load(rt->store(), id);
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  if (!row) co_return std::string(kItemGone);
  if (row->kind == "resolved_check") {
    auto run = answer_check(rt, std::move(*row), std::move(action));
    co_return co_await std::move(run);
  }
  if (row->kind != "decision") co_return unknown(action);
  if (action == "dismiss") {
    if (row->state == "open") {
      try {
        activity_item_set_state(rt->store(), row->id, "dismissed", std::nullopt, rt->clock().now_ms());
      } catch (const std::exception& e) {
        co_return std::string(e.what());
      }
    }
    activity_changed_notify();
    co_return entry(*rt, id);
  }
  if (action == "make_task") {
    auto run = make_task(rt, std::move(*row));
    co_return co_await std::move(run);
  }
  co_return unknown(action);
}

}  // namespace vory::core
