// The screen log through the built program's JSON lines: the status without a capture layer, and with the
// scriptable fake capture layer the stored lines, its input, the closing condense pass and the day-log
// commands that remove screen-log files.

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "daylog/daylog.h"
#include "screenlog/screenlog.h"
#include "vory/platform/identity.h"
#include "vory/testing/eventually.h"
#include "vory_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vory::desktop::test::Child;
using vory::desktop::test::children_of;
using vory::desktop::test::Driver;
using vory::desktop::test::EnvOverrides;
using Json = nlohmann::ordered_json;

using vory::desktop::test::read_file;
using vory::desktop::test::write_file;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether a process with this id is still there (a zombie counts as gone).
// A zone in which it is now past noon and before one: the tests write entries up to 20 minutes old and read
// them back from today's file, which just after midnight would be yesterday's. The program and this process
// read the day in the same zone.
std::string noon_zone() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // POSIX zones give the hours to add to local time for UTC.
  return "VST" + std::to_string(utc.tm_hour - 12);
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class VoryScreenlog : public ::testing::Test {
 protected:
  VoryScreenlog() {
    char tmpl[] = "/tmp/vory-screenlog-XXXXXX";
    home = ::mkdtemp(tmpl);
    env = vory::desktop::test::unsigned_headless_env(home);
    const std::string zone = noon_zone();
    env["TZ"] = zone;
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
    env["VORY_FAKE_CAPTURE_SCRIPT"] = (home / "script").string();
    env["VORY_FAKE_CAPTURE_RECORD"] = (home / "record").string();
  }
  ~VoryScreenlog() override { fs::remove_all(home); }
  fs::path data() const { return home / "data" / std::string(vory::platform::kApplicationIdentifier); }
  fs::path screenlog() const { return data() / "screenlog"; }
  static std::string today() { return vory::core::daylog_local_day(now_ms()); }

  // A `screenlog:status` event with that state among the events from `from` on, reading for up to `limit`.
  static bool wait_state(Driver& d, const std::string& state, std::chrono::seconds limit, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (std::size_t i = from; i < d.events.size(); ++i) {
        if (d.events[i]["event"] == "screenlog:status" && d.events[i]["payload"]["state"] == state) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      d.wait_event("screenlog:none", 1s);  // gathers what arrives meanwhile
    }
  }
  // The entries of every day file, and the number of complete lines in them.
  std::pair<std::size_t, std::size_t> stored() const {
    std::size_t entries = 0, lines = 0;
    for (const std::string& day : vory::core::list_jsonl_files(screenlog())) {
      entries += vory::core::screenlog_read_items(data(), day).size();
      const std::string text = read_file(screenlog() / (day + ".jsonl"));
      lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    return {entries, lines};
  }
  std::size_t blocks() const {
    std::size_t n = 0;
    for (const std::string& day : vory::core::list_jsonl_files(screenlog()))
      n += vory::core::screenlog_read_narrative(data(), day).size();
    return n;
  }

  fs::path home;
  EnvOverrides env;
};

TEST_F(VoryScreenlog, WithoutACaptureLayerTheStatusFollowsTheSwitches) {
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  ASSERT_TRUE(child.started());
  Driver d(child);
  const Json status = d.ask("screenlog_status")["ok"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "missing", "ax", "screen", "model", "restarts", "last_entry_ms",
                                            "entries", "cpu", "rss_mb"}));
  EXPECT_EQ(status.dump(),
            R"({"state":"off","missing":[],"ax":false,"screen":false,"model":"","restarts":0,"last_entry_ms":null,)"
            R"("entries":0,"cpu":0.0,"rss_mb":0.0})");
  ASSERT_TRUE(wait_state(d, "unavailable", 2s));

  EXPECT_EQ(d.ask("screenlog_set_paused", {{"on", true}})["ok"], nullptr);
  ASSERT_TRUE(wait_state(d, "paused", 5s));
  EXPECT_EQ(d.ask("screenlog_set_paused", {{"on", "yes"}}).contains("err"), true);
  EXPECT_EQ(d.ask("screenlog_set_paused", {{"on", false}})["ok"], nullptr);
  ASSERT_TRUE(d.ask("prefs_set", {{"prefs", {{"screen_activity", false}}}}).contains("ok"));
  ASSERT_TRUE(wait_state(d, "off", 5s, d.events.size()));
  EXPECT_TRUE(children_of(child.pid()).empty());
  EXPECT_EQ(d.ask("screenlog_status")["ok"]["state"], "off");
}

TEST_F(VoryScreenlog, TheFakeCaptureLayerIsSupervisedAndWhatItSeesIsStored) {
  const std::int64_t t = now_ms() - 20 * 60'000;
  const auto entry = [](std::int64_t start, std::string title, std::string extra = "") {
    return R"(emit {"t":"entry","start_ms":)" + std::to_string(start) + R"(,"end_ms":)" +
           std::to_string(start + 30'000) + R"(,"app":"Editor","bundle":"editor","title":")" + title +
           R"(","dwell_s":30,"source":"ax")" + extra + "}\n";
  };
  write_file(home / "script", R"(emit {"t":"hello","ax":true,"screen":true,"model":"none"})"
                              "\n" +
                                  entry(t, "notes 4111 1111 1111 1111") +
                                  entry(t + 60'000, "notes 4111 1111 1111 1111", R"(,"excerpt":"a\nb")") +
                                  entry(t + 10 * 60'000, "other"));
  env["VORY_CAPTURE_LAYER"] = VORY_FAKE_CAPTURE_PATH;
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  ASSERT_TRUE(child.started());
  Driver d(child);
  ASSERT_TRUE(wait_state(d, "running", 10s));
  ASSERT_TRUE(d.ask("prefs_set", {{"prefs", {{"screen_activity_excluded", {"Slack"}}}}}).contains("ok"));
  const fs::path items = screenlog() / (today() + ".jsonl");
  ASSERT_TRUE(vory::testing::eventually([&] { return fs::exists(items); })) << child.err();
  ASSERT_TRUE(
      vory::testing::eventually([&] { return read_file(home / "record").find("Slack") != std::string::npos; }, 5s));

  std::string out;
  EXPECT_EQ(child.finish_reading(out, 20s), 0);
  // Merged, redacted, and the open entry written at the end.
  vory::core::Entry merged;
  merged.start_ms = t;
  merged.end_ms = t + 90'000;
  merged.app = "Editor";
  merged.bundle = "editor";
  merged.title = "notes [number redacted]";
  merged.dwell_s = 60;
  merged.source = "ax";
  merged.excerpt = "a\nb";
  vory::core::Entry other = merged;
  other.start_ms = t + 10 * 60'000;
  other.end_ms = other.start_ms + 30'000;
  other.title = "other";
  other.dwell_s = 30;
  other.excerpt = "";
  EXPECT_EQ(read_file(items),
            vory::core::screenlog_entry_json(merged) + "\n" + vory::core::screenlog_entry_json(other) + "\n");

  const std::string record = read_file(home / "record");
  const std::string lock = (screenlog() / ".capture.lock").string();
  EXPECT_TRUE(record.starts_with("argv: --lock " + lock + "\n")) << record;
  EXPECT_NE(record.find("{\"cmd\":\"config\",\"excluded\":[]}\n{\"cmd\":\"config\",\"excluded\":[\"Slack\"]}\n"),
            std::string::npos)
      << record;
  EXPECT_TRUE(record.ends_with("{\"cmd\":\"quit\"}\n")) << record;

  const std::vector<vory::core::Block> blocks = vory::core::screenlog_read_narrative(data(), today());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].engine, "extractive");
  EXPECT_EQ(blocks[0].entries, 2u);
  EXPECT_EQ(blocks[0].narrative, "Editor, mostly \"notes [number redacted]\" and \"other\".");
  // This block is condensed by the exit handler, so its change notice races the process's own end and is
  // not looked for here; the condensing tests check that every written block sends one.
}

TEST_F(VoryScreenlog, AfterAKillEveryCompleteLineReadsBackAndNoCaptureProcessIsLeft) {
  write_file(home / "script", R"(emit {"t":"hello"})"
                              "\nstream 100000 2\n");
  env["VORY_CAPTURE_LAYER"] = VORY_FAKE_CAPTURE_PATH;
  pid_t fake = 0;
  {
    Child child({VORY_EXECUTABLE, "--headless"}, env);
    ASSERT_TRUE(child.started());
    Driver d(child);
    ASSERT_TRUE(wait_state(d, "running", 10s));
    ASSERT_TRUE(vory::testing::eventually([&] { return stored().first > 10; }));
    const std::string record = read_file(home / "record");
    fake = static_cast<pid_t>(std::stol(record.substr(record.find("pid: ") + 5)));
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  }
  // The fake sees the end of its input and goes.
  EXPECT_TRUE(vory::testing::eventually([&] { return !process_alive(fake); }));

  const auto [entries, lines] = stored();
  EXPECT_GT(entries, 10u);
  EXPECT_EQ(entries, lines);
  std::vector<vory::core::Entry> before;
  for (const std::string& day : vory::core::list_jsonl_files(screenlog())) {
    for (vory::core::Entry& e : vory::core::screenlog_read_items(data(), day)) before.push_back(std::move(e));
  }
  std::sort(before.begin(), before.end(), [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });

  // A block condensed before the restart is not condensed again.
  vory::core::Block b;
  b.from_ms = before.front().start_ms;
  b.to_ms = before.back().end_ms;
  b.engine = "extractive";
  b.narrative = "Editor.";
  write_file(vory::core::screenlog_narrative_path(data(), vory::core::daylog_local_day(b.from_ms)),
             vory::core::screenlog_block_json(b) + "\n");
  fs::remove(home / "script");  // the next capture layer says nothing
  Child again({VORY_EXECUTABLE, "--headless"}, env);
  ASSERT_TRUE(again.started());
  Driver d(again);
  EXPECT_EQ(d.ask("screenlog_status")["ok"]["entries"], 0);
  std::string out;
  EXPECT_EQ(again.finish_reading(out, 20s), 0);
  EXPECT_EQ(stored().first, entries);
  EXPECT_EQ(blocks(), 1u);
}

// The pids the fake recorded for the processes it started.
std::vector<pid_t> spawned(const std::string& record) {
  std::vector<pid_t> out;
  for (std::size_t at = record.find("spawned: "); at != std::string::npos; at = record.find("spawned: ", at + 1))
    out.push_back(static_cast<pid_t>(std::stol(record.substr(at + 9))));
  return out;
}

TEST_F(VoryScreenlog, ACaptureLayerWhoseChildrenHoldItsPipesStillPausesAndEndsInTime) {
  // One helper stays in the capture layer's process group, one leaves it; both hold its output pipes.
  write_file(home / "script", R"(emit {"t":"hello"})"
                              "\nspawn exec sleep 60\nspawn exec setsid sleep 60\n");
  env["VORY_CAPTURE_LAYER"] = VORY_FAKE_CAPTURE_PATH;
  std::vector<pid_t> helpers;
  const auto kill_helpers = [&] {
    helpers = spawned(read_file(home / "record"));
    for (pid_t p : helpers) ::kill(p, SIGKILL);
  };
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  ASSERT_TRUE(child.started());
  Driver d(child);
  ASSERT_TRUE(wait_state(d, "running", 10s));
  ASSERT_TRUE(vory::testing::eventually([&] { return spawned(read_file(home / "record")).size() == 2; }));
  const std::vector<pid_t> first = spawned(read_file(home / "record"));

  // A tick (2 s), then the capture layer quits at once: nothing here waits for the helpers.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(d.ask("screenlog_set_paused", {{"on", true}})["ok"], nullptr);
  const bool paused = wait_state(d, "paused", 10s);
  const auto pause_took = std::chrono::steady_clock::now() - t0;
  if (!paused) kill_helpers();
  ASSERT_TRUE(paused);
  EXPECT_LT(pause_took, 4500ms);
  // The helper in its group went with it; the one that left is not the program's to end.
  EXPECT_TRUE(vory::testing::eventually([&] { return !process_alive(first[0]); }, 3s));
  EXPECT_TRUE(process_alive(first[1]));

  // Running again, the exit is bounded as well.
  const std::size_t from = d.events.size();
  ASSERT_EQ(d.ask("screenlog_set_paused", {{"on", false}})["ok"], nullptr);
  ASSERT_TRUE(wait_state(d, "running", 10s, from));
  ASSERT_TRUE(vory::testing::eventually([&] { return spawned(read_file(home / "record")).size() == 4; }));
  t0 = std::chrono::steady_clock::now();
  std::string out;
  const int code = child.finish_reading(out, 20s);
  const auto exit_took = std::chrono::steady_clock::now() - t0;
  const pid_t second_in_group = spawned(read_file(home / "record"))[2];
  const bool in_group_left = vory::testing::eventually([&] { return !process_alive(second_in_group); }, 3s);
  kill_helpers();
  EXPECT_EQ(code, 0);
  EXPECT_LT(exit_took, 5s);
  EXPECT_TRUE(in_group_left);
}

TEST_F(VoryScreenlog, TheStartKeepsTheThirtyNewestDayFilesAndEveryOtherFile) {
  // 32 days of March; their narratives, a name that is no date and the lock file are not day files.
  for (int day = 1; day <= 32; ++day) {
    const std::string name = day <= 31 ? fmt::format("2026-03-{:02}", day) : std::string("2026-04-01");
    write_file(screenlog() / (name + ".jsonl"), "x\n");
    write_file(screenlog() / (name + ".narrative.jsonl"), "x\n");
  }
  write_file(screenlog() / "2026-13-01.jsonl", "x\n");
  write_file(screenlog() / ".capture.lock", "");
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  ASSERT_TRUE(child.started());
  Driver d(child);
  (void)d.ask("screenlog_status");  // the start has run
  EXPECT_FALSE(fs::exists(screenlog() / "2026-03-01.jsonl"));
  EXPECT_FALSE(fs::exists(screenlog() / "2026-03-02.jsonl"));
  EXPECT_TRUE(fs::exists(screenlog() / "2026-03-03.jsonl"));
  EXPECT_TRUE(fs::exists(screenlog() / "2026-04-01.jsonl"));
  EXPECT_TRUE(fs::exists(screenlog() / "2026-03-01.narrative.jsonl"));
  EXPECT_TRUE(fs::exists(screenlog() / "2026-13-01.jsonl"));
  EXPECT_TRUE(fs::exists(screenlog() / ".capture.lock"));
  std::string out;
  EXPECT_EQ(child.finish_reading(out, 20s), 0);
}

TEST_F(VoryScreenlog, AClearWhoseListingFailsPartWayIsAFailure) {
  for (int day = 1; day <= 6; ++day) write_file(screenlog() / fmt::format("2026-03-{:02}.jsonl", day), "x\n");
  write_file(data() / "daylog" / "2026-03-01.md", "# 2026-03-01\n\n");
  // The screen-log folder's listing fails after two entries, as on a failing disk.
  env["LD_PRELOAD"] = VORY_FAIL_READDIR_PATH;
  env["VORY_FAIL_READDIR_DIR"] = "/screenlog";
  // A sanitizer build wants its runtime first; the shim does not care where it comes.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  ASSERT_TRUE(child.started());
  Driver d(child);
  EXPECT_EQ(d.ask("daylog_clear")["err"], "Input/output error");
  std::size_t left = 0;
  for (int day = 1; day <= 6; ++day) left += fs::exists(screenlog() / fmt::format("2026-03-{:02}.jsonl", day));
  EXPECT_GT(left, 0u);
  // The day log is erased all the same: the screen log's failure keeps none of it.
  EXPECT_FALSE(fs::exists(data() / "daylog" / "2026-03-01.md"));
  std::string out;
  EXPECT_EQ(child.finish_reading(out, 20s), 0);
}

TEST_F(VoryScreenlog, DeletingAndClearingTheDayLogRemoveTheScreenLogFiles) {
  for (const char* name : {"2026-03-09.jsonl", "2026-03-09.narrative.jsonl", "2026-03-10.jsonl",
                           "2026-03-10.narrative.jsonl", "x.jsonl", ".capture.lock"})
    write_file(screenlog() / name, "x\n");
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  ASSERT_TRUE(child.started());
  Driver d(child);
  EXPECT_EQ(d.ask("daylog_delete", {{"date", "2026-03-10"}})["ok"], nullptr);
  EXPECT_FALSE(fs::exists(screenlog() / "2026-03-10.jsonl"));
  EXPECT_FALSE(fs::exists(screenlog() / "2026-03-10.narrative.jsonl"));
  EXPECT_TRUE(fs::exists(screenlog() / "2026-03-09.jsonl"));
  EXPECT_EQ(d.ask("daylog_delete", {{"date", "2026-3-9"}})["err"], "not a date: 2026-3-9");
  EXPECT_EQ(d.ask("daylog_clear")["ok"], nullptr);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(screenlog())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".capture.lock"});
}

}  // namespace
