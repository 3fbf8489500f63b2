#include "search/activity.h"

#include <gtest/gtest.h>

#include <fstream>

#include "daylog/daylog.h"
#include "screenlog/screenlog.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

using vory::testing::TempDir;
namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

std::string item(const std::string& app, const std::string& title, std::int64_t start, std::int64_t end,
                 const std::string& excerpt = "") {
  return R"({"app":")" + app + R"(","bundle":"b","title":")" + title + R"(","excerpt":")" + excerpt +
         R"(","items":[],"start_ms":)" + std::to_string(start) + R"(,"end_ms":)" + std::to_string(end) + "}\n";
}

TEST(ListJsonlFiles, OnlyRealDays) {
  TempDir dir;
  for (const char* name : {"2026-03-09.jsonl", "2026-03-10.jsonl", "2026-03-09.narrative.jsonl", ".capture.lock",
                           "2026-02-30.jsonl", "notes.jsonl", "2026-03-11.JSONL"})
    write(dir / name, "");
  EXPECT_EQ(list_jsonl_files(dir.path()), (std::vector<std::string>{"2026-03-10", "2026-03-09"}));
  EXPECT_TRUE(list_jsonl_files(dir / "missing").empty());
}

TEST(DaylogParseLine, Forms) {
  auto e =
      daylog_parse_line("2026-03-09", "- 10:00\u201310:30 (30 min) Slack \u2014 \"General\", \"Random\" (3 unread)");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->label, "Slack");
  EXPECT_EQ(e->titles, (std::vector<std::string>{"General", "Random"}));
  EXPECT_EQ(e->detail, "3 unread");
  EXPECT_EQ(e->end_ms - e->start_ms, 30 * 60'000);
  EXPECT_EQ(e->kind, DayLogKind::screen);
  e = daylog_parse_line("2026-03-09", "- 09:15 Meeting (Ana, Bo)");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, DayLogKind::meeting);
  EXPECT_EQ(e->detail, "Ana, Bo");
  EXPECT_FALSE(daylog_parse_line("2026-03-09", "# 2026-03-09"));
  EXPECT_FALSE(daylog_parse_line("2026-03-09", "- 25:00 x"));
  EXPECT_FALSE(daylog_parse_line("2026-02-30", "- 10:00 x"));
  EXPECT_FALSE(daylog_parse_line("2026-03-09", "- 10:00 A \u2014 \"unclosed"));
}

TEST(SearchActivityMatch, Snippets) {
  EXPECT_EQ(search_activity_match("Budget Review", {"budget", "review"}, "Q3 budget review draft"),
            "Q3 budget review draft");
  EXPECT_EQ(search_activity_match("budget plans", {"budget", "plans"}, "Plans for next year"), "Plans for next year");
  EXPECT_EQ(search_activity_match("roadmap", {"roadmap"}, "nothing here"), std::nullopt);
}

TEST(SearchActivityRun, RulesOfTheTwoPasses) {
  TempDir dir;
  const std::int64_t day = *daylog_parse_hhmm("2026-03-09", "00:00");
  const std::int64_t m = 60'000;
  // 10:31–10:40 on screen; a day-log entry 10:00–10:30 overlaps within a minute and is dropped.
  write(dir / "screenlog" / "2026-03-09.jsonl",
        item("Slack", "Budget", day + 631 * m, day + 640 * m, "the budget a") +
            item("slack", "BUDGET", day + 100 * m, day + 101 * m, "budget again") +  // same key, older
            item("Mail", "Inbox", day + 50 * m, day + 51 * m, std::string(20'000, 'y') + " budget") +
            "{broken budget\n");
  write(dir / "daylog" / "2026-03-09.md",
        "# 2026-03-09\n\n- 10:00\u201310:30 (30 min) Editor \u2014 \"budget.md\"\n"
        "- 12:00 Editor \u2014 \"other\", \"budget 2.md\"\n- 13:00 Meeting \u2014 \"budget\"\n");
  const std::vector<ActivityHit> hits = search_activity_run(dir.path(), "budget");
  std::vector<std::string> got;
  for (const ActivityHit& h : hits) got.push_back(h.source + ":" + h.app + ":" + h.title + (h.exact ? ":exact" : ""));
  // The day-log entry at 12:00 titles with its first line holding a term; meeting entries never count.
  EXPECT_EQ(got, (std::vector<std::string>{"day:Editor:budget 2.md:exact", "screen:Slack:Budget:exact",
                                           "screen:Mail:Inbox:exact"}));
  EXPECT_EQ(hits[2].snippet.substr(0, 3), "\u2026");
  // A term without the whole query: not exact.
  const std::vector<ActivityHit> loose = search_activity_run(dir.path(), "budget again!");
  ASSERT_FALSE(loose.empty());
  EXPECT_FALSE(loose.back().exact);
  EXPECT_TRUE(search_activity_run(dir.path(), "b").empty());
}

}  // namespace
}  // namespace vory::core
