#include "task_activity/tasks.h"

#include <fmt/format.h>

#include <mutex>

#include "runtime/runtime.h"
#include "vory/base/log.h"
#include "vory/base/thread_annotations.h"
#include "vory/base/json_helpers.h"
#include <vory/base/ascii.h>

namespace vory::core {
namespace {

using nlohmann::json;

// Characters of a status body kept in the log line of a failed list request.
constexpr std::size_t kListErrorBodyChars = 200;

struct TaskListCache {
  Mutex mutex;
  bool filled VORY_GUARDED_BY(mutex) = false;
  std::string account VORY_GUARDED_BY(mutex);  // the session token, kept in memory only
  MonoTime fetched_at VORY_GUARDED_BY(mutex){};
  std::vector<BackendTask> tasks VORY_GUARDED_BY(mutex);
};

TaskListCache& cache() {
  static TaskListCache c;
  return c;
}

bool open_status(const json& task) {
  if (!task.is_object()) return false;
  auto it = task.find("status");
  if (it == task.end() || !it->is_string()) return false;
  const std::string& s = it->get_ref<const std::string&>();
  return s == "open" || s == "waiting" || s == "in_progress";
}

}  // namespace

std::optional<std::string> task_id_text(const BackendTask& task) {
  if (!task.is_object()) return std::nullopt;
  auto it = task.find("id");
  if (it == task.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string task_text_field(const BackendTask& task, std::string_view key) {
  if (!task.is_object()) return {};
  auto it = task.find(key);
  if (it == task.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::vector<BackendTask> open_tasks_of_reply(const json& reply) {
  std::vector<BackendTask> out;
  if (!reply.is_object()) return out;
  auto it = reply.find("tasks");
  if (it == reply.end() || !it->is_array()) return out;
  for (const json& task : *it) {
    if (open_status(task)) out.push_back(task);
  }
  return out;
}

Task<std::vector<BackendTask>> fetch_open_tasks(ApiClient account, bool may_fetch, const Clock& clock) {
  TaskListCache& c = cache();
  {
    MutexLock lock(c.mutex);
    if (c.filled && c.account == account.token) {
      const MonoTime now = clock.mono_now();
      const bool stale = now >= c.fetched_at && now - c.fetched_at >= kTaskListFresh;
      if (!(stale && may_fetch)) co_return c.tasks;
    } else if (!may_fetch) {
      co_return std::vector<BackendTask>{};
    }
  }

  std::optional<ApiError> failure;
  std::vector<BackendTask> tasks;
  try {
    auto run = api_send(account, kTaskRequestTimeout, "GET", std::string(kTasksListRoute));
    ApiReply reply = co_await std::move(run);
    if (reply.status >= 200 && reply.status <= 299) {
      json doc;
      try {
        doc = vory::json::parse(reply.body);
      } catch (const Error& e) {
        failure = ApiError::network(fmt::format("tasks json: {}", e.what()));
      }
      if (!failure) tasks = open_tasks_of_reply(doc);
    } else if (reply.status == 401) {
      failure = ApiError::not_signed_in();
    } else if (reply.status == 404 || reply.status == 405) {
      failure = ApiError::missing_route("tasks");
    } else {
      failure = ApiError::http(reply.status, utf8_prefix(reply.body, kListErrorBodyChars));
    }
  } catch (const ApiError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = ApiError::network(e.what());
  }
  if (failure) {
    log::info(kTaskActivityTarget, "task activity: tasks list: {}", failure->display());
    co_return std::vector<BackendTask>{};
  }
  {
    MutexLock lock(c.mutex);
    c.filled = true;
    c.account = account.token;
    c.fetched_at = clock.mono_now();
    c.tasks = tasks;
  }
  co_return tasks;
}

void task_list_cache_clear() {
  TaskListCache& c = cache();
  MutexLock lock(c.mutex);
  c.filled = false;
  c.account.clear();
  c.tasks.clear();
}

bool task_list_cache_belongs_to(std::string_view token) {
  TaskListCache& c = cache();
  MutexLock lock(c.mutex);
  return c.filled && c.account == token;
}

bool runtime_idle(const Runtime& runtime) {
  const RuntimeStatus s = runtime.status();
  return s.recording.state == "idle" && !(s.detected && s.detected->confirmed);
}

std::optional<std::string> task_api_path(std::string_view task_id) {
  if (task_id.empty() || task_id == "." || task_id == "..") return std::nullopt;
  return fmt::format("{}{}", kTasksRoute, form_encode(task_id));
}

std::optional<std::string> task_update_outcome(std::uint16_t status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  switch (status) {
    case 401:
      return std::string(kSignInExpired);
    case 403:
      return std::string("You can't change that task.");
    case 404:
      return std::string(kTaskGone);
    case 409:
      return std::string("That task changed in the meantime.");
    default:
      return fmt::format("Couldn't update the task (HTTP {}).", status);
  }
}

Task<std::optional<std::string>> task_update_send(ApiClient account, std::string method, std::string path, json body) {
  std::optional<std::string> answer;
  try {
    auto run = api_send(std::move(account), kTaskRequestTimeout, std::move(method), std::move(path), std::nullopt,
                        std::move(body));
    ApiReply reply = co_await std::move(run);
    answer = task_update_outcome(reply.status);
  } catch (const ApiError& e) {
    answer = e.kind() == ApiError::Kind::Network ? std::string(kCantReachVory)
                                                 : fmt::format("Couldn't update the task ({}).", e.display());
  } catch (const std::exception& e) {
    answer = fmt::format("Couldn't update the task ({}).", e.what());
  }
  co_return answer;
}

}  // namespace vory::core
