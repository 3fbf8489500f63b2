// The hook and its worker on the fake keyboard, with the manual clock driving the worker's timers.
#include "hotkey.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/platform/fake_keyboard.h"
#include "vory/testing/eventually.h"

namespace vory::input {
namespace {

using namespace std::chrono_literals;
namespace vk = platform::vk;
using E = HotkeyEvent;

Modifiers mods(std::optional<Side> c, std::optional<Side> s = std::nullopt, std::optional<Side> a = std::nullopt) {
  Modifiers m;
  m.ctrl = c;
  m.shift = s;
  m.alt = a;
  return m;
}

const E kPending = E::of(HotkeyCode::Pending);
const E kPendingAfterTap{HotkeyCode::Pending, 1};  // the second press of a double tap
const E kLock = E::of(HotkeyCode::Lock);
const E kStop = E::of(HotkeyCode::Stop);
const E kTrigger = E::of(HotkeyCode::Trigger);
const E kTooShort = E::cancel(CancelReason::TooShort);
const E kChord = E::cancel(CancelReason::Chord);
const E kStopped = E::cancel(CancelReason::Stopped);

// The desktop's shape: left Ctrl with a hold delay, Ctrl+Alt+V as the trigger.
HotkeyConfig left_ctrl_config() {
  HotkeyConfig c;
  c.bindings = {{BindingKind::ModifiersOnly, 0, mods(Side::Left), 1}};
  c.trigger = CompiledBinding{BindingKind::KeyCode, vk::kV, mods(Side::Either, std::nullopt, Side::Either), 0};
  c.hold_delay = 160ms;
  c.max_hold = 120s;
  c.track_taps = true;
  return c;
}

HotkeyConfig right_ctrl_config() {
  HotkeyConfig c;
  c.bindings = {{BindingKind::ModifiersOnly, 0, mods(Side::Right, Side::Right), 0},
                {BindingKind::ModifiersOnly, 0, mods(Side::Right), 1}};
  c.hold_delay = 0ms;
  c.max_hold = 120s;
  c.track_taps = true;
  return c;
}

// The fake keyboard's physical state, counting how often the worker asks for it.
class CountingKeys final : public platform::KeyStateReader {
 public:
  explicit CountingKeys(platform::fake::FakeKeyboard& kb) : kb_(kb) {}
  bool is_down(std::uint16_t vk) override {
    ++asked;
    return kb_.is_down(vk);
  }
  std::uint16_t modifier_mask() override {
    ++asked;
    return kb_.modifier_mask();
  }
  bool all_keys_up() override {
    ++asked;
    return kb_.all_keys_up();
  }
  std::atomic<int> asked{0};

 private:
  platform::fake::FakeKeyboard& kb_;
};

class Harness {
 public:
  explicit Harness(HotkeyConfig config) {
    running_ = hotkeys_start(
        std::move(config), [this](HotkeyCode c, std::uint8_t d) { record(c, d); },
        [this](std::vector<platform::SwallowableKey> keys) { return kb.make_hook(std::move(keys)); },
        std::shared_ptr<platform::KeyStateReader>(&keys, [](auto*) {}), clock);
  }
  ~Harness() { stop(); }

  void stop() { hotkeys_stop(running_); }

  // Waits until n events arrived (at most 5 s of real time) and answers all of them.
  std::vector<E> events(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return got_.size() >= n; });
    return got_;
  }
  // Everything so far, after the worker had a moment to deliver what was sent.
  std::vector<E> settled() {
    std::this_thread::sleep_for(30ms);
    std::lock_guard lock(mu_);
    return got_;
  }
  // Moves time while the worker waits on a timer.
  void timed(Duration d) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
    clock.advance(d);
  }
  // Moves time in steps of `d` while the worker waits on a timer, until `done` holds (at most n steps).
  template <typename F>
  bool timed_until(Duration d, int n, F done) {
    for (int i = 0; i < n && !done(); ++i) {
      if (!clock.wait_for_sleepers(1, 2s)) break;
      clock.advance(d);
    }
    return testing::eventually(done, 1s, 5ms);
  }

  ManualClock clock;
  platform::fake::FakeKeyboard kb;
  CountingKeys keys{kb};
  RunningHotkeys running_;

 private:
  void record(HotkeyCode c, std::uint8_t d) {
    std::lock_guard lock(mu_);
    got_.push_back({c, d});
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<E> got_;
};

TEST(Hotkey, HoldOfTheDefaultKey) {
  Harness h(left_ctrl_config());
  h.kb.press(vk::kLControl);
  EXPECT_EQ(h.events(1), (std::vector<E>{kPending}));
  h.timed(160ms);
  EXPECT_EQ(h.events(2), (std::vector<E>{kPending, E::start(1)}));
  h.timed(40ms);
  h.kb.release(vk::kLControl);
  EXPECT_EQ(h.events(3), (std::vector<E>{kPending, E::start(1), kTooShort}));

  // Well past the tap window, a hold of one second ends with Stop.
  h.clock.advance(1s);
  h.kb.press(vk::kLControl);
  h.events(4);
  h.timed(160ms);
  h.events(5);
  h.timed(840ms);
  h.kb.release(vk::kLControl);
  EXPECT_EQ(h.events(6), (std::vector<E>{kPending, E::start(1), kTooShort, kPending, E::start(1), kStop}));
}

TEST(Hotkey, DoubleTapLocksAndTheNextPressStops) {
  Harness h(left_ctrl_config());
  h.kb.press(vk::kLControl);
  h.events(1);
  h.timed(100ms);
  h.kb.release(vk::kLControl);
  h.clock.advance(100ms);
  h.kb.press(vk::kLControl);
  h.events(2);
  h.timed(50ms);
  h.kb.release(vk::kLControl);
  EXPECT_EQ(h.events(4), (std::vector<E>{kPending, kPendingAfterTap, E::start(1), kLock}));
  h.clock.advance(2s);
  h.kb.press(vk::kLControl);
  h.kb.release(vk::kLControl);
  EXPECT_EQ(h.events(5), (std::vector<E>{kPending, kPendingAfterTap, E::start(1), kLock, kStop}));
}

TEST(Hotkey, ShortcutsWithTheDictationKeyStartNothing) {
  Harness h(left_ctrl_config());
  h.kb.press(vk::kLControl);
  EXPECT_FALSE(h.kb.press('C'));
  h.timed(500ms);
  h.kb.release('C');
  h.kb.release(vk::kLControl);
  EXPECT_EQ(h.settled(), (std::vector<E>{kPending}));
  // With every key up the machine is idle again.
  h.clock.advance(1s);
  h.kb.press(vk::kLControl);
  EXPECT_EQ(h.events(2), (std::vector<E>{kPending, kPending}));
}

TEST(Hotkey, RightCtrlChords) {
  Harness h(right_ctrl_config());
  h.kb.press(vk::kRControl);
  EXPECT_EQ(h.events(1), (std::vector<E>{E::start(1)}));
  h.clock.advance(100ms);
  h.kb.press(vk::kRShift);
  EXPECT_EQ(h.events(3), (std::vector<E>{E::start(1), kChord, E::start(0)}));
  h.kb.release(vk::kRShift);
  h.kb.release(vk::kRControl);
  h.events(4);

  // A letter at any time of a modifier-only hold is a chord; 5 and Escape are not.
  h.clock.advance(1s);
  h.kb.press(vk::kRControl);
  h.clock.advance(2s);
  h.kb.press(53);
  h.kb.release(53);
  h.kb.press(vk::kEscape);
  h.kb.release(vk::kEscape);
  EXPECT_EQ(h.events(5).size(), 5u);
  h.kb.press('X');
  const auto got = h.events(6);
  EXPECT_EQ(got.back(), kChord);
  EXPECT_EQ(got.size(), 6u);
}

TEST(Hotkey, TriggerSwallowsItsKeyAndCancelsADictation) {
  Harness h(left_ctrl_config());
  EXPECT_EQ(h.kb.hook_swallowable(), (std::vector<platform::SwallowableKey>{
                                         {vk::kV, platform::SwallowableKey::kCtrl | platform::SwallowableKey::kAlt}}));
  h.kb.press(vk::kLControl);
  h.events(1);
  h.timed(200ms);
  h.events(2);  // Start
  h.kb.press(vk::kLMenu);
  EXPECT_TRUE(h.kb.press(vk::kV));
  EXPECT_TRUE(h.kb.press(vk::kV));  // auto-repeat
  EXPECT_TRUE(h.kb.release(vk::kV));
  h.kb.release(vk::kLMenu);
  h.kb.release(vk::kLControl);
  EXPECT_EQ(h.settled(), (std::vector<E>{kPending, E::start(1), kChord, kTrigger}));
  // V alone is typed as usual.
  EXPECT_FALSE(h.kb.press(vk::kV));
  EXPECT_FALSE(h.kb.release(vk::kV));
}

TEST(Hotkey, ALongHoldStopsAtItsLimit) {
  HotkeyConfig c = right_ctrl_config();
  c.max_hold = 2s;
  Harness h(std::move(c));
  h.kb.press(vk::kRControl);
  h.events(1);
  for (int i = 0; i < 5; ++i) h.timed(500ms);
  EXPECT_EQ(h.events(2), (std::vector<E>{E::start(1), kStop}));
  h.kb.release(vk::kRControl);
  EXPECT_EQ(h.settled().size(), 2u);
}

TEST(Hotkey, MarkedKeysPassAndOtherInjectedKeysAreTyping) {
  Harness h(right_ctrl_config());
  h.kb.press(vk::kRControl);
  h.events(1);
  h.clock.advance(1s);
  const platform::InjectedKey paste[] = {{vk::kV, true}, {vk::kV, false}};
  EXPECT_EQ(h.kb.send(paste), 2u);
  EXPECT_EQ(h.settled().size(), 1u);
  h.kb.press(vk::kV, /*injected=*/true);
  EXPECT_EQ(h.events(2).back(), kChord);
}

TEST(Hotkey, LostKeyUpsAreRepaired) {
  log::LogCapture logs;
  Harness h(left_ctrl_config());
  h.kb.press(vk::kLControl);
  h.events(1);
  h.timed(160ms);
  h.events(2);
  h.timed(1s);
  // Another client grabbed the keyboard: the key-up never reaches the hook.
  h.kb.set_physically_down(vk::kLControl, false);
  EXPECT_TRUE(h.timed_until(50ms, 12, [&] {
    return logs.contains(log::Level::warn, kHotkeyTarget,
                         "vory-input: hold key physically released for 300 ms without a key-up; ending the hold");
  }));
  EXPECT_EQ(h.events(3), (std::vector<E>{kPending, E::start(1), kStop}));

  // Keys believed held while nothing is down are forgotten after the neutral grace.
  h.kb.press(vk::kLShift);
  h.kb.press('A');
  h.kb.set_physically_down('A', false);
  h.kb.set_physically_down(vk::kLShift, false);
  EXPECT_TRUE(h.timed_until(50ms, 8, [&] {
    return logs.contains(log::Level::warn, kHotkeyTarget,
                         "vory-input: resynchronized 1 stale key(s) after a neutral keyboard");
  }));
  h.clock.advance(1s);
  h.kb.press(vk::kLControl);
  EXPECT_EQ(h.events(4).back(), kPending);
}

TEST(Hotkey, TypingAsksForThePhysicalKeysOncePerPoll) {
  Harness h(left_ctrl_config());
  h.kb.press(vk::kLShift);  // a key believed held: the worker watches the physical keys
  for (int i = 0; i < 200; ++i) {
    h.kb.press('A');
    h.kb.release('A');
  }
  h.settled();
  EXPECT_LE(h.keys.asked.load(), 1);
  h.timed(kWorkerPoll);
  EXPECT_TRUE(h.timed_until(kWorkerPoll, 1, [&] { return h.keys.asked.load() >= 2; }));
}

TEST(Hotkey, OneHookPerProcessAndInstallFailures) {
  Harness h(left_ctrl_config());
  platform::fake::FakeKeyboard other;
  try {
    hotkeys_start(
        left_ctrl_config(), [](HotkeyCode, std::uint8_t) {},
        [&](std::vector<platform::SwallowableKey> k) { return other.make_hook(std::move(k)); },
        std::shared_ptr<platform::KeyStateReader>(&other, [](auto*) {}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "the Vory keyboard hook is already active");
  }
  EXPECT_TRUE(h.kb.hook_running());
  h.stop();
  EXPECT_FALSE(hotkey_hook_active());
  try {
    hotkeys_start(
        left_ctrl_config(), [](HotkeyCode, std::uint8_t) {},
        [](std::vector<platform::SwallowableKey>) -> std::unique_ptr<platform::KeyboardHook> {
          throw platform::KeyboardError("no X display: DISPLAY is not set");
        },
        std::shared_ptr<platform::KeyStateReader>(&other, [](auto*) {}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "could not install the keyboard hook: no X display: DISPLAY is not set");
  }
  EXPECT_FALSE(hotkey_hook_active());
  // A hook thread that dies of something no error describes ends the start, not the program.
  try {
    hotkeys_start(
        left_ctrl_config(), [](HotkeyCode, std::uint8_t) {},
        [](std::vector<platform::SwallowableKey>) -> std::unique_ptr<platform::KeyboardHook> { throw 7; },
        std::shared_ptr<platform::KeyStateReader>(&other, [](auto*) {}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "the hook thread exited before it was ready");
  }
  EXPECT_FALSE(hotkey_hook_active());
}

TEST(Hotkey, StoppingCancelsADictationOnce) {
  Harness h(right_ctrl_config());
  h.kb.press(vk::kRControl);
  h.events(1);
  h.stop();
  EXPECT_EQ(h.events(2), (std::vector<E>{E::start(1), kStopped}));
  h.stop();
  EXPECT_EQ(h.settled().size(), 2u);
  EXPECT_FALSE(h.kb.hook_running());

  Harness idle(right_ctrl_config());
  idle.stop();
  EXPECT_TRUE(idle.settled().empty());
}

TEST(Hotkey, ALostWindowSystemEndsTheHookAndALaterStartWorks) {
  log::LogCapture logs;
  {
    Harness h(right_ctrl_config());
    h.kb.lose_connection("the connection to the X display was lost");
    EXPECT_TRUE(logs.wait_for(log::Level::warn, kHotkeyTarget,
                              "vory-input: the keyboard hook ended: the connection to the X display was lost"));
    EXPECT_TRUE(testing::eventually([] { return !hotkey_hook_active(); }, 1s));
  }
  Harness again(right_ctrl_config());
  again.kb.press(vk::kRControl);
  EXPECT_EQ(again.events(1), (std::vector<E>{E::start(1)}));
}

}  // namespace
}  // namespace vory::input
