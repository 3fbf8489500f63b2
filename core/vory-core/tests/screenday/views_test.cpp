// The five views over files in a data folder: their errors, their JSON and the pieces the day view
// computes itself.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include <sys/inotify.h>
#include <unistd.h>

#include "screenday/views.h"
#include "screenlog/text_rules.h"
#include "support.h"
#include "vory/base/error.h"
#include "vory/testing/temp_dir.h"

namespace vory::core::screenday_test {
namespace {

namespace fs = std::filesystem;

class ScreendayViews : public ::testing::Test {
 protected:
  ScreendayViews() { use_zone("UTC"); }
  const fs::path& data() const { return dir_.path(); }
  void write(std::string_view name, const std::vector<std::string>& lines) const {
    fs::create_directories(data() / "screenlog");
    std::ofstream out(data() / "screenlog" / name, std::ios::binary | std::ios::app);
    for (const std::string& l : lines) out << l << '\n';
  }
  void entries(std::string_view day, const std::vector<Entry>& es) const {
    std::vector<std::string> lines;
    for (const Entry& e : es) lines.push_back(screenlog_entry_json(e));
    write(std::string(day) + ".jsonl", lines);
  }

 private:
  vory::testing::TempDir dir_{"vory-screenday"};
};

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(ScreendayViews, ArgumentErrorsAndEmptyAnswers) {
  EXPECT_EQ(error_of([&] { screenlog_day_view(data(), "2024-5-1"); }), "not a date: 2024-5-1");
  EXPECT_EQ(error_of([&] { screenlog_narrative_view(data(), "2024-5-1"); }), "not a date: 2024-5-1");
  EXPECT_EQ(error_of([&] { screenlog_month_view(data(), "2024-03-10", "2024-03-09"); }),
            "not a range: 2024-03-10..2024-03-09");
  EXPECT_EQ(error_of([&] { screenlog_month_view(data(), "2024-3-1", "2024-03-09"); }),
            "not a range: 2024-3-1..2024-03-09");
  EXPECT_EQ(error_of([&] { screenlog_trail_view(data(), "2024-03-10", 5, 5); }), "not a span: 2024-03-10 5..5");
  EXPECT_EQ(error_of([&] { screenlog_trail_view(data(), "2024-5-1", -1, 5); }), "not a span: 2024-5-1 -1..5");

  EXPECT_EQ(
      screenlog_day_view(data(), "2024-02-30").dump(),
      R"({"focus":[],"apps":[],"curve":[],"story":[],"cards":[],"summary":[],"people":[],"orgs":[],"figures":[]})");
  EXPECT_EQ(screenlog_month_view(data(), "2024-02-30", "2024-03-05").dump(), "[]");
  EXPECT_EQ(screenlog_trail_view(data(), "2024-13-45", 0, 1).dump(), "[]");
  EXPECT_EQ(screenlog_narrative_view(data(), "2024-02-30").dump(),
            R"({"date":"2024-02-30","blocks":[],"markdown":""})");
}

TEST_F(ScreendayViews, SpanTexts) {
  const std::pair<std::int64_t, std::string> short_rows[] = {
      {0, "<1 m"},
      {-5, "<1 m"},
      {29'999, "<1 m"},
      {30'000, "1 m"},
      {3'569'999, "59 m"},
      {3'570'000, "1 h"},
      {5'400'000, "1 h 30 m"},
      {std::numeric_limits<std::int64_t>::max(), "2562047788015 h 12 m"}};
  for (const auto& [ms, text] : short_rows) EXPECT_EQ(format_span_short(ms), text) << ms;
  const std::pair<std::int64_t, std::string> min_rows[] = {{0, "1 min"},       {60'000, "1 min"},
                                                           {119'999, "1 min"}, {3'599'999, "59 min"},
                                                           {3'600'000, "1 h"}, {5'400'000, "1 h 30 min"}};
  for (const auto& [ms, text] : min_rows) EXPECT_EQ(format_span_min(ms), text) << ms;
}

TEST_F(ScreendayViews, OwnerNamesPeopleAndOrgs) {
  const std::vector<Entry> es = {entry(0, 1, "Chrome", "Inbox \u2013 Google Chrome \u2013 Anna (Acme Ltd.)", 1),
                                 entry(0, 1, "Chrome", "Inbox - Google Chrome", 1)};
  Block b;
  b.people = {"Anna Berg"};
  EXPECT_EQ(screenday_owner_names(es, {b}), (std::vector<std::string>{"acme ltd", "anna", "berg"}));
  EXPECT_EQ(screenday_owner_names({entry(0, 1, "X", "Knowledge - Wiki", 1)}, {}), (std::vector<std::string>{"wiki"}));
  EXPECT_TRUE(screenday_owner_names({entry(0, 1, "X", "Chrome - J", 1)}, {}).empty());

  auto named = [](std::vector<std::vector<std::string>> lists, std::vector<std::string> apps = {},
                  std::vector<std::string> owners = {}) {
    std::vector<Block> blocks;
    for (auto& l : lists) {
      Block blk;
      blk.people = std::move(l);
      blocks.push_back(std::move(blk));
    }
    return screenday_named_things(blocks, apps, owners, NamedList::People);
  };
  EXPECT_EQ(named({{"Anna"}, {"Anna"}, {"anna"}}), (std::vector<std::string>{"Anna"}));
  EXPECT_TRUE(named({{"NASA", "IBMs", "X", "Google Docs", "JAN", "The Board"},
                     {"NASA", "IBMs", "X", "google docs", "Jan", "The Board"}})
                  .empty());
  EXPECT_EQ(named({{"OpenAI", "Jess", "Theo"}, {"OpenAI", "Jess", "Theo"}}),
            (std::vector<std::string>{"OpenAI", "Jess", "Theo"}));
  EXPECT_EQ(named({{"Slack", "Slack Connect", "Slackware"}, {"Slack", "Slack Connect", "Slackware"}}, {"slack"}),
            (std::vector<std::string>{"Slackware"}));
  EXPECT_EQ(named({{"Anna Smith", "Maria-Anna", "Annabel"}, {"Anna Smith", "Maria-Anna", "Annabel"}}, {}, {"anna"}),
            (std::vector<std::string>{"Annabel"}));
  EXPECT_EQ(named({{"Anna Smith", "Anna"}, {"Anna Smith", "Anna"}, {"Anna Smith"}}),
            (std::vector<std::string>{"Anna Smith"}));
  EXPECT_EQ(named({{"Anna Smith", "Anna"}, {"Anna Smith", "Anna"}, {"Anna"}}), (std::vector<std::string>{"Anna"}));
  // Mentions first, then the first mention; at most eight.
  std::vector<std::string> ten = {"Ann", "Ben", "Cat", "Dan", "Eve", "Fay", "Gus", "Hal", "Ida", "Jo"};
  EXPECT_EQ(named({ten, ten}), std::vector<std::string>(ten.begin(), ten.begin() + 8));
  EXPECT_EQ(named({{"Early"}, {"Early"}, {"Late"}, {"Late"}, {"Late"}}), (std::vector<std::string>{"Late", "Early"}));
}

TEST_F(ScreendayViews, DayAppsCurveStoryAndOrgFilter) {
  const std::int64_t ten = kNine + 3'600'000;
  entries("2026-03-10", {entry(ten + 10 * kMin, ten + 20 * kMin, "Code", "a.cpp", 600, std::nullopt, "code"),
                         entry(ten + 25 * kMin, ten + 26 * kMin, "Code", "a.cpp", 60, std::nullopt, "code"),
                         entry(ten + 31 * kMin + 1, ten + 32 * kMin, "Code", "b.cpp", 60, std::nullopt, "code"),
                         entry(ten + 45 * kMin, ten + 45 * kMin, "Notes", "n", 30)});
  // 01:30 on the next date is part of this screen day; 04:00 is not.
  entries("2026-03-11",
          {entry(kNine + 86'400'000 - 7.5 * 3'600'000, kNine + 86'400'000 - 7.5 * 3'600'000 + kMin, "Late", "x", 60),
           entry(kNine + 86'400'000 - 5 * 3'600'000, kNine + 86'400'000 - 5 * 3'600'000 + kMin, "Next", "x", 60)});
  Block blk;
  blk.people = {"Acme", "Acme"};
  blk.orgs = {"acme", "acme", "Initech", "Initech"};
  blk.figures = {" EUR 1,200 ", "eur 1,200", "42 km"};
  write("2026-03-10.narrative.jsonl", {screenlog_block_json(blk), screenlog_block_json(blk), "{broken"});
  const ViewJson day = screenlog_day_view(data(), "2026-03-10");

  ASSERT_EQ(day["apps"].size(), 3u);
  EXPECT_EQ(day["apps"][0].dump(), R"({"app":"Code","bundle":"code","domain":null,"total_ms":720000,)"
                                   R"("segments":[[1773137400000,1773138360000],[1773138660001,1773138720000]]})");
  EXPECT_EQ(day["apps"][1]["app"], "Late");  // 01:30 on the next date; the entry at 04:00 is not here
  // 10:10 to 10:20 with 600 s of dwell splits evenly across 10:00 and 10:15.
  EXPECT_EQ(day["curve"][0].dump(), R"({"start_ms":1773136800000,"ms":300000})");
  EXPECT_EQ(day["curve"][1].dump(), R"({"start_ms":1773137700000,"ms":360000})");
  EXPECT_EQ(day["curve"][3].dump(), R"({"start_ms":1773139500000,"ms":30000})");
  ASSERT_EQ(day["focus"].size(), 1u);  // the short blocks go once one block has two minutes
  EXPECT_EQ(day["people"].dump(), R"(["Acme"])");
  EXPECT_EQ(day["orgs"].dump(), R"(["Initech"])");  // acme goes: it is one of the people
  EXPECT_EQ(day["figures"].dump(), R"([" EUR 1,200 ","42 km"])");
  EXPECT_EQ(day["story"][0]["text"], "Code \u00b7 a.cpp \u2014 11 m");
}

TEST_F(ScreendayViews, TrailStepsThingsAndBorrowedTitles) {
  auto with_items = [](Entry e, std::vector<std::string> subjects) {
    for (std::string& s : subjects) e.items.push_back({"message", "Ann", std::move(s), "", std::nullopt, std::nullopt});
    return e;
  };
  const std::int64_t t = kNine;
  entries("2026-03-10", {with_items(entry(t - 10 * kMin, t + kMin, "Mail", "Inbox", 60),
                                    {"  Lunch?  ", "INBOX", "Budget", "Lunch?", "Fourth", "Fifth"}),
                         entry(t + 6 * kMin + 1, t + 7 * kMin, "Mail", "Inbox", 60),
                         entry(t + 8 * kMin, t + 9 * kMin, "Mail", "", 60),
                         entry(t + 12 * kMin, t + 13 * kMin, "Web", "", 60, "https://example.com/"),
                         entry(t + 30 * kMin, t + 31 * kMin, "After", "", 60)});
  const ViewJson steps = screenlog_trail_view(data(), "2026-03-10", t, t + 30 * kMin);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].dump(), R"({"from_ms":1773132600000,"to_ms":1773133260000,"app":"Mail","bundle":"","domain":null,)"
                             R"("title":"Inbox","dwell_ms":60000,"things":["Lunch?","Budget"]})");
  EXPECT_EQ(steps[1]["from_ms"], t + 6 * kMin + 1);  // 300001 ms after the first: a step of its own
  EXPECT_EQ(steps[2]["title"], "Inbox");             // borrowed from the nearest step of its app
  EXPECT_EQ(steps[3]["title"], "");                  // a step with a domain keeps its empty title
  EXPECT_EQ(steps[3]["domain"], "example.com");
}

TEST_F(ScreendayViews, NarrativeMarkdown) {
  Block full;
  full.from_ms = kNine;
  full.to_ms = kNine + 45 * kMin;
  full.engine = "extractive";
  full.narrative = "The user focuses on <b>plans</b>.";
  full.read = {"a", "b"};
  full.people = {"Anna Berg"};
  full.orgs = {"Acme"};
  full.figures = {"EUR 5"};
  full.apps = {{"Code", 0}, {"Mail", 5'400'000}};
  Block bare;
  bare.from_ms = kNine + 3'600'000;
  bare.to_ms = kNine + 3'660'000;
  bare.engine = "apple-on-device";
  bare.narrative = "Quiet.";
  write("2026-03-10.narrative.jsonl", {screenlog_block_json(bare), screenlog_block_json(full)});
  const ViewJson v = screenlog_narrative_view(data(), "2026-03-10");
  EXPECT_EQ(v["blocks"].size(), 2u);
  EXPECT_EQ(v["blocks"][0]["narrative"], "You focuse on <b>plans</b>.");
  EXPECT_EQ(v["markdown"],
            "# 2026-03-10 \u2014 condensed narrative\n\n"
            "## 09:00\u201309:45 \u00b7 extractive\n\n**Narrative** \u2014 You focuse on <b>plans</b>.\n\n"
            "**Read**\n- a\n- b\n\n"
            "**Named** \u2014 Anna Berg, Acme\n\n"
            "**Figures and identifiers** \u2014 EUR 5\n\n"
            "**Time** \u2014 Code 1 min, Mail 1 h 30 min\n\n"
            "## 10:00\u201310:01 \u00b7 apple-on-device\n\n**Narrative** \u2014 Quiet.\n\n");
}

TEST_F(ScreendayViews, ItemsOfRecentDays) {
  const std::int64_t now = kNine + 86'400'000;  // 2026-03-11 09:00
  auto seen = [](std::int64_t end, std::string app, std::vector<Item> items) {
    Entry e = entry(end - kMin, end, std::move(app), "t", 1);
    e.items = std::move(items);
    return e;
  };
  const std::string long40(40, 'x');
  entries("2026-03-10", {seen(kNine, "Mail",
                              {{"email", "Ann", "Invoice ", "", "https://x.test", std::nullopt},
                               {"message", "Bo", "Hi", long40 + "A", std::nullopt, std::nullopt}})});
  entries("2026-03-11", {seen(now - kMin, "Outlook",
                              {{"Email", "ann", "invoice", "", std::nullopt, "today"},
                               {"message", "Bo", "Hi", long40 + "B", std::nullopt, std::nullopt},
                               {"message", "Bo", "Hi", "y" + long40, std::nullopt, std::nullopt}})});
  entries("2026-03-09", {seen(kNine - 86'400'000, "Old", {{"note", "", "Old", "", std::nullopt, std::nullopt}})});

  const ViewJson items = screenlog_items_view(data(), true, std::nullopt, now);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].dump(),
            R"({"kind":"Email","from":"ann","subject":"invoice","snippet":"","at":"today","app":"Outlook",)"
            R"("bundle":"","seen_ms":1773219540000})");
  EXPECT_EQ(items[1]["snippet"], long40 + "B");  // same first 40 characters: one item, the later sighting
  EXPECT_EQ(items[2]["snippet"], "y" + long40);
  EXPECT_EQ(items[3]["subject"], "Old");
  EXPECT_EQ(screenlog_items_view(data(), true, 0u, now).size(), 3u);   // today only
  EXPECT_EQ(screenlog_items_view(data(), true, 30u, now).size(), 4u);  // capped at seven days
  EXPECT_EQ(screenlog_items_view(data(), false, 3u, now).dump(), "[]");
}

TEST_F(ScreendayViews, MonthRowsReadEachDayOnce) {
  const std::int64_t day = 86'400'000;
  entries("2026-03-10", {entry(kNine, kNine + 40 * kMin, "A", "", 2400, std::nullopt, "a"),
                         entry(kNine, kNine + 30 * kMin, "C", "", 1800, std::nullopt, "C.App"),
                         entry(kNine, kNine + 30 * kMin, "B", "", 1800), entry(kNine, kNine + 10 * kMin, "D", "", 600),
                         entry(kNine + kMin, kNine + 2 * kMin, "C2", "", 60, std::nullopt, "c.app")});
  entries("2026-03-12", {entry(kNine + 2 * day, kNine + 2 * day, "Z", "", 0)});  // nothing timed: no row
  entries("2026-03-13", {entry(kNine + 3 * day - 7 * 3'600'000, kNine + 3 * day - 7 * 3'600'000 + kMin, "Late", "",
                               60)});  // 02:00: the 12th's screen day
  // Every open of a day file is seen through the folder's change notices; the closes between them keep
  // two opens in a row from being merged into one notice.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (data() / "screenlog").c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
  const ViewJson rows = screenlog_month_view(data(), "2026-03-10", "2026-03-13");
  std::map<std::string, int> opens;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      if ((ev->mask & IN_OPEN) != 0 && ev->len > 0) ++opens[ev->name];
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(opens,
            (std::map<std::string, int>{{"2026-03-10.jsonl", 1}, {"2026-03-12.jsonl", 1}, {"2026-03-13.jsonl", 1}}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].dump(),
            R"({"date":"2026-03-10","total_ms":6660000,"top_apps":[{"app":"A","bundle":"a","ms":2400000},)"
            R"({"app":"C","bundle":"C.App","ms":1860000},{"app":"B","bundle":"","ms":1800000}],)"
            R"("first_ms":1773133200000,"last_ms":1773135600000,"focus_blocks":4})");
  EXPECT_EQ(rows[1]["date"], "2026-03-12");
  EXPECT_EQ(screenlog_month_view(data(), "2026-01-08", "2026-12-31").size(), 1u);  // 62 dates: up to 10 March
}

TEST_F(ScreendayViews, ReadsWhileAWriterAppends) {
  std::atomic<bool> done{false};
  const fs::path file = data() / "screenlog" / "2026-03-10.jsonl";
  fs::create_directories(file.parent_path());
  std::thread writer([&] {
    std::int64_t t = kNine;
    for (int i = 0; i < 2'000; ++i) {
      const std::string line = screenlog_entry_json(entry(t, t + 10'000, "Code", "a.cpp", 10)) + "\n";
      std::ofstream out(file, std::ios::binary | std::ios::app);
      // Two writes, so readers also meet a half-written last line.
      out << line.substr(0, line.size() / 2) << std::flush;
      out << line.substr(line.size() / 2) << std::flush;
      t += 10'000;
    }
    done = true;
  });
  for (int reads = 0; !done.load() || reads < 20; ++reads) {
    const ViewJson day = screenlog_day_view(data(), "2026-03-10");
    ASSERT_EQ(day.size(), 9u);
    for (const ViewJson& f : day["focus"]) ASSERT_EQ(f["app"], "Code");
    ASSERT_TRUE(screenlog_trail_view(data(), "2026-03-10", kNine, kNine + 60 * kMin).is_array());
  }
  writer.join();
  EXPECT_EQ(screenlog_day_view(data(), "2026-03-10")["apps"][0]["total_ms"], 2'000 * 10'000);
}

}  // namespace
}  // namespace vory::core::screenday_test
