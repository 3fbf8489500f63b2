#include "screenlog/condense.h"

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "daylog/daylog.h"
#include "screenlog/reader.h"
#include "vory/base/log.h"
#include "vory/testing/eventually.h"
#include "support.h"

namespace vory::core::screenlog_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The capture layer's input as the condensing step sees it: lines are kept; a reply can be fed back
// through the reader.
class RecordingInput final : public CaptureInput {
 public:
  explicit RecordingInput(std::shared_ptr<std::vector<std::string>> lines, std::shared_ptr<std::mutex> m)
      : lines_(std::move(lines)), mutex_(std::move(m)) {}
  bool write_all(std::string_view text) override {
    std::lock_guard lock(*mutex_);
    lines_->emplace_back(text);
    return true;
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
  std::shared_ptr<std::mutex> mutex_;
};

class CondenseTest : public ScreenlogTest {
 protected:
  CondenseTest() { shared->set_input(std::make_unique<RecordingInput>(lines, lines_mutex)); }

  std::shared_ptr<ScreenLogShared> shared = std::make_shared<ScreenLogShared>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> lines_mutex = std::make_shared<std::mutex>();
  ManualClock clock{kNine + 12 * 60 * kMin};

  void add(int n, std::int64_t from = kNine, std::string app = "Code") {
    for (int i = 0; i < n; ++i) {
      Entry e = entry(from + i * kMin, from + (i + 1) * kMin, app, "file " + std::to_string(i / 10));
      e.excerpt = "Invoice total $1,200.50. Ann from Acme wrote 31200 words.";
      screenlog_append_entry(data(), e);
    }
  }
  std::vector<Block> blocks() const { return screenlog_read_narrative(data(), "2026-03-10"); }
  std::int64_t mark() {
    std::lock_guard lock(shared->condensed_mutex);
    return shared->condensed_until_ms;
  }
  std::size_t line_count() {
    std::lock_guard lock(*lines_mutex);
    return lines->size();
  }
  json request(std::size_t i) {
    std::lock_guard lock(*lines_mutex);
    return json::parse(lines->at(i));
  }
  void reply(const json& r) { screenlog_reader_line(data(), *shared, r.dump()); }
  void on_device() {
    shared->hello_seen = true;
    shared->on_device_ready = true;
  }
};

TEST_F(CondenseTest, APassWritesAtMostSixBlocksOfEightyEntries) {
  auto notices = daylog_change_channel().subscribe();
  screenlog_condense(data(), *shared, clock.now_ms(), clock);
  EXPECT_TRUE(blocks().empty());
  EXPECT_FALSE(notices.try_recv());

  add(500);
  screenlog_condense(data(), *shared, clock.now_ms(), clock);
  const std::vector<Block> b = blocks();
  ASSERT_EQ(b.size(), 6u);
  for (const Block& x : b) {
    EXPECT_EQ(x.entries, 80u);
    EXPECT_EQ(x.engine, "extractive");
    EXPECT_EQ(x.attention_ms, 80 * 30'000);
    EXPECT_EQ(x.apps, (std::vector<AppTime>{{"Code", 80 * 30'000}}));
    EXPECT_EQ(x.figures, std::vector<std::string>{"$1,200.50"});
    EXPECT_TRUE(x.people.empty());
  }
  EXPECT_EQ(b[0].from_ms, kNine);
  EXPECT_EQ(b[0].to_ms, kNine + 80 * kMin);
  EXPECT_EQ(mark(), kNine + 480 * kMin);
  int seen = 0;
  while (auto n = notices.try_recv()) seen += n->has_value() && *n->value == "2026-03-10";
  EXPECT_EQ(seen, 6);
  EXPECT_TRUE(lines->empty());  // no greeting, no request

  screenlog_condense(data(), *shared, clock.now_ms(), clock);
  ASSERT_EQ(blocks().size(), 7u);
  EXPECT_EQ(blocks()[6].entries, 20u);
}

TEST_F(CondenseTest, TheOnDeviceNarrativeIsKeptOnlyAsFarAsTheWindowBearsItOut) {
  add(3);
  on_device();
  std::thread pass([&] { screenlog_condense(data(), *shared, clock.now_ms(), clock); });
  ASSERT_TRUE(testing::eventually([&] { return line_count() == 1; }));
  const std::string raw = [&] {
    std::lock_guard lock(*lines_mutex);
    return lines->at(0);
  }();
  EXPECT_TRUE(raw.starts_with(R"({"cmd":"condense","entries":[{"app":"Code","dwell_s":30.0,"excerpt":)")) << raw;
  const json req = json::parse(raw);
  EXPECT_EQ(req["from"], "09:00");
  EXPECT_EQ(req["to"], "09:03");
  EXPECT_EQ(req["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(req["entries"].size(), 3u);
  reply({{"t", "condensed"},
         {"id", req["id"]},
         {"ok", true},
         {"narrative", "The user read invoice 1,200.50 from Ann. It was sent in 2019."},
         {"read", {"Invoice for 31,200 words", "99 bottles"}},
         {"people", {"Ann", "Bob"}},
         {"orgs", {"Acme"}}});
  pass.join();
  ASSERT_EQ(blocks().size(), 1u);
  const Block b = blocks()[0];
  EXPECT_EQ(b.engine, "apple-on-device");
  EXPECT_EQ(b.narrative, "You read invoice 1,200.50 from Ann.");
  EXPECT_EQ(b.read, std::vector<std::string>{"Invoice for 31,200 words"});
  EXPECT_EQ(b.people, std::vector<std::string>{"Ann"});
  EXPECT_EQ(b.orgs, std::vector<std::string>{"Acme"});
}

TEST_F(CondenseTest, RefusedUngroundedAndLateRepliesFallBackToTheExtractiveSummary) {
  on_device();
  const struct {
    json reply;  // null: no reply at all; "ended": the capture layer ends while the pass waits
    std::vector<std::string> people;
    log::Level level;
    std::string logged;
  } rows[] = {
      {{{"ok", false}, {"why", "busy"}},
       {},
       log::Level::info,
       "screenlog: on-device condense unavailable (busy); using the extractive summary"},
      {{{"ok", true}, {"narrative", "Revenue hit 7 million."}, {"people", {"Ann"}}}, {"Ann"}, log::Level::info, ""},
      {nullptr, {}, log::Level::warn, "screenlog: condense reply timed out"},
      {"ended", {}, log::Level::warn, "screenlog: condense reply timed out"},
  };
  std::int64_t from = kNine;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply.dump());
    log::LogCapture logs;
    add(2, from);
    const std::size_t before = line_count();
    std::thread pass([&] { screenlog_condense(data(), *shared, clock.now_ms(), clock); });
    ASSERT_TRUE(testing::eventually([&] { return line_count() == before + 1; }));
    if (row.reply.is_null()) {
      clock.advance(90s);
    } else if (row.reply == "ended") {
      std::map<std::string, Sender<CondenseReply>> senders;
      MutexLock lock(shared->waiters_mutex);
      senders.swap(shared->condense_waiters);
    } else {
      json r = row.reply;
      r["t"] = "condensed";
      r["id"] = request(before)["id"];
      reply(r);
    }
    pass.join();
    const Block b = blocks().back();
    EXPECT_EQ(b.engine, "extractive");
    EXPECT_EQ(b.narrative, "Code, mostly \"file 0\".");
    EXPECT_EQ(b.people, row.people);
    std::vector<std::string> logged;
    for (const log::LogCapture::Record& r : logs.records()) {
      if (r.target == kScreenlogTarget) logged.push_back(r.message);
    }
    EXPECT_EQ(logged, row.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.logged});
    if (!row.logged.empty()) EXPECT_TRUE(logs.contains(row.level, kScreenlogTarget, row.logged));
    from += 10 * kMin;
  }
  EXPECT_TRUE(shared->condense_waiters.empty());
}

TEST_F(CondenseTest, OfTwoPassesOverOneWindowOnlyTheFirstWrites) {
  add(3);
  on_device();
  std::thread timer_pass([&] { screenlog_condense(data(), *shared, clock.now_ms(), clock); });
  ASSERT_TRUE(testing::eventually([&] { return line_count() == 1; }));
  // The closing pass runs while the timer pass waits for its reply.
  shared->on_device_ready = false;
  screenlog_condense(data(), *shared, clock.now_ms(), clock);
  ASSERT_EQ(blocks().size(), 1u);
  reply({{"t", "condensed"}, {"id", request(0)["id"]}, {"ok", true}, {"narrative", "You edited code."}});
  timer_pass.join();
  ASSERT_EQ(blocks().size(), 1u);
  EXPECT_EQ(blocks()[0].engine, "extractive");
}

TEST_F(CondenseTest, DeletionMarksAndWriteFailuresDecideWhatIsWrittenAndWhereTheMarkGoes) {
  add(2);
  screenlog_forget_day(data(), "2026-03-10", kNine + 5 * kMin);  // later than the window's end
  add(2, kNine + 6 * kMin);
  screenlog_condense(data(), *shared, clock.now_ms(), clock);
  ASSERT_EQ(blocks().size(), 1u);  // only the entries written after the deletion
  EXPECT_EQ(blocks()[0].from_ms, kNine + 6 * kMin);

  add(2, kNine + 20 * kMin);
  screenlog_forget_all(data(), kNine + 30 * kMin);
  add(1, kNine + 30 * kMin);
  // The clear took the entries before it; the one after it is condensed.
  screenlog_condense(data(), *shared, clock.now_ms(), clock);
  EXPECT_EQ(mark(), kNine + 31 * kMin);

  // A narrative file that cannot be written leaves the mark, so the same window comes again.
  add(2, kNine + 40 * kMin);
  const fs::path narrative = folder() / "2026-03-10.narrative.jsonl";
  fs::remove(narrative);
  fs::create_directory(narrative);
  screenlog_condense(data(), *shared, clock.now_ms(), clock);
  EXPECT_EQ(mark(), kNine + 31 * kMin);
  fs::remove(narrative);
  screenlog_condense(data(), *shared, clock.now_ms(), clock);
  ASSERT_EQ(blocks().size(), 1u);
  EXPECT_EQ(blocks()[0].from_ms, kNine + 40 * kMin);
  EXPECT_EQ(mark(), kNine + 42 * kMin);
}

}  // namespace
}  // namespace vory::core::screenlog_test
