// The ask and hands-free shortcuts over the scriptable shortcut service, and the dictation toggle.

#include "commands/shortcut_commands.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "settings/prefs.h"
#include "store/store.h"
#include "core_fixture.h"
#include "vory/base/log.h"
#include "vory/platform/fake_global_shortcuts.h"
#include "vory/testing/eventually.h"

namespace vory::desktop {
namespace {

using platform::parse_accelerator;
using platform::fake::FakeGlobalShortcuts;
using Level = log::Level;

std::vector<Command> shortcut_rows() {
  std::vector<Command> rows;
  add_shortcut_commands(rows);
  return rows;
}

// A dictation controller that records what the toggle asked of it.
class ScriptedDictation final : public DictationControl {
 public:
  bool session_running() override { return running; }
  void end_session() override {
    running = false;
    ++ended;
  }
  void start_handsfree() override {
    running = true;
    ++started;
  }
  std::atomic<bool> running{false};
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
};

class Shortcuts : public ::testing::Test {
 protected:
  Shortcuts() : harness_(shortcut_rows()) {
    core_ = fixture_.manage(harness_.shell());
    host_ = ShortcutHost::create(harness_.shell(), service_, fixture_.async.executor());
  }

  core::ShortcutStatus status() const { return core_->runtime().status().shortcuts; }
  shell::HeadlessShell& shell() { return harness_.shell(); }

  // Saves and publishes settings as the settings command does.
  void set_prefs(const std::string& ask, const std::string& handsfree, bool dictation = true) {
    core::Prefs p = core::prefs_default();
    p.ask_shortcut = ask;
    p.handsfree_shortcut = handsfree;
    p.dictation_enabled = dictation;
    auto reply = core::prefs_set(core_->runtime(), nlohmann::json::parse(core::prefs_save(p)), core_->policy_sources());
    ASSERT_TRUE(reply.is_ok()) << reply.error;
  }

  // Runs the main thread's work until `done` holds; the follower binds through the main thread.
  template <class F>
  bool pump_until(F done) {
    return vory::testing::eventually([&] {
      shell().run_pending();
      return done();
    });
  }

  std::size_t command_log_lines(const log::LogCapture& logs) const {
    std::size_t n = 0;
    for (const auto& r : logs.records()) n += r.target == kCommandsLogTarget;
    return n;
  }

  testing::DispatchHarness harness_;
  testing::CoreFixture fixture_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<FakeGlobalShortcuts> service_ = std::make_shared<FakeGlobalShortcuts>();
  std::shared_ptr<ShortcutHost> host_;
};

TEST_F(Shortcuts, AskShortcutFallsBackAndReportsWhatIsActive) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<const char*> held_elsewhere;
    std::vector<std::string> registered;
    const char* active;
    bool fallback;
    std::vector<std::pair<Level, const char*>> logs;
    int register_calls;
  };
  const Case cases[] = {
      {"free",
       "Control+Space",
       {},
       {"Control+Space"},
       "Control+Space",
       false,
       {{Level::info, "[ask] shortcut Control+Space registered"}},
       1},
      {"trimmed",
       "  Alt+Space ",
       {},
       {"Alt+Space"},
       "Alt+Space",
       false,
       {{Level::info, "[ask] shortcut Alt+Space registered"}},
       1},
      {"taken",
       "Control+Space",
       {"Control+Space"},
       {"Control+;"},
       "CommandOrControl+;",
       true,
       {{Level::warn,
         "[ask] shortcut Control+Space not registered (Control+Space is taken by another program); "
         "falling back to CommandOrControl+;"}},
       2},
      {"unparseable",
       "Control+Nope",
       {},
       {"Control+;"},
       "CommandOrControl+;",
       true,
       {{Level::warn, "[ask] shortcut Control+Nope not registered (unknown key \"Nope\"); falling back to"}},
       1},
      {"fallback itself taken",
       "CommandOrControl+;",
       {"Control+;"},
       {},
       "",
       false,
       {{Level::warn, "[ask] shortcut CommandOrControl+; not registered: Control+; is taken by another program"}},
       1},
      {"both taken",
       "Control+Space",
       {"Control+Space", "Control+;"},
       {},
       "",
       true,
       {{Level::warn, "falling back to CommandOrControl+;"},
        {Level::warn, "[ask] fallback shortcut not registered either: Control+; is taken by another program"}},
       2},
      {"blanks", "   ", {}, {}, "", false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = std::make_shared<FakeGlobalShortcuts>();
    for (const char* held : c.held_elsewhere) service->hold_elsewhere(parse_accelerator(held));
    auto host = ShortcutHost::create(shell(), service, fixture_.async.executor());
    // A status that differs from every expected one, so each case's outcome is visible.
    core_->runtime().set_shortcut_status("stale", true);
    log::LogCapture logs;

    host->register_ask_shortcut(core_->runtime(), c.text);

    EXPECT_EQ(service->registered(), c.registered);
    EXPECT_EQ(service->register_calls(), c.register_calls);
    EXPECT_EQ(status().ask_shortcut_active, c.active);
    EXPECT_EQ(status().ask_shortcut_fallback, c.fallback);
    EXPECT_EQ(command_log_lines(logs), c.logs.size());
    for (const auto& [level, text] : c.logs) EXPECT_TRUE(logs.contains(level, kCommandsLogTarget, text)) << text;
    EXPECT_EQ(host->bound(kAskPurpose).has_value(), !c.registered.empty());
  }
}

TEST_F(Shortcuts, BindingReplacesTheOldShortcutAndKeepsTheSameOne) {
  EXPECT_EQ(host_->bind(kAskPurpose, "Control+Space"), std::nullopt);
  EXPECT_EQ(host_->bind(kAskPurpose, " Control+Space "), std::nullopt);  // already bound: nothing asked
  EXPECT_EQ(service_->register_calls(), 1);

  EXPECT_EQ(host_->bind(kAskPurpose, "Alt+K"), std::nullopt);
  EXPECT_EQ(service_->registered(), std::vector<std::string>{"Alt+K"});
  EXPECT_EQ(host_->bound(kAskPurpose), "Alt+K");

  // A failed binding leaves the purpose unbound, the old shortcut released.
  service_->hold_elsewhere(parse_accelerator("Alt+L"));
  EXPECT_EQ(host_->bind(kAskPurpose, "Alt+L"), "Alt+L is taken by another program");
  EXPECT_TRUE(service_->registered().empty());
  EXPECT_EQ(host_->bound(kAskPurpose), std::nullopt);

  // The purposes are separate; the same key twice is the service's refusal.
  EXPECT_EQ(host_->bind(kHandsfreePurpose, "Alt+H"), std::nullopt);
  EXPECT_EQ(host_->bind(kAskPurpose, "Alt+H"), "Alt+H is already registered");
  EXPECT_EQ(host_->bind(kHandsfreePurpose, ""), std::nullopt);
  EXPECT_TRUE(service_->registered().empty());
}

TEST_F(Shortcuts, BindingFromAnotherThreadWaitsForTheMainThread) {
  std::optional<std::string> result = std::string("<unset>");
  std::atomic<bool> done{false};
  std::thread other([&] {
    result = host_->bind(kAskPurpose, "Control+Space");
    done = true;
  });
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  other.join();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(service_->registered(), std::vector<std::string>{"Control+Space"});

  // Once the main loop has ended nothing can be registered there.
  shell().quit(0);
  shell().run();
  std::thread late([&] { result = host_->bind(kAskPurpose, "Alt+K"); });
  late.join();
  EXPECT_EQ(result, std::string(kClosedChannel));
}

TEST_F(Shortcuts, RegisterAtStartThenFollowTheSettings) {
  set_prefs("Control+Space", "Alt+H");
  log::LogCapture logs;
  shortcuts_register(host_, *core_);
  EXPECT_EQ(service_->registered(), (std::vector<std::string>{"Alt+H", "Control+Space"}));
  EXPECT_TRUE(logs.contains(Level::info, kCommandsLogTarget, "[handsfree] shortcut Alt+H registered"));
  EXPECT_EQ(status().ask_shortcut_active, "Control+Space");
  ASSERT_EQ(service_->register_calls(), 2);

  // Only the hands-free text changes: only that purpose is bound again.
  set_prefs("Control+Space", "Alt+J");
  ASSERT_TRUE(pump_until([&] { return service_->register_calls() == 3; }));
  EXPECT_EQ(service_->registered(), (std::vector<std::string>{"Alt+J", "Control+Space"}));

  // The same texts again change nothing; the next real change shows that the follower went on.
  set_prefs("Control+Space", "Alt+J");
  set_prefs("Alt+Space", "Alt+J");
  ASSERT_TRUE(pump_until([&] { return status().ask_shortcut_active == "Alt+Space"; }));
  EXPECT_EQ(service_->register_calls(), 4);
  EXPECT_EQ(service_->registered(), (std::vector<std::string>{"Alt+J", "Alt+Space"}));

  // A change to a taken shortcut falls back, as at start.
  service_->hold_elsewhere(parse_accelerator("Alt+T"));
  set_prefs("Alt+T", "Alt+J");
  ASSERT_TRUE(pump_until([&] { return status().ask_shortcut_fallback; }));
  EXPECT_EQ(status().ask_shortcut_active, "CommandOrControl+;");
  EXPECT_EQ(service_->registered(), (std::vector<std::string>{"Alt+J", "Control+;"}));
}

TEST_F(Shortcuts, PressesOpenThePanelOnTheMainThreadAndToggleDictation) {
  std::atomic<int> toggles{0};
  std::atomic<bool> on_main{false};
  host_->set_ask_toggle([&] {
    on_main = shell().on_main_thread();
    ++toggles;
  });
  ASSERT_EQ(host_->bind(kAskPurpose, "Control+Space"), std::nullopt);
  ASSERT_EQ(host_->bind(kHandsfreePurpose, "Alt+H"), std::nullopt);

  // The service calls from its own thread; the panel's toggle runs on the main thread.
  std::thread([&] {
    service_->press(parse_accelerator("Control+Space"));
    service_->release(parse_accelerator("Control+Space"));  // releases are ignored
  }).join();
  EXPECT_EQ(toggles.load(), 0);
  ASSERT_TRUE(pump_until([&] { return toggles > 0; }));
  shell().run_pending();
  EXPECT_EQ(toggles.load(), 1);
  EXPECT_TRUE(on_main);

  // Hands-free without a dictation controller, then with dictation off in the settings.
  log::LogCapture logs;
  service_->press(parse_accelerator("Alt+H"));
  EXPECT_TRUE(logs.wait_for(Level::info, kCommandsLogTarget, "[handsfree] Dictation isn't ready yet."));

  auto dictation = std::make_shared<ScriptedDictation>();
  shell().manage<DictationControl>(dictation);
  set_prefs("Control+Space", "Alt+H", /*dictation=*/false);
  service_->press(parse_accelerator("Alt+H"));
  EXPECT_TRUE(logs.wait_for(Level::info, kCommandsLogTarget, "[handsfree] Dictation is off. Turn it on in Settings."));
  EXPECT_EQ(dictation->started.load(), 0);
}

TEST_F(Shortcuts, DictationToggleAnswersTheToggleRule) {
  EXPECT_EQ(testing::error_of(harness_.call("dictation_toggle")), kDictationNotReady);

  auto dictation = std::make_shared<ScriptedDictation>();
  shell().manage<DictationControl>(dictation);
  set_prefs("Control+Space", "", /*dictation=*/false);
  EXPECT_EQ(testing::error_of(harness_.call("dictation_toggle")), kDictationOff);

  set_prefs("Control+Space", "", /*dictation=*/true);
  auto first = harness_.call("dictation_toggle");
  ASSERT_TRUE(first.is_ok());
  EXPECT_EQ(first.value(), "listening");
  auto second = harness_.call("dictation_toggle");
  ASSERT_TRUE(second.is_ok());
  EXPECT_EQ(second.value(), "stopped");
  EXPECT_EQ(dictation->started.load(), 1);
  EXPECT_EQ(dictation->ended.load(), 1);

  // A running session is ended even when dictation was switched off meanwhile.
  dictation->running = true;
  set_prefs("Control+Space", "", /*dictation=*/false);
  EXPECT_EQ(harness_.call("dictation_toggle").value(), "stopped");
}

}  // namespace
}  // namespace vory::desktop
