// The day's summary sentences, focus-block labels and day cards.
#include <gtest/gtest.h>

#include "screenlog/text_rules.h"
#include "support.h"

namespace vory::core::screenday_test {
namespace {

class ScreendaySummary : public ::testing::Test {
 protected:
  ScreendaySummary() { use_zone("UTC"); }
};

constexpr std::int64_t kHour = 3'600'000;

// A block at the given UTC hour of the test day (midnight plus hours).
FocusBlock at(double hour, std::string app, std::string title, std::int64_t dwell,
              std::optional<std::string> domain = std::nullopt) {
  const std::int64_t from = kNine - 9 * kHour + static_cast<std::int64_t>(hour * kHour);
  return block(std::move(app), std::move(title), std::move(domain), from, from + dwell, dwell);
}

TEST_F(ScreendaySummary, SmallTextOperations) {
  EXPECT_EQ(sentence_case("  budget review...  "), "Budget review.");
  EXPECT_EQ(sentence_case("\u00e9lan"), "\u00c9lan.");
  EXPECT_EQ(sentence_case("\u00dfpace"), "SSpace.");
  EXPECT_EQ(sentence_case("  ...  "), "");
  EXPECT_EQ(text_trim_dots("Notes . ."), "Notes .");
  EXPECT_EQ(text_trim_dots("Notes 2..."), "Notes 2");
  EXPECT_EQ(join_and({"A", "B", "C"}), "A, B and C");
  EXPECT_EQ(join_and({}), "");
}

TEST_F(ScreendaySummary, TimeOfDayPhrases) {
  // (hour of the midpoint, dwell) pairs → phrase.
  struct Row {
    std::vector<std::pair<double, std::int64_t>> parts;
    std::string phrase;
  };
  const Row rows[] = {
      {{{4.99, 1}}, "at night"},
      {{{5.0, 1}}, "in the morning"},
      {{{11.99, 1}}, "in the morning"},
      {{{12.0, 1}}, "in the afternoon"},
      {{{17.0, 1}}, "in the evening"},
      {{{20.99, 1}}, "in the evening"},
      {{{21.0, 1}}, "late in the evening"},
      {{{23.99, 1}}, "late in the evening"},
      {{{0.0, 1}}, "at night"},
      {{{9, 50}, {13, 50}}, "mostly in the afternoon"},
      {{{9, 40}, {13, 35}, {18, 25}}, "from morning to evening"},
      {{{9, 45}, {2, 45}, {13, 10}}, "from morning to night"},
      {{{18, 80}, {9, 20}}, "in the evening"},
  };
  for (const Row& r : rows) {
    std::vector<BlockActivity> acts;
    for (auto [hour, dwell] : r.parts) {
      const FocusBlock b = at(hour, "X", "", dwell);
      acts.push_back({BlockActivityKind::Other, "X", "", std::nullopt, b.from_ms, b.from_ms, dwell});
    }
    std::vector<const BlockActivity*> ptrs;
    for (const BlockActivity& a : acts) ptrs.push_back(&a);
    EXPECT_EQ(time_of_day_phrase(ptrs), r.phrase) << r.phrase;
  }
}

TEST_F(ScreendaySummary, EmailCallsWatchingWorkAndOthers) {
  EXPECT_TRUE(screenday_summary({}).empty());
  EXPECT_EQ(screenday_summary({at(9, "Mail", "Re: budget..", 12 * kMin), at(10, "Mail", "Offsite", 8 * kMin)}),
            (std::vector<std::string>{"On email in the morning, including Re: budget and Offsite."}));

  // 299999 ms of calls say nothing; at 300000 ms three 100 s calls name no group.
  EXPECT_TRUE(screenday_summary({at(14, "zoom.us", "A", 299'999)}).empty());
  EXPECT_EQ(screenday_summary(
                {at(14, "zoom.us", "A", 100'000), at(14.5, "zoom.us", "B", 100'000), at(15, "zoom.us", "C", 100'000)}),
            (std::vector<std::string>{"In calls in the afternoon."}));

  // Six named groups; one messaging group call; labels without a subject come last.
  std::vector<FocusBlock> calls;
  for (std::string name : {"Alpha", "Beta", "Gamma", "Delta", "Epsilon"})
    calls.push_back(at(14, "Chrome", name, 3 * kMin, "meet.google.com"));
  calls.push_back(at(15, "Signal", "Design - Group voice call", 3 * kMin));
  EXPECT_EQ(screenday_summary(calls),
            (std::vector<std::string>{"In meetings and calls in the afternoon: Alpha, Beta, Gamma and 3 more."}));
  EXPECT_EQ(screenday_summary({at(14, "Signal", "Design - Group voice call", 3 * kMin),
                               at(15, "zoom.us", "Zoom Meeting", 2 * kMin), at(16, "Zoom", "zoom", 2 * kMin)}),
            (std::vector<std::string>{"In meetings and calls in the afternoon: a Signal group call in Design and a "
                                      "Zoom call."}));

  // Five videos, one repeated; three episodes of a series.
  std::vector<FocusBlock> videos;
  for (std::string t : {"V1", "V2", "V3", "V1", "V4", "V5"})
    videos.push_back(at(20, "Firefox", t + " - YouTube", 2 * kMin, "youtube.com"));
  EXPECT_EQ(screenday_summary(videos),
            (std::vector<std::string>{"Watched V1, V2 and 3 more videos on YouTube, in the evening."}));
  std::vector<FocusBlock> series;
  for (std::string t : {"Ep 1", "Ep 2", "Ep 3"})
    series.push_back(at(21, "Safari", t + " - Dark - Netflix", 2 * kMin, "netflix.com"));
  // The subject is the first segment, so each episode is its own group here; only groups of 5 minutes speak.
  EXPECT_TRUE(screenday_summary(series).empty());
  // With the series first the episodes share a group; one episode watched over and over is one title.
  std::vector<FocusBlock> episodes, one_episode;
  for (std::string t : {"Ep 1", "Ep 2", "Ep 1", "Ep 3"}) {
    episodes.push_back(at(21, "Safari", "Dark - " + t + " - Netflix", 2 * kMin, "netflix.com"));
    one_episode.push_back(at(21, "Safari", "Dark - Ep 1 - Netflix", 2 * kMin, "netflix.com"));
  }
  EXPECT_EQ(screenday_summary(episodes),
            (std::vector<std::string>{"Watched 3 episodes of Dark on Netflix, late in the evening."}));
  EXPECT_EQ(screenday_summary(one_episode),
            (std::vector<std::string>{"Watched Dark, Ep 1 on Netflix, late in the evening."}));

  // Work, assistants, and other applications making the fifth sentence.
  const std::vector<std::string> day = screenday_summary({
      at(9, "Figma", "Homepage", 10 * kMin),
      at(9.5, "Figma", "Logo", 3 * kMin),
      at(10, "Claude", "Trip plan", 6 * kMin),
      at(11, "Terminal", "", 7 * kMin),
      at(13, "Mail", "Invoice", 6 * kMin),
      at(14, "Chrome", "Sync", 8 * kMin, "meet.google.com"),
      at(15, "Excel", "Sheet", 6 * kMin),
      at(15.5, "Calculator", "", 5 * kMin),
      at(16, "###", "", 9 * kMin),
  });
  EXPECT_EQ(day, (std::vector<std::string>{
                     "Worked in Figma on Homepage and Logo, in the morning.",
                     "In meetings and calls in the afternoon: Sync.", "Worked in Terminal, in the morning.",
                     "On email in the afternoon, including Invoice.", "Also in Excel and Calculator."}));
  // Without other applications the five heaviest stay, the assistant's sentence among them.
  EXPECT_EQ(screenday_summary({at(10, "Claude", "Trip plan", 6 * kMin), at(13, "Mail", "Invoice", 7 * kMin)}),
            (std::vector<std::string>{"On email in the afternoon, including Invoice.",
                                      "In Claude in the morning, on Trip plan."}));
}

TEST_F(ScreendaySummary, LabelsOfBlocks) {
  EXPECT_EQ(focus_block_label(at(9, "Google Chrome", "example.org", 1, "example.org")), "example.org");
  EXPECT_EQ(focus_block_label(at(9, "Notes", "Plan", 1)), "Notes \u00b7 Plan");
  EXPECT_EQ(focus_block_label(at(9, "Notes", "notes", 1)), "Notes");
  EXPECT_EQ(focus_block_label(at(9, "", "", 1)), "Untitled");
  EXPECT_EQ(focus_block_label(at(9, "Firefox", "Ep 1 - Show - Netflix", 1, "netflix.com")),
            "Watching Ep 1, Show on Netflix");
  EXPECT_EQ(focus_block_label(at(9, "Firefox", "", 1, "netflix.com")), "Watching Netflix");
}

TEST_F(ScreendaySummary, CardsMergeMeetingsAndFragments) {
  // A meeting, a look at mail, the same meeting again 14 minutes after it first ended.
  std::vector<DayCard> cards =
      screenday_cards({at(9, "zoom.us", "Weekly sync", 20 * kMin), at(9 + 21.0 / 60, "Mail", "Invoice 42", 3 * kMin),
                       at(9 + 34.0 / 60, "zoom.us", "Weekly sync", 16 * kMin)});
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "Weekly sync");
  EXPECT_EQ(cards[0].who, "Zoom");
  EXPECT_EQ(cards[0].category, kCategoryMeeting);
  EXPECT_EQ(cards[0].summary, "Also Invoice 42");
  EXPECT_EQ(cards[0].dwell_ms, 39 * kMin);
  EXPECT_EQ(cards[0].blocks.size(), 3u);

  // Two meeting cards of one meeting with nothing between stay apart.
  EXPECT_EQ(
      screenday_cards({at(9, "zoom.us", "Weekly sync", 20 * kMin), at(9.5, "zoom.us", "Weekly sync", 5 * kMin)}).size(),
      2u);

  // System processes go; a long stretch of little dwell is capped; a video card is titled by its label.
  cards = screenday_cards({at(8, "Dock", "", 10 * kMin), at(8, "Finder", "Desktop", 10 * kMin),
                           block("Notes", "Plan", std::nullopt, kNine, kNine + 2 * kHour, kMin),
                           at(20, "Firefox", "Ep 1 - Show - Netflix", 30 * kMin, "netflix.com"),
                           at(22, "Signal", "Design sync - Group voice call", 30 * kMin)});
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].to_ms, kNine + 5 * kMin);
  EXPECT_EQ(cards[0].title, "Plan");
  EXPECT_EQ(cards[0].who, "Notes");
  EXPECT_EQ(cards[1].title, "Watching Ep 1, Show on Netflix");
  EXPECT_EQ(cards[1].who, "");
  EXPECT_EQ(cards[2].title, "Design sync");
  EXPECT_EQ(cards[2].who, "Signal");

  // Six fragments of terminal work become one card titled by the heaviest, with five other parts.
  std::vector<FocusBlock> work;
  double hour = 9;
  const std::int64_t dwell[] = {30, 2, 3, 4, 5, 6};
  for (int i = 0; i < 6; ++i) {
    work.push_back(at(hour, "Terminal", "T" + std::to_string(i), dwell[i] * kMin));
    hour += static_cast<double>(dwell[i] + 1) / 60;
  }
  cards = screenday_cards(work);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "T0");
  EXPECT_EQ(cards[0].summary, "Also T5, T4, T3 and 2 more");
}

}  // namespace
}  // namespace vory::core::screenday_test
