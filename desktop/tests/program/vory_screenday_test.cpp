// The screen-day views through the built program's JSON lines, on fixture day files whose answers were
// worked out by hand: the day, the month, the trail, the narrative and the items, their error texts, and
// day windows under a zone whose clock changes at 04:00.

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "daylog/daylog.h"
#include "vory/platform/identity.h"
#include "vory_child.h"

namespace {

namespace fs = std::filesystem;
using vory::desktop::test::Child;
using vory::desktop::test::Driver;
using vory::desktop::test::EnvOverrides;
using vory::desktop::test::read_file;
using vory::desktop::test::write_file;
using Json = nlohmann::ordered_json;

const fs::path kFixtures = VORY_SCREENDAY_FIXTURES;

class VoryScreenday : public ::testing::Test {
 protected:
  VoryScreenday() {
    char tmpl[] = "/tmp/vory-screenday-XXXXXX";
    home = ::mkdtemp(tmpl);
    env = vory::desktop::test::unsigned_headless_env(home);
    env["TZ"] = "UTC";
    // The test names the day files by its own local day: it must be the program's.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~VoryScreenday() override { fs::remove_all(home); }
  fs::path screenlog() const {
    return home / "data" / std::string(vory::platform::kApplicationIdentifier) / "screenlog";
  }
  void copy_fixtures() const {
    fs::create_directories(screenlog());
    for (const char* name : {"2026-03-10.jsonl", "2026-03-11.jsonl", "2026-03-10.narrative.jsonl"})
      fs::copy_file(kFixtures / name, screenlog() / name);
  }

  fs::path home;
  EnvOverrides env;
};

TEST_F(VoryScreenday, TheFixtureDayAnswersItsGoldenViews) {
  copy_fixtures();
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  ASSERT_TRUE(child.started());
  Driver d(child);

  const Json day = d.ask("screenlog_day", {{"date", "2026-03-10"}})["ok"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : day.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"focus", "apps", "curve", "story", "cards", "summary", "people", "orgs",
                                            "figures"}));
  const Json golden = Json::parse(read_file(kFixtures / "screenlog_day.golden.json"));
  for (const auto& [k, v] : golden.items()) EXPECT_EQ(day[k].dump(), v.dump()) << k;

  EXPECT_EQ(d.ask("screenlog_month", {{"from", "2026-03-09"}, {"to", "2026-03-11"}})["ok"].dump(),
            R"([{"date":"2026-03-10","total_ms":10620000,"top_apps":[)"
            R"({"app":"Code","bundle":"com.microsoft.VSCode","ms":2160000},{"app":"zoom.us","bundle":"","ms":2100000},)"
            R"({"app":"Firefox","bundle":"","ms":1800000}],"first_ms":1773133200000,"last_ms":1773149700000,)"
            R"("focus_blocks":13},)"
            R"({"date":"2026-03-11","total_ms":600000,"top_apps":[)"
            R"({"app":"Code","bundle":"com.microsoft.VSCode","ms":600000}],"first_ms":1773205200000,)"
            R"("last_ms":1773205800000,"focus_blocks":1}])");

  // From 10:00 to 10:35: the code stretch that began at 09:50, the Slack channel whose "General" item
  // folds to its title and goes, and the code stretch after it.
  EXPECT_EQ(d.ask("screenlog_trail", {{"date", "2026-03-10"}, {"fromMs", 1773136800000}, {"toMs", 1773138900000}})["ok"]
                .dump(),
            R"([{"from_ms":1773136200000,"to_ms":1773137400000,"app":"Code","bundle":"com.microsoft.VSCode",)"
            R"("domain":null,"title":"vory","dwell_ms":1200000,"things":["Release plan"]},)"
            R"({"from_ms":1773137460000,"to_ms":1773137610000,"app":"Slack","bundle":"","domain":null,)"
            R"("title":"#general","dwell_ms":150000,"things":["Lunch?"]},)"
            R"({"from_ms":1773137640000,"to_ms":1773138600000,"app":"Code","bundle":"com.microsoft.VSCode",)"
            R"("domain":null,"title":"vory","dwell_ms":960000,"things":[]}])");

  const Json narrative = d.ask("screenlog_narrative", {{"date", "2026-03-10"}})["ok"];
  EXPECT_EQ(narrative["date"], "2026-03-10");
  ASSERT_EQ(narrative["blocks"].size(), 2u);
  EXPECT_EQ(
      narrative["blocks"][0].dump(),
      R"({"from_ms":1773133200000,"to_ms":1773136800000,"engine":"extractive",)"
      R"("narrative":"You focuse on the weekly sync.","read":["\"Weekly sync\" in zoom.us"],)"
      R"("people":["Anna Berg","NASA"],"orgs":["Acme"],"figures":["EUR 1,200"],)"
      R"("apps":[{"app":"zoom.us","ms":2100000},{"app":"Code","ms":1200000}],"attention_ms":3300000,"entries":3})");
  EXPECT_EQ(narrative["markdown"],
            "# 2026-03-10 \u2014 condensed narrative\n\n"
            "## 09:00\u201310:00 \u00b7 extractive\n\n"
            "**Narrative** \u2014 You focuse on the weekly sync.\n\n"
            "**Read**\n- \"Weekly sync\" in zoom.us\n\n"
            "**Named** \u2014 Anna Berg, NASA, Acme\n\n"
            "**Figures and identifiers** \u2014 EUR 1,200\n\n"
            "**Time** \u2014 zoom.us 35 min, Code 20 min\n\n"
            "## 10:00\u201311:00 \u00b7 extractive\n\n"
            "**Narrative** \u2014 Reading about solar power.\n\n"
            "**Named** \u2014 Anna Berg, anna berg, Acme, ACME\n\n"
            "**Figures and identifiers** \u2014  eur 1,200, 42 kWh\n\n"
            "**Time** \u2014 Google Chrome 17 min\n\n");
}

TEST_F(VoryScreenday, ItemsOfTodayAndYesterday) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string today = vory::core::daylog_local_day(now);
  const std::string yesterday = vory::core::daylog_local_day(now - 86'400'000);
  const std::int64_t t = now - 60'000, y = now - 86'400'000;
  auto line = [](std::int64_t end, const std::string& app, const std::string& items) {
    return R"({"start_ms":)" + std::to_string(end - 60'000) + R"(,"end_ms":)" + std::to_string(end) + R"(,"app":")" +
           app + R"(","bundle":"","title":"t","dwell_s":60.0,"items":)" + items + "}\n";
  };
  write_file(
      screenlog() / (today + ".jsonl"),
      line(
          t, "Mail",
          R"([{"kind":"message","from":"Anna","subject":"Lunch?","snippet":"Are we still on?"},)"
          R"({"kind":"email","from":"Bob","subject":"Invoice 42","snippet":"Please find","url":"https://mail.example.com/1"}])"));
  write_file(screenlog() / (yesterday + ".jsonl"),
             line(y, "Outlook",
                  R"([{"kind":"email","from":"bob","subject":"invoice 42 ","snippet":"older","at":"yesterday"},)"
                  R"({"kind":"note","from":"","subject":"Draft","snippet":""}])"));
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  ASSERT_TRUE(child.started());
  Driver d(child);
  const std::string ts = std::to_string(t), ys = std::to_string(y);
  EXPECT_EQ(d.ask("screenlog_items")["ok"].dump(),
            R"([{"kind":"email","from":"Bob","subject":"Invoice 42","snippet":"Please find",)"
            R"("url":"https://mail.example.com/1","app":"Mail","bundle":"","seen_ms":)" +
                ts + "}," +
                R"({"kind":"message","from":"Anna","subject":"Lunch?","snippet":"Are we still on?","app":"Mail",)"
                R"("bundle":"","seen_ms":)" +
                ts + "}," +
                R"({"kind":"note","from":"","subject":"Draft","snippet":"","app":"Outlook","bundle":"","seen_ms":)" +
                ys + "}]");
  EXPECT_EQ(d.ask("screenlog_items", {{"days", 1}})["ok"].size(), 2u);
  EXPECT_TRUE(d.ask("screenlog_items", {{"days", -1}}).contains("err"));
  ASSERT_TRUE(d.ask("prefs_set", {{"prefs", {{"screen_activity", false}}}}).contains("ok"));
  EXPECT_EQ(d.ask("screenlog_items")["ok"].dump(), "[]");
}

TEST_F(VoryScreenday, ErrorTextsAndEmptyAnswers) {
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  ASSERT_TRUE(child.started());
  Driver d(child);
  EXPECT_EQ(d.ask("screenlog_day", {{"date", "2024-5-1"}})["err"], "not a date: 2024-5-1");
  EXPECT_EQ(d.ask("screenlog_narrative", {{"date", "2024-5-1"}})["err"], "not a date: 2024-5-1");
  EXPECT_EQ(d.ask("screenlog_month", {{"from", "2024-03-10"}, {"to", "2024-03-09"}})["err"],
            "not a range: 2024-03-10..2024-03-09");
  EXPECT_EQ(d.ask("screenlog_trail", {{"date", "2024-03-10"}, {"fromMs", 7}, {"toMs", 7}})["err"],
            "not a span: 2024-03-10 7..7");
  EXPECT_EQ(
      d.ask("screenlog_day", {{"date", "2024-02-30"}})["ok"].dump(),
      R"({"focus":[],"apps":[],"curve":[],"story":[],"cards":[],"summary":[],"people":[],"orgs":[],"figures":[]})");
  EXPECT_EQ(d.ask("screenlog_month", {{"from", "2024-02-30"}, {"to", "2024-03-05"}})["ok"].dump(), "[]");
  EXPECT_EQ(d.ask("screenlog_narrative", {{"date", "2024-02-30"}})["ok"].dump(),
            R"({"date":"2024-02-30","blocks":[],"markdown":""})");
}

TEST_F(VoryScreenday, DayWindowsFollowAClockThatChangesAtFour) {
  // UTC+4 from the first Sunday of March at 04:00 (skipped) to the first Sunday of April at 05:00 (04:00
  // comes twice), UTC+3 otherwise.
  env["TZ"] = "XST-3XDT-4,M3.1.0/4,M4.1.0/5";
  const auto entry = [](std::int64_t start, const std::string& app) {
    return R"({"start_ms":)" + std::to_string(start) + R"(,"end_ms":)" + std::to_string(start + 600'000) +
           R"(,"app":")" + app + R"(","bundle":"","title":"x","dwell_s":600.0})" + "\n";
  };
  // 2026-03-01 has no 04:00: no entries, but its narrative still names people.
  write_file(screenlog() / "2026-03-01.jsonl", entry(1'772'344'800'000, "Skipped"));
  write_file(
      screenlog() / "2026-03-01.narrative.jsonl",
      R"({"from_ms":1772344800000,"to_ms":1772348400000,"engine":"extractive","narrative":"x","read":[],)"
      R"("people":["Anna Berg","Anna Berg"],"orgs":[],"figures":["7 km"],"apps":[],"attention_ms":0,"entries":0})"
      "\n");
  // On 2026-04-05 the day starts at the first 04:00 (00:00Z): 00:30Z is in it; 23:30Z the evening before,
  // 03:30 local on the 5th and so in that date's file, still belongs to the 4th.
  write_file(screenlog() / "2026-04-05.jsonl", entry(1'775'345'400'000, "Before") + entry(1'775'349'000'000, "Inside"));
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  ASSERT_TRUE(child.started());
  Driver d(child);
  const Json skipped = d.ask("screenlog_day", {{"date", "2026-03-01"}})["ok"];
  EXPECT_EQ(skipped["focus"].dump(), "[]");
  EXPECT_EQ(skipped["people"].dump(), R"(["Anna Berg"])");
  EXPECT_EQ(skipped["figures"].dump(), R"(["7 km"])");
  const Json repeated = d.ask("screenlog_day", {{"date", "2026-04-05"}})["ok"];
  ASSERT_EQ(repeated["focus"].size(), 1u);
  EXPECT_EQ(repeated["focus"][0]["app"], "Inside");
  const Json before = d.ask("screenlog_day", {{"date", "2026-04-04"}})["ok"];
  ASSERT_EQ(before["focus"].size(), 1u);
  EXPECT_EQ(before["focus"][0]["app"], "Before");
}

}  // namespace
