// Runs under xvfb-run: a real X server, our service as one client, and a second client (Xlib + XTEST)
// that presses keys as the user would.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vory/platform/global_shortcuts.h"

// Last: Xlib's macros (None, Bool, True) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vory::platform {
namespace {

using namespace std::chrono_literals;

// What one shortcut's handler saw.
class Recorder {
 public:
  ShortcutHandler handler() {
    return [this](ShortcutEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return events_.size() >= n; });
  }
  std::vector<ShortcutEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ShortcutEvent> events_;
};

class Keyboard {
 public:
  Keyboard() : dpy_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down ? True : False, CurrentTime);
    XSync(dpy_, False);
  }
  // Presses the modifiers and the key, then lets go in reverse order.
  void chord(std::vector<KeySym> syms) {
    for (KeySym s : syms) key(s, true);
    for (auto it = syms.rbegin(); it != syms.rend(); ++it) key(*it, false);
  }

 private:
  Display* dpy_;
};

class X11Shortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    ASSERT_TRUE(keyboard_.ok());
  }
  Keyboard keyboard_;
};

TEST_F(X11Shortcuts, AKeyHeldByAnotherClientIsRefusedUntilItLetsGo) {
  const Accelerator space = parse_accelerator("Control+Space");
  auto first = make_x11_global_shortcuts();
  auto second = make_x11_global_shortcuts();
  first->register_shortcut(space, [](ShortcutEvent) {});
  try {
    second->register_shortcut(space, [](ShortcutEvent) {});
    ADD_FAILURE() << "two clients grabbed one key";
  } catch (const ShortcutError& e) {
    EXPECT_STREQ(e.what(), "Control+Space is taken by another program");
  }
  try {
    first->register_shortcut(space, [](ShortcutEvent) {});
    ADD_FAILURE() << "one client registered a key twice";
  } catch (const ShortcutError& e) {
    EXPECT_STREQ(e.what(), "Control+Space is already registered");
  }
  // A refused grab leaves none of its lock variants behind in the refused client, and letting go in
  // the first frees every variant.
  first->unregister_shortcut(space);
  EXPECT_NO_THROW(second->register_shortcut(space, [](ShortcutEvent) {}));
  EXPECT_THROW(first->register_shortcut(space, [](ShortcutEvent) {}), ShortcutError);
}

TEST_F(X11Shortcuts, PressesReachTheHandlerAlsoWithCapsLockOn) {
  auto service = make_x11_global_shortcuts();
  Recorder k, j;
  service->register_shortcut(parse_accelerator("Control+Shift+K"), k.handler());
  service->register_shortcut(parse_accelerator("Alt+J"), j.handler());

  keyboard_.chord({XK_Control_L, XK_Shift_L, XK_k});
  ASSERT_TRUE(k.wait_for(2));
  EXPECT_EQ(k.events(), (std::vector<ShortcutEvent>{ShortcutEvent::pressed, ShortcutEvent::released}));

  // The other modifiers of a grab do not match: Control+K alone is not Control+Shift+K.
  keyboard_.chord({XK_Control_L, XK_k});
  keyboard_.chord({XK_Alt_L, XK_j});
  ASSERT_TRUE(j.wait_for(2));
  EXPECT_EQ(k.events().size(), 2u);

  keyboard_.chord({XK_Caps_Lock});  // Caps Lock on
  keyboard_.chord({XK_Control_L, XK_Shift_L, XK_k});
  const bool delivered = k.wait_for(4);
  keyboard_.chord({XK_Caps_Lock});  // and off again
  EXPECT_TRUE(delivered) << "the grab missed the key while Caps Lock was on";
}

TEST_F(X11Shortcuts, AnUnregisteredShortcutIsNoLongerDelivered) {
  auto service = make_x11_global_shortcuts();
  Recorder k, j;
  const Accelerator ctrl_k = parse_accelerator("Control+K");
  service->register_shortcut(ctrl_k, k.handler());
  service->register_shortcut(parse_accelerator("Control+J"), j.handler());
  service->unregister_shortcut(ctrl_k);

  keyboard_.chord({XK_Control_L, XK_k});
  keyboard_.chord({XK_Control_L, XK_j});
  // The server delivers in order: once J has arrived, a K would have arrived before it.
  ASSERT_TRUE(j.wait_for(2));
  EXPECT_TRUE(k.events().empty());
}

}  // namespace
}  // namespace vory::platform
