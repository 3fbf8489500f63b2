#include "vory/shell/headless.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vory/base/thread.h"
#include "vory/shell/instance_lock.h"
#include "vory/testing/eventually.h"

namespace vory::shell {
namespace {

using vory::desktop::testing::test_config;

WindowProps window_named(std::string label) {
  WindowProps w;
  w.label = std::move(label);
  w.page = "panel.html";
  w.size = {400, 600};
  return w;
}

TEST(HeadlessShell, RunsPostedWorkInOrderAndEndsWithTheFirstExitCode) {
  HeadlessShell shell(test_config());
  std::vector<std::string> seen;
  shell.set_run_event_handler([&](const RunEvent& e) {
    seen.push_back(std::string(e.kind == RunEvent::Kind::Exit ? "exit " : "exit-requested ") +
                   std::to_string(e.exit_code));
  });
  ASSERT_TRUE(shell.post([&] { seen.push_back("a"); }));
  std::thread other([&] {
    shell.post([&] {
      seen.push_back(shell.on_main_thread() ? "b on main" : "b elsewhere");
      shell.quit(3);
      shell.quit(4);  // a later request does not change the code
    });
  });
  other.join();
  shell.post([&] { seen.push_back("after quit"); });  // queued behind the exit: dropped
  EXPECT_EQ(shell.run(), 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b on main", "exit-requested 3", "exit 3"}));
  EXPECT_FALSE(shell.post([] {})) << "nothing runs once the loop has ended";
}

TEST(HeadlessShell, WorkDroppedAtTheEndReleasesItsReply) {
  std::vector<Response> answers;
  {
    HeadlessShell shell(test_config());
    shell.quit(0);
    shell.invoke("strip", "start_recording", Json::object(), [&](Response r) { answers.push_back(r); });
    EXPECT_EQ(shell.run(), 0);
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].error_text(), "Command start_recording ended without an answer");
}

// A managed state may own a thread that uses the shell; it joins it on its way out, and until then that
// thread still finds windows and states, and posted work is refused instead of waited for. The thread
// asks for other states only: were it to hold its owner, the last hold could be its own, and a thread
// cannot join itself.
TEST(HeadlessShell, ManagedStatesGoWhileTheShellStillAnswers) {
  struct Seen {
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::atomic<bool> window{true};
    std::atomic<bool> post_refused{false};
    std::atomic<bool> went{false};
  };
  struct Other {};
  struct Watcher {
    Shell* shell = nullptr;
    std::shared_ptr<Seen> seen;
    std::jthread user;
    ~Watcher() {
      seen->stop = true;
      if (user.joinable()) user.join();
      seen->window = seen->window && shell->window("strip").has_value();
      seen->post_refused = !shell->post([] {});
      seen->went = true;
    }
  };
  auto seen = std::make_shared<Seen>();
  {
    HeadlessShell shell(test_config());
    auto w = std::make_shared<Watcher>();
    w->shell = &shell;
    w->seen = seen;
    ASSERT_TRUE(shell.manage(std::make_shared<Other>()));
    w->user = vory::spawn_named("test-watcher", [&shell, seen] {
      while (!seen->stop) {
        (void)shell.try_state<Other>();
        seen->window = seen->window && shell.window("strip").has_value();
        ++seen->rounds;
      }
    });
    ASSERT_TRUE(shell.manage(std::move(w)));
    while (seen->rounds == 0) std::this_thread::yield();
  }
  EXPECT_TRUE(seen->went);
  EXPECT_TRUE(seen->window);
  EXPECT_TRUE(seen->post_refused);
}

TEST(HeadlessShell, AnswersNamesNoHandlerKnows) {
  HeadlessShell shell(test_config());
  std::vector<std::string> handled;
  shell.set_invoke_handler([&](Invocation& inv) {
    if (inv.command != "known") return false;
    handled.push_back(inv.window + ":" + inv.payload.json()->dump());
    inv.reply.ok("yes");
    return true;
  });
  std::vector<Response> answers;
  auto sink = [&](Response r) { answers.push_back(r); };
  shell.invoke("strip", "known", Json{{"a", 1}}, sink);
  shell.invoke("strip", "nope", Json::object(), sink);
  shell.invoke("panel", "known", Json::object(), sink);  // no such window
  EXPECT_EQ(shell.run_pending(), 3u);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].value(), "yes");
  EXPECT_EQ(answers[1].error_text(), "Command nope not found");
  EXPECT_EQ(answers[2].error_text(), "There is no window labelled panel.");
  EXPECT_EQ(handled, std::vector<std::string>{"strip:{\"a\":1}"});
}

TEST(HeadlessShell, ReplyTakesExactlyOneAnswer) {
  std::vector<Response> answers;
  {
    Reply reply("clips", [&](Response r) { answers.push_back(r); });
    Reply copy = reply;
    EXPECT_TRUE(copy.ok(Json::array()));
    EXPECT_FALSE(reply.err("late"));
    EXPECT_TRUE(reply.answered());
  }
  {
    Reply lost("meeting_get", [&](Response r) { answers.push_back(r); });
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].is_ok());
  EXPECT_EQ(answers[1].error_text(), "Command meeting_get ended without an answer");
}

TEST(HeadlessShell, EventsReachEveryWindowOrOne) {
  HeadlessShell shell(test_config());
  ASSERT_TRUE(shell.create_window(window_named("panel")));
  std::vector<std::string> seen;
  shell.listen([&](const EmittedEvent& e) { seen.push_back(e.event + "@" + e.window + "=" + e.payload.dump()); });
  shell.emit("level", 0.5);
  shell.emit_to("panel", "panel:view", Json{{"view", "ask"}});
  shell.emit_to("cards", "hover", true);  // no such window: nobody receives it
  std::thread([&] { shell.emit("snapshot", 1); }).join();
  EXPECT_EQ(seen, (std::vector<std::string>{"level@strip=0.5", "level@panel=0.5", "panel:view@panel={\"view\":\"ask\"}",
                                            "snapshot@strip=1", "snapshot@panel=1"}));
}

TEST(HeadlessShell, WindowsAreRecordsChangedOnTheMainThread) {
  HeadlessShell shell(test_config());
  EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"strip"});
  EXPECT_EQ(shell.window("strip")->size, (Size{660, 200}));
  EXPECT_FALSE(shell.window("strip")->visible);

  EXPECT_FALSE(shell.create_window(window_named("strip"))) << "labels are unique";
  WindowProps unnamed;
  EXPECT_FALSE(shell.create_window(unnamed));
  WindowProps cards = window_named("cards");
  cards.focused = true;
  ASSERT_TRUE(shell.create_window(cards));

  WindowChange change;
  change.size = Size{432, 120};
  change.position = Point{10, 20};
  change.visible = true;
  change.always_on_top = true;
  change.ignore_cursor_events = true;
  ASSERT_TRUE(shell.change_window("cards", change));
  WindowProps now = *shell.window("cards");
  EXPECT_EQ(now.size, (Size{432, 120}));
  EXPECT_EQ(now.position, (Point{10, 20}));
  EXPECT_TRUE(now.visible && now.always_on_top && now.ignore_cursor_events);
  EXPECT_EQ(now.page, "panel.html") << "fields not in the change stay";

  WindowChange focus;
  focus.focused = true;
  ASSERT_TRUE(shell.change_window("strip", focus));
  EXPECT_TRUE(shell.window("strip")->focused);
  EXPECT_FALSE(shell.window("cards")->focused) << "one window has the focus";

  Outcome off_thread = Outcome::success();
  std::thread([&] { off_thread = shell.change_window("cards", change); }).join();
  EXPECT_EQ(off_thread.error(), HeadlessShell::kOffMainThread);
  std::thread([&] { off_thread = shell.create_window(window_named("capture")); }).join();
  EXPECT_EQ(off_thread.error(), HeadlessShell::kOffMainThread);

  EXPECT_FALSE(shell.change_window("capture", change));
  ASSERT_TRUE(shell.close_window("cards"));
  EXPECT_FALSE(shell.window("cards"));
  EXPECT_FALSE(shell.close_window("cards"));
}

TEST(HeadlessShell, ManagesOneObjectPerType) {
  HeadlessShell shell(test_config());
  struct Core {
    int value;
  };
  EXPECT_EQ(shell.try_state<Core>(), nullptr);
  EXPECT_TRUE(shell.manage(std::make_shared<Core>(Core{1})));
  EXPECT_FALSE(shell.manage(std::make_shared<Core>(Core{2})));
  EXPECT_EQ(shell.try_state<Core>()->value, 1);
}

TEST(HeadlessShell, OpensAddressesOnlyThroughItsOpener) {
  HeadlessShell shell(test_config());
  EXPECT_EQ(shell.open_url("https://example.com/").error(), HeadlessShell::kNoDesktop);
  std::vector<std::string> opened;
  shell.set_opener([&](std::string_view url) {
    opened.emplace_back(url);
    return Outcome::success();
  });
  EXPECT_TRUE(shell.open_url("https://example.com/"));
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/"});
}

}  // namespace
}  // namespace vory::shell

extern char** environ;

namespace vory::shell {
namespace {

// One holder per folder; the lock goes with its holder, also when the holder is killed.
TEST(InstanceLock, OneHolderPerFolderUntilItEndsHoweverItEnds) {
  char tmpl[] = "/tmp/vory-lock-XXXXXX";
  const std::filesystem::path dir = std::filesystem::path(::mkdtemp(tmpl)) / "data";
  {
    InstanceLock first(dir);
    ASSERT_TRUE(first.acquire());
    InstanceLock second(dir);
    EXPECT_FALSE(second.acquire());
    InstanceLock elsewhere(dir.parent_path() / "other");
    EXPECT_TRUE(elsewhere.acquire());
  }
  // A holder that is killed: a shell that locks the file and becomes `sleep`, keeping the descriptor.
  const std::string file = (dir / InstanceLock::kFileName).string();
  std::vector<std::string> args{"sh", "-c", "exec 9>>\"$0\" && flock 9 && exec sleep 600", file};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  ASSERT_EQ(::posix_spawnp(&child, "sh", nullptr, nullptr, argv.data(), environ), 0);
  EXPECT_TRUE(vory::testing::eventually([&] { return !InstanceLock(dir).acquire(); }));
  InstanceLock later(dir);
  EXPECT_FALSE(later.acquire());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(later.acquire());
  std::filesystem::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace vory::shell
