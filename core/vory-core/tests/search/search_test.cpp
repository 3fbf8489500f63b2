#include "search/search.h"

#include <gtest/gtest.h>

#include <string>

#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

using vory::testing::TempDir;

// Code points of a UTF-8 text.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(QueryTerms, RunsOfLettersAndDigits) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"words", "Q3 budget, final?", {"Q3", "budget", "final"}},
      {"path", "C:\\temp", {"C", "temp"}},
      {"fts_syntax", "\"a\" NEAR(b*) -c ^d", {"a", "NEAR", "b", "c", "d"}},
      {"punctuation_only", "?!.,;:-", {}},
      {"emoji_separates", "tea\U0001F375time", {"tea", "time"}},
      {"accents_and_cjk", "Café 東京 ½", {"Café", "東京", "½"}},
      {"ordinal_indicator", "\u00AA\u00B5x", {"\u00AA\u00B5x"}},
      {"single_letter", "a", {"a"}},
      {"invalid_utf8",
       "ab\xFF"
       "cd",
       {"ab", "cd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(query_terms(c.text), c.terms);
  }
}

TEST(FtsMatchExpression, QuotedPrefixTerms) {
  EXPECT_EQ(fts_match_expression("Q3 budget, final?"), "\"Q3\"* \"budget\"* \"final\"*");
  EXPECT_EQ(fts_match_expression("C:\\temp"), "\"C\"* \"temp\"*");
  EXPECT_EQ(fts_match_expression("***"), std::nullopt);
  EXPECT_EQ(like_pattern("50%_off"), "%50\\%\\_off%");
  EXPECT_EQ(like_pattern("C:\\temp"), "%C:\\\\temp%");
}

TEST(TextFindCaseless, Window) {
  std::string body;
  for (int i = 0; i < 300; ++i) body.push_back(static_cast<char>('a' + i % 20));
  std::string at100 = body;
  at100.replace(100, 6, "NEEDLE");
  const std::string s = text_find_caseless(at100, "needle");
  EXPECT_EQ(s, "\u2026" + at100.substr(40, 200));

  std::string at30 = body;
  at30.replace(30, 6, "NEEDLE");
  EXPECT_EQ(text_find_caseless(at30, "needle"), at30.substr(0, 200));
  EXPECT_EQ(text_find_caseless(at30, "absent"), at30.substr(0, 200));
  EXPECT_EQ(text_find_caseless(at30, ""), at30.substr(0, 200));
  EXPECT_EQ(text_find_caseless("short", "a much longer query"), "short");
}

TEST(TextFindCaseless, CaseAndLineBreaks) {
  // A capital É in the query finds a small é; the window counts code points, not bytes.
  std::string body(70, 'x');
  body += "é\tfin\r\nend";
  const std::string s = text_find_caseless(body, "É");
  EXPECT_EQ(s, "\u2026" + std::string(60, 'x') + "é fin  end");
  // Greek and Cyrillic capitals above U+00FF map through Unicode.
  EXPECT_EQ(text_find_caseless(std::string(61, '.') + "σ", "Σ").substr(0, 3), "\u2026");
  EXPECT_EQ(code_points(text_find_caseless(std::string(500, 'y'), "z")), 200u);
  // The multiplication sign is no capital letter.
  EXPECT_EQ(lower_code_point(0xD7), 0xD7u);
  EXPECT_EQ(lower_code_point(0xC9), 0xE9u);
  EXPECT_EQ(lower_code_point(0x410), 0x430u);
}

class SearchQueryTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<Store> store = Store::open(dir / "vory.db");

  void add(const std::string& source, const std::string& ref, const std::string& title, const std::string& body,
           std::int64_t at_ms) {
    auto lock = store->lock();
    lock.db()
        .query("INSERT INTO search_fts(source, ref, title, body, at_ms) VALUES(?1, ?2, ?3, ?4, ?5)")
        .bind(1, source)
        .bind(2, ref)
        .bind(3, title)
        .bind(4, body)
        .bind(5, at_ms)
        .run();
  }
};

TEST_F(SearchQueryTest, BlankQueryIsEmpty) {
  add("clip", "1", "App", "anything", 1);
  EXPECT_TRUE(search_query(*store, "   \t\u3000").empty());
}

TEST_F(SearchQueryTest, ExactHitsFirstThenFullText) {
  add("clip", "1", "Notes", "the budget 2024 is final", 100);
  add("clip", "2", "Notes", "older: budget 2024 draft", 50);
  add("file", "/f/a.md", "a.md", "Budget review: 2024 numbers", 300);
  add("dictation", "7", "Dictation", "2024 was a year; the budgets grew", 200);
  add("clip", "9", "Notes", "nothing of interest", 400);
  const std::vector<SearchHit> hits = search_query(*store, "  budget 2024 ");
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].ref, "1");
  EXPECT_EQ(hits[1].ref, "2");
  EXPECT_TRUE(hits[0].exact && hits[1].exact);
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_FALSE(hits[i].exact);
    // The whole query occurs nowhere in these bodies: the snippet starts at the beginning.
    EXPECT_TRUE(hits[i].body.rfind("Budget review", 0) == 0 || hits[i].body.rfind("2024 was", 0) == 0);
  }
}

TEST_F(SearchQueryTest, SubstringPatternIsLiteral) {
  add("clip", "1", "A", "get 50%_off today", 1);
  add("clip", "2", "A", "get 50% off today", 2);
  add("clip", "3", "A", "get 50x_off today", 3);
  add("clip", "4", "A", "C:\\temp\\x", 4);
  std::vector<SearchHit> hits = search_query(*store, "50%_off");
  ASSERT_GE(hits.size(), 1u);
  EXPECT_EQ(hits[0].ref, "1");
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_FALSE(hits[i].exact);
  hits = search_query(*store, "C:\\temp");
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].ref, "4");
  EXPECT_TRUE(hits[0].exact);
}

TEST_F(SearchQueryTest, TitleOnlyMatchAndDeduplication) {
  add("file", "/x/plan.txt", "plan.txt", std::string(300, 'z'), 5);
  const std::vector<SearchHit> hits = search_query(*store, "plan");
  ASSERT_EQ(hits.size(), 1u);  // found by both lookups, listed once
  EXPECT_TRUE(hits[0].exact);
  EXPECT_EQ(hits[0].body, std::string(200, 'z'));
}

TEST_F(SearchQueryTest, FiftyNewestSubstringHits) {
  for (int i = 0; i < 80; ++i) add("clip", std::to_string(i), "App", "common word " + std::to_string(i), i);
  const std::vector<SearchHit> hits = search_query(*store, "common");
  ASSERT_EQ(hits.size(), 50u);
  EXPECT_EQ(hits.front().ref, "79");
  EXPECT_EQ(hits.back().ref, "30");
  for (const SearchHit& h : hits) EXPECT_TRUE(h.exact);
}

TEST_F(SearchQueryTest, HostileQueriesRunWithoutStatementErrors) {
  add("clip", "1", "App", "quote \" star * caret ^ minus - NEAR(x y)", 1);
  const std::string queries[] = {"\"",   "*",    "NEAR(", "-x", "^a",         "a OR b AND NOT c",
                                 "'",    "\\",   "%",     "_",  "\U0001F600", std::string(100 * 1024, 'q'),
                                 "NEAR", "x\"y*"};
  for (const std::string& q : queries) {
    SCOPED_TRACE(q.substr(0, 20));
    try {
      search_query(*store, q);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  EXPECT_EQ(search_query(*store, "NEAR(x").size(), 1u);
  // Past SQLite's pattern ceiling the substring lookup keeps its meaning.
  add("clip", "2", "App", "<" + std::string(110 * 1024, 'Q') + ">", 2);
  const std::vector<SearchHit> hits = search_query(*store, std::string(100 * 1024, 'q'));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].ref, "2");
  EXPECT_TRUE(hits[0].exact);
}

TEST_F(SearchQueryTest, NarrativesFromTheSnapshotTables) {
  // Without the table there are no narrative hits and no error.
  add("clip", "1", "App", "roadmap review", 10);
  std::vector<SearchHit> hits = search_query(*store, "roadmap");
  ASSERT_EQ(hits.size(), 1u);

  // The snapshot store's script adds narrative_fts to the same file.
  sql::Database snap = open_snapshot_store(dir.path());
  snap.exec(
      "INSERT INTO narrative_fts(session_id, markdown) VALUES('s-1', 'We agreed on the roadmap for Q3 and "
      "the hiring plan.');"
      "INSERT INTO narrative_fts(session_id, markdown) VALUES('s-2', 'Roadmap, again: roadmap everywhere.');"
      "INSERT INTO narrative_fts(session_id, markdown) VALUES('s-1', 'A second row of the same session "
      "about the roadmap');");
  hits = search_query(*store, "roadmap");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_TRUE(hits[0].exact);
  EXPECT_EQ(hits[1].source, "narrative");
  EXPECT_EQ(hits[1].title, "Meeting memory");
  EXPECT_EQ(hits[1].at_ms, 0);
  EXPECT_FALSE(hits[1].exact);
  EXPECT_EQ(hits[2].source, "narrative");
  EXPECT_NE(hits[1].ref, hits[2].ref);  // one hit per session
}

}  // namespace
}  // namespace vory::core
