// The dictionary matcher, the finishing rules and the unwrapping of polish answers.

#include "dictation/cleanup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vory::core {
namespace {

struct Case {
  const char* name;
  std::vector<DictionaryEntry> entries;
  const char* in;
  const char* out;
};

TEST(DictionaryApply, ReplacesWholeWordsAndCapitalisesSentenceStarts) {
  const std::vector<DictionaryEntry> zed = {{"zed ex", "ZedEx"}};
  const std::vector<DictionaryEntry> gonna = {{"gonna", "going to"}};
  const std::vector<DictionaryEntry> data = {{"data", "datum"}, {"data base", "database"}};
  const Case cases[] = {
      {"spaces_inside_a_phrase", zed, "we use Zed  ex today", "we use ZedEx today"},
      {"match_inside_a_word_start", zed, "amazed ex", "amazed ex"},
      {"match_ending_inside_a_word", zed, "zed exit", "zed exit"},
      {"capitals_kept_at_start", zed, "zed ex rocks", "ZedEx rocks"},
      {"sentence_starts", gonna, "Gonna go. gonna stay", "Going to go. Going to stay"},
      {"mid_sentence", gonna, "we're gonna", "we're going to"},
      {"after_a_stop_without_space", gonna, "end.gonna", "end.going to"},
      {"after_opening_mark", gonna, "(gonna", "(Going to"},
      {"longest_first", data, "our data base design", "our database design"},
      {"longest_first_at_start", data, "data base design", "Database design"},
      {"longer_phrase_ending_inside_a_word", data, "our data bases", "our datum bases"},
      {"same_phrase_first_entry_wins", {{"x", "first"}, {"X", "second"}}, "a x", "a first"},
      {"shared_prefix_without_its_end", {{"te", "B"}, {"term one", "A"}}, "term two te", "term two B"},
      {"apostrophe_joins_words", {{"don", "do not"}}, "don't", "don't"},
      {"blank_entries_ignored", {{" ", "x"}, {"a", "  "}}, "a b", "a b"},
      {"sharp_s_upper_case", {{"strasse", "\u00dfe"}}, "strasse", "SSe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dictionary_apply(dictionary_compile(c.entries), c.in), c.out) << c.name;
  }
}

TEST(RuleCleanup, DropsFillersRepairsCommasAndCapitalises) {
  const std::pair<const char*, const char*> cases[] = {
      {"um so I think, uh, we should go", "So I think, we should go"},
      {"We are done um.", "We are done."},
      {"It works. Um.", "It works."},
      {"um , hello", "Hello"},
      {"yes , fine", "Yes, fine"},
      {"hello.   world! is it? yes", "Hello. World! Is it? Yes"},
      {"see e.g. this", "See e.g. This"},
      {"see e.g.this", "See e.g.this"},
      {"(hello) there", "(Hello) there"},
      {"3 apples", "3 apples"},
      {"\u00dfe", "SSe"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(dictation_rule_cleanup(in, {}), out) << in;
  EXPECT_EQ(dictation_rule_cleanup("we use zed  ex today", {{"zed ex", "ZedEx"}}), "We use ZedEx today");
}

TEST(PolishUnwrap, RemovesFencesAndWrappingQuotes) {
  const std::pair<const char*, const char*> cases[] = {
      {"```json\nHello there\n```", "Hello there"},
      {"```hello world\nsecond\n```", "hello world\nsecond"},
      {"\u201cHello there\u201d", "Hello there"},
      {"\"it's fine\"", "\"it's fine\""},
      {"``````", "``````"},
      {"\"\"", ""},
      {"  plain  ", "plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(polish_unwrap(in), out) << in;
}

TEST(WordCount, CountsRunsOfNonWhiteSpace) {
  EXPECT_EQ(dictation_word_count(""), 0u);
  EXPECT_EQ(dictation_word_count(" \u00a0\u3000 "), 0u);
  EXPECT_EQ(dictation_word_count("one\u2003two  three\n"), 3u);
}

}  // namespace
}  // namespace vory::core
