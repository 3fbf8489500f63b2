#include "stitcher.h"

#include <gtest/gtest.h>

namespace vory::stt {
namespace {

EngineWord w(const char* text, std::uint64_t start, std::uint64_t end) { return {text, start, end}; }

// A chunk of `seconds` at `start_s` with the given overlaps (in seconds).
ChunkFigures chunk(double start_s, double seconds, double lead_s = 0, double trail_s = 0) {
  auto samples = [](double s) { return static_cast<std::uint64_t>(s * 16000); };
  return {samples(start_s), samples(seconds), samples(lead_s), samples(trail_s)};
}

std::vector<std::string> texts(const std::vector<TimedText>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

TEST(Stitcher, LinesEndAtSentenceEndsAndPauses) {
  struct Case {
    const char* name;
    std::vector<EngineWord> words;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"full_stop", {w("Hello.", 0, 400), w("again", 500, 800)}, {"Hello.", "again"}},
      {"gap_650", {w("one", 0, 300), w("two", 950, 1200)}, {"one", "two"}},
      {"gap_550", {w("one", 0, 300), w("two", 850, 1200)}, {"one two"}},
      {"blank_words", {w(" ", 0, 100), w("  hi ", 100, 300)}, {"hi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptStitcher st;
    // Cut at a pause: every pending word is given out at once.
    EXPECT_EQ(texts(st.add_chunk(chunk(0, 5), c.words, "")), c.lines);
    EXPECT_TRUE(st.pending().empty());
  }
}

TEST(Stitcher, LineTimesAreOnTheSegmenterClockAndClamped) {
  TranscriptStitcher st;
  auto lines = st.add_chunk(chunk(10, 3), {w("late", 2900, 9000)}, "late");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (TimedText{"late", 12900, 13000}));
}

TEST(Stitcher, HardCutHoldsBackTheLastSecondUntilTheNextChunk) {
  TranscriptStitcher st;
  // Chunk 0–12 s, next one from 10 s: cutoff at 11 s.
  auto lines =
      st.add_chunk(chunk(0, 12, 0, 2),
                   {w("we", 9900, 10200), w("meet", 10300, 10600), w("at", 10650, 10950), w("noon", 11050, 11400)},
                   "we meet at noon");
  EXPECT_TRUE(lines.empty());  // the open line has a word after the cutoff
  ASSERT_EQ(st.pending().size(), 4u);

  // The later chunk hears "noon" again at 11.25 s: the anchor splices there.
  lines =
      st.add_chunk(chunk(10, 4, 2), {w("at", 900, 1000), w("noon.", 1250, 1600), w("Bye", 2500, 2800)}, "at noon. Bye");
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"we meet at noon", "Bye"}));
}

TEST(Stitcher, WithoutAnAnchorTheOverlapIsSplitAtItsMiddle) {
  TranscriptStitcher st;
  st.add_chunk(chunk(0, 12, 0, 2), {w("alpha", 9800, 10100), w("beta", 10200, 10600), w("gamma", 11100, 11500)}, "");
  // Nothing repeats close enough: the earlier chunk's words before 11 s stay, the later chunk's from
  // 11 s on are taken.
  auto lines =
      st.add_chunk(chunk(10, 4, 2), {w("bita", 250, 600), w("delta", 1100, 1500), w("epsilon", 1550, 1900)}, "");
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"alpha beta delta epsilon"}));
}

TEST(Stitcher, AnchorNeedsEqualFoldedWordsWithin300Ms) {
  for (std::uint64_t gap : {200u, 400u}) {
    SCOPED_TRACE(gap);
    TranscriptStitcher st;
    st.add_chunk(chunk(0, 12, 0, 2), {w("so", 10400, 10800), w("Budget,", 10900, 11300)}, "");
    auto lines = st.add_chunk(chunk(10, 4, 2), {w("budget", 900 + gap, 1300 + gap), w("done.", 1800, 2000)}, "");
    if (gap == 200) {
      // Spliced at the pending "Budget,": the later copy is dropped.
      EXPECT_EQ(texts(lines), (std::vector<std::string>{"so Budget, done."}));
    } else {
      // No anchor: "Budget," starts before the middle and stays; the later "budget" starts at 11.3 s.
      EXPECT_EQ(texts(lines), (std::vector<std::string>{"so Budget, budget done."}));
    }
  }
}

TEST(Stitcher, TextOnlyTranscriptsDropRepeatedOpeningWords) {
  TranscriptStitcher st;
  EXPECT_EQ(texts(st.add_chunk(chunk(0, 12, 0, 2), {}, "we will meet at noon")),
            std::vector<std::string>{"we will meet at noon"});
  auto lines = st.add_chunk(chunk(10, 5, 2, 0), {}, "Meet at noon, tomorrow");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (TimedText{"tomorrow", 10000, 15000}));

  TranscriptStitcher single;
  single.add_chunk(chunk(0, 12, 0, 2), {}, "we will meet at noon");
  EXPECT_EQ(texts(single.add_chunk(chunk(10, 5, 2, 0), {}, "noon  tomorrow")),
            std::vector<std::string>{"noon tomorrow"});  // one repeated word never counts
}

TEST(Stitcher, BlankTextWithOverlapStillDropsAndFlushes) {
  TranscriptStitcher st;
  st.add_chunk(chunk(0, 12, 0, 2), {w("keep", 9000, 9300), w("drop", 11100, 11300)}, "");
  auto lines = st.add_chunk(chunk(10, 4, 2), {}, "   ");
  EXPECT_EQ(texts(lines), std::vector<std::string>{"keep"});
  EXPECT_TRUE(st.pending().empty());
}

TEST(Stitcher, FinalFlushGivesOutEverything) {
  TranscriptStitcher st;
  st.add_chunk(chunk(0, 12, 0, 2), {w("last", 11500, 11800), w("words", 11850, 11950)}, "");
  EXPECT_EQ(texts(st.flush(std::nullopt, true)), std::vector<std::string>{"last words"});
  EXPECT_EQ(st.last_text(), "last words");
}

TEST(Folding, WordsAndOverlapCount) {
  EXPECT_EQ(text_fold_alnum_lower("Meet,"), "meet");
  EXPECT_EQ(text_fold_alnum_lower("Straße-42!"), "straße42");
  EXPECT_EQ(text_fold_alnum_lower("İ"), "i\xcc\x87");  // full lower-case mapping
  EXPECT_EQ(text_fold_alnum_lower("—"), "");
  EXPECT_EQ(fold_words("A  b\u00a0—"), (std::vector<std::string>{"a", "b", ""}));

  using V = std::vector<std::string>;
  EXPECT_EQ(overlap_word_count(V{"we", "meet", "at", "noon"}, V{"meet", "at", "noon", "tomorrow"}), 3u);
  EXPECT_EQ(overlap_word_count(V{"at", "noon"}, V{"noon", "tomorrow"}), 0u);
  V long_run(13, "la");
  EXPECT_EQ(overlap_word_count(long_run, long_run), 12u);
}

}  // namespace
}  // namespace vory::stt
