#include <gtest/gtest.h>

#include <string>

#include "vory/platform/fake_global_shortcuts.h"
#include "vory/platform/global_shortcuts.h"

namespace vory::platform {
namespace {

TEST(Accelerator, ParsesToCanonicalText) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {"Control+Space", "Control+Space"},
      {"CommandOrControl+;", "Control+;"},
      {"  cmdorctrl + shift + s  ", "Control+Shift+S"},
      {"Shift+Alt+Super+F12", "Alt+Shift+Super+F12"},
      {"Option+Meta+pageup", "Alt+Super+PageUp"},
      {"F24", "F24"},
      {"Ctrl+Plus", "Control+Plus"},
      {"Alt+Return", "Alt+Enter"},
      {"Control+ArrowLeft", "Control+Left"},
      {"Ctrl+7", "Control+7"},
      {"Ctrl+\\", "Control+\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_accelerator(c.text).text(), c.canonical);
  }
  EXPECT_EQ(parse_accelerator("CommandOrControl+;"), parse_accelerator("Control+;"));
}

TEST(Accelerator, RefusesWhatIsNoAccelerator) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "empty accelerator"},
      {"   ", "empty accelerator"},
      {"Control+", "empty part"},
      {"Control++", "empty part"},
      {"Control+Shift", "no key"},
      {"Hyper+A", "unknown key \"Hyper\""},
      {"Control+F0", "unknown key \"F0\""},
      {"Control+F25", "unknown key \"F25\""},
      {"Control+Spacebar", "unknown key"},
      {"Control+A+B", "more than one key"},
      {"Ctrl+Control+A", "given twice"},
      {"A+Control", "after the key"},
      {"Control+é", "unknown key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_accelerator(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const AcceleratorError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(FakeGlobalShortcuts, RegistersDeliversAndRefuses) {
  fake::FakeGlobalShortcuts service;
  const Accelerator space = parse_accelerator("Control+Space");
  const Accelerator semi = parse_accelerator("CommandOrControl+;");
  std::vector<ShortcutEvent> events;
  service.register_shortcut(space, [&](ShortcutEvent e) { events.push_back(e); });
  EXPECT_THROW(service.register_shortcut(space, [](ShortcutEvent) {}), ShortcutError);

  service.hold_elsewhere(semi);
  EXPECT_THROW(service.register_shortcut(semi, [](ShortcutEvent) {}), ShortcutError);

  EXPECT_TRUE(service.press(space));
  EXPECT_TRUE(service.release(space));
  EXPECT_EQ(events, (std::vector<ShortcutEvent>{ShortcutEvent::pressed, ShortcutEvent::released}));
  EXPECT_FALSE(service.press(semi));

  service.unregister_shortcut(space);
  EXPECT_THROW(service.unregister_shortcut(space), ShortcutError);
  EXPECT_TRUE(service.registered().empty());
  EXPECT_EQ(service.register_calls(), 3);
}

TEST(X11GlobalShortcuts, WithoutADisplayRegisteringFailsClearly) {
  const Accelerator space = parse_accelerator("Control+Space");
  {
    auto service = make_x11_global_shortcuts(std::string());
    try {
      service->register_shortcut(space, [](ShortcutEvent) {});
      ADD_FAILURE() << "registered without a display";
    } catch (const ShortcutError& e) {
      EXPECT_STREQ(e.what(), "no X display: DISPLAY is not set");
    }
  }
  {
    // A display number nobody serves.
    auto service = make_x11_global_shortcuts(std::string(":4093"));
    try {
      service->register_shortcut(space, [](ShortcutEvent) {});
      ADD_FAILURE() << "registered on a display that does not exist";
    } catch (const ShortcutError& e) {
      EXPECT_STREQ(e.what(), "cannot connect to the X display :4093");
    }
    EXPECT_THROW(service->unregister_shortcut(space), ShortcutError);
  }
}

}  // namespace
}  // namespace vory::platform
