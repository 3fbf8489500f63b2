// The runtime-event forwarder: what reaches which window, lags and the end of the channel.

#include "commands/forwarders.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vory/base/thread_annotations.h"

namespace vory::desktop {
namespace {

using shell::Json;

// A headless shell that sees its pages' listeners come and go, as the real one does.
class ListeningShell : public shell::HeadlessShell {
 public:
  using HeadlessShell::HeadlessShell;
  void page_listens(std::string_view window, std::string_view event, bool added) {
    note_listener(window, event, added);
  }
  void page_loaded(std::string_view window) { forget_listeners(window); }
};

class Forwarders : public ::testing::Test {
 protected:
  Forwarders() : shell_(testing::test_config()) {
    shell::WindowProps panel;
    panel.label = "panel";
    panel.page = "index.html";
    EXPECT_TRUE(shell_.create_window(panel).ok());
    shell::WindowChange show;
    show.visible = true;
    EXPECT_TRUE(shell_.change_window("strip", show).ok());  // shown, as the program shows it
    shell_.listen([this](const shell::EmittedEvent& e) {
      MutexLock lock(mutex_);
      seen_.push_back(e.event + "@" + e.window + " " + e.payload.dump());
    });
  }

  // Runs the forwarder over what was sent and waits for it to end with the channel.
  void forward(BroadcastReceiver<core::RuntimeEvent> rx, bool with_panel = true) {
    ShowPanel show;
    if (with_panel)
      show = [this](Json view) {
        MutexLock lock(mutex_);
        seen_.push_back("show " + view.dump());
      };
    sender_.reset();
    async_.spawn(forward_runtime_events(std::move(rx), &shell_, std::move(show))).join();
  }
  std::vector<std::string> seen() {
    MutexLock lock(mutex_);
    return seen_;
  }

  ListeningShell shell_;
  std::optional<BroadcastSender<core::RuntimeEvent>> sender_ =
      broadcast_channel<core::RuntimeEvent>(core::kRuntimeEventCapacity);
  AsyncRuntime async_;
  Mutex mutex_;
  std::vector<std::string> seen_ VORY_GUARDED_BY(mutex_);
};

TEST_F(Forwarders, EachEventGoesWhereItBelongs) {
  auto rx = sender_->subscribe();
  sender_->send(core::NotesReadyEvent{"s1"});
  sender_->send(core::LevelEvent{0.5f});
  sender_->send(core::LevelEvent{std::numeric_limits<float>::quiet_NaN()});
  sender_->send(core::LevelEvent{std::numeric_limits<float>::infinity()});
  sender_->send(core::DictationTextEvent{"hello"});
  sender_->send(core::RecordingFinishedEvent{"s2", std::nullopt, "silence"});
  sender_->send(core::RecordingFinishedEvent{"s3", "Standup", "user"});
  forward(std::move(rx));
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        R"(notes:ready@strip {"session_id":"s1"})",
                        R"(notes:ready@panel {"session_id":"s1"})",
                        R"(level@strip {"v":0.5})",
                        R"(level@panel {"v":0.5})",
                        R"(level@strip {"v":null})",
                        R"(level@panel {"v":null})",
                        R"(dictation:text@strip {"text":"hello"})",
                        R"(dictation:text@panel {"text":"hello"})",
                        R"(recording:finished@strip {"session_id":"s2","title":null,"reason":"silence"})",
                        R"(recording:finished@panel {"session_id":"s2","title":null,"reason":"silence"})",
                        R"(show {"view":"notes","id":"s2","justFinished":true})",
                        R"(recording:finished@strip {"session_id":"s3","title":"Standup","reason":"user"})",
                        R"(recording:finished@panel {"session_id":"s3","title":"Standup","reason":"user"})",
                        R"(show {"view":"notes","id":"s3","justFinished":true})",
                    }));
}

// The pages draw a level at most 10 times a second, take a new one every other step and show one for
// 500 ms: what is sent is what they could show, and silence sends nothing after it began.
TEST(LevelPacer, SendsVisibleChangesEveryOtherStepOfTheMetersAndNothingThroughSilence) {
  using namespace std::chrono_literals;
  const LevelPacer::Time t0{};
  struct Step {
    std::chrono::milliseconds at;
    Json v;
    bool sent;
  };
  const std::vector<Step> steps = {
      {0ms, 0.5, true},                                // the first value
      {33ms, 0.6, false},                              // a change too soon after the last one sent
      {100ms, 0.7, false},                             // still within the gap: the meter steps on its own
      {200ms, 0.7, true},                              // a change once the gap has passed
      {233ms, 0.7, false},                             // the same again
      {433ms, 0.705, false},                           // a change that moves no bar
      {533ms, 0.695, false},                           // nor this one, against the value sent
      {566ms, 0.0, true},                              // silence at once, however soon
      {600ms, 0.0, false},                             // and silence again: nothing
      {2000ms, 0.0, false},                            // however long it lasts
      {2033ms, nullptr, false},                        // nothing usable is silence too
      {2100ms, 0.4, true},      {2499ms, 0.4, false},  // a steady level: within the reminder's span nothing
      {2500ms, 0.404, true},                           // then a reminder, before the page takes it for stale
      {2550ms, 0.41, false},                           // a small drift
      {2650ms, 0.416, false},                          // adds up to a visible change, but within the gap
      {2700ms, 0.416, true},                           // which goes once the gap has passed
  };
  LevelPacer pacer;
  for (const Step& s : steps) EXPECT_EQ(pacer.due(s.v, t0 + s.at), s.sent) << s.at.count() << " ms " << s.v.dump();
}

TEST_F(Forwarders, TheLevelReachesThePanelWithoutAStrip) {
  ASSERT_TRUE(shell_.close_window("strip").ok());
  auto rx = sender_->subscribe();
  sender_->send(core::LevelEvent{0.25f});
  forward(std::move(rx), false);
  EXPECT_EQ(seen(), std::vector<std::string>{R"(level@panel {"v":0.25})"});
}

// The level goes only to a page with a meter, which is one that listens for it; a shell that sees no
// listeners at all (the line driver's) gets it for both windows, as above.
TEST_F(Forwarders, TheLevelGoesOnlyToPagesThatListenForIt) {
  shell_.page_listens("strip", "level", true);
  shell_.page_listens("panel", "snapshot", true);
  auto rx = sender_->subscribe();
  sender_->send(core::LevelEvent{0.5f});
  sender_->send(core::NotesReadyEvent{"s1"});
  forward(std::move(rx), false);
  EXPECT_EQ(seen(), (std::vector<std::string>{R"(level@strip {"v":0.5})", R"(notes:ready@strip {"session_id":"s1"})",
                                              R"(notes:ready@panel {"session_id":"s1"})"}));
}

// A hidden page draws no meter: it gets no level while hidden, even when it listens, and the next one once
// shown again.
TEST_F(Forwarders, AHiddenPageGetsNoLevel) {
  shell_.page_listens("strip", "level", true);
  shell_.page_listens("panel", "level", true);
  shell::WindowChange hide;
  hide.visible = false;
  ASSERT_TRUE(shell_.change_window("panel", hide).ok());
  auto rx = sender_->subscribe();
  sender_->send(core::LevelEvent{0.5f});
  sender_->send(core::LevelEvent{0.0f});
  forward(std::move(rx), false);
  EXPECT_EQ(seen(), (std::vector<std::string>{R"(level@strip {"v":0.5})", R"(level@strip {"v":0.0})"}));
}

TEST(ShellListeners, FollowThePagesListenAndUnlistenAndANewPageStartsWithNone) {
  ListeningShell shell(testing::test_config());
  EXPECT_TRUE(shell.listens("strip", "level"));  // sees none yet: everything goes out
  shell.page_listens("strip", "level", true);
  shell.page_listens("strip", "level", true);
  EXPECT_TRUE(shell.listens("strip", "level"));
  EXPECT_FALSE(shell.listens("strip", "snapshot"));
  EXPECT_FALSE(shell.listens("panel", "level"));
  shell.page_listens("strip", "level", false);
  EXPECT_TRUE(shell.listens("strip", "level"));  // one of the two is left
  shell.page_listens("strip", "level", false);
  shell.page_listens("strip", "level", false);  // one too many takes it no lower
  EXPECT_FALSE(shell.listens("strip", "level"));
  shell.page_listens("strip", "level", true);
  EXPECT_TRUE(shell.listens("strip", "level"));
  shell.page_loaded("strip");
  EXPECT_FALSE(shell.listens("strip", "level"));
}

TEST_F(Forwarders, ALagLosesTheOldestSilently) {
  ASSERT_TRUE(shell_.close_window("panel").ok());
  auto rx = sender_->subscribe();
  for (int i = 0; i < 300; ++i) sender_->send(core::DictationTextEvent{std::to_string(i)});
  forward(std::move(rx));
  const auto got = seen();
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front(), R"(dictation:text@strip {"text":"44"})");
  EXPECT_EQ(got.back(), R"(dictation:text@strip {"text":"299"})");
}

TEST_F(Forwarders, AnActivityLagIsOneMoreChange) {
  std::optional<BroadcastSender<core::ActivityChanged>> changes = broadcast_channel<core::ActivityChanged>(2);
  auto rx = changes->subscribe();
  for (int i = 0; i < 5; ++i) changes->send(core::ActivityChanged{});
  changes.reset();
  async_.spawn(forward_activity_changed(std::move(rx), &shell_)).join();
  // The lag (three lost) is one change, then the two kept: three reloads on each window.
  const std::vector<std::string> got = seen();
  EXPECT_EQ(std::count(got.begin(), got.end(), "activity:changed@panel null"), 3) << ::testing::PrintToString(got);
}

TEST_F(Forwarders, NoticesBeforeTheSubscriptionNeverArrive) {
  sender_->send(core::NotesReadyEvent{"early"});
  auto rx = sender_->subscribe();
  forward(std::move(rx));
  EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace vory::desktop
