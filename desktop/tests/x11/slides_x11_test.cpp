// Slides of a meeting through the built program on a real X server (run under xvfb-run; openbox is
// started here) and PulseAudio: a copy of parecord named Zoom.exe holds the microphone, a test window
// of a program also named Zoom.exe shows a slide with known text under a sharing title, and a fixture
// recording keeps the slide, reads it with Tesseract, posts its text to the stand-in backend and stores
// the narrative the backend answers. A second run forces capture of an unshared window, keeps nothing
// while paused, and purges old frames at its first tick.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "spawn_support.h"
#include "vory/testing/stand_in_backend.h"
#include "vory/base/base64.h"
#include "vory/platform/capture.h"
#include "vory/platform/identity.h"
#include "vory/testing/eventually.h"
#include "vory_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vory::desktop::test::Child;
using vory::desktop::test::db_rows;
using vory::desktop::test::Driver;
using vory::desktop::test::output_of;
using vory::desktop::test::read_file;
using vory::desktop::test::spawn;
using vory::desktop::test::spawn_until;
using vory::desktop::test::stop;
using Json = nlohmann::ordered_json;

std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// A 1280×720 slide with large text, as raw BGRA for the test window.
fs::path slide(const fs::path& dir, const std::string& name, const std::vector<std::string>& lines,
               const std::string& background = "white", const std::string& ink = "black") {
  std::string cmd = "convert -size 1280x720 xc:" + background + " -fill " + ink + " -pointsize 56";
  for (std::size_t i = 0; i < lines.size(); ++i)
    cmd += " -annotate +80+" + std::to_string(160 + 120 * i) + " '" + lines[i] + "'";
  const fs::path out = dir / (name + ".bgra");
  cmd += " -depth 8 bgra:" + out.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

// A window of a program named Zoom.exe showing `pixels`, mapped and managed.
struct ZoomWindow {
  pid_t pid = -1;
  ZoomWindow(const fs::path& bin, const std::string& title, const fs::path& pixels) {
    const fs::path exe = bin / "Zoom.exe";
    if (!fs::exists(exe)) fs::copy_file(VORY_TEST_WINDOW, exe);
    pid = spawn_until({exe.string(), title, pixels.string(), "1280", "720"}, "ready");
  }
  ~ZoomWindow() { stop(pid); }
};

struct Control {
  std::uint16_t port = 0;
  std::string token;
};

Control control_of(const fs::path& data) {
  Control c;
  vory::testing::eventually([&] { return fs::exists(data / "control.json"); }, 10s, 25ms);
  const auto j = nlohmann::json::parse(read_file(data / "control.json"), nullptr, false);
  if (j.is_object()) {
    c.port = j.value("port", std::uint16_t{0});
    c.token = j.value("token", std::string());
  }
  return c;
}

int curl_force(const Control& c, const std::string& body) {
  const std::string cmd = "curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -X POST -H 'Authorization: Bearer " +
                          c.token + "' --data '" + body + "' http://127.0.0.1:" + std::to_string(c.port) +
                          "/snapshots/force";
  return std::atoi(output_of(cmd).c_str());
}

void exec_sql(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

class SlidesX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run inside Xvfb)";
    if (std::system(VORY_START_PULSE " >/dev/null 2>&1") != 0) GTEST_SKIP() << "no PulseAudio server";
    for (const char* tool : {"openbox", "convert", "tesseract", "curl", "parecord", "xdotool"})
      if (std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()) != 0)
        GTEST_SKIP() << tool << " is not installed";
    // The program runs with a runtime folder of its own, so it reaches the server by its address.
    pulse_ = vory::desktop::test::pulse_server_address();
    ASSERT_FALSE(pulse_.empty()) << "pactl info names no server";
    wm_ = spawn_until({"/usr/bin/openbox", "--startup", "/bin/echo ready"}, "ready");
    ASSERT_GT(wm_, 0);
    char tmpl[] = "/tmp/vory-slides-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    fs::create_directories(home_ / "bin");
    fs::create_directories(home_ / "mic");
    data_ = home_ / "data" / std::string(vory::platform::kApplicationIdentifier);
    wav_ = home_ / "fixture.wav";
    vory::core::test::write_stereo_wav(wav_, 120.0);
    // The meeting application holds the microphone. pacat picks playback or recording from the name it
    // is run by, so the copy named Zoom.exe is told to record.
    const fs::path recorder = home_ / "mic" / "Zoom.exe";
    fs::copy_file("/usr/bin/parecord", recorder);
    mic_ = spawn({recorder.string(), "--record", "--raw", (home_ / "mic" / "heard.raw").string()});
    ASSERT_GT(mic_, 0);
  }
  void TearDown() override {
    stop(mic_);
    stop(wm_);
    if (!home_.empty()) fs::remove_all(home_);
  }

  Child start(vory::core::test::StandInBackend& backend) {
    return vory::desktop::test::start_signed_in(home_, "tok", backend.url(), backend.server.ws_url() + "/stream",
                                                {{"VORY_AUDIO_FIXTURE", wav_.string()},
                                                 {"DISPLAY", std::getenv("DISPLAY")},
                                                 {"PULSE_SERVER", pulse_},
                                                 {"OMP_THREAD_LIMIT", "1"}});
  }
  // Signed in, streaming, and the Zoom meeting detected.
  void ready(Driver& driver, Child& child) {
    ASSERT_TRUE(driver.wait_signed_in_and_streaming()) << child.err();
    ASSERT_TRUE(vory::testing::eventually([&] { return driver.ask("snapshot")["ok"]["detected"]["app"] == "Zoom"; },
                                          30s, 200ms))
        << driver.ask("snapshot").dump() << child.err();
  }
  std::vector<std::vector<std::string>> frames(const std::string& sid) {
    return db_rows(data_ / "vory.db",
                   "SELECT at_ms,path,mode,ocr_state,ocr_text,day FROM frame WHERE session_id=?1 "
                   "ORDER BY at_ms",
                   sid);
  }
  // Keeps reading the program's output until `done` holds or `limit` passes.
  bool reading_until(Driver& driver, const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      driver.read_for(1s);
    }
    return done();
  }

  void covered_meeting_window_is_read_as_itself(bool with_wm);

  fs::path home_, data_, wav_;
  std::string pulse_;
  pid_t wm_ = -1, mic_ = -1;
};

TEST_F(SlidesX11, ASharedSlideIsKeptReadPostedAndItsNarrativeStored) {
  vory::core::test::StandInBackend backend;
  const std::string markdown = "## Revenue [00:00:02]\nThe team reviewed the quarterly revenue slide.";
  backend.set_narrative(nlohmann::json{{"status", "ready"}, {"markdown", markdown}}.dump());
  const fs::path pixels =
      slide(home_, "share", {"Quarterly revenue review", "Orders shipped on time", "Hire two engineers"});
  ZoomWindow window(home_ / "bin", "Zoom Meeting - Ana is sharing", pixels);
  ASSERT_GT(window.pid, 0);

  Child child = start(backend);
  ASSERT_TRUE(child.started());
  Driver driver(child);
  ready(driver, child);
  Json started = driver.ask("start_recording", {{"title", "Revenue review"}});
  ASSERT_EQ(started["ok"], "s-1") << started.dump() << child.err();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(reading_until(
      driver, [&] { return !frames("s-1").empty(); }, 5s))
      << child.err();
  EXPECT_LE(std::chrono::steady_clock::now() - t0, 6s);

  std::vector<std::vector<std::string>> rows = frames("s-1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], "share");
  const fs::path file = rows[0][1];
  char name[16];
  std::snprintf(name, sizeof name, "%09lld.jpg", std::stoll(rows[0][0]));
  EXPECT_EQ(file, data_ / "frames" / rows[0][5] / "s-1" / name);
  const vory::platform::Frame picture = vory::platform::image_decode(read_file(file));
  EXPECT_LE(picture.width, 1280);
  EXPECT_GT(picture.width, 600);

  // The slide status follows within the watchdog's tick, and the OCR result announces the session.
  ASSERT_TRUE(reading_until(
      driver,
      [&] {
        const Json s = driver.ask("snapshot")["ok"]["slides"];
        return s.is_object() && s["share_detected"] == true && s["frames_kept"] == 1;
      },
      10s))
      << driver.ask("snapshot").dump();
  EXPECT_TRUE(driver.wait_event("slides:changed", 20s));
  ASSERT_TRUE(reading_until(
      driver, [&] { return frames("s-1")[0][3] == "done"; }, 30s))
      << child.err();
  const std::string ocr = frames("s-1")[0][4];
  const std::set<std::string> ours = words_of(ocr);
  const std::set<std::string> cli = words_of(output_of("tesseract " + file.string() + " - 2>/dev/null"));
  for (const char* w : {"Quarterly", "revenue", "review", "engineers"}) EXPECT_TRUE(ours.count(w)) << w << ": " << ocr;
  for (const std::string& w : cli) EXPECT_TRUE(ours.count(w)) << w << " read by the tesseract program, not in: " << ocr;

  // After the stop: the texts go to the backend with exactly the three headers of the sync, and the
  // narrative the backend answers is stored, searchable and in the day's memory file.
  EXPECT_FALSE(driver.ask("stop_recording").contains("err"));
  ASSERT_TRUE(reading_until(
      driver, [&] { return !backend.frame_posts("s-1").empty(); }, 40s))
      << child.err();
  const vory::testing::HttpRequest post = backend.frame_posts("s-1")[0];
  const Json body = Json::parse(post.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << post.body;
  ASSERT_EQ(body["frames"].size(), 1u) << post.body;
  EXPECT_EQ(body["frames"][0]["ocr_text"], ocr);
  std::set<std::string> app_headers;
  for (const auto& [k, v] : post.headers) {
    std::string lower;
    for (char ch : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "authorization" || lower.starts_with("x-")) app_headers.insert(lower);
  }
  EXPECT_EQ(app_headers, (std::set<std::string>{"authorization", "x-session-token", "x-vory-platform"}));
  EXPECT_EQ(post.header("Authorization"), std::optional<std::string>("Bearer tok"));
  EXPECT_EQ(post.header("X-Session-Token"), std::optional<std::string>("tok"));
  EXPECT_EQ(post.header("X-Vory-Platform"), std::optional<std::string>("linux"));

  ASSERT_TRUE(reading_until(
      driver,
      [&] {
        auto n = db_rows(data_ / "vory.db", "SELECT status FROM narrative WHERE session_id=?1", "s-1");
        return !n.empty() && n[0][0] == "ready";
      },
      90s))
      << child.err();
  EXPECT_EQ(
      db_rows(data_ / "vory.db", "SELECT session_id FROM narrative_fts WHERE narrative_fts MATCH ?1", "quarterly"),
      (std::vector<std::vector<std::string>>{{"s-1"}}));
  const std::string day = rows[0][5];
  const std::string memory = read_file(home_ / "Vory" / "memory" / (day + ".md"));
  const auto open = memory.find("<!-- vory:meeting s-1 -->");
  const auto close = memory.find("<!-- /vory:meeting s-1 -->");
  ASSERT_NE(open, std::string::npos) << memory;
  ASSERT_NE(close, std::string::npos) << memory;
  EXPECT_NE(memory.substr(open, close - open).find("The team reviewed the quarterly revenue slide."), std::string::npos)
      << memory;

  const Json slides = driver.ask("meeting_slides", {{"id", "s-1"}});
  ASSERT_TRUE(slides["ok"].is_object()) << slides.dump();
  EXPECT_EQ(slides["ok"]["narrative"], markdown);
  ASSERT_EQ(slides["ok"]["slides"].size(), 1u) << slides.dump();
  const std::string url = slides["ok"]["slides"][0]["src"].get<std::string>();
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
  const std::optional<std::string> thumb = vory::base64::decode(url.substr(prefix.size()));
  ASSERT_TRUE(thumb);
  EXPECT_EQ(vory::platform::image_decode(*thumb).width, 720);
  EXPECT_EQ(child.finish(), 0) << child.err();
  // The reading engine is ended before the program exits, so its caches find nothing still held.
  EXPECT_EQ(child.err().find("LEAK"), std::string::npos) << child.err();
}

// Another program's window over the meeting window: the kept frame is the meeting window's own picture,
// so its text is read and the covering window's (another document) never leaves the machine. Without a
// window manager there is no client list, and the meeting window is still found and kept.
void SlidesX11::covered_meeting_window_is_read_as_itself(bool with_wm) {
  if (!with_wm) {
    stop(wm_);
    wm_ = -1;
  }
  vory::core::test::StandInBackend backend;
  const fs::path pixels = slide(home_, "share", {"Quarterly revenue review", "Orders shipped on time"});
  ZoomWindow window(home_ / "bin", "Zoom Meeting - Ana is sharing", pixels);
  ASSERT_GT(window.pid, 0);
  const fs::path cover_pixels = home_ / "cover.bgra";
  ASSERT_EQ(std::system(("convert -size 700x300 xc:white -fill black -pointsize 56 -annotate +40+120 "
                         "'Payroll salaries' -depth 8 bgra:" +
                         cover_pixels.string())
                            .c_str()),
            0);
  const fs::path notes = home_ / "bin" / "Notes.exe";
  fs::copy_file(VORY_TEST_WINDOW, notes);
  const pid_t cover = spawn_until({notes.string(), "Notes", cover_pixels.string(), "700", "300"}, "ready");
  ASSERT_GT(cover, 0);
  // Over the slide's first lines; without a manager both windows sit at the top left already.
  if (with_wm) EXPECT_EQ(std::system("xdotool search --name '^Notes$' windowmove 40 100"), 0);

  Child child = start(backend);
  ASSERT_TRUE(child.started());
  Driver driver(child);
  ready(driver, child);
  Json started = driver.ask("start_recording", {{"title", "Revenue review"}});
  ASSERT_EQ(started["ok"], "s-1") << started.dump() << child.err();
  ASSERT_TRUE(reading_until(
      driver, [&] { return !frames("s-1").empty(); }, 10s))
      << driver.ask("snapshot").dump() << child.err();
  ASSERT_TRUE(reading_until(
      driver, [&] { return frames("s-1")[0][3] == "done"; }, 30s))
      << child.err();
  const std::set<std::string> read = words_of(frames("s-1")[0][4]);
  for (const char* w : {"Quarterly", "revenue", "review"}) EXPECT_TRUE(read.count(w)) << w;
  for (const char* w : {"Payroll", "salaries"}) EXPECT_FALSE(read.count(w)) << w;
  EXPECT_FALSE(driver.ask("stop_recording").contains("err"));
  stop(cover);
  EXPECT_EQ(child.finish(), 0) << child.err();
}

TEST_F(SlidesX11, ACoveredMeetingWindowIsKeptAsItselfUnderAWindowManager) {
  covered_meeting_window_is_read_as_itself(true);
}

TEST_F(SlidesX11, ACoveredMeetingWindowIsKeptAsItselfWithoutAWindowManager) {
  covered_meeting_window_is_read_as_itself(false);
}

TEST_F(SlidesX11, ForcedCaptureKeepsAnUnsharedWindowPauseKeepsNoneAndOldFramesArePurged) {
  vory::core::test::StandInBackend backend;
  // A first run makes the data folder; old frames are put into it before the second.
  {
    Child child = start(backend);
    ASSERT_TRUE(child.started());
    Driver driver(child);
    ASSERT_TRUE(driver.wait_signed_in_and_streaming()) << child.err();
    EXPECT_EQ(child.finish(), 0) << child.err();
  }
  const fs::path old_file = data_ / "frames" / "2020-03-04" / "old" / "000001000.jpg";
  vory::desktop::test::write_file(old_file, "jpeg");
  vory::desktop::test::write_file(data_ / "frames" / "2020-ab-cd" / "stray.jpg", "jpeg");
  exec_sql(data_ / "vory.db",
           "INSERT INTO frame(session_id,day,at_ms,path,phash,mode,created_at_ms) VALUES('old','2020-03-04',1000,'" +
               old_file.string() + "','0000000000000000','share',0)");

  const fs::path first = slide(home_, "first", {"Agenda for the planning call"});
  const fs::path second = slide(home_, "second", {"Budget figures for next year", "Hiring plan"}, "navy", "white");
  std::optional<ZoomWindow> window;
  window.emplace(home_ / "bin", "Zoom Meeting", first);
  Child child = start(backend);
  ASSERT_TRUE(child.started());
  Driver driver(child);
  // The purge runs at the capture thread's first tick; the file goes first, its row and the stray day
  // folder after it, so all three are awaited.
  const auto purged = [&] {
    return !fs::exists(old_file) && !fs::exists(data_ / "frames" / "2020-ab-cd") &&
           db_rows(data_ / "vory.db", "SELECT id FROM frame WHERE session_id=?1", "old").empty();
  };
  ASSERT_TRUE(vory::testing::eventually(purged, 10s, 50ms))
      << fs::exists(old_file) << fs::exists(data_ / "frames" / "2020-ab-cd") << child.err();
  ready(driver, child);

  ASSERT_EQ(driver.ask("start_recording", {{"title", "Planning"}})["ok"], "s-1") << child.err();
  driver.read_for(4s);
  EXPECT_TRUE(frames("s-1").empty()) << "nobody shares";
  const Control control = control_of(data_);
  // Only `"on": false` turns forcing off: any other value, a number included, turns it on.
  ASSERT_EQ(curl_force(control, "{\"on\":1}"), 200);
  ASSERT_TRUE(reading_until(
      driver, [&] { return !frames("s-1").empty(); }, 8s))
      << child.err();
  std::vector<std::vector<std::string>> rows = frames("s-1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], "force");

  // Paused, a new picture is not kept; resumed, it is.
  EXPECT_EQ(driver.ask("pause_recording")["ok"], nullptr);
  window.reset();
  window.emplace(home_ / "bin", "Zoom Meeting", second);
  driver.read_for(6s);
  EXPECT_EQ(frames("s-1").size(), 1u) << "a paused recording keeps no frame";
  EXPECT_EQ(driver.ask("resume_recording")["ok"], nullptr);
  ASSERT_TRUE(reading_until(
      driver, [&] { return frames("s-1").size() == 2; }, 8s))
      << child.err();
  EXPECT_EQ(frames("s-1")[1][2], "force");
  EXPECT_FALSE(driver.ask("stop_recording").contains("err"));
  EXPECT_EQ(child.finish(), 0) << child.err();
}

}  // namespace
