#include "activity/checks.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

#include "meetings/cards.h"
#include "daylog/daylog.h"
#include "meetings/nudges.h"
#include "runtime/runtime.h"
#include "screenday/screenday.h"
#include "store/store.h"
#include "task_activity/evidence.h"
#include "task_activity/tasks.h"
#include "text/text.h"
#include "vory/base/log.h"

namespace vory::core {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

struct CheckCandidate {
  std::string ref;
  std::string task_id;
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::string> source_name;
  std::string origin;
  std::optional<std::string> meeting_id;
};

std::string select(std::string_view columns, std::string_view rest) {
  return fmt::format("SELECT {}{}", columns, rest);
}

std::int64_t parse_ms(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  const char* b = text->data();
  const char* e = b + text->size();
  if (*b == '+') ++b;
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || ptr != e || b == e) return 0;
  return v;
}

// Reads the rows of the statement with read(q): a failing step ends the list with the rows read so far, a
// row that does not read is skipped.
template <typename T, typename F>
std::vector<T> readable_rows(sql::Query& q, F&& read) {
  std::vector<T> out;
  for (;;) {
    try {
      if (!q.step()) break;
    } catch (const std::exception&) {
      break;
    }
    try {
      out.push_back(read(q));
    } catch (const std::exception&) {
      log::warn_caught(kActivityTarget, "[activity] reading a row; it is passed over");
    }
  }
  return out;
}

// False when its statement cannot be prepared: a store in that state is not to be written by the pass.
bool reopen(Store& store, std::int64_t now_ms, ResolvedCheckOutcome& out) {
  std::vector<std::string> ids;
  bool prepared = false;
  try {
    Store::Lock lock = store.lock();
    auto q = lock.db().query(
        "SELECT id FROM activity_item WHERE kind='resolved_check' AND state='not_now' AND until_ms <= ?1 ORDER BY "
        "until_ms");
    prepared = true;
    q.bind(1, now_ms);
    ids = readable_rows<std::string>(q, [](const sql::Query& r) { return r.text(0); });
  } catch (const std::exception&) {
    if (!prepared) return false;
  }
  for (const std::string& id : ids) {
    if (activity_checks_open_count(store) >= kOpenChecksMax) break;
    try {
      Store::Lock lock = store.lock();
      auto q = lock.db().query("UPDATE activity_item SET state='open', until_ms=NULL, carded_ms=NULL WHERE id=?1");
      q.bind(1, id);
      q.run();
      // Only a check whose row really moved is reported, so a failing store cannot announce it anew every
      // cycle.
      if (lock.db().changes() > 0) out.reopened.push_back(id);
    } catch (const std::exception& e) {
      log::info(kActivityTarget, "[activity] reopening {}: {}", id, e.what());
    }
  }
  return true;
}

std::vector<CheckCandidate> decision_candidates(Store& store, std::int64_t now_ms, const std::optional<TaskIdSet>& ids,
                                                std::int32_t utc_offset_s) {
  std::vector<ActivityItem> rows;
  try {
    Store::Lock lock = store.lock();
    auto q = lock.db().query(select(
        kActivityItemColumns,
        " FROM activity_item WHERE kind='decision' AND state='tasked' AND task_id IS NOT NULL ORDER BY resolved_ms"));
    rows = readable_rows<ActivityItem>(q, [](const sql::Query& r) { return activity_item_from_row(r); });
  } catch (const std::exception&) {
    return {};
  }
  std::vector<CheckCandidate> out;
  for (const ActivityItem& d : rows) {
    if (!ids || ids->empty() || !d.task_id || !ids->count(*d.task_id)) continue;
    if (now_ms < check_due_time(d.resolved_ms.value_or(d.at_ms), utc_offset_s)) continue;
    CheckCandidate c;
    c.ref = d.id;
    c.task_id = *d.task_id;
    c.title = d.title;
    c.source_name = d.source_name;
    c.meeting_id = d.meeting_id;
    if (d.source_name) c.detail = fmt::format("Made a task from {}.", *d.source_name);
    c.origin = "meeting";
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<CheckCandidate> note_candidates(Store& store, std::int64_t now_ms, const std::optional<TaskIdSet>& ids) {
  std::vector<TaskEvidence> rows;
  try {
    Store::Lock lock = store.lock();
    auto q = lock.db().query(select(kTaskEvidenceColumns,
                                    " FROM task_evidence WHERE state='open' AND suggestion='note' AND at_ms <= ?1 "
                                    "ORDER BY at_ms ASC, id ASC LIMIT 50"));
    q.bind(1, now_ms - kNoteCheckAgeMs);
    rows = task_evidence_list(q);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<CheckCandidate> out;
  for (const TaskEvidence& e : rows) {
    if (!ids || ids->empty() || !ids->count(e.task_id)) continue;
    CheckCandidate c;
    c.ref = fmt::format("ev:{}", e.id);
    c.task_id = e.task_id;
    c.title = e.task_title && !trim_unicode(*e.task_title).empty() ? *e.task_title : e.label;
    c.detail = e.detail ? fmt::format("{}: {}.", e.label, *e.detail) : e.label;
    c.source_name = e.label;
    c.origin = e.kind == "file" ? "file" : "mail";
    out.push_back(std::move(c));
  }
  return out;
}

void insert(Store& store, std::int64_t now_ms, const std::vector<CheckCandidate>& candidates,
            ResolvedCheckOutcome& out) {
  for (const CheckCandidate& c : candidates) {
    if (activity_checks_open_count(store) >= kOpenChecksMax) return;
    bool present = false;
    try {
      Store::Lock lock = store.lock();
      auto q = lock.db().query("SELECT 1 FROM activity_item WHERE ref=?1");
      q.bind(1, c.ref);
      present = q.step();
    } catch (const std::exception&) {
      present = false;  // the unique index on ref still keeps a second check out
    }
    if (present) continue;
    const std::string id = "rc:" + c.ref;
    try {
      Store::Lock lock = store.lock();
      auto q = lock.db().query(
          "INSERT OR IGNORE INTO activity_item(id, kind, at_ms, title, detail, source_name, meeting_id, task_id, ref, "
          "origin, state) VALUES(?1,'resolved_check',?2,?3,?4,?5,?6,?7,?8,?9,'open')");
      q.bind(1, id).bind(2, now_ms).bind(3, c.title).bind(4, c.detail).bind(5, c.source_name).bind(6, c.meeting_id);
      q.bind(7, c.task_id).bind(8, c.ref).bind(9, c.origin);
      q.run();
      if (lock.db().changes() == 1) out.added.push_back(id);
    } catch (const std::exception& e) {
      log::info(kActivityTarget, "[activity] check {}: {}", id, e.what());
    }
  }
}

void pick_card(Store& store, std::int64_t now_ms, ResolvedCheckOutcome& out) {
  std::optional<std::string> last_text;
  try {
    last_text = store_get_kv(store, kLastCheckCardKey);
  } catch (const std::exception&) {
    last_text.reset();
  }
  // The stored time is any text a hand or an old build left: the gap saturates instead of overflowing.
  if (sat_sub(now_ms, parse_ms(last_text)) < kCheckCardGapMs) return;
  std::optional<std::string> id;
  try {
    Store::Lock lock = store.lock();
    auto q = lock.db().query(
        "SELECT id FROM activity_item WHERE kind='resolved_check' AND state='open' AND carded_ms IS NULL ORDER BY "
        "at_ms, id LIMIT 1");
    if (q.step()) id = q.text(0);
  } catch (const std::exception&) {
    return;
  }
  if (!id) return;
  // The card is named only when both writes hold, else a failing store would show the same card at every
  // cycle; and they hold together, so a check is never marked shown by a pass that showed nothing.
  try {
    Store::Lock lock = store.lock();
    sql::Transaction tx(lock.db());
    auto q = lock.db().query("UPDATE activity_item SET carded_ms=?2 WHERE id=?1");
    q.bind(1, *id).bind(2, now_ms);
    q.run();
    auto kv = lock.db().query("INSERT INTO kv(k,v) VALUES(?1,?2) ON CONFLICT(k) DO UPDATE SET v=excluded.v");
    kv.bind(1, kLastCheckCardKey).bind(2, std::to_string(now_ms));
    kv.run();
    tx.commit();
  } catch (const std::exception& e) {
    log::info(kActivityTarget, "[activity] check card {}: {}", *id, e.what());
    return;
  }
  out.card = std::move(id);
}

}  // namespace

std::int64_t activity_checks_open_count(Store& store) {
  try {
    Store::Lock lock = store.lock();
    auto q = lock.db().query("SELECT COUNT(*) FROM activity_item WHERE kind='resolved_check' AND state='open'");
    if (!q.step()) return 0;
    return q.int64(0);
  } catch (const std::exception&) {
    return 0;
  }
}

std::int64_t check_due_time(std::int64_t base_ms, std::int32_t utc_offset_s) {
  std::int64_t t = base_ms;
  int n = 2;
  while (n > 0) {
    t += kDayMs;
    const std::int64_t local = t + static_cast<std::int64_t>(utc_offset_s) * 1000;
    std::int64_t day = local / kDayMs;
    if (local % kDayMs < 0) --day;
    const std::int64_t weekday = ((day + 3) % 7 + 7) % 7;  // 0 Monday … 6 Sunday; day 0 was a Thursday
    if (weekday < 5) --n;
  }
  return t;
}

ResolvedCheckOutcome activity_checks_pass(Store& store, std::int64_t now_ms, bool busy,
                                          const std::optional<TaskIdSet>& task_ids, std::int32_t utc_offset_s) {
  ResolvedCheckOutcome out;
  if (!reopen(store, now_ms, out)) return {};
  if (busy) return out;
  insert(store, now_ms, decision_candidates(store, now_ms, task_ids, utc_offset_s), out);
  insert(store, now_ms, note_candidates(store, now_ms, task_ids), out);
  pick_card(store, now_ms, out);
  return out;
}

Card check_card(const ActivityItem& item) {
  Card card;
  card.id = fmt::format("{}{}", kCheckPrefix, item.id);
  card.kind = CardKind::nudge;
  card.tier = std::string(kTierNudgeCheck);
  card.title = item.title;
  card.body = item.detail.value_or("Was this resolved?");
  card_set_secondary(card, "not_now", "Not yet");
  card_set_primary(card, "accept", "Yes, mark done");
  card.task_id = item.task_id;
  card.task_label = item.title;
  return card;
}

std::int32_t local_utc_offset_s(std::int64_t unix_ms) {
  return static_cast<std::int32_t>(daylog_utc_offset_at(unix_ms / 1000).value_or(0));
}

Task<void> activity_checks_card(std::shared_ptr<Runtime> rt) {
  Clock& clock = rt->clock();
  std::chrono::seconds wait = kChecksFirstWait;
  for (;;) {
    auto sleep = clock.async_sleep_for(wait);
    co_await std::move(sleep);
    wait = kChecksCycleWait;
    if (!policy_nudges_allowed(*rt)) continue;
    std::optional<ApiClient> account = rt->account().account_context();
    if (!account) continue;
    const bool busy = !runtime_idle(*rt);
    auto fetch = fetch_open_tasks(*account, !busy, clock);
    const std::vector<BackendTask> tasks = co_await std::move(fetch);
    std::optional<TaskIdSet> ids;
    if (task_list_cache_belongs_to(account->token)) {
      ids.emplace();
      for (const BackendTask& t : tasks) {
        if (std::optional<std::string> id = task_id_text(t)) ids->insert(std::move(*id));
      }
    }
    const std::int64_t now = clock.now_ms();
    const ResolvedCheckOutcome outcome = activity_checks_pass(rt->store(), now, busy, ids, local_utc_offset_s(now));
    if (outcome.card) {
      try {
        std::optional<ActivityItem> item = activity_item_load(rt->store(), *outcome.card);
        if (item && item->kind == "resolved_check" && item->state == "open") rt->cards().push(check_card(*item));
      } catch (const std::exception& e) {
        log::info(kActivityTarget, "[activity] check card {}: {}", *outcome.card, e.what());
      }
    }
    if (!outcome.added.empty() || !outcome.reopened.empty()) activity_changed_notify();
  }
}

void activity_checks_spawn(std::shared_ptr<Runtime> runtime) {
  asio::any_io_executor ex = runtime->services().executor;
  spawn_detached(ex, activity_checks_card(std::move(runtime)));
}

}  // namespace vory::core
