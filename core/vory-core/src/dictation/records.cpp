#include "dictation/records.h"

#include <algorithm>

#include <fmt/format.h>

#include "meetings/cards.h"
#include "daylog/daylog.h"
#include "daylog/privacy.h"
#include "dictation/controller.h"
#include "settings/prefs.h"
#include "runtime/runtime.h"
#include "store/search_rows.h"
#include "store/store.h"
#include "text/text.h"
#include "vory/base/log.h"

namespace vory::core {
namespace {

std::int64_t wall_ms(Runtime& rt) { return std::max<std::int64_t>(rt.clock().now_ms(), 0); }

// A dictation into a password manager, or another program on the privacy list, is a secret: it is
// neither kept in the history nor made searchable. The program's own window is not private.
bool private_target(Store& store, const std::optional<std::string>& app, std::uint32_t own_pid) {
  if (!app || trim_unicode(*app).empty()) return false;
  FrontmostWindow w;
  w.app_name = *app;
  const ExclusionVerdict v =
      daylog_excluded_apps(w, daylog_screen_settings(load_prefs_or_default(store)).second, own_pid);
  return v.excluded() && v.reason != "self";
}

}  // namespace

void dictation_store_history(Store& store, const DictationHistoryRow& row) {
  try {
    auto lock = store.lock();
    sql::Database& db = lock.db();
    db.query(
          "INSERT INTO dictation(raw, cleaned, app, lang, route, outcome, keyup_to_text_ms, total_ms, at_ms) "
          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)")
        .bind(1, row.raw)
        .bind(2, row.cleaned)
        .bind(3, row.app)
        .bind(4, row.lang)
        .bind(5, row.route)
        .bind(6, row.outcome)
        .bind(7, row.keyup_to_text_ms)
        .bind(8, row.total_ms)
        .bind(9, row.at_ms)
        .run();
    const std::int64_t id = db.last_insert_rowid();
    search_row_add(db, "dictation", std::to_string(id), row.app.value_or("Dictation"), row.cleaned, row.at_ms);
    const std::int64_t cutoff = row.at_ms - kDictationRetentionMs;
    search_rows_delete_before(db, "dictation", cutoff);
    db.query("DELETE FROM dictation WHERE at_ms < ?1").bind(1, cutoff).run();
  } catch (const std::exception&) {
    // Records never change the dictation's outcome; a later dictation retries the retention.
    log::warn_caught(kDictationLogTarget, "dictation history: storing the row");
  }
}

void dictation_record(Runtime& runtime, const DictationHistoryRow& row, std::uint32_t own_pid) {
  daylog_dictated_add(runtime.data_dir(), wall_ms(runtime), row.cleaned);
  daylog_write_dictation(runtime.data_dir(), runtime.store(), wall_ms(runtime), row.cleaned,
                         row.app ? std::optional<std::string_view>(*row.app) : std::nullopt, own_pid);
  if (private_target(runtime.store(), row.app, own_pid)) {
    log::info(kDictationLogTarget, "dictation history: not kept (the application is on the privacy list)");
  } else {
    DictationHistoryRow stored = row;
    stored.at_ms = wall_ms(runtime);
    dictation_store_history(runtime.store(), stored);
  }
  if (row.outcome == "copied") {
    Card card;
    card.id = fmt::format("{}{}", kCopiedCardPrefix, wall_ms(runtime));
    card.kind = CardKind::system;
    card.tier = "dictation-copied";
    card.title = "Copied";
    card.body = "Paste with Ctrl+V.";
    card_set_primary(card, "dismiss", "OK");
    card_set_secondary(card, "dismiss", "Close");
    runtime.cards().push(std::move(card));
  }
}

}  // namespace vory::core
