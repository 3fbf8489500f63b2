#include "nudges.h"

#include <ctime>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "net/api.h"
#include "settings/policy.h"
#include "runtime/runtime.h"
#include "search/extract.h"
#include "search/file_index.h"
#include "task_activity/suggest.h"
#include "task_activity/tasks.h"
#include "search/search.h"
#include "store/store.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"
#include "vory/platform/fs_watch.h"

namespace vory::core {

namespace {

constexpr std::string_view kTarget = kNudgesLogTarget;

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::unique_ptr<FolderWatch> start_watch(Runtime& rt, const std::vector<WatchedFolder>& folders) {
  if (folders.empty()) return nullptr;
  try {
    if (const FolderWatchStarter& starter = rt.services().folder_watch) return starter(watched_folders_clone(folders));
    // The settling loop runs on the system clock: its waits are not the runtime's timers.
    return watch_thread_run(watched_folders_clone(folders), platform::make_fs_watcher, SystemClock::instance());
  } catch (const std::exception& e) {
    log::warn(kTarget, "folder watch: {}", e.what());
    return nullptr;
  }
}

// Lets the watch go without waiting for its thread here: the loop may be extracting a workbook (an .xls
// reader may take up to 20 s), and this coroutine's executor thread is shared. The join runs on the
// blocking pool; the loop stops at once and sends nothing more.
void release_watch(Runtime& rt, std::unique_ptr<FolderWatch>& watch) {
  if (!watch) return;
  const asio::any_io_executor& pool = rt.services().blocking_pool;
  if (!pool) {
    watch.reset();
    return;
  }
  asio::post(pool, [w = std::move(watch)]() mutable { w.reset(); });
}

// One receive of the watcher's channel whose value survives the race below: when the settings change
// at the moment a file arrives, the `||` keeps only the first result and drops the other, so the file is
// put aside here before this coroutine completes, not handed back through the race.
Task<void> receive_change(Receiver<FileChange>& changes, std::optional<FileChange>& stash, bool& ended) {
  auto next = changes.recv();
  std::optional<FileChange> change = co_await std::move(next);
  if (change) {
    stash = std::move(change);
  } else {
    ended = true;
  }
}

}  // namespace

std::vector<std::string> nudges_never_ext_pref(Store& store) {
  std::optional<std::string> text;
  try {
    text = store_get_kv(store, kNudgeNeverExtKey);
  } catch (const std::exception&) {
    log::warn_caught(kTarget, "reading {}", kNudgeNeverExtKey);
    return {};
  }
  if (!text) return {};
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_array()) return {};
  std::vector<std::string> out;
  for (const nlohmann::json& entry : doc) {
    if (!entry.is_string()) return {};
    out.push_back(entry.get<std::string>());
  }
  return out;
}

std::vector<WatchedFolder> nudges_watched_folders(const Runtime& runtime) {
  return watched_folders(runtime.store(), runtime.known_folders());
}

std::vector<WatchedFolder> watched_folders_clone(const std::vector<WatchedFolder>& folders) { return folders; }

std::string nudge_file_name(const std::filesystem::path& path) { return path_name_text(path); }

std::optional<std::string> nudge_file_ext(std::string_view file_name) {
  if (file_name == "..") return std::nullopt;
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return unicode_lower(file_name.substr(dot + 1));
}

std::string nudge_excerpt(std::string_view text) { return std::string(utf8::truncate(text, kNudgeExcerptBytes)); }

std::string nudge_saved_at(std::int64_t unix_ms) {
  std::int64_t secs = unix_ms / 1000;
  std::int64_t ms = unix_ms % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ms != 0) out += fmt::format(".{:03}", ms);
  return out + "+00:00";
}

nlohmann::json nudge_match_request(const std::string& file_name, const std::string& folder_label,
                                   const std::optional<std::string>& excerpt, std::uint64_t size,
                                   std::int64_t saved_at_ms) {
  // nlohmann::json keeps its members in key order, which is the order the backend is sent.
  nlohmann::json body = nlohmann::json::object();
  body["event"] = "file.saved";
  body["filename"] = file_name;
  body["folder_kind"] = folder_label;
  body["saved_at"] = nudge_saved_at(saved_at_ms);
  body["size"] = size;
  body["text_excerpt"] = excerpt ? nlohmann::json(*excerpt) : nlohmann::json(nullptr);
  return body;
}

std::optional<Card> nudge_card_from_answer(const nlohmann::json& answer, const std::string& file_name,
                                           const std::optional<std::string>& ext) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("suggestion");
  if (it == answer.end() || !it->is_object()) return std::nullopt;
  const nlohmann::json& s = *it;
  std::optional<std::string> id = text_member(s, "id");
  std::optional<std::string> title = text_member(s, "title");
  if (!id || !title) return std::nullopt;
  Card card;
  card.id = fmt::format("{}{}", kNudgePrefix, *id);
  card.kind = CardKind::nudge;
  card.tier = fmt::format("nudge:{}", text_member(s, "kind").value_or("suggestion"));
  card.title = std::move(*title);
  card.body = text_member(s, "body");
  card_set_primary(card, "accept", "Close it");
  card_set_secondary(card, "not_now", "Not now");
  card.nudge_id = std::move(*id);
  card.task_id = text_member(s, "task_id");
  if (std::optional<std::string> subject = text_member(s, "task_subject"); subject && !trim_unicode(*subject).empty())
    card.task_label = std::move(*subject);
  if (!file_name.empty()) card.file_name = file_name;
  card.file_ext = ext;
  card.subject = ext.value_or("");
  return card;
}

bool policy_nudges_allowed(const Runtime& runtime) {
  const RuntimeServices& services = runtime.services();
  const PolicySources sources{services.policy_registry.get(), services.policy_file};
  return !policy_module_disabled(policy_load(sources), policy_module::kNudges);
}

Task<void> nudges_handle_file(std::shared_ptr<Runtime> rt, FileChange change) {
  const std::int64_t now = rt->clock().now_ms();
  try {
    file_index_put(rt->store(), change.path, change.label, change.text, now);
  } catch (const std::exception& e) {
    log::warn(kTarget, "index: {}", e.what());
  }
  if (!runtime_idle(*rt)) co_return;
  if (!policy_nudges_allowed(*rt)) co_return;
  std::optional<ApiClient> account = rt->account().account_context();
  if (!account) co_return;

  const std::string file_name = nudge_file_name(change.path);
  const std::optional<std::string> ext = nudge_file_ext(file_name);
  std::optional<std::string> excerpt;
  if (change.text) excerpt = nudge_excerpt(*change.text);
  FileEvidence evidence{file_name, change.label, excerpt};

  const std::vector<std::string> never = nudges_never_ext_pref(rt->store());
  const bool never_listed = std::find(never.begin(), never.end(), ext.value_or("")) != never.end();
  if (!never_listed) {
    std::optional<nlohmann::json> answer;
    try {
      // The shared client's bound of 60 s for a whole request holds here too: one hung request must not
      // stop the handling of every later file.
      auto run = api_post_json(std::move(*account), "POST", fmt::format("{}/match", kSuggestionsPath),
                               nudge_match_request(file_name, change.label, excerpt, change.size, now),
                               rt->endpoints().chat_url);
      answer = co_await std::move(run);
    } catch (const ApiError& e) {
      if (e.kind() != ApiError::Kind::MissingRoute) log::info(kTarget, "suggest match: {}", e.display());
    } catch (const std::exception& e) {
      log::info(kTarget, "suggest match: {}", e.what());
    }
    if (answer) {
      if (std::optional<Card> card = nudge_card_from_answer(*answer, file_name, ext)) {
        rt->cards().push(std::move(*card));
        co_return;
      }
    }
  }
  auto pass = task_suggest_pass(rt, std::move(evidence));
  co_await std::move(pass);
}

Task<void> nudge_engine(std::shared_ptr<Runtime> rt) {
  using namespace asio::experimental::awaitable_operators;
  WatchReceiver<Prefs> settings = rt->prefs_watch();
  std::vector<WatchedFolder> folders = nudges_watched_folders(*rt);
  std::unique_ptr<FolderWatch> watch = start_watch(*rt, folders);

  std::optional<FileChange> stash;
  for (;;) {
    bool settings_changed = false;
    std::optional<FileChange> change;
    if (stash) {
      change = std::exchange(stash, std::nullopt);
    } else if (watch) {
      bool ended = false;
      auto race = on_own_strand(settings.changed() || receive_change(watch->changes(), stash, ended));
      std::variant<bool, std::monostate> woke = co_await std::move(race);
      if (woke.index() == 0 && !std::get<0>(woke)) {
        release_watch(*rt, watch);
        co_return;
      }
      // A file that arrived with the settings change waits in the stash for the next turn.
      settings_changed = woke.index() == 0;
      if (woke.index() == 1) {
        change = std::exchange(stash, std::nullopt);
        // The watcher's thread has ended; the next change of the folders starts another.
        if (ended) watch.reset();
      }
    } else {
      if (!co_await settings.changed()) co_return;
      settings_changed = true;
    }

    if (settings_changed) {
      // The watcher is replaced only when the folders really changed.
      if (same_folder_list(nudges_watched_folders(*rt), folders)) continue;
      release_watch(*rt, watch);
      folders = nudges_watched_folders(*rt);
      watch = start_watch(*rt, folders);
      continue;
    }
    if (change) {
      auto handle = nudges_handle_file(rt, std::move(*change));
      co_await std::move(handle);
    }
  }
}

}  // namespace vory::core
