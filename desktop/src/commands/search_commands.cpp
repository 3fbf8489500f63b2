#include "commands/search_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "app/panel_entry.h"
#include "settings/policy.h"
#include "settings/prefs.h"
#include "search/activity.h"
#include "search/extract.h"
#include "search/sheets/sheets.h"
#include "text/text.h"
#include "vory/base/channel.h"
#include "vory/base/log.h"
#include "vory/base/runtime.h"
#include "vory/base/utf8.h"
#include "vory/platform/known_folders.h"
#include "watch/folders.h"

namespace vory::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "vory_desktop_lib::commands";

constexpr std::array<std::string_view, 36> kTextExtensions = {
    "txt", "md",  "markdown", "csv", "tsv", "json", "log", "yaml", "yml", "toml", "xml",  "html",
    "css", "js",  "jsx",      "mjs", "ts",  "tsx",  "py",  "rs",   "go",  "java", "kt",   "swift",
    "rb",  "php", "c",        "h",   "cpp", "hpp",  "cs",  "sh",   "sql", "ini",  "conf", "env"};

// The folders Search reads, as the settings view shows them: the policy applied to the stored settings.
std::vector<fs::path> searched_folders(Core& core) {
  core::Prefs prefs = core::load_prefs(core.store()).value_or(core::prefs_default());
  core::policy_overlay_prefs(core::policy_load(core.policy_sources()), prefs);
  std::vector<fs::path> folders;
  for (const std::string& f : prefs.folders) {
    std::error_code ec;
    if (!f.empty() && fs::is_directory(f, ec)) folders.emplace_back(f);
  }
  if (prefs.watch_downloads) {
    try {
      folders.push_back(platform::make_known_folders()->downloads());
    } catch (const platform::KnownFolderError&) {
      // No home folder: no Downloads either.
      log::warn_caught(kLogTarget, "finding the Downloads folder to search");
    }
  }
  return folders;
}

Json locate_json(const LocateAnswer& a) {
  Json out = Json::object();
  out["line"] = a.line ? Json(*a.line) : Json(nullptr);
  out["page"] = nullptr;
  return out;
}

asio::awaitable<shell::Response> file_locate(const CommandCall&, Core& core, std::string path, std::string q) {
  const std::optional<fs::path> checked = file_in_searched_folder(core, path);
  if (!checked) co_return shell::Response::err(std::string(kNotInSearchedFolder));
  try {
    auto job = run_blocking(core.runtime().services().blocking_pool,
                            [p = *checked, q = std::move(q)] { return locate_in_file(p, q); });
    const LocateAnswer answer = co_await std::move(job);
    co_return shell::Response::ok(locate_json(answer));
  } catch (const std::exception& e) {
    co_return shell::Response::err(e.what());
  }
}

asio::awaitable<shell::Response> file_open_at(const CommandCall&, Core& core, std::string path,
                                              std::optional<std::uint32_t>, std::optional<std::uint32_t>) {
  const std::optional<fs::path> checked = file_in_searched_folder(core, path);
  if (!checked) co_return shell::Response::err(std::string(kNotInSearchedFolder));
  // Opening a program or a launcher would run it: its folder is shown instead.
  const fs::path target = file_runs_when_opened(*checked) ? checked->parent_path() : *checked;
  try {
    auto job =
        run_blocking(core.runtime().services().blocking_pool, [&core, t = target.string()] { core.opener().open(t); });
    co_await std::move(job);
  } catch (const platform::OpenError& e) {
    co_return shell::Response::err(e.what());
  }
  co_return shell::Response::ok(Json(nullptr));
}

shell::Response search(const CommandCall&, Core& core, std::string q) {
  try {
    return shell::Response::ok(search_hit_to_json(core::search_query(core.store(), q)));
  } catch (const std::exception& e) {
    return shell::Response::err(e.what());
  }
}

asio::awaitable<shell::Response> search_files(const CommandCall&, Core&, std::string q) {
  // Files are found through `search`; this command reads no index and answers an empty list.
  (void)core::trim_unicode(q);
  co_return shell::Response::ok(Json::array());
}

asio::awaitable<shell::Response> pick_folder(const CommandCall& call) {
  shell::Shell& shell = call.shell;
  auto [tx, rx] = oneshot<shell::DialogResult>();
  folder_dialog_open().store(true);
  auto shown = std::make_shared<OneshotSender<shell::DialogResult>>(std::move(tx));
  const bool posted = shell.post([&shell, shown] {
    shell::DialogRequest request;
    request.kind = shell::DialogRequest::Kind::OpenFolder;
    request.title = std::string(kPickFolderTitle);
    if (shell.window("panel")) request.parent_window = "panel";
    shell.show_dialog(std::move(request), [shown](shell::DialogResult r) { shown->send(std::move(r)); });
  });
  std::optional<shell::DialogResult> result;
  if (posted) result = co_await rx.recv();
  folder_dialog_open().store(false);
  shell.post([&shell] { panels_show_view(shell, Json("settings")); });
  if (!result || !result->completed || !result->accepted || result->paths.empty())
    co_return shell::Response::ok(Json(nullptr));
  co_return shell::Response::ok(Json(utf8::make_valid(result->paths.front())));
}

Json activity_json(const core::ActivityHit& h) {
  Json out = Json::object();
  out["source"] = h.source;
  out["date"] = h.date;
  out["start_ms"] = h.start_ms;
  out["end_ms"] = h.end_ms;
  out["app"] = h.app;
  out["bundle"] = h.bundle;
  out["title"] = h.title;
  out["url"] = h.url ? Json(*h.url) : Json(nullptr);
  out["snippet"] = h.snippet;
  out["exact"] = h.exact;
  return out;
}

asio::awaitable<shell::Response> search_activity(const CommandCall&, Core& core, std::string q) {
  try {
    auto job =
        run_blocking(core.runtime().services().blocking_pool,
                     [dir = core.runtime().data_dir(), q = std::move(q)] { return core::search_activity_run(dir, q); });
    const std::vector<core::ActivityHit> hits = co_await std::move(job);
    Json out = Json::array();
    for (const core::ActivityHit& h : hits) out.push_back(activity_json(h));
    co_return shell::Response::ok(std::move(out));
  } catch (const std::exception& e) {
    co_return shell::Response::err(e.what());
  }
}

Json search_activity_status(const CommandCall&, Core& core) {
  const core::ActivityStatus s = core::search_activity_status(core.runtime().data_dir());
  Json out = Json::object();
  out["available"] = s.available;
  out["days"] = s.days;
  return out;
}

}  // namespace

std::atomic<bool>& folder_dialog_open() {
  static std::atomic<bool> open{false};
  return open;
}

Json search_hit_to_json(std::vector<core::SearchHit> hits) {
  Json out = Json::array();
  for (core::SearchHit& h : hits) {
    Json o = Json::object();
    o["source"] = std::move(h.source);
    o["reference"] = std::move(h.ref);
    o["title"] = std::move(h.title);
    o["snippet"] = std::move(h.body);
    o["at_ms"] = h.at_ms;
    o["exact"] = h.exact;
    out.push_back(std::move(o));
  }
  return out;
}

std::optional<fs::path> file_in_searched_folder(Core& core, std::string_view path) {
  const fs::path given(path);
  if (path.empty() || !given.is_absolute()) return std::nullopt;
  std::error_code ec;
  const fs::path canonical = fs::canonical(given, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  for (const fs::path& folder : searched_folders(core)) {
    const fs::path resolved = fs::canonical(folder, ec);
    if (ec) continue;
    if (core::path_within(resolved, canonical)) return canonical;
  }
  return std::nullopt;
}

LocateAnswer locate_in_file(const fs::path& canonical, std::string_view q) {
  const std::optional<std::string> ext = core::file_extension(canonical);
  if (!ext || *ext == "pdf" || std::find(kTextExtensions.begin(), kTextExtensions.end(), *ext) == kTextExtensions.end())
    return {};
  const std::optional<std::string> bytes = core::read_file_prefix(canonical, kLocateReadLimit);
  if (!bytes) return {};
  const std::string text = utf8::make_valid(*bytes);
  const std::string needle = core::unicode_lower(core::trim_unicode(q));
  if (needle.empty()) return {};
  const std::vector<std::string> words = core::query_terms(needle);
  std::optional<std::uint32_t> all_words;
  std::uint32_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    const std::string lower = core::unicode_lower(line);
    if (lower.find(needle) != std::string::npos) return {number};
    if (!all_words && !words.empty() && std::all_of(words.begin(), words.end(), [&](const std::string& w) {
          return lower.find(w) != std::string::npos;
        }))
      all_words = number;
    start = end + 1;
  }
  return {all_words};
}

bool file_runs_when_opened(const fs::path& canonical) {
  struct stat st {};
  if (::stat(canonical.c_str(), &st) == 0 && (st.st_mode & 0111) != 0) return true;
  if (const std::optional<std::string> ext = core::file_extension(canonical); ext && *ext == "desktop") return true;
  const int fd = core::sheets::open_regular_file(canonical);
  if (fd < 0) return false;
  char head[4] = {};
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n >= 2 && head[0] == '#' && head[1] == '!') return true;
  return n == 4 && head[0] == '\x7f' && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

void add_search_commands(std::vector<Command>& rows) {
  rows.push_back(
      command("file_locate", Runs::Task, file_locate, arg::state<Core>("core"), arg::text("path"), arg::text("q")));
  rows.push_back(command("file_open_at", Runs::Task, file_open_at, arg::state<Core>("core"), arg::text("path"),
                         arg::optional(arg::integer<std::uint32_t>("line")),
                         arg::optional(arg::integer<std::uint32_t>("page"))));
  rows.push_back(command("pick_folder", Runs::Task, pick_folder));
  rows.push_back(command("search", Runs::Inline, search, arg::state<Core>("core"), arg::text("q")));
  rows.push_back(command("search_activity", Runs::Task, search_activity, arg::state<Core>("core"), arg::text("q")));
  rows.push_back(command("search_activity_status", Runs::Inline, search_activity_status, arg::state<Core>("core")));
  rows.push_back(command("search_files", Runs::Task, search_files, arg::state<Core>("core"), arg::text("q")));
}

}  // namespace vory::desktop
