#include "post_meeting.h"

#include "activity/items.h"
#include "daylog/daylog.h"
#include "meetings/records.h"
#include "naming.h"
#include "net/api.h"
#include "runtime/runtime.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "text/text.h"
#include "text/timestamp.h"
#include "vory/base/log.h"

namespace vory::core {
namespace {

using json = nlohmann::json;

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Takes the session out of the running set however the task ends.
struct SessionRelease {
  PostMeetingSessions& sessions;
  std::string id;
  ~SessionRelease() { sessions.remove(id); }
};

Task<std::optional<json>> fetch_meeting(const ApiClient& client, const std::string& session_id) {
  try {
    json response = co_await api_get_json(client, "/api/v1/intelligence/meetings/" + session_id);
    co_return response;
  } catch (const ApiError&) {
    // Not there yet, or not reachable right now: both mean "look again later".
    co_return std::nullopt;
  }
}

}  // namespace

bool PostMeetingSessions::insert(const std::string& session_id) {
  MutexLock lock(mutex_);
  return ids_.insert(session_id).second;
}

void PostMeetingSessions::remove(const std::string& session_id) {
  MutexLock lock(mutex_);
  ids_.erase(session_id);
}

bool PostMeetingSessions::contains(const std::string& session_id) const {
  MutexLock lock(mutex_);
  return ids_.count(session_id) > 0;
}

const json& post_meeting_root(const json& response) {
  if (const json* data = member(response, "data")) return *data;
  return response;
}

bool post_meeting_notes_ready(const json& root) {
  if (!root.is_object()) return false;
  for (std::string_view key : {"detailedSummary", "detailed_summary", "summaryText", "summary_text"}) {
    const json* v = member(root, key);
    if (v == nullptr || v->is_null()) continue;
    if (v->is_string()) {
      if (v->get_ref<const std::string&>().empty()) continue;
      return true;
    }
    if (v->is_object()) {
      const json* summary = member(*v, "summary");
      if (summary != nullptr && summary->is_null()) continue;
      return true;
    }
    return true;
  }
  return false;
}

std::optional<std::string> post_meeting_title(const json& root) {
  const json* title = member(root, "title");
  if (title == nullptr || !title->is_string()) return std::nullopt;
  return naming_pick_title(title->get<std::string>());
}

std::vector<std::string> post_meeting_participants(const json& root) {
  const json* data = member(root, "data");
  const json& holder = (data != nullptr && data->is_object()) ? *data : root;
  for (std::string_view key : {"participants", "attendees", "speakers"}) {
    const json* list = member(holder, key);
    if (list == nullptr || !list->is_array()) continue;
    std::vector<std::string> names = meeting_attendees_from_json(*list);
    if (!names.empty() || key == "speakers") return names;
  }
  return {};
}

std::optional<std::int64_t> iso_to_epoch_ms(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_timestamp(*text);
}

std::uint32_t post_meeting_store_decisions(Store& store, const std::string& session_id,
                                           const std::vector<std::string>& action_items, const std::string& final_title,
                                           std::int64_t at_ms) {
  std::uint32_t inserted = 0;
  try {
    Store::Lock lock = store.lock();
    sql::Database& db = lock.db();
    // All rows or none: a run cut off half-way would otherwise leave the rest out for good, since the
    // next run finds a row and inserts nothing.
    sql::Transaction tx(db);
    bool present = false;
    try {
      auto q = db.query("SELECT 1 FROM activity_item WHERE kind='decision' AND meeting_id=?1 LIMIT 1");
      q.bind(1, session_id);
      present = q.step();
    } catch (const std::exception& e) {
      // Inserting is still safe: a row that exists keeps its id.
      log::warn(kRuntimeLogTarget, "decisions of {}: {}", session_id, e.what());
    }
    if (present) return 0;
    std::size_t n = 0;
    for (const std::string& item : action_items) {
      if (n >= kDecisionsMax) break;
      const std::string_view trimmed = trim_unicode(item);
      if (trimmed.empty()) continue;
      auto q = db.query(
          "INSERT OR IGNORE INTO activity_item(id, kind, at_ms, title, source_name, meeting_id, state) "
          "VALUES(?1,'decision',?2,?3,?4,?5,'open')");
      q.bind(1, "fu:" + session_id + ":" + std::to_string(n));
      q.bind(2, at_ms);
      q.bind(3, utf8_prefix(trimmed, kDecisionTitleChars));
      q.bind(4, final_title);
      q.bind(5, session_id);
      q.step();
      if (db.changes() > 0) ++inserted;
      ++n;
    }
    tx.commit();
  } catch (const std::exception& e) {
    log::warn(kRuntimeLogTarget, "storing the decisions of {}: {}", session_id, e.what());
    return 0;
  }
  return inserted;
}

Card notes_ready_card(const PostMeetingInput& input, const std::string& final_title, std::uint32_t decisions) {
  Card card;
  card.kind = CardKind::meeting;
  card.id = std::string(kNotesReadyPrefix) + input.session_id;
  card.tier = "notes-ready";
  card.title = final_title;
  card.body = "Notes are ready";
  card_set_primary(card, "open", "Open notes");
  card_set_secondary(card, "dismiss", "Close");
  card.app = input.platform_label;
  card.started_ms = input.started_at_ms;
  if (decisions > 0) card.decisions = decisions;
  card.ref_id = input.session_id;
  return card;
}

Task<void> process_meeting_notes(std::shared_ptr<Runtime> runtime, PostMeetingInput input) {
  SessionRelease release{runtime->post_meeting_sessions(), input.session_id};
  Clock& clock = runtime->clock();

  std::optional<json> response;
  std::optional<ApiClient> client;
  for (int wait : kNotesWaitsSeconds) {
    co_await clock.async_sleep_for(std::chrono::seconds(wait));
    client = runtime->account().account_context();
    if (!client) co_return;
    response = co_await fetch_meeting(*client, input.session_id);
    if (response && post_meeting_notes_ready(post_meeting_root(*response))) break;
    response.reset();
  }
  if (!response) co_return;
  const json& root = post_meeting_root(*response);

  std::optional<std::string> title = post_meeting_title(root);
  for (int i = 0; !title && i < kTitleSettleTries; ++i) {
    co_await clock.async_sleep_for(kTitleSettleWait);
    if (std::optional<json> again = co_await fetch_meeting(*client, input.session_id)) {
      title = post_meeting_title(post_meeting_root(*again));
    }
  }
  const std::string final_title = title.value_or(input.local_title);

  std::uint32_t decisions = 0;
  if (std::optional<MeetingDetail> detail = meeting_detail_from_json(root, clock.now_ms())) {
    if (std::optional<std::int64_t> start = iso_to_epoch_ms(detail->meeting.started_at)) {
      const std::int64_t end = iso_to_epoch_ms(detail->meeting.ended_at).value_or(*start);
      daylog_write_meeting(runtime->data_dir(), runtime->store(), final_title, *start, end,
                           post_meeting_participants(root), detail->action_items);
    }
    decisions = post_meeting_store_decisions(runtime->store(), input.session_id, detail->action_items, final_title,
                                             clock.now_ms());
    if (decisions > 0) activity_changed_notify();
  }

  runtime->cards().push(notes_ready_card(input, final_title, decisions));
  runtime->events().send(NotesReadyEvent{input.session_id});
}

}  // namespace vory::core
