#include "activity/feed.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "meetings/links.h"
#include "meetings/naming.h"
#include "screenday/screenday.h"
#include "screenlog/text_rules.h"
#include "store/store.h"
#include "text/text.h"
#include "vory/base/log.h"

namespace vory::core {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::int64_t kUndoWindowFeedMs = 30'000;
constexpr std::string_view kEvPrefix = "ev:";
constexpr std::string_view kRecPrefix = "rec:";

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || trim_unicode(*text).empty()) return std::nullopt;
  return text;
}

ojson opt_json(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// Which rows a source reads: those before a time (a page), or those of exactly one time (a run of ties).
struct Window {
  std::int64_t at_ms = 0;
  bool exact = false;
  std::int64_t limit = 0;
};

std::string select(std::string_view columns, std::string_view rest) {
  return fmt::format("SELECT {}{}", columns, rest);
}

// The rows of a table in the window, newest first, each made an item; the whole source or nothing: a
// failing statement or row drops every item of it.
template <typename F>
std::vector<ActivityFeedItem> read_window(Store& store, const Window& w, std::string_view columns,
                                          std::string_view table, F&& item_of_row) {
  std::vector<ActivityFeedItem> out;
  try {
    Store::Lock lock = store.lock();
    auto q = lock.db().query(fmt::format("SELECT {} FROM {} WHERE at_ms {} ?1 ORDER BY at_ms DESC, id DESC LIMIT ?2",
                                         columns, table, w.exact ? "=" : "<"));
    q.bind(1, w.at_ms).bind(2, w.limit);
    while (q.step()) out.push_back(item_of_row(q));
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

std::vector<ActivityFeedItem> read_activity_items(Store& store, const Window& w) {
  return read_window(store, w, kActivityItemColumns, "activity_item",
                     [](const sql::Query& q) { return activity_feed_check_items(activity_item_from_row(q)); });
}

std::vector<ActivityFeedItem> read_evidence_items(Store& store, const Window& w, std::int64_t now_ms) {
  return read_window(store, w, kTaskEvidenceColumns, "task_evidence", [now_ms](const sql::Query& q) {
    return activity_feed_evidence_items(task_evidence_from_row(q), now_ms);
  });
}

std::vector<ActivityFeedItem> read_meetings(Store& store, const Window& w) {
  struct Row {
    std::string id, title, platform;
    std::int64_t started = 0, ended = 0;
  };
  std::vector<Row> rows;
  try {
    Store::Lock lock = store.lock();
    auto q = lock.db().query(
        w.exact ? "SELECT id, title, platform, started_at_ms, ended_at_ms FROM session WHERE ended_at_ms IS NOT NULL "
                  "AND status IN ('ended','finalized','abandoned') AND ended_at_ms = ?1 ORDER BY ended_at_ms DESC "
                  "LIMIT ?2"
                : "SELECT id, title, platform, started_at_ms, ended_at_ms FROM session WHERE ended_at_ms IS NOT NULL "
                  "AND status IN ('ended','finalized','abandoned') AND ended_at_ms < ?1 ORDER BY ended_at_ms DESC "
                  "LIMIT ?2");
    q.bind(1, w.at_ms).bind(2, w.limit);
    while (q.step()) {
      try {
        rows.push_back(Row{q.text(0), q.text(1), q.text(2), q.int64(3), q.int64(4)});
      } catch (const std::exception&) {
        // The row is skipped; the rest of the meetings still show.
        log::warn_caught(kActivityTarget, "[activity] reading a meeting row of the feed");
      }
    }
  } catch (const std::exception&) {
    rows.clear();
  }
  std::vector<ActivityFeedItem> out;
  for (Row& r : rows) {
    ActivityFeedItem item;
    std::optional<std::string> title = naming_clean_title(r.title);
    if (!title) title = naming_default_title(r.platform, format_local_hhmm(r.started));
    const std::optional<std::string> platform = naming_filter_unknown(r.platform);
    const std::int64_t span = sat_sub(r.ended, r.started);
    const std::int64_t d = saturating_add(span > 0 ? span : 0, 30'000);
    item.id = fmt::format("{}{}", kRecPrefix, r.id);
    item.kind = "work";
    item.at_ms = r.ended;
    item.title = *title;
    item.detail = d >= 60'000 ? fmt::format("Recorded, {} min", d / 60'000) : std::string("Recorded");
    ActivityFeedSource source{"meeting"};
    if (platform) source.app = meeting_platform_display_name(*platform);
    source.name = *title;
    item.source = std::move(source);
    item.meeting_id = r.id;
    item.state = "done";
    out.push_back(std::move(item));
  }
  return out;
}

bool feed_before(const ActivityFeedItem& a, const ActivityFeedItem& b) {
  if (a.at_ms != b.at_ms) return a.at_ms > b.at_ms;
  return a.id > b.id;
}

std::vector<ActivityFeedItem> merged(std::vector<ActivityFeedItem> a, std::vector<ActivityFeedItem> e,
                                     std::vector<ActivityFeedItem> m) {
  std::vector<ActivityFeedItem> all = std::move(a);
  all.insert(all.end(), std::make_move_iterator(e.begin()), std::make_move_iterator(e.end()));
  all.insert(all.end(), std::make_move_iterator(m.begin()), std::make_move_iterator(m.end()));
  std::stable_sort(all.begin(), all.end(), feed_before);
  return all;
}

ActivityFeedSource source_of_name(std::string kind, const std::optional<std::string>& name, bool with_ext) {
  ActivityFeedSource s{std::move(kind)};
  if (name) {
    s.name = *name;
    if (with_ext) s.ext = feed_file_ext(*name);
  }
  return s;
}

}  // namespace

ojson activity_feed_item_json(const ActivityFeedItem& item) {
  ojson o = ojson::object();
  o["id"] = item.id;
  o["kind"] = item.kind;
  o["at_ms"] = item.at_ms;
  o["title"] = item.title;
  o["detail"] = opt_json(item.detail);
  if (item.source) {
    ojson s = ojson::object();
    s["kind"] = item.source->kind;
    if (item.source->app) s["app"] = *item.source->app;
    if (item.source->domain) s["domain"] = *item.source->domain;
    if (item.source->name) s["name"] = *item.source->name;
    if (item.source->ext) s["ext"] = *item.source->ext;
    o["source"] = std::move(s);
  } else {
    o["source"] = nullptr;
  }
  o["task_id"] = opt_json(item.task_id);
  o["task_title"] = opt_json(item.task_title);
  o["meeting_id"] = opt_json(item.meeting_id);
  o["state"] = item.state;
  o["prompt"] = opt_json(item.prompt);
  ojson actions = ojson::array();
  for (const ActivityFeedAction& a : item.actions) {
    ojson b = ojson::object();
    b["id"] = a.id;
    b["label"] = a.label;
    b["primary"] = a.primary;
    actions.push_back(std::move(b));
  }
  o["actions"] = std::move(actions);
  if (item.undo_until_ms) o["undo_until_ms"] = *item.undo_until_ms;
  return o;
}

std::optional<std::string> feed_file_ext(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 5) return std::nullopt;
  std::string out;
  for (char c : ext) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (!lower && !upper && !(c >= '0' && c <= '9')) return std::nullopt;
    out.push_back(upper ? static_cast<char>(c + 32) : c);
  }
  return out;
}

ActivityFeedItem activity_feed_check_items(const ActivityItem& row) {
  ActivityFeedItem item;
  item.id = row.id;
  item.at_ms = row.at_ms;
  item.title = row.title;
  item.task_id = row.task_id;
  item.meeting_id = row.meeting_id;
  item.state = row.state;
  if (row.kind == "decision") {
    item.kind = "decision";
    item.source = source_of_name("meeting", row.source_name, false);
    if (row.task_id) item.task_title = row.title;
    if (row.state == "open") item.actions = {{"make_task", "Make a task", true}, {"dismiss", "Dismiss", false}};
    return item;
  }
  item.kind = "resolved_check";
  item.detail = row.detail;
  if (row.origin == "meeting")
    item.source = source_of_name("meeting", row.source_name, false);
  else if (row.origin == "file")
    item.source = source_of_name("file", row.source_name, true);
  else
    item.source = ActivityFeedSource{"mail"};
  item.task_title = row.title;
  item.prompt = "Was this resolved?";
  if (row.state == "open")
    item.actions = {{"accept", "Yes, mark done", true}, {"not_now", "Not yet", false}, {"never", "Stop asking", false}};
  else if (row.state == "not_now")
    item.actions = {{"accept", "Yes, mark done", true}, {"never", "Stop asking", false}};
  return item;
}

ActivityFeedItem activity_feed_evidence_items(const TaskEvidence& row, std::int64_t now_ms) {
  const bool done = row.suggestion == "done";
  ActivityFeedItem item;
  item.id = fmt::format("{}{}", kEvPrefix, row.id);
  item.kind = done ? "completed" : "work";
  item.at_ms = row.at_ms;
  item.title = row.label;
  item.detail = row.detail;
  if (row.kind == "file")
    item.source = source_of_name("file", row.label, true);
  else if (row.kind == "meeting")
    item.source = source_of_name("meeting", row.label, false);
  else
    item.source = ActivityFeedSource{"mail"};
  item.task_id = row.task_id;
  item.task_title = non_blank(row.task_title);
  item.state = row.state;
  if (row.state == "open" && done)
    item.prompt = fmt::format("Mark \u201c{}\u201d done?", item.task_title.value_or(row.label));
  const std::int64_t undo_limit = saturating_add(row.resolved_ms.value_or(0), kUndoWindowFeedMs);
  if (row.state == "open" && done) {
    item.actions = {{"accept", "Mark done", true}, {"dismiss", "Dismiss", false}};
  } else if (row.state == "open" && row.suggestion == "note") {
    item.actions = {{"accept", "Add to task", true}, {"dismiss", "Dismiss", false}};
  } else if (row.state == "accepted" && done && now_ms < undo_limit) {
    item.actions = {{"undo", "Undo", false}};
    item.undo_until_ms = undo_limit;
  }
  return item;
}

std::vector<ActivityFeedItem> activity_feed_meetings(Store& store, std::int64_t before_ms, std::int64_t limit) {
  return read_meetings(store, Window{before_ms, false, limit});
}

std::vector<ActivityFeedItem> activity_feed(Store& store, std::optional<std::uint64_t> limit_arg,
                                            std::optional<std::int64_t> before_ms, std::int64_t now_ms) {
  const std::int64_t limit =
      static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit_arg.value_or(kFeedDefaultLimit), 1, kFeedMaxLimit));
  const Window page{before_ms.value_or(std::numeric_limits<std::int64_t>::max()), false, limit};
  std::vector<ActivityFeedItem> a = read_activity_items(store, page);
  std::vector<ActivityFeedItem> e = read_evidence_items(store, page, now_ms);
  std::vector<ActivityFeedItem> m = read_meetings(store, page);
  // A source that filled its limit may hold more rows of the time its last row has.
  std::vector<std::int64_t> full_ends;
  for (const auto* rows : {&a, &e, &m}) {
    if (static_cast<std::int64_t>(rows->size()) >= limit) full_ends.push_back(rows->back().at_ms);
  }
  std::vector<ActivityFeedItem> all = merged(std::move(a), std::move(e), std::move(m));
  if (all.empty()) return all;
  const std::size_t kept = std::min(all.size(), static_cast<std::size_t>(limit));
  const std::int64_t last = all[kept - 1].at_ms;
  // The run of the page's last time is cut when an item of that time was left off, or when a full
  // source ended on that time.
  const bool cut = (all.size() > kept && all[kept].at_ms == last) ||
                   std::find(full_ends.begin(), full_ends.end(), last) != full_ends.end();
  all.resize(kept);
  if (!cut) return all;
  std::vector<ActivityFeedItem>& out = all;
  const Window run{last, true, static_cast<std::int64_t>(kFeedTieRunMax)};
  std::vector<ActivityFeedItem> ties =
      merged(read_activity_items(store, run), read_evidence_items(store, run, now_ms), read_meetings(store, run));
  if (ties.size() > kFeedTieRunMax) ties.resize(kFeedTieRunMax);
  std::erase_if(out, [&](const ActivityFeedItem& i) { return i.at_ms == last; });
  out.insert(out.end(), std::make_move_iterator(ties.begin()), std::make_move_iterator(ties.end()));
  return out;
}

std::optional<std::int64_t> feed_evidence_id(std::string_view id) {
  if (!id.starts_with(kEvPrefix)) return std::nullopt;
  std::string_view rest = id.substr(kEvPrefix.size());
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::string text = negative ? "-" + std::string(rest) : std::string(rest);
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ActivityFeedItem> activity_item_get(Store& store, std::string_view id, std::int64_t now_ms) {
  if (std::optional<std::int64_t> ev = feed_evidence_id(id)) {
    try {
      std::optional<TaskEvidence> row = task_evidence_get(store, *ev);
      if (!row) return std::nullopt;
      return activity_feed_evidence_items(*row, now_ms);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (id.starts_with(kRecPrefix)) {
    std::optional<std::int64_t> ended;
    try {
      Store::Lock lock = store.lock();
      auto q = lock.db().query("SELECT ended_at_ms FROM session WHERE id=?1");
      q.bind(1, id.substr(kRecPrefix.size()));
      if (q.step()) ended = q.opt_int64(0);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!ended) return std::nullopt;
    // A stored end at the largest time must not overflow.
    for (ActivityFeedItem& item : activity_feed_meetings(store, saturating_add(*ended, 1), 1)) {
      if (item.id == id) return std::move(item);
    }
    return std::nullopt;
  }
  try {
    std::optional<ActivityItem> row = activity_item_load(store, id);
    if (!row) return std::nullopt;
    return activity_feed_check_items(*row);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ojson task_evidence_open_json(Store& store, const std::optional<std::string>& task_id) {
  std::vector<TaskEvidence> rows;
  {
    Store::Lock lock = store.lock();
    const bool one = task_id && !task_id->empty();
    auto q = lock.db().query(
        one ? select(kTaskEvidenceColumns,
                     " FROM task_evidence WHERE state='open' AND task_id=?1 ORDER BY at_ms DESC, id DESC LIMIT 200")
            : select(kTaskEvidenceColumns,
                     " FROM task_evidence WHERE state='open' AND suggestion IS NOT NULL ORDER BY at_ms DESC, id DESC "
                     "LIMIT 200"));
    if (one) q.bind(1, *task_id);
    rows = task_evidence_list(q);
  }
  ojson out = ojson::array();
  for (const TaskEvidence& r : rows) {
    ojson o = ojson::object();
    o["id"] = r.id;
    o["task_id"] = r.task_id;
    o["kind"] = r.kind;
    o["label"] = r.label;
    o["detail"] = opt_json(r.detail);
    o["at_ms"] = r.at_ms;
    o["suggestion"] = opt_json(r.suggestion);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace vory::core
