// The screen-day window, focus blocks, activities, categories and borrowed titles.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "screenday/day_text.h"
#include "screenday/hosts.h"
#include "support.h"

namespace vory::core::screenday_test {
namespace {

class ScreendayBlocks : public ::testing::Test {
 protected:
  ScreendayBlocks() { use_zone("UTC"); }
  ~ScreendayBlocks() override { use_zone("UTC"); }
};

TEST_F(ScreendayBlocks, DwellRoundsHalfAwayAndSaturates) {
  EXPECT_EQ(screenday_dwell_ms(0.0004), 0);
  EXPECT_EQ(screenday_dwell_ms(0.0005), 1);
  EXPECT_EQ(screenday_dwell_ms(-3), 0);
  EXPECT_EQ(screenday_dwell_ms(std::nan("")), 0);
  EXPECT_EQ(screenday_dwell_ms(1e300), std::numeric_limits<std::int64_t>::max());
}

TEST_F(ScreendayBlocks, DayStartFollowsTheZoneAcrossClockChanges) {
  // UTC+3 in winter and UTC+4 from the first Sunday of March at 04:00 (the clock jumps to 05:00) to the
  // first Sunday of April at 05:00 (it goes back to 04:00): 04:00 is skipped on 1 March and repeated on
  // 5 April 2026.
  use_zone("XST-3XDT-4,M3.1.0/4,M4.1.0/5");
  EXPECT_EQ(screen_day_start_ms({2026, 3, 1}), std::nullopt);
  // The earlier 04:00 is the summer one: 00:00Z.
  EXPECT_EQ(screen_day_start_ms({2026, 4, 5}), 1'775'347'200'000);
  EXPECT_EQ(screen_day_start_ms({2026, 4, 6}), 1'775'347'200'000 + 86'400'000 + 3'600'000);
  use_zone("UTC");
  EXPECT_EQ(screen_day_start_ms({2026, 3, 10}), kNine - 5 * 3'600'000);
}

TEST_F(ScreendayBlocks, WindowAndTimedEntries) {
  const std::int64_t start = kNine - 5 * 3'600'000;  // 04:00Z
  const std::int64_t next = start + 86'400'000;
  std::vector<Entry> d = {entry(start - 1, start, "A", "", 1), entry(start, start + 1, "A", "", 1)};
  std::vector<Entry> d1 = {entry(next - 60'000, next - 1, "B", "", 1), entry(next, next + 1, "C", "", 1)};
  const std::vector<Entry> in = screen_day_entries_in_window(d, d1, start, next);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].app, "A");
  EXPECT_EQ(in[1].app, "B");  // 03:59 on the next date belongs here

  const std::vector<Entry> mixed = {entry(10, 20, "late", "", 1), entry(5, 5, "rounds-to-zero", "", 0.0004),
                                    entry(5, 5, "one-ms", "", 0.001), entry(9, 8, "backwards", "", 10),
                                    entry(10, 15, "early-end", "", 1)};
  std::vector<std::string> order;
  for (const Entry* e : timed_entries_sorted(mixed)) order.push_back(e->app);
  EXPECT_EQ(order, (std::vector<std::string>{"one-ms", "early-end", "late"}));
}

TEST_F(ScreendayBlocks, GroupKeysUseDomainAndPath) {
  const auto key = [](std::optional<std::string> url, std::string title = "T") {
    return focus_block_group_key(entry(0, 1, "Safari", title, 1, std::move(url), "Com.Apple.Safari"));
  };
  EXPECT_EQ(key("https://Example.com/Docs/A/?q=1#x"), "com.apple.safari|example.com/docs/a");
  EXPECT_EQ(key("https://example.com/docs/a"), key("https://example.com/docs/a/?other"));
  EXPECT_NE(key("https://example.com/docs/a"), key("https://example.com/docs/b"));
  EXPECT_EQ(key(std::nullopt, "\u25cf Draft \u2014 Edited"), "com.apple.safari|draft");
}

TEST_F(ScreendayBlocks, FocusBlocksMergeAndDropShortOnes) {
  // Gaps of exactly 5 minutes merge; 5 minutes and 1 ms do not.
  std::vector<Entry> es = {entry(0, kMin, "Code", "a.cpp", 60), entry(6 * kMin, 7 * kMin, "Code", "a.cpp", 60),
                           entry(12 * kMin + 1, 13 * kMin, "Code", "a.cpp", 30)};
  std::vector<FocusBlock> b = screen_day_focus_blocks(es);
  ASSERT_EQ(b.size(), 1u);  // the 30 s block is dropped: the first has 2 minutes
  EXPECT_EQ(b[0].dwell_ms, 120'000);
  EXPECT_EQ(b[0].to_ms, 7 * kMin);
  EXPECT_EQ(b[0].category, kCategoryCoding);

  // All short: everything stays. A dropped block between two same-key blocks lets them merge again.
  es = {entry(0, kMin, "Code", "a.cpp", 50), entry(20 * kMin, 21 * kMin, "Notes", "n", 50)};
  EXPECT_EQ(screen_day_focus_blocks(es).size(), 2u);
  es = {entry(0, 2 * kMin, "Code", "a.cpp", 120), entry(3 * kMin, 4 * kMin, "Notes", "n", 30),
        entry(11 * kMin, 13 * kMin, "Code", "a.cpp", 120)};
  b = screen_day_focus_blocks(es);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].dwell_ms, 240'000);
  EXPECT_EQ(b[0].to_ms, 13 * kMin);

  // Extreme times from a hand-edited file stay bounded.
  es = {entry(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "Code", "x", 1e300),
        entry(std::numeric_limits<std::int64_t>::max() - 1, std::numeric_limits<std::int64_t>::max(), "Code", "x",
              1e300)};
  b = screen_day_focus_blocks(es);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].dwell_ms, std::numeric_limits<std::int64_t>::max());
}

TEST_F(ScreendayBlocks, ActivitiesAndCategories) {
  struct Row {
    std::string app, title;
    std::optional<std::string> domain;
    BlockActivityKind kind;
    std::string label;
    std::optional<std::string> subject;
    std::string_view category;
  };
  using K = BlockActivityKind;
  const Row rows[] = {
      {"Firefox", "Team video call - YouTube", "youtube.com", K::Watching, "YouTube", std::nullopt, kCategoryWatching},
      {"Safari", "Show - Netflix", "netflix.com", K::Watching, "Netflix", "Show", kCategoryWatching},
      {"Chrome", "Weekly sync - Google Meet", "meet.google.com", K::Call, "Google Meet", "Weekly sync",
       kCategoryMeeting},
      {"zoom.us", "Zoom Meeting", std::nullopt, K::Call, "Zoom", std::nullopt, kCategoryMeeting},
      {"Slack", "Huddle with Anna - Slack", std::nullopt, K::Call, "Slack", std::nullopt, kCategoryMeeting},
      {"Signal", "Design sync group - Voice call", std::nullopt, K::Call, "Signal", "group:Design sync group",
       kCategoryMeeting},
      {"Slack", "Huddle - Design", "app.slack.com", K::Call, "Slack", std::nullopt, kCategoryMeeting},
      {"Chrome", "Huddle - Slack", "app.slack.com", K::Other, "app.slack.com", "Huddle", kCategoryChat},
      {"Chrome", "INBOX - anna@x.com - Gmail", std::string(hosts::kGmail), K::Email, "mail", std::nullopt,
       kCategoryMail},
      {"Mail", "Invoice 42", std::nullopt, K::Email, "Mail", "Invoice 42", kCategoryMail},
      {"Chrome", "vory/desktop: the app", "github.com", K::Work, "GitHub", "desktop", kCategoryCoding},
      {"Chrome", "Fix crash vory#123 - Issues", "github.com", K::Work, "GitHub", "vory", kCategoryCoding},
      {"Chrome", "Pull requests", "github.com", K::Work, "GitHub", "Pull requests", kCategoryCoding},
      {"Chrome", "Budget", "docs.google.com", K::Work, "Google Docs", "Budget", kCategoryReading},
      {"Chrome", "Signup - Google Forms", "docs.google.com", K::Work, "Google Forms", "Signup", kCategoryCoding},
      {"Code", "main.cpp - vory - Code", std::nullopt, K::Work, "Code", "vory", kCategoryCoding},
      {"Claude", "Plan the trip", std::nullopt, K::Work, "Claude", "Plan the trip", kCategoryCoding},
      {"Figma", "Logo", std::nullopt, K::Work, "Figma", "Logo", kCategoryDesign},
      {"Chrome", "A page", "example.org", K::Other, "example.org", "A page", kCategoryReading},
      {"Calculator", "[number redacted]", std::nullopt, K::Other, "Calculator", std::nullopt, kCategoryOther},
      {"msedge", "A page", "example.org", K::Other, "msedge", "A page", kCategoryReading},
  };
  for (const Row& r : rows) {
    FocusBlock b = block(r.app, r.title, r.domain, 0, 1, 1);
    const BlockActivity a = focus_block_activity(b);
    EXPECT_EQ(a.kind, r.kind) << r.title;
    EXPECT_EQ(a.label, r.label) << r.title;
    EXPECT_EQ(a.subject, r.subject) << r.title;
    EXPECT_EQ(focus_block_categorise(b).category, r.category) << r.title;
  }
  const BlockActivity w = focus_block_activity(block("Firefox", "Ep 1 - Show - Netflix", "netflix.com", 0, 1, 1));
  EXPECT_EQ(w.detail, "Ep 1, Show");
}

TEST_F(ScreendayBlocks, UntitledBlocksBorrowFromTheNearestOfTheirApp) {
  const std::int64_t t = 1'000'000'000;
  // Earlier donor 9 minutes before, later one 2 minutes after: the earlier wins.
  std::vector<FocusBlock> bs = {block("Code", "a.cpp", std::nullopt, t - 20 * kMin, t - 9 * kMin, 1),
                                block("Code", "", std::nullopt, t, t + kMin, 1),
                                block("Code", "", std::nullopt, t + 2 * kMin, t + 3 * kMin, 1),
                                block("Code", "b.cpp", std::nullopt, t + 4 * kMin, t + 5 * kMin, 1),
                                block("Web", "", "example.com", t, t + 1, 1)};
  std::vector<FocusBlock> out = focus_blocks_borrow_titles(bs);
  EXPECT_EQ(out[1].title, "a.cpp");
  EXPECT_EQ(out[2].title, "b.cpp");  // 11 minutes from a.cpp; a fresh title is never passed on
  EXPECT_EQ(out[4].title, "");       // a block with a domain is never untitled

  // The bound is inclusive, and longer for assistants; other apps never lend.
  for (auto [app, gap, lends] :
       std::vector<std::tuple<std::string, std::int64_t, bool>>{{"Code", 600'000, true},
                                                                {"Code", 600'001, false},
                                                                {"Claude", 3'600'000, true},
                                                                {"Claude", 3'600'001, false}}) {
    bs = {block(app, "Donor", std::nullopt, 0, 10, 1), block(app, "", std::nullopt, 10 + gap, 20 + gap, 1),
          block("code", "x", std::nullopt, 10 + gap, 11 + gap, 1)};
    EXPECT_EQ(focus_blocks_borrow_titles(bs)[1].title, lends ? "Donor" : "") << app << " " << gap;
  }
  EXPECT_EQ(focus_block_display_title("Episode 4 - Series", "Firefox", "youtube.com"), "Episode 4, Series");
  EXPECT_EQ(focus_block_display_title("Episode 4 - Series", "Firefox", std::nullopt), "Episode 4 - Series");
  EXPECT_EQ(focus_block_display_title("Firefox", "Firefox", std::nullopt), "");
}

}  // namespace
}  // namespace vory::core::screenday_test
