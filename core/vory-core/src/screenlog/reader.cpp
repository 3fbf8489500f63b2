#include "screenlog/reader.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

#include "daylog/daylog.h"
#include "daylog/privacy.h"
#include "screenlog/text_rules.h"
#include "search/search.h"
#include "text/text.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

using nlohmann::json;

constexpr std::size_t kReadBuffer = 8192;
constexpr std::int64_t kMergeGapMs = 180'000;
constexpr std::int64_t kMergeSpanMs = 600'000;
constexpr std::size_t kExcerptChars = 6000;
constexpr std::size_t kItemsKept = 40;

constexpr std::array<std::string_view, 5> kPrivateMarkers = {"private browsing", "inprivate", "incognito", "(private)",
                                                             "private window"};

void log_unparsed(std::size_t bytes) {
  log::debug(kScreenlogTarget, "screenlog: unparsed line from the capture layer ({} bytes)", bytes);
}

std::string text_or_empty(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_or_false(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

double number_or_zero(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string lower_trim(std::string_view s) { return unicode_lower(trim_unicode(s)); }

// The reason an entry may not be kept, or empty.
std::string refusal(const Entry& e, ScreenLogShared& shared) {
  std::vector<std::string> excluded;
  {
    MutexLock lock(shared.excluded_mutex);
    excluded = shared.excluded;
  }
  FrontmostWindow w{e.bundle, e.app, e.title, std::nullopt};
  ExclusionVerdict v = daylog_excluded_apps(w, excluded, static_cast<std::uint32_t>(::getpid()));
  if (v.excluded()) return v.reason;
  const std::string title = unicode_lower(e.title);
  for (std::string_view marker : kPrivateMarkers) {
    if (title.find(marker) != std::string::npos) return "private-window";
  }
  return {};
}

std::optional<std::string> redacted_clean(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return std::nullopt;
  std::string t = text_clean_line(screenlog_redact(*text), limit);
  if (t.empty()) return std::nullopt;
  return t;
}

void clean_up(Entry& e) {
  e.end_ms = std::max(e.start_ms, e.end_ms);
  e.title = text_clean_line(screenlog_redact(e.title), 160);
  if (e.url) {
    std::string u = screenlog_redact(*e.url);
    e.url = u.empty() ? std::nullopt : std::optional<std::string>(std::move(u));
  }
  e.excerpt = screenlog_redact(e.excerpt);
  if (screenlog_chars(e.excerpt) > kExcerptChars)
    e.excerpt = std::string(screenlog_prefix_chars(e.excerpt, kExcerptChars));
  e.dwell_s = std::max(e.dwell_s, 0.0);
  e.linger_s = std::min(std::max(e.linger_s, 0.0), e.dwell_s);
  std::vector<Item> kept;
  for (Item item : e.items) {
    item.kind = lower_trim(item.kind);
    if (item.kind != "note" && item.kind != "email" && item.kind != "message") continue;
    item.from = text_clean_line(screenlog_redact(item.from), 80);
    item.subject = text_clean_line(screenlog_redact(item.subject), 160);
    item.snippet = text_clean_line(screenlog_redact(item.snippet), 280);
    if (item.url) {
      const std::string& u = *item.url;
      const bool keep = !trim_unicode(u).empty() && screenlog_redact(u) == u && u.find('?') == std::string::npos &&
                        screenlog_chars(u) <= 200;
      if (!keep) item.url.reset();
    }
    item.at = redacted_clean(item.at, 48);
    if (item.subject.empty() && item.snippet.empty()) continue;
    screenlog_merge_items(kept, {std::move(item)});
  }
  e.items = std::move(kept);
}

bool mergeable(const Entry& pending, const Entry& next) {
  return lower_trim(pending.bundle) == lower_trim(next.bundle) && lower_trim(pending.app) == lower_trim(next.app) &&
         lower_trim(pending.title) == lower_trim(next.title) && next.start_ms - pending.end_ms <= kMergeGapMs &&
         next.end_ms - pending.start_ms <= kMergeSpanMs &&
         daylog_local_day(pending.start_ms) == daylog_local_day(next.start_ms);
}

void source_pieces(std::string_view s, std::set<std::string>& into) {
  while (true) {
    const std::size_t comma = s.find(',');
    const std::string_view piece = trim_unicode(s.substr(0, comma));
    if (!piece.empty()) into.emplace(piece);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
}

std::string merge_sources(const std::string& a, const std::string& b) {
  std::set<std::string> pieces;
  source_pieces(a, pieces);
  source_pieces(b, pieces);
  if (pieces.contains("ax+ocr") || (pieces.contains("ax") && pieces.contains("ocr"))) return "ax+ocr";
  const auto richer = [](const std::string& s) {
    const std::string_view t = trim_unicode(s);
    return !t.empty() && t != "title";
  };
  if (richer(a) || richer(b)) pieces.erase("title");
  std::string out;
  for (const std::string& p : pieces) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

void handle_entry(const std::filesystem::path& data_dir, ScreenLogShared& shared, const json& object,
                  bool top_duplicate, std::size_t bytes) {
  std::optional<Entry> decoded = top_duplicate ? std::nullopt : screenlog_entry_from_value(object);
  if (!decoded || decoded->start_ms <= 0) {
    log_unparsed(bytes);
    return;
  }
  Entry e = std::move(*decoded);
  if (const std::string reason = refusal(e, shared); !reason.empty()) {
    log::debug(kScreenlogTarget, "screenlog: entry refused ({})", reason);
    return;
  }
  clean_up(e);
  const std::int64_t end = e.end_ms;
  screenlog_status_update([end](ScreenLogStatus& s) {
    s.last_entry_ms = end;
    ++s.entries;
  });
  std::optional<Entry> finished;
  {
    MutexLock lock(shared.pending_mutex);
    std::optional<Entry> pending = std::exchange(shared.pending, std::nullopt);
    if (pending && mergeable(*pending, e)) {
      screenlog_merge_entries(*pending, e);
      shared.pending = std::move(pending);
    } else {
      finished = std::move(pending);
      shared.pending = std::move(e);
    }
  }
  if (!finished) return;
  try {
    screenlog_append_entry(data_dir, *finished);
  } catch (const std::exception& ex) {
    log::warn(kScreenlogTarget, "screenlog: write: {}", ex.what());
  }
}

void handle_condensed(ScreenLogShared& shared, const json& o) {
  CondenseReply r;
  r.id = text_or_empty(o, "id");
  r.ok = bool_or_false(o, "ok");
  r.narrative = text_or_empty(o, "narrative");
  r.read = json_string_list(o, "read");
  r.people = json_string_list(o, "people");
  r.orgs = json_string_list(o, "orgs");
  r.why = text_or_empty(o, "why");
  MutexLock lock(shared.waiters_mutex);
  auto it = shared.condense_waiters.find(r.id);
  if (it == shared.condense_waiters.end()) return;
  Sender<CondenseReply> tx = std::move(it->second);
  shared.condense_waiters.erase(it);
  (void)tx.send(std::move(r));
}

}  // namespace

bool screenlog_reader_line(const std::filesystem::path& data_dir, ScreenLogShared& shared, std::string_view line) {
  const std::string_view text = trim_unicode(line);
  if (text.empty()) return true;
  bool dup = false;
  std::optional<json> value = screenlog_parse_line(text, dup);
  if (!value || !value->is_object()) {
    log_unparsed(line.size());
    return true;
  }
  auto t = value->find("t");
  if (t == value->end() || !t->is_string()) {
    log_unparsed(line.size());
    return true;
  }
  const std::string& kind = t->get_ref<const std::string&>();
  if (kind == "entry") {
    handle_entry(data_dir, shared, *value, dup, line.size());
  } else if (kind == "hello") {
    const bool ax = bool_or_false(*value, "ax");
    const bool screen = bool_or_false(*value, "screen");
    std::string model = text_or_empty(*value, "model");
    shared.hello_seen.store(true);
    shared.on_device_ready.store(model == "available");
    capture_layer_live().store(true);
    screenlog_status_update([&](ScreenLogStatus& s) {
      s.state = "running";
      s.ax = ax;
      s.screen = screen;
      s.model = model;
    });
  } else if (kind == "stats") {
    const double cpu = number_or_zero(*value, "cpu");
    const double rss = number_or_zero(*value, "rss_mb");
    screenlog_status_update([&](ScreenLogStatus& s) {
      s.cpu = cpu;
      s.rss_mb = rss;
    });
  } else if (kind == "condensed") {
    handle_condensed(shared, *value);
  } else if (kind == "bye") {
    return false;
  } else {
    log_unparsed(line.size());
  }
  return true;
}

void screenlog_reader(const std::filesystem::path& data_dir, std::shared_ptr<ScreenLogShared> shared,
                      platform::PipeReader out) {
  std::array<char, kReadBuffer> buf{};
  std::string line;
  std::size_t dropped = 0;  // bytes of a line past the limit
  for (;;) {
    const long n = out.read_some(buf.data(), buf.size());
    if (n <= 0) break;  // the end, a broken pipe or a failed read
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    bool stop = false;
    while (!chunk.empty() && !stop) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (dropped > 0 || line.size() + part.size() > kCaptureLineLimit) {
        dropped += line.size() + part.size();
        line.clear();
      } else {
        line.append(part);
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (dropped > 0) {
        log_unparsed(dropped);
        dropped = 0;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!utf8::is_valid(line)) {
        stop = true;
        break;
      }
      stop = !screenlog_reader_line(data_dir, *shared, line);
      line.clear();
    }
    if (stop) return;
  }
  // A last line without its line feed still counts.
  if (dropped > 0) {
    log_unparsed(dropped);
  } else if (!line.empty()) {
    if (line.back() == '\r') line.pop_back();
    if (utf8::is_valid(line)) screenlog_reader_line(data_dir, *shared, line);
  }
}

void screenlog_merge_entries(Entry& pending, const Entry& next) {
  pending.end_ms = std::max(pending.end_ms, next.end_ms);
  pending.dwell_s += next.dwell_s;
  pending.linger_s = std::max(pending.linger_s, next.linger_s);
  pending.changes = static_cast<std::uint32_t>(pending.changes + next.changes);
  pending.source = merge_sources(pending.source, next.source);
  if (!pending.url) pending.url = next.url;
  screenlog_merge_items(pending.items, next.items);
  std::set<std::string> seen;
  std::size_t chars = screenlog_chars(pending.excerpt);
  screenlog_for_each_line(pending.excerpt, [&](std::string_view l) {
    seen.insert(lower_trim(l));
    return true;
  });
  std::string excerpt = pending.excerpt;
  screenlog_for_each_line(next.excerpt, [&](std::string_view l) {
    std::string key = lower_trim(l);
    if (key.empty() || !seen.insert(std::move(key)).second) return true;
    const std::size_t n = screenlog_chars(l);
    if (chars + n >= kExcerptChars) return false;
    if (!excerpt.empty()) {
      excerpt += '\n';
      ++chars;
    }
    excerpt.append(l);
    chars += n;
    return true;
  });
  pending.excerpt = std::move(excerpt);
}

std::string screenlog_item_key(const Item& item) {
  const std::string kind = lower_trim(item.kind);
  std::string key = kind + "|" + lower_trim(item.from) + "|" + lower_trim(item.subject);
  if (kind == "message") {
    key += '|';
    key += screenlog_prefix_chars(lower_trim(item.snippet), 40);
  }
  return key;
}

void screenlog_merge_items(std::vector<Item>& items, const std::vector<Item>& more) {
  for (const Item& m : more) {
    const std::string key = screenlog_item_key(m);
    auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) { return screenlog_item_key(i) == key; });
    if (it != items.end())
      *it = m;
    else
      items.push_back(m);
  }
  if (items.size() > kItemsKept) items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(kItemsKept));
}

}  // namespace vory::core
