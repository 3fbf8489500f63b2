#include "task_activity/evidence.h"

#include <string>

#include "store/store.h"

namespace vory::core {
namespace {

std::string select_rows(std::string_view rest) {
  std::string sql = "SELECT ";
  sql += kTaskEvidenceColumns;
  sql += rest;
  return sql;
}

}  // namespace

TaskEvidence task_evidence_from_row(const sql::Query& q) {
  TaskEvidence e;
  e.id = q.int64(0);
  e.task_id = q.text(1);
  e.kind = q.text(2);
  e.label = q.text(3);
  e.detail = q.opt_text(4);
  e.at_ms = q.int64(5);
  e.suggestion = q.opt_text(6);
  e.task_title = q.opt_text(7);
  e.state = q.text(8);
  e.prior_status = q.opt_text(9);
  e.resolved_ms = q.opt_int64(10);
  return e;
}

std::vector<TaskEvidence> task_evidence_list(sql::Query& q) {
  std::vector<TaskEvidence> out;
  while (q.step()) out.push_back(task_evidence_from_row(q));
  return out;
}

std::int64_t task_evidence_add(Store& store, std::string_view task_id, std::string_view task_title,
                               std::string_view kind, std::string_view label, std::string_view detail,
                               std::int64_t at_ms, const std::optional<std::string>& suggestion,
                               const std::optional<std::string>& prior_status) {
  Store::Lock lock = store.lock();
  auto q = lock.db().query(
      "INSERT INTO task_evidence(task_id, task_title, kind, label, detail, at_ms, suggestion, prior_status) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)");
  q.bind(1, task_id).bind(2, task_title).bind(3, kind).bind(4, label).bind(5, detail).bind(6, at_ms);
  q.bind(7, suggestion).bind(8, prior_status);
  q.run();
  return lock.db().last_insert_rowid();
}

std::optional<TaskEvidence> task_evidence_get(Store& store, std::int64_t id) {
  Store::Lock lock = store.lock();
  auto q = lock.db().query(select_rows(" FROM task_evidence WHERE id=?1"));
  q.bind(1, id);
  if (!q.step()) return std::nullopt;
  return task_evidence_from_row(q);
}

std::vector<std::pair<std::string, std::int64_t>> task_evidence_recent_files(Store& store, std::string_view task_id,
                                                                             std::int64_t since_ms) {
  Store::Lock lock = store.lock();
  auto q = lock.db().query(
      "SELECT label, at_ms FROM task_evidence WHERE task_id=?1 AND kind='file' AND at_ms>=?2 ORDER BY at_ms DESC");
  q.bind(1, task_id).bind(2, since_ms);
  std::vector<std::pair<std::string, std::int64_t>> out;
  while (q.step()) out.emplace_back(q.text(0), q.int64(1));
  return out;
}

void task_evidence_set_state(Store& store, std::int64_t id, std::string_view state, std::int64_t resolved_ms) {
  Store::Lock lock = store.lock();
  auto q = lock.db().query("UPDATE task_evidence SET state=?2, resolved_ms=?3 WHERE id=?1");
  q.bind(1, id).bind(2, state).bind(3, resolved_ms);
  q.run();
}

std::int64_t task_evidence_prune(Store& store, std::int64_t before_ms) {
  Store::Lock lock = store.lock();
  auto q = lock.db().query("DELETE FROM task_evidence WHERE at_ms < ?1");
  q.bind(1, before_ms);
  q.run();
  return lock.db().changes();
}

void task_evidence_dismiss_open_suggestions(Store& store, std::string_view task_id, std::int64_t resolved_ms) {
  Store::Lock lock = store.lock();
  auto q = lock.db().query(
      "UPDATE task_evidence SET state='dismissed', resolved_ms=?2 WHERE task_id=?1 AND state='open' AND suggestion "
      "IS NOT NULL");
  q.bind(1, task_id).bind(2, resolved_ms);
  q.run();
}

}  // namespace vory::core
