// The `task_evidence` table of vory.db: what the system noticed that belongs to one of the user's backend
// tasks (a saved file, a sent mail, a recorded meeting), with an optional suggestion ("done" or "note")
// and its state. Each operation is one statement under the Store's mutex; failures throw vory::Error with
// the database's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/sqlite.h"

namespace vory::core {

class Store;

// Every statement that reads whole rows selects these, in this order (task_title after suggestion).
inline constexpr std::string_view kTaskEvidenceColumns =
    "id, task_id, kind, label, detail, at_ms, suggestion, task_title, state, prior_status, resolved_ms";

struct TaskEvidence {
  std::int64_t id = 0;
  std::string task_id;
  std::string kind;
  std::string label;
  std::optional<std::string> detail;
  std::int64_t at_ms = 0;
  std::optional<std::string> suggestion;
  std::optional<std::string> task_title;
  std::string state;
  std::optional<std::string> prior_status;
  std::optional<std::int64_t> resolved_ms;
  bool operator==(const TaskEvidence&) const = default;
};

// A row of a statement selecting kTaskEvidenceColumns; a NULL or mistyped required column throws.
TaskEvidence task_evidence_from_row(const sql::Query& q);
// Every row of the statement, in order; the first failing row or step throws and no list is given. The
// caller holds the Store's lock.
std::vector<TaskEvidence> task_evidence_list(sql::Query& q);

// The new row's id.
std::int64_t task_evidence_add(Store& store, std::string_view task_id, std::string_view task_title,
                               std::string_view kind, std::string_view label, std::string_view detail,
                               std::int64_t at_ms, const std::optional<std::string>& suggestion,
                               const std::optional<std::string>& prior_status);
std::optional<TaskEvidence> task_evidence_get(Store& store, std::int64_t id);
// (label, at_ms) of the task's file rows since since_ms, newest first, whatever their state.
std::vector<std::pair<std::string, std::int64_t>> task_evidence_recent_files(Store& store, std::string_view task_id,
                                                                             std::int64_t since_ms);
void task_evidence_set_state(Store& store, std::int64_t id, std::string_view state, std::int64_t resolved_ms);
// Rows deleted.
std::int64_t task_evidence_prune(Store& store, std::int64_t before_ms);
void task_evidence_dismiss_open_suggestions(Store& store, std::string_view task_id, std::int64_t resolved_ms);

}  // namespace vory::core
