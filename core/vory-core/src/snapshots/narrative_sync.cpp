#include "snapshots/narrative_sync.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "vory/base/json_helpers.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::core {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBodyExcerpt = 300;

void net_headers(HttpRequest& r, const ApiClient& a) {
  r.headers.emplace_back("Authorization", "Bearer " + a.token);
  r.headers.emplace_back("X-Session-Token", a.token);
  r.headers.emplace_back("X-Vory-Platform", std::string(api_platform_name()));
  r.origin_only_headers = {"Authorization", "X-Session-Token"};
}

HttpResponse send(HttpClient& http, const ApiClient& a, const std::shared_ptr<HttpAbort>& abort, std::string method,
                  const std::string& route, std::optional<nlohmann::json> body) {
  HttpRequest r;
  r.abort = abort;
  r.method = std::move(method);
  r.url = a.endpoints.api_url + route;
  net_headers(r, a);
  if (body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body->dump();
  }
  return snapshot_net_check(http.perform(r), r.url);
}

std::string route_of(const std::string& id, std::string_view tail) {
  return fmt::format("/api/v1/meetings/{}/{}", id, tail);
}

}  // namespace

HttpResponse snapshot_net_check(HttpResponse response, const std::string& url) {
  const std::uint16_t st = response.status;
  if (st >= 200 && st <= 299) return response;
  if (st == 404 || st == 405) throw ApiError::missing_route(fmt::format("{} {}", st, url));
  if (st == 401 || st == 403) throw ApiError::not_signed_in();
  // The first 300 characters, not bytes.
  const std::string text = response.text();
  std::size_t pos = 0;
  for (std::size_t n = 0; pos < text.size() && n < kBodyExcerpt; ++n) {
    if (!utf8::decode_at(text, pos)) ++pos;
  }
  throw ApiError::http(st, text.substr(0, pos));
}

RemoteNarrative remote_narrative_from_body(std::string_view body) {
  nlohmann::json j;
  try {
    j = json::parse(body);
  } catch (const std::exception& e) {
    throw ApiError::network(fmt::format("error decoding response body: {}", e.what()));
  }
  try {
    // Keys given twice are refused at any depth.
    j = json::parse_strict(body);
  } catch (const std::exception& e) {
    throw ApiError::network(fmt::format("narrative json: {}", e.what()));
  }
  if (j.is_object()) {
    if (auto it = j.find("data"); it != j.end() && it->is_object()) j = *it;
  }
  auto opt_text = [](const nlohmann::json& v, const char* name) -> std::optional<std::string> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) throw ApiError::network(fmt::format("narrative json: {} is not a string", name));
    return v.get<std::string>();
  };
  RemoteNarrative n;
  if (j.is_object()) {
    auto st = j.find("status");
    if (st == j.end()) throw ApiError::network("narrative json: missing field `status`");
    if (!st->is_string()) throw ApiError::network("narrative json: status is not a string");
    n.status = st->get<std::string>();
    if (auto m = j.find("markdown"); m != j.end()) n.markdown = opt_text(*m, "markdown");
    if (auto e = j.find("error"); e != j.end()) n.error = opt_text(*e, "error");
    return n;
  }
  if (j.is_array() && j.size() == 3) {
    if (!j[0].is_string()) throw ApiError::network("narrative json: status is not a string");
    n.status = j[0].get<std::string>();
    n.markdown = opt_text(j[1], "markdown");
    n.error = opt_text(j[2], "error");
    return n;
  }
  throw ApiError::network("narrative json: expected a narrative object");
}

std::int64_t narrative_backoff_ms(std::int64_t poll_base_ms, std::int64_t polls) {
  const std::int64_t shift = std::clamp<std::int64_t>(polls, 0, 5);
  return std::min(poll_base_ms << shift, kNarrativeBackoffCapMs);
}

void narrative_mark_frames_posted(sql::Database& db, const std::string& session_id, std::int64_t now) {
  sql::Transaction tx(db);
  db.query("UPDATE snapshot_session SET frames_posted_at_ms=?2 WHERE session_id=?1")
      .bind(1, session_id)
      .bind(2, now)
      .run();
  db.query(
        "UPDATE narrative SET status=CASE WHEN status='pending_frames' THEN 'waiting_transcript' ELSE status END,\n"
        "                    next_poll_at_ms=?2, first_poll_at_ms=COALESCE(first_poll_at_ms,?2), updated_at_ms=?2 "
        "WHERE session_id=?1")
      .bind(1, session_id)
      .bind(2, now)
      .run();
  tx.commit();
}

bool narrative_store_result(sql::Database& db, const std::string& session_id, const std::string& status,
                            const std::optional<std::string>& markdown, const std::optional<std::string>& error,
                            std::optional<std::int64_t> next_poll_at, std::int64_t now) {
  sql::Transaction tx(db);
  db.query(
        "UPDATE narrative SET status=?2, markdown=COALESCE(?3, markdown), error=?4, polls=polls+1, "
        "next_poll_at_ms=?5, updated_at_ms=?6\n"
        "             WHERE session_id=?1 AND edited=0")
      .bind(1, session_id)
      .bind(2, status)
      .bind(3, markdown)
      .bind(4, error)
      .bind(5, next_poll_at)
      .bind(6, now)
      .run();
  const bool changed = db.changes() > 0;
  if (changed && markdown) {
    db.query("DELETE FROM narrative_fts WHERE session_id=?1").bind(1, session_id).run();
    db.query("INSERT INTO narrative_fts(session_id, markdown) VALUES(?1,?2)")
        .bind(1, session_id)
        .bind(2, *markdown)
        .run();
  }
  tx.commit();
  return changed;
}

void narrative_sync(Snapshots& s, const ApiClient& a, HttpClient& http, const std::shared_ptr<HttpAbort>& abort) {
  Clock& clock = s.clock();
  // Phase 1: the frame texts of ended recordings.
  std::vector<std::string> ended;
  try {
    ended = s.with_store([](sql::Database& db) {
      auto q = db.query(
          "SELECT s.session_id FROM snapshot_session s\n"
          "             WHERE s.ended_at_ms IS NOT NULL AND s.frames_posted_at_ms IS NULL\n"
          "               AND NOT EXISTS (SELECT 1 FROM frame f WHERE f.session_id=s.session_id AND "
          "f.ocr_state='pending')");
      return collect_text_column(q);
    });
  } catch (const std::exception&) {
    log::warn_caught(kSnapshotsTarget, "snapshots: ended sessions with frames to post");
  }
  for (const std::string& id : ended) {
    std::vector<FrameRow> frames;
    try {
      frames = s.with_store([&](sql::Database& db) { return frames_of_session(db, id); });
    } catch (const std::exception&) {
      // An empty list would be taken as the session's texts and never sent again: try next pass.
      continue;
    }
    nlohmann::json list = nlohmann::json::array();
    for (const FrameRow& f : frames) list.push_back({{"at_ms", f.at_ms}, {"ocr_text", f.ocr_text.value_or("")}});
    try {
      send(http, a, abort, "POST", route_of(id, "frames"), nlohmann::json{{"frames", std::move(list)}});
      bool marked = false;
      try {
        s.with_store([&](sql::Database& db) { narrative_mark_frames_posted(db, id, clock.now_ms()); });
        marked = true;
      } catch (const std::exception&) {
        log::warn_caught(kSnapshotsTarget, "snapshots: marking the frames of {} posted", id);
      }
      if (marked) log::info(kSnapshotsTarget, "snapshots: posted {} frame texts for {}", frames.size(), id);
    } catch (const ApiError& e) {
      if (e.kind() == ApiError::Kind::MissingRoute) {
        try {
          s.with_store([&](sql::Database& db) {
            const std::int64_t now = clock.now_ms();
            narrative_mark_frames_posted(db, id, now);
            narrative_store_result(db, id, "failed", std::nullopt, "backend has no narrative route: " + e.text(),
                                   std::nullopt, now);
          });
        } catch (const std::exception&) {
          log::warn_caught(kSnapshotsTarget, "snapshots: marking {} failed for want of a narrative route", id);
        }
        continue;
      }
      log::warn(kSnapshotsTarget, "snapshots: post frames {}: {}", id, e.display());
      return;
    }
  }

  // Phase 2: local edits.
  std::vector<std::pair<std::string, std::string>> dirty;
  try {
    dirty = s.with_store([](sql::Database& db) {
      std::vector<std::pair<std::string, std::string>> out;
      auto q = db.query("SELECT session_id, markdown FROM narrative WHERE edit_dirty=1 AND markdown IS NOT NULL");
      while (q.step()) out.emplace_back(q.text(0), q.text(1));
      return out;
    });
  } catch (const std::exception&) {
    dirty.clear();
  }
  for (const auto& entry : dirty) {
    // Named, not bound: clang 14, which checks the lock annotations, can't capture structured bindings.
    const std::string& id = entry.first;
    const std::string& markdown = entry.second;
    try {
      send(http, a, abort, "PUT", route_of(id, "narrative"), nlohmann::json{{"markdown", markdown}});
      try {
        s.with_store([&](sql::Database& db) {
          db.query("UPDATE narrative SET edit_dirty=0 WHERE session_id=?1 AND markdown=?2")
              .bind(1, id)
              .bind(2, markdown)
              .run();
        });
      } catch (const std::exception&) {
        log::warn_caught(kSnapshotsTarget, "snapshots: marking the narrative of {} sent", id);
      }
    } catch (const ApiError& e) {
      log::warn(kSnapshotsTarget, "snapshots: put narrative {}: {}", id, e.display());
    }
  }

  // Phase 3: polls.
  const std::int64_t now = clock.now_ms();
  struct Due {
    std::string id;
    std::int64_t polls;
    std::int64_t first;
  };
  std::vector<Due> due;
  try {
    due = s.with_store([&](sql::Database& db) {
      std::vector<Due> out;
      auto q = db.query(
          "SELECT session_id, polls, COALESCE(first_poll_at_ms, ?1) FROM narrative\n"
          "             WHERE status IN ('waiting_transcript','generating','failed') AND edited=0\n"
          "               AND next_poll_at_ms IS NOT NULL AND next_poll_at_ms<=?1");
      q.bind(1, now);
      while (q.step()) out.push_back({q.text(0), q.int64(1), q.int64(2)});
      return out;
    });
  } catch (const std::exception&) {
    due.clear();
  }
  const std::int64_t base = s.poll_base().count();
  for (const Due& d : due) {
    const std::int64_t next = now + narrative_backoff_ms(base, d.polls);
    const bool expired = now - d.first > kNarrativeGiveUpMs;
    std::string status;
    std::optional<std::string> markdown, error;
    std::optional<std::int64_t> next_at;
    try {
      const HttpResponse r = send(http, a, abort, "GET", route_of(d.id, "narrative"), std::nullopt);
      RemoteNarrative n = remote_narrative_from_body(r.body);
      if (n.status == "ready") {
        status = "ready";
        markdown = n.markdown.value_or("");
      } else if (!expired) {
        status = n.status;
        error = n.error;
        next_at = next;
      } else {
        status = "failed";
        error = std::string(kNarrativeGaveUp);
      }
    } catch (const ApiError& e) {
      status = expired ? "failed" : "waiting_transcript";
      error = e.display();
      if (!expired) next_at = next;
    }
    std::optional<std::string> day;
    try {
      const bool changed = s.with_store([&](sql::Database& db) {
        return narrative_store_result(db, d.id, status, markdown, error, next_at, clock.now_ms());
      });
      if (changed && status == "ready") {
        day = s.with_store([&](sql::Database& db) -> std::optional<std::string> {
          try {
            auto q = db.query("SELECT day FROM snapshot_session WHERE session_id=?1");
            q.bind(1, d.id);
            if (q.step()) return q.text(0);
          } catch (const std::exception&) {
            log::warn_caught(kSnapshotsTarget, "snapshots: day of session {}", d.id);
          }
          return std::nullopt;
        });
        if (!day) day = snapshots_day_string(clock);
      }
    } catch (const std::exception&) {
      continue;
    }
    if (day) memory_file_write(s.memory_dir(), *day, d.id, *markdown);
  }
}

void narrative_sync_loop(Snapshots& s, std::stop_token stop) {
  // The stop also cuts the request in flight: the runtime's end joins this thread, and an answer that
  // does not come would hold the exit for the whole request timeout.
  auto abort = std::make_shared<HttpAbort>();
  std::stop_callback wake(stop, [&s, abort] {
    abort->fire();
    s.wake_narrative();
  });
  const auto wait = std::min<Duration>(s.poll_base(), kNarrativeMaxWait);
  while (!stop.stop_requested()) {
    if (std::optional<ApiClient> account = s.account()) {
      try {
        HttpClient http(s.blocking_pool(), HttpClient::Options{});
        narrative_sync(s, *account, http, abort);
      } catch (const std::exception& e) {
        // The thread must outlive a client that cannot be built; the next pass tries again.
        log::warn(kSnapshotsTarget, "snapshots: narrative pass: {}", e.what());
      }
    }
    if (stop.stop_requested()) return;
    s.wait_narrative(s.sleep_clock().mono_now() + wait);
  }
}

// ---- the meeting memory file ----

namespace {

std::string trim_end_unicode(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t at = end;
    std::optional<char32_t> c = utf8::decode_before(text, at);
    if (!c || !utf8::is_white_space(*c)) break;
    end = at;
  }
  return std::string(text.substr(0, end));
}

}  // namespace

void memory_file_write(const fs::path& folder, const std::string& day, const std::string& session_id,
                       const std::string& markdown) {
  if (folder.empty()) {
    log::warn(kSnapshotsTarget, "snapshots: memory file: no home folder; {} is not written", day);
    return;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    log::warn(kSnapshotsTarget, "snapshots: memory file: creating {}: {}", folder.string(), ec.message());
    return;
  }
  const fs::path file = folder / (day + ".md");
  std::string content;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream buf;
      buf << in.rdbuf();
      content = buf.str();
      if (in.bad()) {
        log::warn(kSnapshotsTarget, "snapshots: memory file: reading {} failed", file.string());
        return;
      }
      if (!utf8::is_valid(content)) {
        // Not ours to rewrite: a file someone saved in another encoding keeps its bytes.
        log::warn(kSnapshotsTarget, "snapshots: memory file: {} is not UTF-8; left as it is", file.string());
        return;
      }
    } else if (fs::exists(file, ec)) {
      log::warn(kSnapshotsTarget, "snapshots: memory file: {} cannot be read", file.string());
      return;
    } else {
      content = "# " + day + "\n\n";
    }
  }
  const std::string open = "<!-- vory:meeting " + session_id + " -->";
  const std::string close = "<!-- /vory:meeting " + session_id + " -->";
  const std::string block = open + "\n" + trim_end_unicode(markdown) + "\n" + close + "\n";
  const std::size_t a = content.find(open);
  const std::size_t b = content.find(close);
  std::string next;
  if (a != std::string::npos && b != std::string::npos && a < b) {
    std::size_t end = b + close.size();
    if (end < content.size() && content[end] == '\n') ++end;
    next = content.substr(0, a) + block + content.substr(end);
  } else {
    std::string sep;
    if (content.empty() || content.ends_with("\n\n"))
      sep = "";
    else if (content.ends_with("\n"))
      sep = "\n";
    else
      sep = "\n\n";
    next = content + sep + block;
  }
  fs::path tmp = file;
  tmp.replace_extension("md.tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(next.data(), static_cast<std::streamsize>(next.size()));
    out.flush();
    out.close();
    if (!out) {
      log::warn(kSnapshotsTarget, "snapshots: memory file: writing {} failed", tmp.string());
      return;
    }
  }
  fs::rename(tmp, file, ec);
  if (ec) log::warn(kSnapshotsTarget, "snapshots: memory file: {}: {}", file.string(), ec.message());
}

}  // namespace vory::core
