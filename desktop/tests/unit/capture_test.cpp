// The capture bar, the selection slots, the image encoding and the screenshot command over a scripted
// screen.

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attachments/intake.h"
#include "capture/capture_bar.h"
#include "capture/capture_image.h"
#include "capture/screenshot.h"
#include "meetings/notes.h"
#include "meetings/naming.h"
#include "pump.h"
#include "core_fixture.h"
#include "vory/base/base64.h"
#include "vory/base/clock.h"
#include "vory/base/log.h"
#include "vory/platform/fake_screen.h"

namespace vory::desktop {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

std::vector<Command> capture_rows() {
  std::vector<Command> rows;
  add_capture_bar_commands(rows);
  add_screenshot_commands(rows);
  return rows;
}

platform::Frame gradient(int w, int h, unsigned char alpha = 255) {
  platform::Frame f;
  f.width = w;
  f.height = h;
  f.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      char* p = f.rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<char>(x % 256);
      p[1] = static_cast<char>(y % 256);
      p[2] = static_cast<char>((x + y) % 256);
      p[3] = static_cast<char>(alpha);
    }
  return f;
}

// The JPEG of a data URL, checked to be baseline (a SOF0 frame header, no progressive SOF2).
platform::Frame decode_data_url(const std::string& url) {
  EXPECT_EQ(url.rfind(kJpegDataUrlPrefix, 0), 0u);
  std::optional<std::string> bytes = base64::decode(url.substr(kJpegDataUrlPrefix.size()));
  if (!bytes) {
    ADD_FAILURE() << "not Base64";
    return {};
  }
  EXPECT_NE(bytes->find("\xFF\xC0"), std::string::npos);
  EXPECT_EQ(bytes->find("\xFF\xC2"), std::string::npos);
  return platform::image_decode(*bytes);
}

TEST(CaptureSelection, ReadsObjectsAndArraysAndRefusesTheRest) {
  EXPECT_EQ(selection_from_json(Json::parse("[1,2,3,4,5,6]"), "c"), (Selection{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(selection_from_json(Json::parse(R"({"vh":6,"x":1.5,"y":2,"w":-3,"h":4,"vw":5})"), "c"),
            (Selection{1.5, 2, -3, 4, 5, 6}));
  const char* refused[] = {
      R"({"x":1,"y":2,"w":3,"h":4,"vw":5})",  // no vh
      R"("1,2,3,4,5,6")",                     // a string
      R"([1,2,3,4,5])",                       // five numbers
      R"([1,2,3,4,5,6,7])",
      R"([1,2,3,4,5,"6"])",
      R"({"x":1,"y":2,"w":3,"h":4,"vw":5,"vh":null})",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_THROW(selection_from_json(Json::parse(text), "capture_select_done"), ArgError);
  }
}

TEST(CaptureBar, PlacementCentresTheBarAtAFifthOfTheHeight) {
  shell::Display d;
  d.position = {1920, 0};
  d.size = {2560, 1440};
  d.scale = 1.25;
  const shell::Point p = capture_bar_position(d);
  EXPECT_DOUBLE_EQ(p.x, 2336);
  EXPECT_DOUBLE_EQ(p.y, 229.44);
}

class CaptureBarWindow : public ::testing::Test {
 protected:
  CaptureBarWindow() : harness_(capture_rows()) {
    shell::WindowProps bar;
    bar.label = "capture";
    bar.page = "capture.html";
    bar.size = {448, 198};
    bar.visible = false;
    EXPECT_TRUE(shell().create_window(bar));
    shell::Display left, right;
    left.size = right.size = {1920, 1080};
    right.position = {1920, 0};
    shell().set_displays({left, right});
    shell().listen([this](const shell::EmittedEvent& e) {
      if (e.window == "capture") events_.push_back(e.event);
    });
  }
  shell::HeadlessShell& shell() { return harness_.shell(); }
  bool visible() { return shell().window("capture")->visible; }

  testing::DispatchHarness harness_;
  std::vector<std::string> events_;
};

TEST_F(CaptureBarWindow, ShowPlacesOnThePointersMonitorOnceAndToggleHides) {
  shell().set_pointer(shell::PhysicalPoint{2500, 10});
  ASSERT_TRUE(harness_.call("capture_bar_show").is_ok());
  shell().run_pending();
  EXPECT_TRUE(visible());
  EXPECT_TRUE(shell().window("capture")->focused);
  EXPECT_EQ(shell().window("capture")->position->x, 1920 + 760 - 24);
  EXPECT_NEAR(shell().window("capture")->position->y, 1080 * 0.22 - 24, 0.5);  // the record keeps whole pixels
  EXPECT_EQ(events_, std::vector<std::string>{"capture:shown"});

  // Already visible: nothing moves, nothing is emitted.
  shell().set_pointer(shell::PhysicalPoint{10, 10});
  ASSERT_TRUE(harness_.call("capture_bar_show").is_ok());
  shell().run_pending();
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(shell().window("capture")->position->x, 1920 + 760 - 24);

  toggle_capture_bar(shell());
  EXPECT_FALSE(visible());
  toggle_capture_bar(shell());  // shown again, now under the pointer on the left monitor
  EXPECT_TRUE(visible());
  EXPECT_EQ(shell().window("capture")->position->x, 760 - 24);
  EXPECT_EQ(events_.size(), 2u);

  ASSERT_TRUE(harness_.call("capture_bar_hide").is_ok());
  shell().run_pending();
  EXPECT_FALSE(visible());
  EXPECT_FALSE(emit_to_capture_window(shell(), "bad event!"));
}

TEST_F(CaptureBarWindow, SelectCommandsOutsideAScreenshot) {
  auto frame = harness_.call("capture_select_frame");
  ASSERT_TRUE(frame.is_ok());
  EXPECT_TRUE(frame.value().is_null());
  // Nobody waits: accepted, nothing happens; a malformed selection is the argument error.
  EXPECT_TRUE(harness_.call("capture_select_done", Json{{"selection", Json::array({1, 2, 3, 4, 5, 6})}}).is_ok());
  EXPECT_TRUE(harness_.call("capture_select_done", Json{{"selection", nullptr}}).is_ok());
  EXPECT_FALSE(harness_.call("capture_select_done", Json::object()).is_ok());
  EXPECT_EQ(
      error_of(harness_.call("capture_select_done", Json{{"selection", "big"}})).rfind("invalid args `selection`", 0),
      0u);
  auto caps = harness_.call("capture_capabilities");
  EXPECT_EQ(caps.value().dump(), R"({"screenshot":true,"video":true,"video_in_webview":true})");
}

TEST(CaptureSelectionSlot, ANewerWaitEndsTheOlderWithoutASelection) {
  auto first = pending_selection_arm();
  auto second = pending_selection_arm();
  EXPECT_TRUE(first.is_closed());
  EXPECT_TRUE(pending_selection_send(Selection{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(second.try_recv(), std::optional<std::optional<Selection>>(Selection{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(pending_selection_send(std::nullopt));
}

TEST(CaptureImage, DownscaleSizesAndBaselineJpeg) {
  struct Case {
    int w, h;
    std::uint32_t max_side;
    int want_w, want_h;
  };
  const Case cases[] = {{1000, 50, 320, 320, 16},
                        {1, 5000, 320, 1, 320},
                        {300, 200, 320, 300, 200},
                        {320, 320, 320, 320, 320},
                        {5120, 2880, 3840, 3840, 2160}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto [w, h] = capture_fit_max_side(c.w, c.h, c.max_side);
    EXPECT_EQ(w, static_cast<std::uint32_t>(c.want_w));
    EXPECT_EQ(h, static_cast<std::uint32_t>(c.want_h));
    if (static_cast<long long>(c.w) * c.h > 1'000'000) continue;  // the size rule is enough for the big one
    const platform::Frame out = decode_data_url(capture_downscale_jpeg(gradient(c.w, c.h), c.max_side, 70));
    EXPECT_EQ(out.width, c.want_w);
    EXPECT_EQ(out.height, c.want_h);
  }
  // Alpha is dropped, not blended: a transparent red stays red.
  platform::Frame red = gradient(8, 8, 0);
  for (std::size_t i = 0; i < red.rgba.size(); i += 4) red.rgba.replace(i, 3, "\xFF\x00\x00", 3);
  const platform::Frame back = decode_data_url(capture_downscale_jpeg(red, 320, 90));
  EXPECT_GT(static_cast<unsigned char>(back.rgba[0]), 240);
  EXPECT_EQ(static_cast<unsigned char>(back.rgba[3]), 255);
  EXPECT_EQ(capture_downscale_jpeg(platform::Frame{}, 320, 70), "");
}

TEST(CaptureImage, GrabChecksSizeAndMakesPixelsOpaqueRgba) {
  platform::FakeScreen screen;
  screen.set_desktop(gradient(64, 32, 0));
  EXPECT_THROW(
      {
        try {
          capture_grab(screen, 0, 0, 16385, 1080);
        } catch (const platform::CaptureError& e) {
          EXPECT_STREQ(e.what(), "bad display size 16385x1080");
          throw;
        }
      },
      platform::CaptureError);
  EXPECT_THROW(capture_grab(screen, 0, 0, 0, 10), platform::CaptureError);
  EXPECT_TRUE(screen.grabs().empty());  // refused before the window system is asked
  const platform::Frame f = capture_grab(screen, 10, 4, 20, 8);
  ASSERT_EQ(f.rgba.size(), 20u * 8 * 4);
  EXPECT_EQ(static_cast<unsigned char>(f.rgba[0]), 10);  // red of (10, 4)
  EXPECT_EQ(static_cast<unsigned char>(f.rgba[1]), 4);
  EXPECT_EQ(static_cast<unsigned char>(f.rgba[3]), 255);
}

class CaptureSave : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  CaptureLayers layers_;
  int clipboard_writes_ = 0;
  CaptureSave() {
    layers_.clipboard_put_png = [this](std::string png, std::optional<std::string> bmp) {
      ++clipboard_writes_;
      EXPECT_EQ(png.substr(1, 3), "PNG");
      ASSERT_TRUE(bmp);
      EXPECT_EQ(bmp->substr(0, 2), "BM");
    };
  }
  // The saved picture's size, or none when nothing was saved.
  std::optional<std::pair<int, int>> save(const platform::Frame& frame, Selection s) {
    const fs::path png = dir_.path() / "cap.png";
    fs::remove(png);
    EXPECT_EQ(capture_save_selection(frame, s, png, layers_), std::nullopt);
    if (!fs::exists(png)) return std::nullopt;
    std::ifstream in(png, std::ios::binary);
    const platform::Frame f = platform::image_decode(std::string{std::istreambuf_iterator<char>(in), {}});
    return std::make_pair(f.width, f.height);
  }
};

TEST_F(CaptureSave, ScalesClampsAndRefusesTinyOrBrokenSelections) {
  const platform::Frame frame = gradient(300, 200);
  using Size = std::optional<std::pair<int, int>>;
  struct Case {
    const char* name;
    Selection s;
    Size want;
  };
  const Case cases[] = {
      {"scaled 150 %", {10, 10, 100, 100, 200, 133.33333333333334}, Size({150, 150})},
      {"negative sizes", {110, 110, -100, -100, 200, 133.33333333333334}, Size({150, 150})},
      {"partly outside", {250, 150, 100, 100, 300, 200}, Size({50, 50})},
      {"3 x 100", {0, 0, 3, 100, 300, 200}, std::nullopt},
      {"4 x 4", {0, 0, 4, 4, 300, 200}, Size({4, 4})},
      {"huge", {0, 0, 1e308, 1e308, 300, 200}, Size({300, 200})},
      {"huge negative", {0, 0, -1e308, -1e308, 300, 200}, std::nullopt},
      {"no viewport", {0, 0, 50, 50, 0, 200}, std::nullopt},
      {"infinite", {0, 0, std::numeric_limits<double>::infinity(), 50, 300, 200}, std::nullopt},
      {"outside entirely", {-500, -500, 100, 100, 300, 200}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save(frame, c.s), c.want);
  }
  EXPECT_EQ(clipboard_writes_, 5);
}

TEST_F(CaptureSave, AClipboardFailureIsLoggedAndTheFileStays) {
  log::LogCapture logs;
  layers_.clipboard_put_png = [](std::string, std::optional<std::string>) { throw std::runtime_error("busy"); };
  EXPECT_EQ(save(gradient(20, 20), {0, 0, 20, 20, 20, 20}), std::make_optional(std::make_pair(20, 20)));
  EXPECT_TRUE(
      logs.contains(log::Level::warn, kCaptureLogTarget, "[capture] screenshot not put on the clipboard: busy"));
  EXPECT_EQ(capture_save_selection(gradient(20, 20), {0, 0, 20, 20, 20, 20}, dir_.path() / "no" / "such.png", layers_),
            std::string(kScreenshotNotSaved));
}

TEST(CaptureFiles, IdsAndTheDailyCleanUp) {
  EXPECT_EQ(screenshot_id(WallTime(std::chrono::nanoseconds(0x1a2b)), 0xff), "cap-1a2b-ff");
  testing::TempDir dir;
  const WallTime now = std::chrono::system_clock::now();
  auto make = [&](const char* name, std::chrono::hours age) {
    std::ofstream(dir.path() / name) << "x";
    fs::last_write_time(dir.path() / name, std::chrono::file_clock::from_sys(now - age));
  };
  make("old.png", std::chrono::hours(25));
  make("young.png", std::chrono::hours(23));
  make("future.png", std::chrono::hours(-5));
  captures_clean(dir.path(), now);
  EXPECT_FALSE(fs::exists(dir.path() / "old.png"));
  EXPECT_TRUE(fs::exists(dir.path() / "young.png"));
  EXPECT_TRUE(fs::exists(dir.path() / "future.png"));
}

// The whole command over a scripted two-monitor screen, with the manual clock for its waits.
class ScreenshotCommand : public ::testing::Test {
 protected:
  ScreenshotCommand() : harness_(capture_rows()), clock_(1'700'000'000'000) {
    core_ = fixture_.manage(shell());
    layers_ = std::make_shared<CaptureLayers>();
    layers_->screen = screen_;
    layers_->clock = &clock_;
    layers_->clipboard_put_png = [this](std::string, std::optional<std::string>) { ++clipboard_writes_; };
    shell().manage(layers_);
    platform::Monitor a{"a", 0, 0, 400, 300, 1.0, true}, b{"b", 400, 0, 300, 200, 1.0, false};
    screen_->set_monitors({a, b});
    screen_->set_desktop(gradient(700, 300));
  }
  shell::HeadlessShell& shell() { return harness_.shell(); }
  fs::path captures() const { return fixture_.data_dir() / "captures"; }
  std::size_t files() const {
    std::error_code ec;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(captures(), ec), fs::directory_iterator()));
  }
  // Starts the command and runs the loop until the selection page could answer.
  std::future<shell::Response> start() {
    auto answer = testing::invoke_async(shell(), "capture_screenshot");
    EXPECT_TRUE(testing::pump_until(shell(), [&] {
      return shell().window("capture-select").has_value() ||
             answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    return answer;
  }

  testing::DispatchHarness harness_;
  testing::CoreFixture fixture_;
  ManualClock clock_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<platform::FakeScreen> screen_ = std::make_shared<platform::FakeScreen>();
  std::shared_ptr<CaptureLayers> layers_;
  int clipboard_writes_ = 0;
};

TEST_F(ScreenshotCommand, GrabsThePointersMonitorAndSavesTheSelection) {
  screen_->set_pointer(platform::PointerPosition{500, 100});
  auto answer = start();
  const auto select = shell().window("capture-select");
  ASSERT_TRUE(select);
  EXPECT_EQ(select->title, "Vory screenshot");
  EXPECT_EQ(select->page, "select.html");
  EXPECT_EQ(shell().outer_position("capture-select"), (shell::PhysicalPosition{400, 0}));
  EXPECT_EQ(screen_->grabs(), (std::vector<platform::FakeScreen::Rect>{{400, 0, 300, 200}}));
  // The selection window is made for each screenshot; it too notes the files dropped on it.
  shell::WindowEvent drop{shell::WindowEvent::Kind::FileDrop};
  drop.paths = {"/tmp/dropped.pdf"};
  shell().fire_window_event("capture-select", drop);
  EXPECT_EQ(core_->dropped_paths().take(), (std::vector<fs::path>{"/tmp/dropped.pdf"}));

  // The page's picture, then a second screenshot refused while this one runs.
  auto frame = harness_.call("capture_select_frame");
  EXPECT_EQ(decode_data_url(frame.value().get<std::string>()).width, 300);
  auto second = testing::invoke_async(shell(), "capture_screenshot");
  EXPECT_EQ(error_of(testing::pump_answer(shell(), second)), kScreenshotBusy);

  ASSERT_TRUE(harness_
                  .call("capture_select_done",
                        Json{{"selection", {{"x", 10}, {"y", 20}, {"w", 200}, {"h", 150}, {"vw", 300}, {"vh", 200}}}})
                  .is_ok());
  shell::Response r = testing::pump_answer(shell(), answer);
  ASSERT_TRUE(r.is_ok()) << error_of(r);
  const Json& v = r.value();
  const std::string id = v["id"];
  EXPECT_EQ(id.rfind("cap-", 0), 0u);
  EXPECT_EQ(v["name"].get<std::string>(), "Screenshot " + core::format_local_hhmm(clock_.now_ms()) + ".png");
  const platform::Frame preview = decode_data_url(v["preview"]);
  EXPECT_EQ(preview.width, 200);
  EXPECT_EQ(preview.height, 150);
  const auto entry = ScreenshotRegistry::find(id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, captures() / (id + ".png"));
  EXPECT_EQ(entry->mime, "image/png");
  EXPECT_TRUE(fs::exists(entry->path));
  EXPECT_EQ(clipboard_writes_, 1);
  EXPECT_FALSE(shell().window("capture-select"));
  EXPECT_TRUE(harness_.call("capture_select_frame").value().is_null());
}

TEST_F(ScreenshotCommand, CancelledTimedOutOrDroppedLeavesNothing) {
  // Cancelled in the page.
  auto answer = start();
  ASSERT_TRUE(harness_.call("capture_select_done", Json{{"selection", nullptr}}).is_ok());
  shell::Response r = testing::pump_answer(shell(), answer);
  ASSERT_TRUE(r.is_ok()) << error_of(r);
  EXPECT_TRUE(r.value().is_null());

  // No answer within the 120 s.
  answer = start();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(kSelectionWait);
  r = testing::pump_answer(shell(), answer);
  EXPECT_TRUE(r.is_ok() && r.value().is_null()) << error_of(r);
  EXPECT_FALSE(shell().window("capture-select"));

  // A selection under 4 × 4 frame pixels.
  answer = start();
  ASSERT_TRUE(harness_.call("capture_select_done", Json{{"selection", Json::array({0, 0, 3, 100, 400, 300})}}).is_ok());
  r = testing::pump_answer(shell(), answer);
  EXPECT_TRUE(r.is_ok() && r.value().is_null());

  // The grab fails.
  log::LogCapture logs;
  screen_->fail_grabs("no screen");
  answer = testing::invoke_async(shell(), "capture_screenshot");
  EXPECT_EQ(error_of(testing::pump_answer(shell(), answer)), kScreenshotNotTaken);
  EXPECT_TRUE(logs.contains(log::Level::warn, kCaptureLogTarget, "[capture] grab: no screen"));
  EXPECT_EQ(files(), 0u);

  // The busy flag is clear after all of them.
  screen_->fail_grabs(std::nullopt);
  answer = start();
  EXPECT_TRUE(shell().window("capture-select"));
  ASSERT_TRUE(harness_.call("capture_select_done", Json{{"selection", nullptr}}).is_ok());
  EXPECT_TRUE(testing::pump_answer(shell(), answer).is_ok());
  EXPECT_EQ(files(), 0u);
}

TEST_F(ScreenshotCommand, WithoutMonitorsThereIsNoScreenshot) {
  screen_->set_monitors({});
  auto answer = testing::invoke_async(shell(), "capture_screenshot");
  EXPECT_EQ(error_of(testing::pump_answer(shell(), answer)), kScreenshotNotTaken);
}

}  // namespace
}  // namespace vory::desktop
