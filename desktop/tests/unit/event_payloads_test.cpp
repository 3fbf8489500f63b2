// The events the native side sends to the pages, built by the program's own serialisers and forwarders and
// kept in web/tests/contract/events.json, where the front end's unit suite reads each one with the page's
// reader. The file is the contract between the two: a serialiser that changes fails here until the file is
// written again (VORY_WRITE_EVENT_SAMPLES=1), and the page suite then shows whether the pages still read it.

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/front_end_commands.h"
#include "commands/forwarders.h"
#include "app/daylog_service.h"
#include "ask/event.h"
#include "runtime/runtime_status.h"
#include "screenlog/state.h"
#include "store/store.h"
#include "test_support.h"
#include "updater/state.h"
#include "vory/base/thread_annotations.h"
#include "vory/testing/temp_dir.h"
#include "windows/geometry.h"
#include "windows/strip_panels.h"

namespace vory::desktop {
namespace {

using Ordered = nlohmann::ordered_json;

// The events a forwarder emitted, in order, as {event, payload}.
class Emitted {
 public:
  explicit Emitted(shell::HeadlessShell& shell) {
    shell.listen([this](const shell::EmittedEvent& e) {
      MutexLock lock(mutex_);
      // An event to every window is delivered once per window: one sample is enough.
      if (!seen_.empty() && seen_.back().first == e.event && seen_.back().second == e.payload) return;
      seen_.emplace_back(e.event, e.payload);
    });
  }
  std::vector<std::pair<std::string, Json>> take() {
    MutexLock lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  Mutex mutex_;
  std::vector<std::pair<std::string, Json>> seen_ VORY_GUARDED_BY(mutex_);
};

core::RuntimeStatus recording_status() {
  core::RuntimeStatus s;
  s.version = "5.3.2";
  s.auth.status = "signed_in";
  s.auth.user = core::User{Json(7), "ada@example.com", "Ada", Json::object()};
  s.recording.state = "recording";
  s.recording.session_id = "s-1";
  s.recording.title = "Weekly sync";
  s.recording.platform = "zoom";
  s.recording.started_at_ms = 1'797'588'000'000;
  s.recording.elapsed_ms = 65'000;
  s.recording.running_since_ms = 1'797'588'005'000;
  s.recording.system_audio = "ok";
  s.recording.live = "on";
  s.recording.stream_connected = true;
  s.recording.recent = {{"You", "Shall we start?"}, {"Them", "Yes."}};
  s.upload.pending_segments = 1;
  s.detected = core::DetectedMeeting{"zoom",        "Weekly sync", "https://zoom.us/j/1", {"window"}, true,
                                     "Weekly sync", "zoom",        std::nullopt};
  s.card = core::Card{};
  s.card->id = "detected::zoom";
  s.card->kind = core::CardKind::meeting;
  s.card->tier = "active";
  s.card->title = "Weekly sync";
  s.card->body = "Zoom";
  s.card->primary = core::CardAction{"record", "Record"};
  s.card->secondary = core::CardAction{"dismiss", "Not now"};
  s.card->at_ms = 1'797'588'000'000;
  s.card->app = "zoom";
  s.upcoming = {{"cal::1", "Design review", 1'797'591'600'000, "meet"}};
  s.dictation.state = "listening";
  s.dictation.mode = "hold";
  s.dictation.route = "local";
  s.dictation.model = "ready";
  s.dictation.model_progress = 0.5f;
  s.dictation.model_bytes = 1024;
  s.dictation.last_outcome = "pasted";
  s.dictation.last_text = "hello";
  s.slides = core::SlidesStatus{};
  s.slides->session_id = "s-1";
  s.shortcuts = {"left_ctrl", "Control+Shift+H", "Control+Space", "Control+Space", false, "Control+Shift+S"};
  s.capture.video = core::VideoCapture{"Screen", 1'797'588'010'000};
  s.calendar.connected = true;
  s.calendar.providers = {Json{{"provider", "google"}, {"connected", true}}};
  return s;
}

Ordered samples() {
  Ordered out = Ordered::object();
  auto add = [&](const std::string& event, Ordered payload) {
    if (!out.contains(event)) out[event] = Ordered::array();
    out[event].push_back(std::move(payload));
  };
  auto add_json = [&](const std::string& event, const Json& payload) { add(event, Ordered::parse(payload.dump())); };

  add("snapshot", core::runtime_status_json(core::RuntimeStatus{}));
  add("snapshot", core::runtime_status_json(recording_status()));

  core::AskEvent text{"q-1", "text"};
  text.text = "The answer so far";
  add("ask:event", core::ask_event_json(text));
  core::AskEvent frame{"q-1", "frame"};
  frame.card = "step";
  frame.data = Ordered{{"ok", true}, {"tool_name", "search"}};
  add("ask:event", core::ask_event_json(frame));
  core::AskEvent done{"q-1", "done"};
  done.text = "The whole answer";
  done.thread_id = "t-1";
  add("ask:event", core::ask_event_json(done));
  add("ask:event", core::ask_event_json(core::AskEvent::error("q-2", core::AskErrorKind::not_signed_in)));

  updater::UpdateStatus update;
  add("update:status", updater::update_status_json(update));
  update.state = "ready";
  update.version = "5.3.3";
  update.deferred = true;
  add("update:status", updater::update_status_json(update));

  core::ScreenLogStatus screen;
  screen.state = "needs_permission";
  screen.missing = {"screen"};
  add("screenlog:status", core::screenlog_status_json(screen));

  add_json("strip:layout", windows::strip_layout_value({true, false}));
  add_json("strip:layout", windows::strip_layout_value({false, true}));
  add_json("strip-menu:open", windows::menu_state_value({true, std::nullopt}));
  add_json("strip-menu:open", windows::menu_state_value({false, "paused"}));

  // The forwarders, each over its channel, as the program runs them.
  shell::HeadlessShell shell(testing::test_config());
  shell::WindowProps panel;
  panel.label = "panel";
  panel.page = "panel.html";
  EXPECT_TRUE(shell.create_window(panel).ok());
  Emitted emitted(shell);
  AsyncRuntime async;
  {
    auto tx = broadcast_channel<core::RuntimeEvent>(core::kRuntimeEventCapacity);
    auto rx = tx.subscribe();
    tx.send(core::LevelEvent{0.25f});
    tx.send(core::DictationTextEvent{"hello world"});
    tx.send(core::NotesReadyEvent{"s-1"});
    tx.send(core::RecordingFinishedEvent{"s-1", "Weekly sync", "user"});
    { auto gone = std::move(tx); }
    async.spawn(forward_runtime_events(std::move(rx), &shell, nullptr)).join();
  }
  {
    auto tx = broadcast_channel<std::string>(4);
    auto rx = tx.subscribe();
    tx.send("t-1");
    { auto gone = std::move(tx); }
    async.spawn(forward_task_evidence(std::move(rx), &shell)).join();
  }
  {
    auto tx = broadcast_channel<std::string>(4);
    auto rx = tx.subscribe();
    tx.send("s-1");
    { auto gone = std::move(tx); }
    async.spawn(forward_slides_changed(std::move(rx), &shell)).join();
  }
  {
    auto tx = broadcast_channel<core::ActivityChanged>(4);
    auto rx = tx.subscribe();
    tx.send(core::ActivityChanged{});
    { auto gone = std::move(tx); }
    async.spawn(forward_activity_changed(std::move(rx), &shell)).join();
  }
  {
    auto tx = broadcast_channel<core::DaylogChange>(4);
    auto rx = tx.subscribe();
    tx.send(core::DaylogChange{"2026-12-16"});
    tx.send(core::DaylogChange{std::nullopt});
    { auto gone = std::move(tx); }
    async.spawn(forward_daylog_changed(std::move(rx), &shell)).join();
  }
  for (auto& [event, payload] : emitted.take()) add_json(event, payload);

  // The key-value store's notice.
  vory::testing::TempDir dir;
  std::shared_ptr<core::Store> store = core::Store::open(dir.path() / "vory.db");
  std::vector<std::pair<std::string, Ordered>> kv;
  core::kv_set(
      *store, [&](std::string_view e, const Ordered& p) { return kv.emplace_back(e, p), true; }, "ui.onboarded",
      "true");
  for (auto& [event, payload] : kv) add(event, payload);
  return out;
}

TEST(EventPayloads, TheSamplesTheFrontEndReadsAreWhatTheSerialisersBuild) {
  const std::string path = VORY_EVENT_SAMPLES;
  const std::string built = samples().dump(2) + "\n";
  if (const char* write = std::getenv("VORY_WRITE_EVENT_SAMPLES"); write && std::string(write) == "1") {
    std::ofstream(path, std::ios::binary) << built;
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), built) << "the native payloads changed: write " << path
                               << " again with VORY_WRITE_EVENT_SAMPLES=1 and run the front end's unit suite";
}

}  // namespace
}  // namespace vory::desktop
