// Window sizes and positions kept across runs, and what a shell without a desktop answers instead.

#include "vory/shell/window_state.h"

#include <fstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace vory::shell {
namespace {

TEST(WindowState, KeepsTrackedWindowsAcrossRunsAndNeverTheExcludedOnes) {
  desktop::testing::TempDir dir;
  const auto file = dir.path() / "config" / "window-state.json";
  {
    WindowStateFile state(file, {"strip", "cards", "panel"});
    state.remember("capture", WindowGeometry{10, 20, 448, 198, false});
    state.remember("strip", WindowGeometry{1, 2, 660, 200, false});
    state.remember("strip-menu", WindowGeometry{5, 6, 0, 100, false});  // no size: not kept
    ASSERT_TRUE(state.save().ok());
  }
  WindowStateFile next(file, {"strip", "cards", "panel"});
  EXPECT_EQ(next.restore("capture"), (WindowGeometry{10, 20, 448, 198, false}));
  EXPECT_FALSE(next.restore("strip"));
  EXPECT_FALSE(next.restore("strip-menu"));
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  // A later run that excludes a window no longer restores it, even from an older file.
  WindowStateFile stricter(file, {"capture"});
  EXPECT_FALSE(stricter.restore("capture"));
}

TEST(WindowState, AnUnreadableFileCountsAsNothingKept) {
  desktop::testing::TempDir dir;
  const auto file = dir.path() / "window-state.json";
  for (const char* text : {"not json", R"({"capture":{"x":"1","y":2,"width":3,"height":4}})",
                           R"({"capture":{"x":1,"y":2,"width":-3,"height":4}})",
                           R"({"capture":{"x":99999999999,"y":2,"width":3,"height":4}})"}) {
    std::ofstream(file, std::ios::trunc) << text;
    WindowStateFile state(file, {});
    EXPECT_FALSE(state.restore("capture")) << text;
  }
}

TEST(WindowState, TheHeadlessShellSaysItHasNoDesktopForTheseFacilities) {
  HeadlessShell shell(desktop::testing::test_config());
  EXPECT_FALSE(shell.has_desktop());
  EXPECT_EQ(shell.save_window_state().error(), kNoDesktopWindowState);
  EXPECT_EQ(shell.set_tray(TrayMenu{}).error(), kNoDesktopTray);
  std::optional<DialogResult> answer;
  shell.show_dialog(DialogRequest{}, [&answer](DialogResult r) { answer = std::move(r); });
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->completed);
  EXPECT_EQ(answer->error, kNoDesktopDialog);
}

}  // namespace
}  // namespace vory::shell
