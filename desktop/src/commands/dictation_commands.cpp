#include "commands/dictation_commands.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "app/speech_engine.h"
#include "core_state.h"
#include "dictation/dictionary.h"
#include "store/history.h"
#include "store/search_rows.h"
#include "input/input_setup.h"
#include "store/store.h"

namespace vory::desktop {
namespace {

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json entries_json(const std::vector<core::DictionaryEntry>& entries) {
  Json out = Json::array();
  for (const core::DictionaryEntry& e : entries) out.push_back(Json{{"from", e.from}, {"to", e.to}});
  return out;
}

Json dictionary_get(const CommandCall&, Core& core) { return entries_json(core::dictionary_load(core.store())); }

shell::Response dictionary_set(const CommandCall& call, Core& core, Json entries) {
  std::optional<std::vector<core::DictionaryEntry>> given = core::dictionary_from_json(nlohmann::json(entries));
  if (!given) {
    return shell::Response::err(
        invalid_args_text("entries", call.command, invalid_type_reason(entries, "a sequence of dictionary entries")));
  }
  auto saved = core::dictionary_set(core.runtime(), *given);
  if (std::string* error = std::get_if<std::string>(&saved)) return shell::Response::err(std::move(*error));
  const auto& kept = std::get<std::vector<core::DictionaryEntry>>(saved);
  std::vector<stt::DictionaryEntry> vocabulary;
  vocabulary.reserve(kept.size());
  for (const core::DictionaryEntry& e : kept) vocabulary.push_back({e.from, e.to});
  stt_set_vocabulary(vocabulary);
  return shell::Response::ok(entries_json(kept));
}

Json dictation_cancel(const CommandCall& call) {
  if (std::shared_ptr<InputState> input = call.shell.try_state<InputState>()) input->controller()->cancel();
  return Json(nullptr);
}

Json dictation_inserted(const CommandCall&, Core& core, bool ok) {
  core.runtime().pending_insert_answer(ok);
  return Json(nullptr);
}

shell::Response handsfree_card_action(const CommandCall& call, Core& core, std::string id, std::string action) {
  std::shared_ptr<InputState> input = call.shell.try_state<InputState>();
  if (!input) return shell::Response::err(std::string(kDictationNotReady));
  using Stage = HandsFreeWatch::Stage;
  if (action == "keep") {
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(core.runtime().clock().now_ms(), 0));
    input->with_watch([&](HandsFreeWatch& w) {
      if (w.stage == Stage::Inactive) return;
      w.stage = Stage::Listening;
      w.last_heard_ms = now;
    });
  } else if (action == "stop") {
    input->with_watch([](HandsFreeWatch& w) { w.stage = Stage::Inactive; });
    if (input->handsfree_active().load()) {
      input->controller()->end_capture();
      input->handsfree_active().store(false);
    }
  } else {
    return shell::Response::err(fmt::format("unknown action {}", action));
  }
  core.runtime().cards().remove(id);
  return shell::Response::ok(Json(nullptr));
}

shell::Response dictations(const CommandCall&, Core& core, std::optional<std::int64_t> limit,
                           std::optional<std::int64_t> before_ms) {
  const std::int64_t page = limit ? std::clamp<std::int64_t>(*limit, 1, kDictationsPageMax) : kDictationsPageDefault;
  const std::int64_t bound = before_ms.value_or(std::numeric_limits<std::int64_t>::max());
  try {
    auto lock = core.store().lock();
    auto q = lock.db().query(
        "SELECT id, raw, cleaned, app, lang, route, outcome, keyup_to_text_ms, total_ms, at_ms FROM dictation "
        "WHERE at_ms < ?2 ORDER BY at_ms DESC, id DESC LIMIT ?1");
    q.bind(1, page).bind(2, bound);
    Json out = Json::array();
    while (q.step()) {
      Json row = Json::object();
      row["id"] = q.int64(0);
      row["raw"] = q.text(1);
      row["cleaned"] = q.text(2);
      row["app"] = or_null(q.opt_text(3));
      row["lang"] = or_null(q.opt_text(4));
      row["route"] = or_null(q.opt_text(5));
      row["outcome"] = or_null(q.opt_text(6));
      row["keyup_to_text_ms"] = or_null(q.opt_int64(7));
      row["total_ms"] = or_null(q.opt_int64(8));
      row["at_ms"] = q.int64(9);
      out.push_back(std::move(row));
    }
    return shell::Response::ok(std::move(out));
  } catch (const std::exception& e) {
    return shell::Response::err(e.what());
  }
}

shell::Response dictation_delete(const CommandCall&, Core& core, std::int64_t id) {
  try {
    auto lock = core.store().lock();
    lock.db().query("DELETE FROM dictation WHERE id=?1").bind(1, id).run();
    core::search_row_delete(lock.db(), "dictation", std::to_string(id));
  } catch (const std::exception& e) {
    return shell::Response::err(e.what());
  }
  return shell::Response::ok(Json(nullptr));
}

shell::Response dictations_clear(const CommandCall&, Core& core) {
  try {
    core::store_clear_dictations(core.store());
  } catch (const std::exception& e) {
    return shell::Response::err(e.what());
  }
  return shell::Response::ok(Json(nullptr));
}

}  // namespace

void add_dictation_commands(std::vector<Command>& rows) {
  rows.push_back(command("dictation_cancel", Runs::Inline, dictation_cancel));
  rows.push_back(
      command("dictation_delete", Runs::Inline, dictation_delete, arg::state<Core>("core"), arg::integer("id")));
  rows.push_back(
      command("dictation_inserted", Runs::Inline, dictation_inserted, arg::state<Core>("core"), arg::boolean("ok")));
  rows.push_back(command("dictations", Runs::Inline, dictations, arg::state<Core>("core"),
                         arg::optional(arg::integer("limit")), arg::optional(arg::integer("beforeMs"))));
  rows.push_back(command("dictations_clear", Runs::Inline, dictations_clear, arg::state<Core>("core")));
  rows.push_back(command("dictionary_get", Runs::Inline, dictionary_get, arg::state<Core>("core")));
  rows.push_back(
      command("dictionary_set", Runs::Inline, dictionary_set, arg::state<Core>("core"), arg::json("entries")));
  rows.push_back(command("handsfree_card_action", Runs::Inline, handsfree_card_action, arg::state<Core>("core"),
                         arg::text("id"), arg::text("action")));
}

}  // namespace vory::desktop
