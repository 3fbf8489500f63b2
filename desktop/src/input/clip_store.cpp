#include "input/clip_store.h"

#include <string>

#include "clips/clip_image.h"
#include "store/history.h"
#include "store/search_rows.h"
#include "input/speech_provider.h"
#include "store/sqlite.h"
#include "text/text.h"
#include "vory/base/log.h"

namespace vory::desktop {
namespace {

void store_image(const input::ClipChange& change, core::Store& store) {
  if (!change.image) return;
  const core::ClipImage saved = core::clip_image_save(*change.image, change.image_is_dib);
  std::optional<std::string> app, bundle;
  if (change.source) {
    app = change.source->name;
    bundle = change.source->app_id;
  }
  core::clips_add(store, saved, app, bundle, change.at_ms);
}

void store_text(const input::ClipChange& change, core::Store& store) {
  const std::string& text = *change.text;
  if (core::trim_unicode(text).empty()) return;
  if (input::clip_code_points(text) > input::kClipTextLimit) return;
  auto lock = store.lock();
  core::sql::Database& db = lock.db();
  // One change: a clip never stands without its search row, and a copy costs one sync of the journal.
  core::sql::Transaction tx(db);
  {
    // A repeat of the newest clip only moves it to the front. An image clip's text is its size, which
    // a copied text may equal: it is never a repeat of one.
    auto newest = db.query("SELECT id, text, kind FROM clip ORDER BY at_ms DESC, id DESC LIMIT 1");
    if (newest.step() && newest.text(2) != "image" && newest.text(1) == text) {
      const std::int64_t id = newest.int64(0);
      db.query("UPDATE clip SET at_ms=?1 WHERE id=?2").bind(1, change.at_ms).bind(2, id).run();
      tx.commit();
      return;
    }
  }
  std::optional<std::string> app, bundle;
  if (change.source) {
    app = change.source->name;
    bundle = change.source->app_id;
  }
  db.query("INSERT INTO clip(text, app, bundle_id, kind, at_ms) VALUES(?1,?2,?3,?4,?5)")
      .bind(1, text)
      .bind(2, app)
      .bind(3, bundle)
      .bind(4, std::string(clip_kind_text(change.kind)))
      .bind(5, change.at_ms)
      .run();
  const std::int64_t id = db.last_insert_rowid();
  core::search_row_add(db, "clip", std::to_string(id), app.value_or("Clipboard"), text, change.at_ms);
  core::clips_prune(lock);
  tx.commit();
}

}  // namespace

std::string_view clip_kind_text(input::ClipKind kind) {
  switch (kind) {
    case input::ClipKind::Text:
      return "text";
    case input::ClipKind::Link:
      return "url";
    case input::ClipKind::Code:
      return "code";
    case input::ClipKind::Image:
      return "image";
    case input::ClipKind::FileList:
      return "file";
  }
  return "text";
}

void input_store_clip(input::ClipChange change, core::Store& store) {
  try {
    if (change.kind == input::ClipKind::Image || !change.text)
      store_image(change, store);
    else
      store_text(change, store);
  } catch (const std::exception& e) {
    log::warn(kInputLogTarget, "clipboard history: {}", e.what());
  }
}

}  // namespace vory::desktop
