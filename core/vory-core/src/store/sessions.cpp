#include "sessions.h"

#include "vory/base/utf8.h"

namespace vory::core {

namespace {

constexpr const char* kSessionColumns =
    "SELECT id,track_id,title,platform,meeting_url,status,started_at_ms,ended_at_ms,dir FROM session";

SessionRow read_session(const sql::Query& q) {
  SessionRow row;
  row.id = q.text(0);
  row.track_id = q.opt_text(1);
  row.title = q.text(2);
  row.platform = q.text(3);
  row.meeting_url = q.opt_text(4);
  row.status = q.text(5);
  row.started_at_ms = q.int64(6);
  row.ended_at_ms = q.opt_int64(7);
  row.dir = q.text(8);
  return row;
}

void put_line(sql::Database& db, const TranscriptLine& line) {
  auto q = db.query(
      "INSERT OR REPLACE INTO transcript(session_id,seq,channel,text,start_ms,end_ms) "
      "VALUES(?1,?2,?3,?4,?5,?6)");
  q.bind(1, line.session_id).bind(2, line.seq).bind(3, line.channel).bind(4, line.text);
  q.bind(5, line.start_ms).bind(6, line.end_ms).run();
}

}  // namespace

std::string path_to_stored_text(const std::filesystem::path& path) { return vory::utf8::make_valid(path.native()); }

void store_put_session(Store& store, const SessionRow& row) {
  auto lock = store.lock();
  auto q = lock.db().query(
      "INSERT INTO session(id,track_id,title,platform,meeting_url,status,started_at_ms,ended_at_ms,dir)\n"
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)\n"
      "ON CONFLICT(id) DO UPDATE SET status=excluded.status, track_id=excluded.track_id");
  q.bind(1, row.id).bind(2, row.track_id).bind(3, row.title).bind(4, row.platform);
  q.bind(5, row.meeting_url).bind(6, row.status).bind(7, row.started_at_ms).bind(8, row.ended_at_ms);
  q.bind(9, row.dir).run();
}

void store_set_session_status(Store& store, std::string_view id, std::string_view status,
                              std::optional<std::int64_t> ended_at_ms) {
  auto lock = store.lock();
  auto q = lock.db().query("UPDATE session SET status=?2, ended_at_ms=COALESCE(?3, ended_at_ms) WHERE id=?1");
  q.bind(1, id).bind(2, status).bind(3, ended_at_ms).run();
}

std::optional<SessionRow> store_get_session(Store& store, std::string_view id) {
  auto lock = store.lock();
  auto q = lock.db().query(std::string(kSessionColumns) + " WHERE id=?1");
  q.bind(1, id);
  if (!q.step()) return std::nullopt;
  return read_session(q);
}

std::vector<SessionRow> store_list_sessions(Store& store) {
  auto lock = store.lock();
  auto q = lock.db().query(std::string(kSessionColumns) +
                           "\nWHERE status IN ('recording','paused','finishing','ended') ORDER BY started_at_ms");
  std::vector<SessionRow> rows;
  while (q.step()) rows.push_back(read_session(q));
  return rows;
}

void store_put_segment(Store& store, std::string_view session_id, const SegmentInfo& info) {
  auto lock = store.lock();
  auto q = lock.db().query(
      "INSERT OR REPLACE INTO segment(session_id,idx,path,sha256,bytes,start_ms,duration_ms,uploaded_at_ms)\n"
      "VALUES(?1,?2,?3,?4,?5,?6,?7,NULL)");
  q.bind(1, session_id).bind(2, info.idx).bind(3, path_to_stored_text(info.path)).bind(4, info.sha256);
  q.bind(5, static_cast<std::int64_t>(info.bytes)).bind(6, static_cast<std::int64_t>(info.start_ms));
  q.bind(7, static_cast<std::int64_t>(info.duration_ms)).run();
}

void store_mark_segment_uploaded(Store& store, std::string_view session_id, std::uint32_t idx,
                                 std::int64_t uploaded_at_ms) {
  auto lock = store.lock();
  auto q = lock.db().query("UPDATE segment SET uploaded_at_ms=?3 WHERE session_id=?1 AND idx=?2");
  q.bind(1, session_id).bind(2, idx).bind(3, uploaded_at_ms).run();
}

std::vector<SegmentRow> store_pending_segments(Store& store, std::string_view session_id) {
  auto lock = store.lock();
  auto q = lock.db().query(
      "SELECT session_id,idx,path,sha256,bytes,start_ms,duration_ms FROM segment\n"
      "WHERE session_id=?1 AND uploaded_at_ms IS NULL ORDER BY idx");
  q.bind(1, session_id);
  std::vector<SegmentRow> rows;
  while (q.step()) {
    rows.push_back({q.text(0), q.int64(1), q.text(2), q.text(3), q.int64(4), q.int64(5), q.int64(6)});
  }
  return rows;
}

std::uint32_t store_next_segment_idx(Store& store, std::string_view session_id) {
  auto lock = store.lock();
  auto q = lock.db().query("SELECT MAX(idx) FROM segment WHERE session_id=?1");
  q.bind(1, session_id);
  if (!q.step() || q.is_null(0)) return 0;
  return static_cast<std::uint32_t>(q.int64(0) + 1);
}

std::int64_t store_session_end_ms(Store& store, std::string_view session_id) {
  auto lock = store.lock();
  auto q = lock.db().query("SELECT MAX(start_ms + duration_ms) FROM segment WHERE session_id=?1");
  q.bind(1, session_id);
  if (!q.step() || q.is_null(0)) return 0;
  const std::int64_t end = q.int64(0);
  return end > 0 ? end : 0;
}

void store_put_transcript_line(Store& store, const TranscriptLine& line) {
  auto lock = store.lock();
  put_line(lock.db(), line);
}

std::int64_t store_max_transcript_seq(Store& store, std::string_view session_id) {
  auto lock = store.lock();
  auto q = lock.db().query("SELECT COALESCE(MAX(seq),0) FROM transcript WHERE session_id=?1");
  q.bind(1, session_id);
  return q.step() ? q.int64(0) : 0;
}

void store_put_transcript_lines(Store& store, std::span<const TranscriptLine> lines) {
  auto lock = store.lock();
  sql::Transaction tx(lock.db());
  for (const TranscriptLine& line : lines) put_line(lock.db(), line);
  tx.commit();
}

std::string store_session_transcript_text(Store& store, std::string_view session_id) {
  auto lock = store.lock();
  auto q = lock.db().query("SELECT channel,text FROM transcript WHERE session_id=?1 ORDER BY start_ms, seq");
  q.bind(1, session_id);
  std::string out;
  bool first = true;
  while (q.step()) {
    const std::string channel = q.text(0);
    const std::string text = q.text(1);
    if (!first) out += '\n';
    first = false;
    out += channel == "me" ? "You: " : "Them: ";
    out += text;
  }
  return out;
}

}  // namespace vory::core
