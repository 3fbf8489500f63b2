// The capture commands through `vory --headless`: a screenshot of a fixture picture, a recording posted
// as raw bodies, and the bug-report commands.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "capture/capture_image.h"
#include "vory/base/base64.h"
#include "vory/platform/identity.h"
#include "vory/testing/eventually.h"
#include "vory_child.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vory::desktop::test::Child;
using vory::desktop::test::Driver;
using vory::desktop::test::EnvOverrides;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class VoryCapture : public ::testing::Test {
 protected:
  VoryCapture() {
    char tmpl[] = "/tmp/vory-capture-XXXXXX";
    home = ::mkdtemp(tmpl);
    env = vory::desktop::test::unsigned_headless_env(home);
    vory::platform::Frame f;
    f.width = 640;
    f.height = 400;
    f.rgba.assign(640 * 400 * 4, '\x40');
    std::ofstream(home / "screen.png", std::ios::binary) << vory::desktop::capture_png_encode(f);
    env["VORY_SCREEN_FIXTURE"] = (home / "screen.png").string();
  }
  ~VoryCapture() override { fs::remove_all(home); }
  fs::path data() const { return home / "data" / std::string(vory::platform::kApplicationIdentifier); }

  // Sends a request without waiting, for the commands that answer only after other requests.
  void send(Child& child, int id, const std::string& cmd, ordered_json args = ordered_json::object()) {
    child.send(ordered_json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
  }
  // Asks until the answer with that id comes; the others are kept by the driver's events only when events.
  ordered_json answer_of(Child& child, int id) {
    for (;;) {
      std::optional<std::string> line = child.read_line(std::chrono::seconds(30));
      if (!line) {
        ADD_FAILURE() << "no answer " << id << "\n" << child.err();
        return {};
      }
      ordered_json v = ordered_json::parse(*line, nullptr, false);
      if (v.is_object() && v.value("id", -1) == id) return v;
    }
  }

  fs::path home;
  EnvOverrides env;
};

vory::platform::Frame jpeg_of(const std::string& url) {
  const std::string prefix(vory::desktop::kJpegDataUrlPrefix);
  EXPECT_EQ(url.rfind(prefix, 0), 0u);
  auto bytes = vory::base64::decode(url.substr(prefix.size()));
  if (!bytes) return {};
  EXPECT_NE(bytes->find("\xFF\xC0"), std::string::npos);  // baseline
  return vory::platform::image_decode(*bytes);
}

TEST_F(VoryCapture, AScreenshotOfTheFixtureAndItsPreview) {
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  ASSERT_TRUE(child.started());
  Driver d(child);
  send(child, 1000, "capture_screenshot");
  std::string frame;
  // The grab and its JPEG take a moment; asked again every 20 ms for up to 10 s.
  (void)vory::testing::eventually(
      [&] {
        ordered_json r = d.ask("capture_select_frame");
        if (!r["ok"].is_string()) return false;
        frame = r["ok"];
        return true;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20));
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(jpeg_of(frame).width, 640);
  ordered_json done = d.ask("capture_select_done",
                            {{"selection", {{"x", 0}, {"y", 0}, {"w", 200}, {"h", 150}, {"vw", 640}, {"vh", 400}}}});
  EXPECT_TRUE(done.contains("ok")) << done.dump();
  ordered_json shot = answer_of(child, 1000);
  ASSERT_TRUE(shot.contains("ok")) << shot.dump();
  const std::string id = shot["ok"]["id"];
  EXPECT_EQ(std::string(shot["ok"].begin().key()), "id");
  const vory::platform::Frame preview = jpeg_of(shot["ok"]["preview"]);
  EXPECT_EQ(preview.width, 200);
  EXPECT_EQ(preview.height, 150);
  const vory::platform::Frame saved = vory::platform::image_decode(read_file(data() / "captures" / (id + ".png")));
  EXPECT_EQ(saved.width, 200);
  EXPECT_EQ(saved.height, 150);
  EXPECT_EQ(d.ask("bug_report_screenshot")["ok"], (ordered_json{{"status", "unavailable"}}));
}

TEST_F(VoryCapture, ARecordingFromRawBodiesAndItsStop) {
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  ASSERT_TRUE(child.started());
  Driver d(child);
  std::string all;
  // The stop asks the capture window's page to end its recording, headless too.
  int stop_events = 0;
  auto post = [&](int id, const std::string& bytes) {
    child.send(
        ordered_json{{"id", id}, {"cmd", "capture_video_web_chunk"}, {"body_base64", vory::base64::encode(bytes)}}
            .dump());
    ordered_json r = answer_of(child, id);
    EXPECT_TRUE(r.contains("ok")) << r.dump();
  };
  auto record = [&](int chunks) {
    ordered_json started = d.ask("capture_video_web_started", {{"title", "Screen 1"}});
    EXPECT_TRUE(started.contains("ok")) << started.dump();
    all.clear();
    for (int i = 0; i < chunks; ++i) {
      std::string bytes(1000 + i, static_cast<char>(i));
      all += bytes;
      post(500 + i, bytes);
    }
    send(child, 900, "capture_video_stop");
    // The stop waits for the page's end, which may be sent before the stop is ready for it: the page's
    // end is repeated until the stop answers, as a page would finish only once.
    for (int k = 0; k < 200; ++k) {
      send(child, 901 + k, "capture_video_web_end");
      for (;;) {
        std::optional<std::string> line = child.read_line(std::chrono::seconds(30));
        if (!line) return ordered_json();
        ordered_json v = ordered_json::parse(*line, nullptr, false);
        if (!v.is_object()) continue;
        if (v.value("event", "") == "capture:video-stop" && v.value("window", "") == "capture") ++stop_events;
        if (v.value("id", -1) == 900) return v;
        if (v.value("id", -1) == 901 + k) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ordered_json();
  };
  ordered_json first = record(40);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(stop_events, 1);
  const fs::path path = first["ok"]["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), home / "Videos" / "Vory");
  EXPECT_EQ(path.filename().string().rfind("Screen recording ", 0), 0u);
  EXPECT_EQ(read_file(path), all);
  ordered_json second = record(1);
  ASSERT_TRUE(second.contains("ok"));
  const std::string second_name = fs::path(second["ok"]["path"].get<std::string>()).filename();
  // The same minute, or the next when the clock turned meanwhile.
  if (second_name.substr(0, 22) == path.filename().string().substr(0, 22)) {
    EXPECT_NE(second_name.find(" (2).webm"), std::string::npos) << second_name;
  }
  ordered_json empty = record(0);
  EXPECT_EQ(empty["err"], "Screen recording stopped. Nothing was saved.");

  // A JSON body and a chunk after the end.
  EXPECT_EQ(d.ask("capture_video_web_chunk", {{"x", 1}})["err"], "Expected the recording's bytes.");
  child.send(R"({"id":77,"cmd":"capture_video_web_chunk","body_base64":"AAAA"})");
  EXPECT_EQ(answer_of(child, 77)["err"], "The screen isn't being recorded.");
}

TEST_F(VoryCapture, AKilledRecordingKeepsExactlyTheChunksItAcknowledged) {
  std::string all;
  {
    Child child({VORY_EXECUTABLE, "--headless"}, env);
    ASSERT_TRUE(child.started());
    Driver d(child);
    ASSERT_TRUE(d.ask("capture_video_web_started", {{"title", "Screen 1"}}).contains("ok"));
    for (int i = 0; i < 40; ++i) {
      // Sizes that are not block multiples, and bytes that differ per chunk, so order and cuts show.
      std::string bytes(4093 + 17 * i, '\0');
      for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 31 + i * 7) & 0xFF);
      child.send(ordered_json{
          {"id", 100 + i}, {"cmd", "capture_video_web_chunk"}, {"body_base64", vory::base64::encode(bytes)}}
                     .dump());
      ordered_json r = answer_of(child, 100 + i);
      ASSERT_TRUE(r.contains("ok")) << r.dump();
      all += bytes;
    }
    ::kill(child.pid(), SIGKILL);
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(home / "Videos" / "Vory")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string cmp = "cmp -s '" + files[0].string() + "' '" + (home / "all.bin").string() + "'";
  std::ofstream(home / "all.bin", std::ios::binary) << all;
  EXPECT_EQ(std::system(cmp.c_str()), 0) << files[0] << " holds " << fs::file_size(files[0]) << " bytes, " << all.size()
                                         << " acknowledged";
}

TEST_F(VoryCapture, BugReportLogsOfTheNewestLogFile) {
  fs::create_directories(data() / "logs");
  const fs::path fixture = data() / "logs" / "zz-fixture.log";
  std::ofstream(fixture) << "[INFO] skipped\n"
                            "[WARN] sign-in for ana@example.com failed password=hunter2\n"
                            "[ERROR] open "
                         << home.string() << "/notes.txt: Authorization: Bearer abc\n";
  // Newer than the log the program writes while it runs.
  fs::last_write_time(fixture, fs::file_time_type::clock::now() + std::chrono::hours(1));
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  ASSERT_TRUE(child.started());
  Driver d(child);
  EXPECT_EQ(d.ask("bug_report_logs")["ok"],
            "[WARN] sign-in for <email> failed password=<redacted>\n"
            "[ERROR] open ~/notes.txt: Authorization: Bearer <redacted>");
  EXPECT_EQ(d.ask("bug_report_logs", {{"maxBytes", 60}})["ok"],
            "[ERROR] open ~/notes.txt: Authorization: Bearer <redacted>");
  EXPECT_TRUE(d.ask("bug_report_logs", {{"maxBytes", -1}}).contains("err"));
}

}  // namespace
