#include "activity/items.h"

#include <string>

#include "store/store.h"
#include "vory/base/log.h"

namespace vory::core {

ActivityItem activity_item_from_row(const sql::Query& q) {
  ActivityItem a;
  a.id = q.text(0);
  a.kind = q.text(1);
  a.at_ms = q.int64(2);
  a.title = q.text(3);
  a.detail = q.opt_text(4);
  a.source_name = q.opt_text(5);
  a.meeting_id = q.opt_text(6);
  a.task_id = q.opt_text(7);
  a.ref = q.opt_text(8);
  a.origin = q.opt_text(9);
  a.state = q.text(10);
  a.until_ms = q.opt_int64(11);
  a.resolved_ms = q.opt_int64(12);
  a.carded_ms = q.opt_int64(13);
  return a;
}

std::optional<ActivityItem> activity_item_load(Store& store, std::string_view id) {
  Store::Lock lock = store.lock();
  std::string sql = "SELECT ";
  sql += kActivityItemColumns;
  sql += " FROM activity_item WHERE id=?1";
  auto q = lock.db().query(sql);
  q.bind(1, id);
  if (!q.step()) return std::nullopt;
  return activity_item_from_row(q);
}

void activity_item_set_state(Store& store, std::string_view id, std::string_view state,
                             std::optional<std::int64_t> until_ms, std::int64_t resolved_ms) {
  Store::Lock lock = store.lock();
  auto q = lock.db().query("UPDATE activity_item SET state=?2, until_ms=?3, resolved_ms=?4 WHERE id=?1");
  q.bind(1, id).bind(2, state).bind(3, until_ms).bind(4, resolved_ms);
  q.run();
}

std::optional<CheckStep> activity_check_next_state(std::string_view state, std::string_view action,
                                                   std::int64_t now_ms) {
  if (state == "open") {
    if (action == "accept") return CheckStep{"done", std::nullopt};
    if (action == "not_now") return CheckStep{"not_now", now_ms + kCheckNotNowMs};
    if (action == "never") return CheckStep{"never", std::nullopt};
  } else if (state == "not_now") {
    if (action == "accept") return CheckStep{"done", std::nullopt};
    if (action == "never") return CheckStep{"never", std::nullopt};
  }
  return std::nullopt;
}

BroadcastSender<ActivityChanged>& activity_changed_channel() {
  static BroadcastSender<ActivityChanged> channel = broadcast_channel<ActivityChanged>(16);
  return channel;
}

void activity_changed_notify() { (void)activity_changed_channel().send(ActivityChanged{}); }

RowGuards& RowGuards::instance() {
  static RowGuards guards;
  return guards;
}

Task<RowLock> RowGuards::lock(std::string key) {
  std::shared_ptr<AsyncMutex> m;
  {
    MutexLock lock(mutex_);
    // Forget rows nobody holds any more, so the map stays as small as the actions under way.
    for (auto it = rows_.begin(); it != rows_.end();) {
      it = it->second.expired() ? rows_.erase(it) : std::next(it);
    }
    std::weak_ptr<AsyncMutex>& slot = rows_[key];
    m = slot.lock();
    if (!m) {
      m = std::make_shared<AsyncMutex>();
      slot = m;
    }
  }
  auto locking = m->lock();
  AsyncLockGuard guard = co_await std::move(locking);
  co_return RowLock{std::move(m), std::move(guard)};
}

}  // namespace vory::core

namespace vory::core {

std::optional<std::string> store_write_after_backend(std::string_view target, std::string_view row,
                                                     const std::function<void()>& write) {
  std::string error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      write();
      return std::nullopt;
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  log::warn(target, "{}: the backend change stands, but it could not be stored: {}", row, error);
  return error;
}

}  // namespace vory::core
