#include "commands/clip_commands.h"

#include <string>
#include <utility>

#include "clipboard.h"
#include "clips/clip_image.h"
#include "history.h"
#include "meetings/notes.h"
#include "vory/base/log.h"
#include "vory/base/runtime.h"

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
  lock.db().query("DELETE FROM search_fts WHERE source='clip' AND ref=?1").bind(1, std::to_string(id)).run();
  core::clips_gc_image_files(lock, core.runtime().clock());
  return nullptr;
}

Json clips_clear(const CommandCall&, Core& core) {
  auto lock = core.store().lock();
  lock.db()
      .query(
          "DELETE FROM search_fts WHERE source='clip' AND ref IN (SELECT CAST(id AS TEXT) FROM clip WHERE pinned=0)")
      .run();
  lock.db().query("DELETE FROM clip WHERE pinned=0").run();
  core::clips_gc_image_files(lock, core.runtime().clock());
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

}  // namespace

void add_clip_commands(std::vector<Command>& rows) {
  rows.push_back(command("clip_pin", Runs::Inline, clip_pin, arg::state<Core>("core"), arg::integer("id"),
                         arg::boolean("pinned")));
  rows.push_back(command("clip_delete", Runs::Inline, clip_delete, arg::state<Core>("core"), arg::integer("id")));
  rows.push_back(command("clips_clear", Runs::Inline, clips_clear, arg::state<Core>("core")));
  rows.push_back(command("clip_copy", Runs::Inline, clip_copy, arg::state<Core>("core"), arg::integer("id")));
  rows.push_back(command("clip_image", Runs::Task, clip_image, arg::state<Core>("core"), arg::integer("id"),
                         arg::boolean("thumb")));
  rows.push_back(
      command("clip_copy_image", Runs::Task, clip_copy_image, arg::state<Core>("core"), arg::integer("id")));
  rows.push_back(
      command("clip_link_title", Runs::Task, clip_link_title, arg::state<Core>("core"), arg::integer("id")));
}

}  // namespace vory::desktop
