#include "store/search_rows.h"

#include <string>
#include <vector>

namespace vory::core {
namespace {

// `below` in search_side: search rows with a smaller rowid may still lack their side rows; 0 once none
// does. Rows added after the side tables came are never below it.
constexpr std::string_view kSideScript = R"sql(CREATE TABLE IF NOT EXISTS search_ref (
  fts_rowid INTEGER PRIMARY KEY,
  source TEXT NOT NULL,
  ref TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  title_tail TEXT NOT NULL,
  body_tail TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS search_ref_title_tail ON search_ref(title_tail);
CREATE INDEX IF NOT EXISTS search_ref_body_tail ON search_ref(body_tail);
CREATE INDEX IF NOT EXISTS search_ref_key ON search_ref(source, ref);
CREATE INDEX IF NOT EXISTS search_ref_at ON search_ref(source, at_ms);
CREATE INDEX IF NOT EXISTS search_ref_time ON search_ref(at_ms, fts_rowid DESC);
CREATE VIRTUAL TABLE IF NOT EXISTS search_tri USING fts5(title, body, content='', tokenize='trigram', detail=none);
CREATE TABLE IF NOT EXISTS search_side (
  k TEXT PRIMARY KEY,
  v INTEGER NOT NULL
);
)sql";

// A batch of backfill stops after about this much text, so one batch holds the lock briefly however long
// the bodies are.
constexpr std::size_t kBackfillBatchBytes = 256 << 10;

std::int64_t side_below(sql::Database& db) {
  auto q = db.query("SELECT v FROM search_side WHERE k='below'");
  return q.step() ? q.int64(0) : 0;
}

void set_side_below(sql::Database& db, std::int64_t below) {
  db.query("INSERT INTO search_side(k, v) VALUES('below', ?1) ON CONFLICT(k) DO UPDATE SET v=excluded.v")
      .bind(1, below)
      .run();
}

// Side rows for one search row that has none yet.
void add_side_rows(sql::Database& db, std::int64_t rowid, std::string_view source, std::string_view ref,
                   std::string_view title, std::string_view body, std::int64_t at_ms) {
  db.query(
        "INSERT OR REPLACE INTO search_ref(fts_rowid, source, ref, at_ms, title_tail, body_tail) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, rowid)
      .bind(2, source)
      .bind(3, ref)
      .bind(4, at_ms)
      .bind(5, search_tail(title))
      .bind(6, search_tail(body))
      .run();
  db.query("INSERT INTO search_tri(rowid, title, body) VALUES(?1, ?2, ?3)")
      .bind(1, rowid)
      .bind(2, title)
      .bind(3, body)
      .run();
}

// A search row read whole, to be given its side rows.
struct Pending {
  std::int64_t rowid = 0;
  std::string source, ref, title, body;
  std::int64_t at_ms = 0;
};

// Columns: rowid, source, ref, title, body, CAST(at_ms AS INTEGER).
Pending read_pending(const sql::Query& q) {
  return {q.int64(0),         q.text_or_empty(1), q.text_or_empty(2),
          q.text_or_empty(3), q.text_or_empty(4), q.is_null(5) ? 0 : q.int64(5)};
}

struct MappedRow {
  std::int64_t rowid = 0;
  std::string source, ref;
};

// Deletes these search rows and their side rows. The trigram index holds no text of its own, so its
// entries are taken back with the row's own title and body before the row goes. A row that is no longer
// the one mapped (an older build deleted it and its rowid came back) loses only its stale map row.
void delete_mapped(sql::Database& db, const std::vector<MappedRow>& rows) {
  for (const MappedRow& row : rows) {
    bool same = false;
    {
      auto q = db.query("SELECT source, ref, title, body FROM search_fts WHERE rowid=?1");
      q.bind(1, row.rowid);
      if (q.step() && q.text_or_empty(0) == row.source && q.text_or_empty(1) == row.ref) {
        same = true;
        const std::string title = q.text_or_empty(2);
        const std::string body = q.text_or_empty(3);
        db.query("INSERT INTO search_tri(search_tri, rowid, title, body) VALUES('delete', ?1, ?2, ?3)")
            .bind(1, row.rowid)
            .bind(2, title)
            .bind(3, body)
            .run();
      }
    }
    if (same) db.query("DELETE FROM search_fts WHERE rowid=?1").bind(1, row.rowid).run();
    db.query("DELETE FROM search_ref WHERE fts_rowid=?1").bind(1, row.rowid).run();
  }
}

// The rows of a query over search_ref that selects fts_rowid, source and ref.
std::vector<MappedRow> mapped_rows(sql::Query q) {
  std::vector<MappedRow> rows;
  while (q.step()) rows.push_back({q.int64(0), q.text(1), q.text(2)});
  return rows;
}

// Deletes the search rows that `mapped_sql` names in search_ref, and meanwhile, while the backfill has not
// reached every row, the same rows among the older ones by `older_sql` (its ?3 the backfill's bound).
// `bind` binds the statements' own parameters.
template <typename Bind>
void delete_rows(sql::Database& db, std::string_view mapped_sql, std::string_view older_sql, const Bind& bind) {
  sql::Transaction tx(db);
  search_side_catch_up(db);
  {
    auto q = db.query(mapped_sql);
    bind(q);
    delete_mapped(db, mapped_rows(std::move(q)));
  }
  if (const std::int64_t below = side_below(db); below > 0) {
    auto q = db.query(older_sql);
    bind(q);
    q.bind(3, below).run();
  }
  tx.commit();
}

}  // namespace

std::string search_tail(std::string_view text) {
  // The last two characters begin within the last eight bytes.
  std::size_t from = text.size() > 8 ? text.size() - 8 : 0;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  std::string_view end = text.substr(from);
  std::size_t cut = end.size();
  for (int kept = 0; cut > 0 && kept < 2;) {
    --cut;
    if ((static_cast<unsigned char>(end[cut]) & 0xC0) != 0x80) ++kept;
  }
  std::string tail(end.substr(cut));
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return tail;
}

void search_side_open(sql::Database& db) {
  sql::Transaction tx(db);
  bool existed = false;
  {
    auto q = db.query("SELECT count(*) FROM sqlite_master WHERE name='search_side'");
    existed = q.step() && q.int64(0) > 0;
  }
  db.exec(kSideScript);
  if (!existed) {
    // Every row there is now is older than the side tables: all of it is backfilled.
    auto q = db.query("SELECT rowid FROM search_fts ORDER BY rowid DESC LIMIT 1");
    set_side_below(db, q.step() ? q.int64(0) + 1 : 0);
  }
  tx.commit();
}

bool search_side_complete(sql::Database& db) { return side_below(db) == 0; }

bool search_side_backfill(sql::Database& db, int max_rows) {
  sql::Transaction tx(db);
  const std::int64_t below = side_below(db);
  if (below == 0) return true;
  std::int64_t lowest = below;
  std::size_t bytes = 0;
  int done = 0;
  {
    auto q = db.query(
        "SELECT rowid, source, ref, title, body, CAST(at_ms AS INTEGER) FROM search_fts WHERE rowid < ?1 "
        "ORDER BY rowid DESC LIMIT ?2");
    q.bind(1, below).bind(2, max_rows);
    std::vector<Pending> rows;
    while (q.step() && bytes < kBackfillBatchBytes) {
      Pending p = read_pending(q);
      bytes += p.title.size() + p.body.size();
      rows.push_back(std::move(p));
    }
    for (const Pending& p : rows) {
      add_side_rows(db, p.rowid, p.source, p.ref, p.title, p.body, p.at_ms);
      lowest = p.rowid;
      ++done;
    }
  }
  const bool finished = done == 0;
  set_side_below(db, finished ? 0 : lowest);
  tx.commit();
  return finished;
}

void search_side_catch_up(sql::Database& db) {
  std::int64_t newest = 0;
  {
    auto q = db.query("SELECT coalesce(max(fts_rowid), 0) FROM search_ref");
    if (q.step()) newest = q.int64(0);
  }
  newest = std::max(newest, side_below(db) - 1);
  auto q = db.query(
      "SELECT rowid, source, ref, title, body, CAST(at_ms AS INTEGER) FROM search_fts WHERE rowid > ?1 "
      "ORDER BY rowid");
  q.bind(1, newest);
  std::vector<Pending> rows;
  while (q.step()) rows.push_back(read_pending(q));
  if (rows.empty()) return;
  sql::Transaction tx(db);
  for (const Pending& p : rows) add_side_rows(db, p.rowid, p.source, p.ref, p.title, p.body, p.at_ms);
  tx.commit();
}

void search_row_add(sql::Database& db, std::string_view source, std::string_view ref, std::string_view title,
                    std::string_view body, std::int64_t at_ms) {
  sql::Transaction tx(db);
  db.query("INSERT INTO search_fts(source, ref, title, body, at_ms) VALUES(?1, ?2, ?3, ?4, ?5)")
      .bind(1, source)
      .bind(2, ref)
      .bind(3, title)
      .bind(4, body)
      .bind(5, at_ms)
      .run();
  add_side_rows(db, db.last_insert_rowid(), source, ref, title, body, at_ms);
  tx.commit();
}

void search_row_delete(sql::Database& db, std::string_view source, std::string_view ref) {
  delete_rows(db, "SELECT fts_rowid, source, ref FROM search_ref WHERE source=?1 AND ref=?2",
              "DELETE FROM search_fts WHERE rowid < ?3 AND source=?1 AND ref=?2",
              [&](sql::Query& q) { q.bind(1, source).bind(2, ref); });
}

void search_rows_delete_before(sql::Database& db, std::string_view source, std::int64_t cutoff_ms) {
  delete_rows(db, "SELECT fts_rowid, source, ref FROM search_ref WHERE source=?1 AND at_ms < ?2",
              "DELETE FROM search_fts WHERE rowid < ?3 AND source=?1 AND CAST(at_ms AS INTEGER) < ?2",
              [&](sql::Query& q) { q.bind(1, source).bind(2, cutoff_ms); });
}

void search_rows_delete_source(sql::Database& db, std::string_view source) {
  delete_rows(db, "SELECT fts_rowid, source, ref FROM search_ref WHERE source=?1",
              "DELETE FROM search_fts WHERE rowid < ?3 AND source=?1", [&](sql::Query& q) { q.bind(1, source); });
}

}  // namespace vory::core
