#include "commands/clip_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "clipboard.h"
#include "clips/clip_image.h"
#include "daylog/daylog.h"
#include "store/history.h"
#include "store/search_rows.h"
#include "text/text.h"
#include "meetings/notes.h"
#include "vory/base/log.h"
#include "vory/base/runtime.h"
#include "vory/base/thread_annotations.h"

namespace vory::desktop {
namespace {

constexpr std::string_view kImageGone = "That image is gone.";
constexpr std::string_view kCouldNotCopyImage = "Couldn't copy that image.";

Json clip_pin(const CommandCall&, Core& core, std::int64_t id, bool pinned) {
  auto lock = core.store().lock();
  lock.db().query("UPDATE clip SET pinned=?1 WHERE id=?2").bind(1, pinned ? 1 : 0).bind(2, id).run();
  return nullptr;
}

Json clip_delete(const CommandCall&, Core& core, std::int64_t id) {
  auto lock = core.store().lock();
  lock.db().query("DELETE FROM clip WHERE id=?1").bind(1, id).run();
  core::search_row_delete(lock.db(), "clip", std::to_string(id));
  core::clips_gc_image_files(lock);
  return nullptr;
}

Json clips_clear(const CommandCall&, Core& core) {
  auto lock = core.store().lock();
  core::sql::Database& db = lock.db();
  core::sql::Transaction tx(db);
  std::vector<std::int64_t> ids;
  {
    auto q = db.query("SELECT id FROM clip WHERE pinned=0");
    while (q.step()) ids.push_back(q.int64(0));
  }
  for (std::int64_t id : ids) core::search_row_delete(db, "clip", std::to_string(id));
  db.query("DELETE FROM clip WHERE pinned=0").run();
  core::clips_gc_image_files(lock);
  tx.commit();
  return nullptr;
}

shell::Response clip_copy(const CommandCall&, Core& core, std::int64_t id) {
  const std::optional<core::ClipRow> clip = core::store_read_clip(core.store(), id);
  if (!clip) return shell::Response::err("That item is gone.");
  const core::Runtime::ClipboardWriter writer = core.runtime().clipboard_writer();
  if (!writer) return shell::Response::err("Clipboard isn't available.");
  if (std::optional<std::string> failure = writer(clip->text)) return shell::Response::err(std::move(*failure));
  return shell::Response::ok(nullptr);
}

asio::awaitable<shell::Response> clip_image(const CommandCall&, Core& core, std::int64_t id, bool thumb) {
  std::optional<std::pair<std::string, std::string>> names;
  try {
    names = core::clips_get_image(core.store(), id);
  } catch (const std::exception& e) {
    co_return shell::Response::err(e.what());
  }
  if (!names) co_return shell::Response::ok(nullptr);
  std::string name = thumb ? names->second : names->first;
  try {
    auto job = run_blocking(core.runtime().services().blocking_pool, [name = std::move(name)] {
      std::optional<std::string> bytes = core::clip_image_read(name);
      return bytes ? std::optional<std::string>(core::notes_image_data_url("image/png", *bytes)) : std::nullopt;
    });
    std::optional<std::string> url = co_await std::move(job);
    co_return shell::Response::ok(url ? Json(std::move(*url)) : Json(nullptr));
  } catch (const std::exception&) {
    co_return shell::Response::ok(nullptr);
  }
}

// Empty on success, else the message.
std::string clip_image_to_clipboard(const std::string& name) {
  std::optional<std::string> png = core::clip_image_read(name);
  if (!png) return std::string(kImageGone);
  std::optional<std::string> bmp = core::clip_bmp_from_png(*png);
  try {
    input::clipboard_put_png(std::move(*png), std::move(bmp));
  } catch (const std::exception& e) {
    log::warn("vory_desktop_lib", "clip_copy_image: {}", e.what());
    return std::string(kCouldNotCopyImage);
  }
  return {};
}

asio::awaitable<shell::Response> clip_copy_image(const CommandCall&, Core& core, std::int64_t id) {
  std::optional<std::pair<std::string, std::string>> names;
  try {
    names = core::clips_get_image(core.store(), id);
  } catch (const std::exception& e) {
    co_return shell::Response::err(e.what());
  }
  if (!names) co_return shell::Response::err(std::string(kImageGone));
  std::string message;
  try {
    auto job = run_blocking(core.runtime().services().blocking_pool,
                            [name = names->first] { return clip_image_to_clipboard(name); });
    message = co_await std::move(job);
  } catch (const std::exception&) {
    message = std::string(kCouldNotCopyImage);
  }
  if (!message.empty()) co_return shell::Response::err(std::move(message));
  co_return shell::Response::ok(nullptr);
}

asio::awaitable<shell::Response> clip_link_title(const CommandCall&, Core& core, std::int64_t id) {
  std::optional<std::string> title;
  std::optional<std::int64_t> fetched;
  bool found = false;
  try {
    auto lock = core.store().lock();
    auto q = lock.db().query("SELECT title, fetched_ms FROM clip_meta WHERE clip_id=?1");
    q.bind(1, id);
    if (q.step()) {
      found = true;
      title = q.opt_text(0);
      fetched = q.opt_int64(1);
    }
  } catch (const std::exception& e) {
    co_return shell::Response::err(e.what());
  }
  if (!found || !fetched || !title) co_return shell::Response::ok(nullptr);
  co_return shell::Response::ok(Json(std::move(*title)));
}

constexpr std::string_view kClipGone = "That clip is gone.";
constexpr std::string_view kNotInClip = "That file is not in this clip.";
constexpr std::string_view kFileMoved = "That file has moved or been deleted.";
constexpr std::uint64_t kPreviewMaxBytes = 26'214'400;

// A line of a clip's text as a path: trimmed, a file:// address decoded to its path.
std::string line_path(std::string_view line) {
  std::string_view t = core::trim_unicode(line);
  if (t.starts_with("file://")) {
    auto url = boost::urls::parse_uri(t);
    if (url && (url->host().empty() || url->host() == "localhost")) return std::string(url->path());
  }
  return std::string(t);
}

// The path the front end sent, checked against the clip: it must be one whole line of the clip's text
// (a substring would let a folder or any path a page showed through), absolute, and exist.
std::variant<std::filesystem::path, std::string> clip_file_resolve(core::Store& store, std::int64_t id,
                                                                   std::string_view path) {
  std::optional<core::ClipRow> clip;
  try {
    clip = core::store_read_clip(store, id);
  } catch (const std::exception& e) {
    return std::string(e.what());  // the store's failure is the answer
  }
  if (!clip) return std::string(kClipGone);
  const std::string wanted(core::trim_unicode(path));
  if (wanted.empty() || !wanted.starts_with('/')) return std::string(kNotInClip);
  bool named = false;
  std::string_view text = clip->text;
  while (!named) {
    const std::size_t nl = text.find('\n');
    named = line_path(text.substr(0, nl)) == wanted;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (!named) return std::string(kNotInClip);
  struct stat st {};
  if (::stat(wanted.c_str(), &st) != 0) return std::string(kFileMoved);
  return std::filesystem::path(wanted);
}

constexpr std::uint64_t kFileBytesMax = 314'572'800;

// A whole file, read only when it is a regular file of at most `max` bytes ("too_large" else); it is
// opened without blocking so that a FIFO or device a clip names can't hold the task.
std::variant<std::vector<std::uint8_t>, std::string> regular_file_bytes(const std::filesystem::path& p,
                                                                        std::uint64_t max) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return std::string(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max) return std::string("too_large");
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max) return std::string("too_large");  // it grew meanwhile
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

std::optional<std::string> preview_mime(const std::filesystem::path& p) {
  static const std::array<std::pair<std::string_view, std::string_view>, 6> kTypes{{{"png", "image/png"},
                                                                                    {"jpg", "image/jpeg"},
                                                                                    {"jpeg", "image/jpeg"},
                                                                                    {"gif", "image/gif"},
                                                                                    {"bmp", "image/bmp"},
                                                                                    {"webp", "image/webp"}}};
  const std::string name = p.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  const std::string ext = vory::ascii_lower(name.substr(dot + 1));
  for (const auto& [e, mime] : kTypes)
    if (e == ext) return std::string(mime);
  return std::nullopt;
}

std::optional<std::string> image_file_data_url(const std::filesystem::path& p) {
  const std::optional<std::string> mime = preview_mime(p);
  if (!mime) return std::nullopt;
  const auto bytes = regular_file_bytes(p, kPreviewMaxBytes);
  const auto* data = std::get_if<std::vector<std::uint8_t>>(&bytes);
  if (data == nullptr) return std::nullopt;
  return core::notes_image_data_url(*mime, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

asio::awaitable<shell::Response> clip_file_thumb(const CommandCall&, Core& core, std::int64_t id, std::string path,
                                                 std::optional<std::int64_t> size) {
  // The edge the front end asks for; previews are the file itself, which it scales.
  [[maybe_unused]] const std::int64_t edge = std::clamp<std::int64_t>(size.value_or(480), 64, 1200);
  std::variant<std::filesystem::path, std::string> resolved = clip_file_resolve(core.store(), id, path);
  if (auto* message = std::get_if<std::string>(&resolved)) co_return shell::Response::err(std::move(*message));
  try {
    auto job = run_blocking(core.runtime().services().blocking_pool,
                            [p = std::get<std::filesystem::path>(resolved)] { return image_file_data_url(p); });
    std::optional<std::string> url = co_await std::move(job);
    co_return shell::Response::ok(url ? Json(std::move(*url)) : Json(nullptr));
  } catch (const std::exception&) {
    co_return shell::Response::ok(nullptr);
  }
}

asio::awaitable<shell::Response> clip_file_bytes(const CommandCall&, Core& core, std::int64_t id, std::string path) {
  std::variant<std::filesystem::path, std::string> resolved = clip_file_resolve(core.store(), id, path);
  if (auto* message = std::get_if<std::string>(&resolved)) co_return shell::Response::err(std::move(*message));
  std::variant<std::vector<std::uint8_t>, std::string> read;
  try {
    auto job = run_blocking(core.runtime().services().blocking_pool, [p = std::get<std::filesystem::path>(resolved)] {
      return regular_file_bytes(p, kFileBytesMax);
    });
    read = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return shell::Response::err(e.what());
  }
  if (auto* message = std::get_if<std::string>(&read)) co_return shell::Response::err(std::move(*message));
  co_return shell::Response::ok(Json::binary(std::move(std::get<std::vector<std::uint8_t>>(read))));
}

bool browser_app(std::string_view app) {
  // The fifteen names of the other platforms, then the process names of this system's own packages.
  static constexpr std::array<std::string_view, 18> kBrowsers{"arc",
                                                              "dia",
                                                              "zen",
                                                              "edge",
                                                              "brave",
                                                              "opera",
                                                              "comet",
                                                              "chrome",
                                                              "safari",
                                                              "firefox",
                                                              "vivaldi",
                                                              "google chrome",
                                                              "brave browser",
                                                              "microsoft edge",
                                                              "mozilla firefox",
                                                              "firefox-esr",
                                                              "chromium",
                                                              "chromium-browser"};
  const std::string name = vory::ascii_lower(core::trim_unicode(app));
  return std::find(kBrowsers.begin(), kBrowsers.end(), name) != kBrowsers.end();
}

constexpr std::size_t kOriginIdsMax = 300;
constexpr std::int64_t kOriginSlackMs = 60'000;

Json clip_origins(const CommandCall& call, Core& core, Json ids) {
  if (!ids.is_array()) throw ArgError(invalid_args_text("ids", call.command, invalid_type_reason(ids, "a sequence")));
  static const std::string expected = args_detail::integer_expected<std::int64_t>();
  std::vector<std::int64_t> wanted;
  // Every element is checked, as the dispatcher checks every argument; only the first ones are used.
  for (const Json& v : ids) {
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX))
      throw ArgError(invalid_args_text("ids", call.command, invalid_type_reason(v, expected)));
    if (wanted.size() < kOriginIdsMax) wanted.push_back(v.get<std::int64_t>());
  }
  std::map<std::string, std::vector<core::DayLogEntry>> days;  // read once per call and day
  Json out = Json::object();
  const std::map<std::int64_t, core::ClipOrigin> clips = core::store_read_clip_origins(core.store(), wanted);
  for (std::int64_t id : wanted) {
    const auto found = clips.find(id);
    if (found == clips.end()) continue;
    const core::ClipOrigin* clip = &found->second;
    if (!clip->app || !browser_app(*clip->app)) continue;
    const std::string day = core::daylog_local_day(clip->at_ms);
    if (day.empty()) continue;
    auto it = days.find(day);
    if (it == days.end()) it = days.emplace(day, core::daylog_read_day(core.runtime().data_dir(), day)).first;
    const core::DayLogEntry* best = nullptr;
    for (const core::DayLogEntry& e : it->second) {
      if (e.kind != core::DayLogKind::screen) continue;
      if (e.start_ms - kOriginSlackMs > clip->at_ms || e.end_ms + kOriginSlackMs < clip->at_ms) continue;
      if (best == nullptr || e.start_ms >= best->start_ms) best = &e;
    }
    if (best == nullptr) continue;
    Json titles = Json::array();
    for (const std::string& t : best->titles) titles.push_back(t);
    out[std::to_string(id)] = Json{{"site", best->label}, {"title", best->title}, {"titles", std::move(titles)}};
  }
  return out;
}

// A program or launcher is shown in its folder, never started.
bool looks_executable(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return true;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
  if (vory::ascii_lower(p.extension().string()) == ".desktop") return true;
  std::ifstream in(p, std::ios::binary);
  char head[4] = {};
  in.read(head, 4);
  const std::string_view h(head, static_cast<std::size_t>(in.gcount()));
  return h.starts_with(
             "\x7F"
             "ELF") ||
         h.starts_with("#!");
}

shell::Response clip_file_open(const CommandCall& call, Core& core, std::int64_t id, std::string path, bool reveal) {
  auto resolved = clip_file_resolve(core.store(), id, path);
  if (auto* message = std::get_if<std::string>(&resolved)) return shell::Response::err(std::move(*message));
  const std::filesystem::path file = std::get<std::filesystem::path>(resolved);
  struct stat st {};
  const bool regular = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  try {
    if (reveal || !regular || looks_executable(file)) {
      // The file manager selects the file when one answers the desktop's interface; else its folder opens.
      if (!call.shell.reveal_file(file.string())) core.opener().open(file.parent_path().string());
    } else {
      core.opener().open(file.string());
    }
  } catch (const std::exception& e) {
    return shell::Response::err(e.what());
  }
  return shell::Response::ok(nullptr);
}

Json clip_ocr_all(const CommandCall&, Core& core) {
  static Mutex mutex;
  static std::optional<Json> records VORY_GUARDED_BY(mutex);
  MutexLock lock(mutex);
  if (!records) records = clip_ocr_parse(core.runtime().data_dir() / "clip-ocr.json");
  return *records;
}

}  // namespace

Json clip_ocr_parse(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Json::object();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A repeated member matters only where it is read: the ids, and a record's three members. Other
  // members of a record are ignored, repeated or not.
  std::vector<std::set<std::string>> keys;  // per open object
  bool duplicate = false;
  const auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) keys.emplace_back();
    if (event == E::object_end && !keys.empty()) keys.pop_back();
    if (event == E::key && !keys.empty()) {
      const std::string key = parsed.get<std::string>();
      const bool read = depth == 1 || (depth == 2 && (key == "title" || key == "text" || key == "labels"));
      if (read && !keys.back().insert(key).second) duplicate = true;
    }
    return true;
  };
  nlohmann::json doc = nlohmann::json::parse(text, watch, /*allow_exceptions=*/false);
  if (duplicate || doc.is_discarded() || !doc.is_object()) return Json::object();
  Json out = Json::object();
  for (auto& [key, record] : doc.items()) {
    // Only the digits of an integer, with an optional minus: no spaces, no plus sign.
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (ec != std::errc() || end != key.data() + key.size()) return Json::object();
    nlohmann::json title, body, labels;
    if (record.is_array() && record.size() == 3) {
      title = record[0];
      body = record[1];
      labels = record[2];
    } else if (record.is_object() && record.contains("title") && record.contains("text") && record.contains("labels")) {
      title = record["title"];
      body = record["text"];
      labels = record["labels"];
    } else {
      return Json::object();
    }
    if (!title.is_string() || !body.is_string() || !labels.is_array()) return Json::object();
    Json label_list = Json::array();
    for (const auto& l : labels) {
      if (!l.is_string()) return Json::object();
      label_list.push_back(l.get<std::string>());
    }
    out[std::to_string(id)] =
        Json{{"title", title.get<std::string>()}, {"text", body.get<std::string>()}, {"labels", label_list}};
  }
  return out;
}

void add_clip_commands(std::vector<Command>& rows) {
  rows.push_back(command("clip_pin", Runs::Inline, clip_pin, arg::state<Core>("core"), arg::integer("id"),
                         arg::boolean("pinned")));
  rows.push_back(command("clip_delete", Runs::Inline, clip_delete, arg::state<Core>("core"), arg::integer("id")));
  rows.push_back(command("clips_clear", Runs::Inline, clips_clear, arg::state<Core>("core")));
  rows.push_back(command("clip_copy", Runs::Inline, clip_copy, arg::state<Core>("core"), arg::integer("id")));
  rows.push_back(command("clip_image", Runs::Task, clip_image, arg::state<Core>("core"), arg::integer("id"),
                         arg::boolean("thumb")));
  rows.push_back(command("clip_copy_image", Runs::Task, clip_copy_image, arg::state<Core>("core"), arg::integer("id")));
  rows.push_back(command("clip_link_title", Runs::Task, clip_link_title, arg::state<Core>("core"), arg::integer("id")));
  rows.push_back(command("clip_file_thumb", Runs::Task, clip_file_thumb, arg::state<Core>("core"), arg::integer("id"),
                         arg::text("path"), arg::optional(arg::integer("size"))));
  rows.push_back(command("clip_file_open", Runs::Inline, clip_file_open, arg::state<Core>("core"), arg::integer("id"),
                         arg::text("path"), arg::boolean("reveal")));
  rows.push_back(command("clip_ocr_all", Runs::Inline, clip_ocr_all, arg::state<Core>("core")));
  rows.push_back(command("clip_file_bytes", Runs::Task, clip_file_bytes, arg::state<Core>("core"), arg::integer("id"),
                         arg::text("path")));
  rows.push_back(command("clip_origins", Runs::Inline, clip_origins, arg::state<Core>("core"), arg::json("ids")));
}

}  // namespace vory::desktop
