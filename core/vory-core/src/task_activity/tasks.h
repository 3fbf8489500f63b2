// The user's backend tasks as the day log's task matching sees them: each task stays the JSON object the
// backend sent, read by key; the open ones are fetched once per account every five minutes at most, and
// the changes made from the desktop (mark done, put back, note) go through one request with one table of
// answers.
//
// Locks: the task list cache has its own small mutex, held only to compare, copy or replace its one slot,
// never across a request.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/api.h"
#include "vory/base/clock.h"
#include "vory/base/runtime.h"

namespace vory::core {

class Runtime;

inline constexpr std::string_view kTaskActivityTarget = "vory_core::task_activity";

// One task object of the backend's `tasks` array, unknown keys and all.
using BackendTask = nlohmann::json;

inline constexpr std::string_view kTasksListRoute = "/api/v1/tasks/?scope=mine&limit=100";
inline constexpr std::string_view kTasksRoute = "/api/v1/tasks/";
// Every request to the task API waits this long for its answer.
inline constexpr std::chrono::seconds kTaskRequestTimeout{25};
// A cached list is fetched again once it is this old, when fetching is allowed.
inline constexpr std::chrono::seconds kTaskListFresh{300};

// The id as text: a string as it is, any other non-null value as compact JSON; none for a missing or
// null id (or a task that is not an object).
std::optional<std::string> task_id_text(const BackendTask& task);
// The string under the key, or empty text for anything else.
std::string task_text_field(const BackendTask& task, std::string_view key);

// The tasks of a list reply whose status is "open", "waiting" or "in_progress", in order; any other
// shape of reply is an empty list.
std::vector<BackendTask> open_tasks_of_reply(const nlohmann::json& reply);

// The open tasks of the account: the cached list while it is fresh (or while fetching is not allowed),
// else one GET. Never fails: a failure is logged and gives an empty list, leaving the cache as it was.
Task<std::vector<BackendTask>> fetch_open_tasks(ApiClient account, bool may_fetch, const Clock& clock);
// Empties the cache, so the next fetch that may fetch asks the backend again.
void task_list_cache_clear();
// Whether the cache holds a list fetched for this session token.
bool task_list_cache_belongs_to(std::string_view token);

// Idle: nothing is being recorded and no confirmed meeting is detected. Read from one status copy.
bool runtime_idle(const Runtime& runtime);

// "/api/v1/tasks/" and the id form-encoded (the backend's contract): letters, digits and *-._ as they are, a
// space as "+", every other byte as %XX, so no id can reach another route; none for an empty id, "." or "..",
// which the HTTP client would resolve to the route's parent. Callers answer kBadTaskId then, before any request.
std::optional<std::string> task_api_path(std::string_view task_id);

// One change of a task; none on success, else the sentence for the user.
Task<std::optional<std::string>> task_update_send(ApiClient account, std::string method, std::string path,
                                                  nlohmann::json body);
// The sentence of a task request's status (none for 2xx).
std::optional<std::string> task_update_outcome(std::uint16_t status);

// kCantReachVory and kSignInExpired are the recorder's (recording.h), the same sentences.
inline constexpr std::string_view kSignInToVoryFirst = "Sign in to Vory first.";
inline constexpr std::string_view kTaskGone = "That task is gone.";
inline constexpr std::string_view kBadTaskId = "Couldn't update the task (bad task id).";

}  // namespace vory::core
