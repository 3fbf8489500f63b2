#include "daylog/builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "vory/base/clock.h"
#include "vory/platform/fake_capture.h"
#include "vory/platform/fake_ocr.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

using vory::testing::TempDir;
namespace fs = std::filesystem;
constexpr std::int64_t kSec = 1000;
constexpr std::int64_t kMin = 60'000;

void zone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

std::int64_t at(const char* day, const char* hhmm) { return *daylog_parse_hhmm(day, hhmm); }

FrontmostWindow win(std::string app, std::string title, std::uint32_t pid = 100) {
  return {app, app, std::move(title), pid};
}

// A builder over scripted layers, cycled every five seconds of simulated time.
struct Rig {
  TempDir dir;
  std::optional<FrontmostWindow> front;
  DaylogBuilderLayers::Presence presence;
  bool enabled = true;
  bool capture_layer = false;  // the screen log's capture layer is running
  std::vector<std::string> excluded;
  std::shared_ptr<platform::FakeWindowCapture> capture = std::make_shared<platform::FakeWindowCapture>();
  platform::FakeTextReader reader;
  std::int64_t now = 0;
  std::unique_ptr<DaylogBuilder> builder;

  explicit Rig(std::int64_t start) : now(start) {
    DaylogBuilderLayers l;
    l.frontmost = [this] { return front; };
    l.presence = [this] { return presence; };
    l.settings = [this] { return std::pair{enabled, excluded}; };
    l.capture_layer_running = [this] { return capture_layer; };
    l.capture = capture;
    l.jpeg = [](const platform::Frame& f, int w, int q) { return platform::frame_to_jpeg(f, w, q); };
    l.ocr = [this](const fs::path& p) { return reader.read_image_file(p); };
    builder = std::make_unique<DaylogBuilder>(dir.path(), std::move(l), 4242);
  }
  // Cycles for `ms` with the current window, one cycle every five seconds.
  void run(std::int64_t ms) {
    for (std::int64_t end = now + ms; now < end;) {
      now += 5 * kSec;
      builder->cycle(now);
    }
  }
  std::vector<DayLogEntry> day(const std::string& d) { return daylog_read_day(dir.path(), d); }
};

TEST(DaylogBuilder, StretchLengthsInterruptionsAndSwitches) {
  zone("UTC0");
  const char* d = "2026-03-09";
  Rig r(at(d, "09:00"));
  r.front = win("editor", "a.txt - Editor");
  r.run(55 * kSec);  // samples over 55 s: too short
  r.front = win("other", "x");
  r.run(3 * kMin);
  EXPECT_TRUE(r.day(d).empty());
  // The other window's group has run three minutes and is current now; it is written once it ends.
  r.front.reset();
  r.run(3 * kMin);
  auto e = r.day(d);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].label, "other");

  // A long stretch with one stray sample in between stays one entry; the switch-over's second group
  // starts at its own first sample.
  Rig s(at(d, "10:00"));
  s.front = win("editor", "a.txt - Editor");
  s.run(2 * kMin);
  s.front = win("chat", "x");
  s.run(5 * kSec);
  s.front = win("editor", "b.txt - Editor");
  s.run(2 * kMin);
  const std::int64_t switch_at = s.now;
  s.front = win("writer", "doc");
  s.run(3 * kMin);
  e = s.day(d);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].label, "editor");
  EXPECT_EQ(e[0].start_ms, at(d, "10:00"));  // minute precision of the file
  EXPECT_EQ(e[0].end_ms, at(d, "10:04"));
  ASSERT_TRUE(s.builder->current());
  EXPECT_EQ(s.builder->current()->start_ms, switch_at + 5 * kSec);
}

TEST(DaylogBuilder, IdlePrivacyAndTheSetting) {
  zone("UTC0");
  const char* d = "2026-03-09";
  Rig r(at(d, "09:00"));
  r.front = win("writer", "doc");
  r.presence.idle_ms = 180 * kSec;
  r.run(kMin);
  EXPECT_FALSE(r.builder->current());
  r.front = win("spotify", "Song");  // media keeps its samples while idle
  r.run(10 * kSec);
  EXPECT_TRUE(r.builder->current());
  r.presence.locked = true;  // the lock screen is in front
  r.builder->flush();
  r.run(10 * kSec);
  EXPECT_FALSE(r.builder->current());
  r.presence = {};
  for (const FrontmostWindow& w : {win("keepassxc", "db"), win("chromium", "New Incognito Tab - Chromium"),
                                   win("vory", "strip"), win("code", "mine", 4242)}) {
    r.front = w;
    r.run(10 * kSec);
    EXPECT_FALSE(r.builder->current()) << w.app_name;
  }
  r.excluded = {"Writer"};
  r.front = win("writer", "doc");
  r.run(10 * kSec);
  EXPECT_FALSE(r.builder->current());
  r.excluded.clear();
  r.run(90 * kSec);
  // Turning screen activity off writes the stretch at once and stops sampling.
  r.enabled = false;
  r.run(5 * kSec);
  EXPECT_EQ(r.day(d).size(), 1u);
  EXPECT_FALSE(r.builder->current());
  r.run(kMin);
  EXPECT_FALSE(r.builder->current());
}

TEST(DaylogBuilder, TitleCounts) {
  zone("UTC0");
  ScreenGroup g;
  g.start_ms = 0;
  for (const char* t : {"a", "b", "A ", "c", "b", "d", "e", "a", "f"}) {
    g.title = t;
    daylog_group_add_title(g);
  }
  auto e = daylog_group_close(g, kMin);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->titles, (std::vector<std::string>{"a", "b"}));
  ScreenGroup once;
  for (const char* t : {"x", "y"}) {
    once.title = t;
    daylog_group_add_title(once);
  }
  EXPECT_EQ(daylog_group_close(once, kMin)->titles, (std::vector<std::string>{"x"}));
  EXPECT_FALSE(daylog_group_close(once, kMin - 1));
}

TEST(DaylogBuilder, MidnightInBerlin) {
  for (const char* tz : {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    zone(tz);
    Rig r(at("2026-03-09", "23:58"));
    r.front = win("editor", "plan - Editor");
    r.run(4 * kMin);
    r.front.reset();
    r.run(3 * kMin);
    const auto before = r.day("2026-03-09");
    const auto after = r.day("2026-03-10");
    ASSERT_EQ(before.size(), 1u) << tz;
    ASSERT_EQ(after.size(), 1u) << tz;
    EXPECT_EQ(daylog_local_hhmm(before[0].end_ms), "23:59");
    EXPECT_EQ(after[0].start_ms, at("2026-03-10", "00:00"));
    EXPECT_EQ(after[0].titles, before[0].titles);
  }
}

platform::Frame plain_frame(int w, int h) {
  platform::Frame f;
  f.width = w;
  f.height = h;
  f.rgba.assign(static_cast<std::size_t>(w) * h * 4, '\x7f');
  return f;
}

TEST(DaylogBuilder, OcrDetail) {
  zone("UTC0");
  const char* d = "2026-03-09";
  Rig r(at(d, "09:00"));
  r.reader.set_text("Invoice INV-20931 for PO# 4500123 and PO 4500999, container CSQU3054383");
  r.capture->set_windows({{1, 100, "Orders - Chromium", 800, 600},
                          {2, 100, "tiny", 100, 100},
                          {3, 100, "(12) Feed | Site - Chromium", 1400, 900},
                          {4, 200, "Feed", 1400, 900}},
                         {{1, plain_frame(800, 600)}, {3, plain_frame(1400, 900)}});
  r.front = win("chromium", "(12) Feed | Site - Chromium");
  r.run(kMin);
  EXPECT_TRUE(r.capture->captured().empty());  // 55 s since the first sample
  r.run(5 * kSec);
  ASSERT_TRUE(r.builder->current());
  EXPECT_EQ(r.capture->captured(), (std::vector<std::uint64_t>{3}));
  ASSERT_EQ(r.reader.reads().size(), 1u);
  EXPECT_TRUE(r.reader.reads()[0].second);              // the image existed while read
  EXPECT_FALSE(fs::exists(r.reader.reads()[0].first));  // and is gone since
  EXPECT_EQ(r.builder->current()->detail, "invoice, PO# 4500123, PO 4500999");
  r.run(kMin);
  EXPECT_EQ(r.reader.reads().size(), 1u);  // once per group
  r.front.reset();
  r.run(3 * kMin);
  ASSERT_EQ(r.day(d).size(), 1u);
  EXPECT_EQ(r.day(d)[0].label, "Site");
  EXPECT_EQ(r.day(d)[0].detail, "invoice, PO# 4500123, PO 4500999");

  // The window whose title matches is private: nothing is captured. A media group is never read.
  Rig p(at(d, "10:00"));
  p.reader.set_text("x");
  p.capture->set_windows({{5, 100, "Feed - Incognito - Chromium", 800, 600}}, {{5, plain_frame(800, 600)}});
  p.front = win("chromium", "Feed - Chromium");
  p.run(70 * kSec);
  EXPECT_TRUE(p.capture->captured().empty());
  EXPECT_TRUE(p.builder->current()->ocr_tried);
  Rig m(at(d, "10:00"));
  m.capture->set_windows({{6, 100, "Song", 800, 600}}, {{6, plain_frame(800, 600)}});
  m.front = win("spotify", "Song");
  m.run(70 * kSec);
  EXPECT_TRUE(m.capture->captured().empty());
  // A window closed before its capture ends the attempt.
  Rig c(at(d, "10:00"));
  c.capture->set_windows({{7, 100, "doc", 800, 600}});
  c.front = win("writer", "doc");
  c.run(70 * kSec);
  EXPECT_EQ(c.capture->captured(), (std::vector<std::uint64_t>{7}));
  EXPECT_TRUE(c.reader.reads().empty());
  // While the screen log's capture layer runs it covers the screen: the builder captures nothing itself.
  Rig live(at(d, "10:00"));
  live.capture_layer = true;
  live.reader.set_text("Invoice INV-20931");
  live.capture->set_windows({{8, 100, "doc", 800, 600}}, {{8, plain_frame(800, 600)}});
  live.front = win("writer", "doc");
  live.run(70 * kSec);
  EXPECT_TRUE(live.capture->captured().empty());
  EXPECT_TRUE(live.reader.reads().empty());
  ASSERT_TRUE(live.builder->current());
  EXPECT_EQ(live.builder->current()->detail, std::nullopt);
}

TEST(DaylogBuilder, ThreadStopsOnRequestAndOnClose) {
  zone("UTC0");
  ManualClock clock(at("2026-03-09", "09:00"));
  TempDir dir;
  DaylogBuilderLayers l;
  l.frontmost = [] { return std::optional<FrontmostWindow>(win("editor", "a")); };
  DaylogBuilder builder(dir.path(), l, 1);
  auto [stop_tx, stop_rx] = unbounded_channel<WorkerReply>();
  std::thread t([&] { daylog_builder_run(builder, stop_rx, clock); });
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::seconds(5));
  }
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  auto [reply_tx, reply_rx] = unbounded_channel<WorkerStopAck>();
  ASSERT_TRUE(stop_tx.send(std::move(reply_tx)));
  EXPECT_TRUE(reply_rx.recv_blocking_for(std::chrono::seconds(5)));
  t.join();
  EXPECT_EQ(daylog_read_day(dir.path(), "2026-03-09").size(), 1u);

  // A closed channel ends the thread without writing.
  TempDir dir2;
  DaylogBuilder b2(dir2.path(), l, 1);
  auto [tx2, rx2] = unbounded_channel<WorkerReply>();
  std::thread t2([&] { daylog_builder_run(b2, rx2, clock); });
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::seconds(5));
  }
  { auto gone = std::move(tx2); }
  t2.join();
  EXPECT_TRUE(daylog_read_day(dir2.path(), "2026-03-09").empty());
}

}  // namespace
}  // namespace vory::core
