#include "store/search_rows.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "search/search.h"
#include "store/history.h"
#include "store/store.h"
#include "vory/testing/eventually.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

using vory::testing::TempDir;

std::int64_t count(sql::Database& db, const std::string& sql) {
  auto q = db.query(sql);
  EXPECT_TRUE(q.step());
  return q.int64(0);
}

// The refs of the exact hits, in their order.
std::vector<std::string> exact_refs(const std::vector<SearchHit>& hits) {
  std::vector<std::string> refs;
  for (const SearchHit& h : hits) {
    if (h.exact) refs.push_back(h.ref);
  }
  return refs;
}

// What the substring statement alone finds, read over the whole index: the yardstick of the lookup.
std::vector<std::string> scanned_refs(sql::Database& db, const std::string& query) {
  auto q = db.query(
      "SELECT ref FROM search_fts WHERE body LIKE ?1 ESCAPE '\\' OR title LIKE ?1 ESCAPE '\\' ORDER BY "
      "CAST(at_ms AS INTEGER) DESC, rowid LIMIT 50");
  q.bind(1, like_pattern(query));
  std::vector<std::string> refs;
  while (q.step()) refs.push_back(q.text(0));
  return refs;
}

// Bodies that put the trigram lookup's folding and the LIKE pattern's literal characters to the test.
const std::vector<std::pair<std::string, std::string>> kRows = {
    {"Notes", "The Budget review is on Monday"},
    {"Notes", "budget BUDGET bUdGeT"},
    {"Safari", "café au lait, CAFÉ noir"},
    {"Mail", "été à Paris; ÉTÉ en ville"},
    {"Mail", "get 50%_off today"},
    {"Mail", "get 50% off today"},
    {"Term", "C:\\temp\\x and \"quoted words\""},
    {"Budget planner", "title holds the word"},
    {"Chat", "tea\U0001F375\U0001F375\U0001F375time"},
    {"Chat", "line one\nline two\ttabbed"},
    {"Code", "a_b_c a%b%c abc"},
    {"Go", "xy"},
    {"Chat", "ends with QZ"},
    {"Chat", "q"},
};

class SearchRowsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<Store> store = Store::open(dir / "vory.db");

  void add_rows() {
    auto lock = store->lock();
    for (std::size_t i = 0; i < kRows.size(); ++i) {
      search_row_add(lock.db(), "clip", std::to_string(i), kRows[i].first, kRows[i].second,
                     static_cast<std::int64_t>(100 + i % 4));
    }
  }
};

TEST_F(SearchRowsTest, TheTrigramLookupFindsWhatTheScanFinds) {
  add_rows();
  const std::string queries[] = {"budget", "BUDGET",    "bud",      "review is", "café",
                                 "CAFÉ",   "été",       "ÉTÉ",      "50%_",      "50%",
                                 "%_o",    "C:\\te",    "\"quoted", "planner",   "\U0001F375\U0001F375\U0001F375",
                                 "e\nl",   "ne two\tt", "a_b",      "a%b",       "abc",
                                 "zzz",    "go",        "XY",       "qz",        "Qz",
                                 "e!",     "é!",        "%_"};
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    std::vector<std::string> expected;
    {
      auto lock = store->lock();
      ASSERT_TRUE(search_side_complete(lock.db()));
      expected = scanned_refs(lock.db(), query);
    }
    EXPECT_EQ(exact_refs(search_query(*store, query)), expected);
  }
}

// Over more rows than the newest-first look reads: a word in every row, one in older rows alone, one in
// every tenth row, and two-character queries, each against the whole index's answer.
TEST_F(SearchRowsTest, NewestRowsFirstThenTheIndexGiveTheScansAnswer) {
  {
    auto lock = store->lock();
    for (int i = 0; i < 1500; ++i) {
      std::string body = "common text " + std::to_string(i);
      if (i < 300) body += " ancient";
      if (i % 10 == 0) body += " tenth";
      if (i % 50 == 1 && i < 600) body += " Q7";  // two characters that end older bodies
      // Runs of equal times, and times that do not follow the rowids.
      search_row_add(lock.db(), i % 3 ? "clip" : "file", std::to_string(i), "App", body, (i * 7919) % 400);
    }
  }
  for (const std::string query : {"common", "ancient", "tenth", "xt", "an", "nc", "q7", "zz", "COMMON TEXT 14"}) {
    SCOPED_TRACE(query);
    std::vector<std::string> expected;
    {
      auto lock = store->lock();
      expected = scanned_refs(lock.db(), query);
    }
    EXPECT_EQ(exact_refs(search_query(*store, query)), expected);
  }
}

TEST_F(SearchRowsTest, DeletesFindTheirRowsThroughTheMap) {
  add_rows();
  {
    auto lock = store->lock();
    sql::Database& db = lock.db();
    search_row_add(db, "dictation", "1", "Dictation", "old words", 10);
    search_row_add(db, "dictation", "2", "Dictation", "new words", 50);
    search_rows_delete_before(db, "dictation", 20);
    search_row_delete(db, "clip", "0");
    search_row_delete(db, "clip", "not there");
    EXPECT_EQ(count(db, "SELECT count(*) FROM search_fts"), static_cast<std::int64_t>(kRows.size()));
    EXPECT_EQ(count(db, "SELECT count(*) FROM search_ref"), static_cast<std::int64_t>(kRows.size()));
    search_rows_delete_source(db, "dictation");
    EXPECT_EQ(count(db, "SELECT count(*) FROM search_fts WHERE source='dictation'"), 0);
    // The trigram index took back exactly what it was given.
    db.exec("INSERT INTO search_tri(search_tri) VALUES('integrity-check')");
  }
  EXPECT_TRUE(exact_refs(search_query(*store, "Monday")).empty());
  EXPECT_TRUE(exact_refs(search_query(*store, "new words")).empty());
}

TEST_F(SearchRowsTest, RowsWrittenWithoutTheHelperAreCaughtUp) {
  {
    auto lock = store->lock();
    lock.db().exec("INSERT INTO search_fts(source,ref,title,body,at_ms) VALUES('clip','7','App','written directly',5)");
  }
  EXPECT_EQ(exact_refs(search_query(*store, "directly")), std::vector<std::string>{"7"});
  auto lock = store->lock();
  search_row_delete(lock.db(), "clip", "7");
  EXPECT_EQ(count(lock.db(), "SELECT count(*) FROM search_fts"), 0);
}

// A store of an older build: search rows without side rows.
std::filesystem::path older_store(const TempDir& dir, int rows) {
  const std::filesystem::path path = dir / "old.db";
  sql::Database db = sql::Database::open(path);
  for (std::string_view script : kSchemaScripts) db.exec(script);
  sql::Transaction tx(db);
  for (int i = 0; i < rows; ++i) {
    db.query("INSERT INTO search_fts(source,ref,title,body,at_ms) VALUES('file',?1,'f.txt',?2,?3)")
        .bind(1, "/f/" + std::to_string(i))
        .bind(2, "body " + std::to_string(i) + (i % 10 == 3 ? " needle" : ""))
        .bind(3, i)
        .run();
  }
  tx.commit();
  return path;
}

TEST(SearchSideBackfill, AnOlderStoreIsIndexedInBatchesAndAnswersTheSameMeanwhile) {
  TempDir dir;
  const std::filesystem::path path = older_store(dir, 95);
  sql::Database db = sql::Database::open(path);
  std::vector<std::string> before;
  {
    const std::vector<SearchHit> hits = search_query_locked(db, "needle");
    before = exact_refs(hits);
  }
  ASSERT_EQ(before.size(), 10u);
  search_side_open(db);
  EXPECT_FALSE(search_side_complete(db));
  // Deleting a row the backfill has not reached, and one added since, both work meanwhile.
  search_row_delete(db, "file", "/f/93");
  search_row_add(db, "file", "/new", "new.txt", "a new needle", 1000);
  EXPECT_EQ(exact_refs(search_query_locked(db, "needle")).front(), "/new");
  int batches = 0;
  while (!search_side_backfill(db, 20)) ++batches;
  EXPECT_EQ(batches, 5);  // 94 rows left, 20 a batch
  EXPECT_TRUE(search_side_complete(db));
  EXPECT_EQ(count(db, "SELECT count(*) FROM search_ref"), 95);
  std::vector<std::string> after = exact_refs(search_query_locked(db, "needle"));
  ASSERT_EQ(after.size(), 10u);
  EXPECT_EQ(after.front(), "/new");
  before.erase(std::find(before.begin(), before.end(), "/f/93"));
  EXPECT_EQ(std::vector<std::string>(after.begin() + 1, after.end()), before);
  db.exec("INSERT INTO search_tri(search_tri) VALUES('integrity-check')");
}

TEST(SearchSideBackfill, TheStoreIndexesAnOlderFileInTheBackground) {
  TempDir dir;
  const std::filesystem::path path = older_store(dir, 500);
  std::shared_ptr<Store> store = Store::open(path);
  EXPECT_TRUE(vory::testing::eventually([&] {
    auto lock = store->lock();
    return search_side_complete(lock.db());
  }));
  EXPECT_EQ(exact_refs(search_query(*store, "needle")).size(), 50u);
}

// Every statement on a path a person waits on, with EXPLAIN QUERY PLAN: none may read a whole table that
// grows with history. A few scans are meant; each says why.
TEST(QueryPlans, NoStatementAPersonWaitsOnScansAGrowingTable) {
  TempDir dir;
  std::shared_ptr<Store> store = Store::open(dir / "vory.db");
  struct Statement {
    std::string sql;
    std::string allowed_scan;  // the table it may scan, and (in the comment) why
  };
  const std::vector<Statement> statements = {
      // search: the newest rows first, then the substring lookup through the trigram index and rows by rowid
      {"SELECT f.source, f.ref, f.title, f.body, CAST(f.at_ms AS INTEGER) FROM (SELECT fts_rowid, at_ms FROM "
       "search_ref ORDER BY at_ms DESC, fts_rowid LIMIT 500) r CROSS JOIN search_fts f ON f.rowid = r.fts_rowid WHERE "
       "f.body LIKE '%ab%' ESCAPE '\\' OR f.title LIKE '%ab%' ESCAPE '\\' ORDER BY r.at_ms DESC, r.fts_rowid LIMIT 50",
       ""},
      {"SELECT source, ref, title, body, CAST(at_ms AS INTEGER) FROM search_fts WHERE rowid IN (SELECT rowid FROM "
       "search_tri WHERE search_tri MATCH 'abc') AND (body LIKE '%abc%' ESCAPE '\\' OR title LIKE '%abc%' ESCAPE "
       "'\\') ORDER BY CAST(at_ms AS INTEGER) DESC LIMIT 50",
       ""},
      {"SELECT source, ref, title, body, CAST(at_ms AS INTEGER) FROM search_fts WHERE rowid IN (SELECT rowid FROM "
       "search_tri WHERE search_tri MATCH '\"abc\"' UNION SELECT fts_rowid FROM search_ref WHERE title_tail = 'ab' OR "
       "body_tail = 'ab') AND (body LIKE '%ab%' ESCAPE '\\' OR title LIKE '%ab%' ESCAPE '\\') ORDER BY "
       "CAST(at_ms AS INTEGER) DESC, rowid LIMIT 50",
       ""},
      {"SELECT source, ref, title, body, CAST(at_ms AS INTEGER) FROM search_fts WHERE search_fts MATCH 'abc*' ORDER "
       "BY bm25(search_fts) LIMIT 100",
       ""},
      // A query of one character, or of two that are not both ASCII, has no trigram: it reads every row.
      {"SELECT source, ref, title, body, CAST(at_ms AS INTEGER) FROM search_fts WHERE body LIKE '%ab%' ESCAPE '\\' "
       "OR title LIKE '%ab%' ESCAPE '\\' ORDER BY CAST(at_ms AS INTEGER) DESC LIMIT 50",
       "search_fts"},
      // search rows found, caught up and deleted
      {"SELECT fts_rowid, source, ref FROM search_ref WHERE source='clip' AND ref='1'", ""},
      {"SELECT fts_rowid, source, ref FROM search_ref WHERE source='dictation' AND at_ms < 5", ""},
      {"SELECT coalesce(max(fts_rowid), 0) FROM search_ref", ""},
      {"SELECT rowid, source, ref, title, body, CAST(at_ms AS INTEGER) FROM search_fts WHERE rowid > 5 ORDER BY rowid",
       ""},
      {"SELECT source, ref, title, body FROM search_fts WHERE rowid=5", ""},
      {"DELETE FROM search_fts WHERE rowid=5", ""},
      // the clipboard history: the list, a copy's newest clip and prune, a clip by id, the read window
      {"SELECT clip.id, text, app, kind, pinned, at_ms, clip_meta.title, clip_meta.width, clip_meta.height FROM clip "
       "LEFT JOIN clip_meta ON clip_meta.clip_id = clip.id ORDER BY pinned DESC, at_ms DESC, clip.id DESC LIMIT 200",
       ""},
      {"SELECT id, text, kind FROM clip ORDER BY at_ms DESC, id DESC LIMIT 1", ""},
      {"SELECT id FROM clip WHERE pinned=0 ORDER BY at_ms DESC, id DESC LIMIT 100 OFFSET 200", ""},
      {"SELECT id FROM clip ORDER BY pinned DESC, at_ms DESC, id DESC LIMIT 1200", ""},
      {"SELECT app, at_ms FROM clip WHERE id=5", ""},
      {"DELETE FROM clip WHERE id=5", ""},
      // clip_meta holds one row per picture clip, pruned with the clips: the history's size, not its age.
      {"DELETE FROM clip_meta WHERE clip_id NOT IN (SELECT id FROM clip)", "clip_meta"},
      // dictations and evidence, newest first
      {"SELECT id, raw, cleaned, app, lang, route, outcome, keyup_to_text_ms, total_ms, at_ms FROM dictation ORDER BY "
       "at_ms DESC LIMIT 100",
       ""},
      {"DELETE FROM dictation WHERE at_ms < 5", ""},
      {"SELECT size, mtime_ms FROM file_index WHERE path='/a'", ""},
  };
  // A scan of a table (not through an index) or of a virtual table with no constraint.
  const std::regex scan(R"(SCAN (\w+)( VIRTUAL TABLE INDEX \d+:$|$))");
  // The tables that grow with history (a subquery's few rows, named by its alias, may be read whole).
  const std::set<std::string> growing = {"search_fts", "search_tri", "search_ref",    "clip",
                                         "clip_meta",  "dictation",  "file_index",    "session",
                                         "segment",    "transcript", "task_evidence", "activity_item"};
  auto lock = store->lock();
  for (const Statement& s : statements) {
    SCOPED_TRACE(s.sql);
    auto q = lock.db().query("EXPLAIN QUERY PLAN " + s.sql);
    while (q.step()) {
      const std::string detail = q.text(3);
      std::smatch m;
      if (std::regex_search(detail, m, scan) && growing.contains(m[1]) && m[1] != s.allowed_scan)
        ADD_FAILURE() << detail;
    }
  }
}

}  // namespace
}  // namespace vory::core
