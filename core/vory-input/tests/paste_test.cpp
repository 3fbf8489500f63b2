// The paste on the fake clipboard, keyboard and foreground window, with the manual clock.
#include "paste.h"

#include <future>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "clipboard.h"
#include "layers.h"
#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/platform/fake_clipboard.h"
#include "vory/platform/fake_keyboard.h"
#include "vory/testing/eventually.h"

namespace vory::input {
namespace {

using namespace std::chrono_literals;
namespace vk = platform::vk;
using platform::ClipboardItem;
using platform::InjectedKey;

class Paste : public ::testing::Test {
 protected:
  void SetUp() override {
    input_layers_install({clip, fg, std::shared_ptr<platform::KeyStateReader>(&kb, [](auto*) {}),
                          std::shared_ptr<platform::KeyInjector>(&kb, [](auto*) {}), nullptr, nullptr});
    at("/usr/bin/gedit");
  }
  void TearDown() override { input_layers_install({}); }

  void at(std::string path, std::uint32_t pid = 4242) { fg->set(platform::ForegroundWindow{pid, path, "x"}); }
  // Lets the restore thread's delay pass and waits until it has run.
  void restore_after(Duration d) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
    clock.advance(d);
    (void)testing::eventually(
        [&] {
          std::lock_guard lock(state->mutex);
          return clock.sleeper_count() != 0 || !state->pending;
        },
        1s);
    std::lock_guard lock(state->mutex);  // the restore holds it while it works
  }
  std::vector<InjectedKey> keys_for(bool ctrl, bool shift) {
    std::vector<InjectedKey> k;
    if (ctrl) k.push_back({vk::kControl, true});
    if (shift) k.push_back({vk::kShift, true});
    k.push_back({vk::kV, true});
    k.push_back({vk::kV, false});
    if (shift) k.push_back({vk::kShift, false});
    if (ctrl) k.push_back({vk::kControl, false});
    return k;
  }

  ManualClock clock;
  std::shared_ptr<PasteState> state = std::make_shared<PasteState>(clock);
  std::shared_ptr<platform::fake::FakeClipboard> clip = std::make_shared<platform::fake::FakeClipboard>();
  std::shared_ptr<platform::fake::FakeForeground> fg = std::make_shared<platform::fake::FakeForeground>();
  platform::fake::FakeKeyboard kb;
};

TEST_F(Paste, BlankTranscriptsAreRefused) {
  clip->copy_elsewhere({{"UTF8_STRING", "mine"}});
  try {
    paste_text(state, " \n\t\u00A0", {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "refusing to paste an empty transcript");
  }
  EXPECT_EQ(clip->text(), "mine");
  EXPECT_TRUE(kb.injected().empty());
}

TEST_F(Paste, PastesAndPutsTheUsersTextBack) {
  clip->copy_elsewhere({{"UTF8_STRING", "earlier"}});
  EXPECT_EQ(paste_text(state, "hello", {}), PasteOutcome::sent());
  EXPECT_EQ(clip->text(), "hello");
  EXPECT_EQ(clip->content().back(), (ClipboardItem{"x-kde-passwordManagerHint", "secret"}));
  EXPECT_TRUE(clipboard_is_own_write(clip->sequence()));
  EXPECT_EQ(kb.injected(), keys_for(true, false));
  restore_after(500ms);
  EXPECT_EQ(clip->content(), (std::vector<ClipboardItem>{{"UTF8_STRING", "earlier"}}));
  EXPECT_TRUE(clipboard_is_own_write(clip->sequence()));
}

TEST_F(Paste, AFlushRestoresAtOnceAndJoinsTheRestoreThreads) {
  clip->copy_elsewhere({{"UTF8_STRING", "earlier"}});
  paste_text(state, "one", {});
  paste_text(state, "two", {});
  ASSERT_TRUE(clock.wait_for_sleepers(2, 5s));
  paste_flush_restores(*state);  // no time passes on the clock
  EXPECT_EQ(clip->content(), (std::vector<ClipboardItem>{{"UTF8_STRING", "earlier"}}));
  EXPECT_FALSE(state->pending);
  EXPECT_EQ(clock.sleeper_count(), 0u);
  MutexLock lock(state->restores_mutex);
  EXPECT_TRUE(state->restores.empty());
}

TEST_F(Paste, EveryTargetComesBackAndAnEmptyClipboardStaysEmpty) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1000, '\x07');
  const std::vector<ClipboardItem> image{{"image/png", png}, {"text/uri-list", "file:///tmp/a.png\r\n"}};
  clip->copy_elsewhere(image);
  paste_text(state, "hello", {});
  restore_after(500ms);
  EXPECT_EQ(clip->content(), image);

  clip->clear();
  paste_text(state, "again", {});
  restore_after(500ms);
  EXPECT_TRUE(clip->content().empty());
  EXPECT_FALSE(clip->owned_by_us());
}

TEST_F(Paste, AboveTheSaveLimitOnlyTextIsKept) {
  log::LogCapture logs;
  clip->copy_elsewhere({{"UTF8_STRING", "caption"}, {"image/png", std::string(kSaveAllLimit, 'p')}});
  paste_text(state, "hello", {});
  EXPECT_TRUE(logs.contains(log::Level::info, kPasteTarget, "only its text is kept"));
  restore_after(500ms);
  EXPECT_EQ(clip->text(), "caption");
  EXPECT_EQ(clip->content().size(), 3u);  // the text's own targets, not the image
  // The image is never read whole: the save reads no more than what is left of its budget.
  EXPECT_LT(clip->largest_read(), kSaveAllLimit);
}

TEST_F(Paste, ABusyOwnerLeavesTheTranscript) {
  clip->copy_elsewhere({{"UTF8_STRING", "earlier"}});
  clip->set_busy(true);
  EXPECT_EQ(paste_text(state, "hello", {}), PasteOutcome::sent());
  restore_after(500ms);
  EXPECT_EQ(clip->text(), "hello");
}

TEST_F(Paste, ShiftForTerminalsAndAlwaysExceptJava) {
  struct Case {
    const char* name;
    const char* path;
    ShiftMode mode;
    bool shift;
  };
  const Case cases[] = {
      {"gnome_terminal", "/usr/libexec/gnome-terminal-server", ShiftMode::Terminals, true},
      {"windows_terminal", "C:/x/WindowsTerminal.exe", ShiftMode::Terminals, true},
      {"konsole", "/usr/bin/konsole", ShiftMode::Terminals, true},
      {"editor", "/usr/bin/gedit", ShiftMode::Terminals, false},
      {"always_editor", "/usr/bin/gedit", ShiftMode::Always, true},
      {"always_javaw", "/opt/jdk/bin/javaw", ShiftMode::Always, false},
      {"never_terminal", "/usr/bin/konsole", ShiftMode::Never, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeKeyboard keys;
    input_layers_install({clip, fg, std::shared_ptr<platform::KeyStateReader>(&keys, [](auto*) {}),
                          std::shared_ptr<platform::KeyInjector>(&keys, [](auto*) {}), nullptr, nullptr});
    at(c.path);
    PasteOptions o;
    o.shift_mode = c.mode;
    o.restore_clipboard = false;
    paste_text(state, "t", o);
    EXPECT_EQ(keys.injected(), keys_for(true, c.shift));
  }
}

// xterm and urxvt bind no key to the clipboard by default: the transcript is offered as PRIMARY too and
// pasted with Shift+Insert, and the restore gives PRIMARY up. Without a PRIMARY to offer, the text is
// left on the clipboard for the user.
TEST_F(Paste, TerminalsThatPasteOnlyTheSelectionGetShiftInsert) {
  auto primary = std::make_shared<platform::fake::FakeClipboard>();
  platform::fake::FakeKeyboard keys;
  auto install = [&](std::shared_ptr<platform::Clipboard> p) {
    input_layers_install({clip, fg, std::shared_ptr<platform::KeyStateReader>(&keys, [](auto*) {}),
                          std::shared_ptr<platform::KeyInjector>(&keys, [](auto*) {}), nullptr, std::move(p)});
  };
  install(primary);
  at("/usr/bin/xterm");
  clip->copy_elsewhere({{"UTF8_STRING", "earlier"}});
  EXPECT_EQ(paste_text(state, "into xterm", {}), PasteOutcome::sent());
  EXPECT_EQ(keys.injected(), (std::vector<InjectedKey>{
                                 {vk::kShift, true}, {vk::kInsert, true}, {vk::kInsert, false}, {vk::kShift, false}}));
  EXPECT_EQ(primary->text(), "into xterm");
  restore_after(500ms);
  EXPECT_EQ(clip->text(), "earlier");
  EXPECT_TRUE(primary->content().empty());

  install(nullptr);
  at("/usr/bin/urxvt");
  EXPECT_EQ(paste_text(state, "nowhere to paste", {}), PasteOutcome::left(PasteFallbackReason::PostFailed));
  EXPECT_EQ(clip->text(), "nowhere to paste");
}

TEST_F(Paste, HeldModifiers) {
  // One Ctrl physically held: the held key is not touched, and the paste goes with the other Ctrl, so that
  // letting the held one go part-way cannot type a bare V. Both held: only V is sent.
  PasteOptions o;
  o.restore_clipboard = false;
  const struct {
    bool left, right;
    std::vector<InjectedKey> keys;
  } held_cases[] = {
      {true, false, {{vk::kRControl, true}, {vk::kV, true}, {vk::kV, false}, {vk::kRControl, false}}},
      {false, true, {{vk::kLControl, true}, {vk::kV, true}, {vk::kV, false}, {vk::kLControl, false}}},
      {true, true, keys_for(false, false)},
  };
  std::size_t sent = 0;
  for (const auto& c : held_cases) {
    kb.set_physically_down(vk::kLControl, c.left);
    kb.set_physically_down(vk::kRControl, c.right);
    paste_text(state, "t", o);
    const std::vector<InjectedKey> all = kb.injected();
    EXPECT_EQ(std::vector<InjectedKey>(all.begin() + static_cast<std::ptrdiff_t>(sent), all.end()), c.keys)
        << c.left << c.right;
    sent = all.size();
  }
  kb.set_physically_down(vk::kLControl, false);
  kb.set_physically_down(vk::kRControl, false);

  // Shift held through the whole wait: the transcript is left on the clipboard.
  kb.set_physically_down(vk::kLShift, true);
  auto f = std::async(std::launch::async, [&] { return paste_text(state, "held", {}); });
  for (int i = 0; i < 160 && f.wait_for(0ms) != std::future_status::ready; ++i) {
    if (clock.wait_for_sleepers(1, 1s)) clock.advance(10ms);
  }
  EXPECT_EQ(f.get(), PasteOutcome::left(PasteFallbackReason::ModifiersHeld));
  EXPECT_EQ(clip->text(), "held");
  EXPECT_EQ(kb.injected().size(), sent);  // only the earlier pastes' keys
}

TEST_F(Paste, IntoTheProgramItselfOnlyCopies) {
  at("/usr/bin/vory", static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(paste_text(state, "mine", {}), PasteOutcome::left(PasteFallbackReason::TargetIsVory));
  EXPECT_EQ(clip->text(), "mine");
  EXPECT_TRUE(kb.injected().empty());
}

TEST_F(Paste, RejectedKeysAreReleasedAndTheTextStays) {
  log::LogCapture logs;
  clip->copy_elsewhere({{"UTF8_STRING", "earlier"}});
  kb.accept_only(1);
  EXPECT_EQ(paste_text(state, "hello", {}), PasteOutcome::left(PasteFallbackReason::PostFailed));
  EXPECT_EQ(kb.injected(), (std::vector<InjectedKey>{{vk::kControl, true}, {vk::kV, false}, {vk::kControl, false}}));
  EXPECT_TRUE(logs.contains(log::Level::warn, kPasteTarget, "accepted only 1 of 4 paste events"));
  EXPECT_EQ(clip->text(), "hello");
  // No keyboard layer at all: the same answer.
  input_layers_install({clip, fg, nullptr, nullptr, nullptr, nullptr});
  EXPECT_EQ(paste_text(state, "hi", {}), PasteOutcome::left(PasteFallbackReason::PostFailed));
  // No clipboard either: no keys go out, and the text is on no clipboard, so the answer is an error.
  input_layers_install({nullptr, fg, std::shared_ptr<platform::KeyStateReader>(&kb, [](auto*) {}),
                        std::shared_ptr<platform::KeyInjector>(&kb, [](auto*) {}), nullptr, nullptr});
  try {
    paste_text(state, "nowhere", {});
    ADD_FAILURE() << "a paste with no clipboard gave an outcome";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "nothing was pasted: the clipboard is not available");
  }
  EXPECT_EQ(kb.injected().size(), 3u);
}

TEST_F(Paste, TwoQuickPastesRestoreWhatWasThereBeforeTheFirst) {
  clip->copy_elsewhere({{"UTF8_STRING", "earlier"}});
  paste_text(state, "one", {});
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  clock.advance(200ms);
  paste_text(state, "two", {});
  ASSERT_TRUE(clock.wait_for_sleepers(2, 5s));
  clock.advance(300ms);  // the first restore wakes and finds a newer paste
  restore_after(200ms);
  EXPECT_EQ(clip->text(), "earlier");
}

TEST_F(Paste, ACopyDuringTheDelayIsLeftAlone) {
  clip->copy_elsewhere({{"UTF8_STRING", "earlier"}});
  paste_text(state, "hello", {});
  clip->copy_elsewhere({{"UTF8_STRING", "newer"}});
  restore_after(500ms);
  EXPECT_EQ(clip->text(), "newer");
}

TEST_F(Paste, RemoteDesktopClientsGetPausesOfTheirOwn) {
  at("/usr/bin/xfreerdp");
  clip->copy_elsewhere({{"UTF8_STRING", "earlier"}});
  auto f = std::async(std::launch::async, [&] { return paste_text(state, "hello", {}); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  EXPECT_TRUE(kb.injected().empty());
  clock.advance(400ms);
  EXPECT_EQ(f.get(), PasteOutcome::sent());
  EXPECT_EQ(kb.injected().size(), 4u);
  ASSERT_TRUE(clock.wait_for_sleepers(1, 5s));
  clock.advance(2s);
  EXPECT_EQ(clip->text(), "hello");
  restore_after(1s);
  EXPECT_EQ(clip->text(), "earlier");
}

}  // namespace
}  // namespace vory::input
