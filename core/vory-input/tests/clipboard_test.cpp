// Own clipboard writes and the frontmost application, on the fake layers.
#include "clipboard.h"

#include <gtest/gtest.h>

#include "frontmost.h"
#include "layers.h"
#include "vory/base/error.h"
#include "vory/platform/fake_clipboard.h"

namespace vory::input {
namespace {

using platform::ClipboardItem;

TEST(OwnWrites, TextTargetsHidingAndTheRing) {
  auto clip = std::make_shared<platform::fake::FakeClipboard>();
  input_layers_install({clip, nullptr, nullptr, nullptr, nullptr, nullptr});
  clipboard_put_text("abc é ж", true);
  EXPECT_EQ(clip->content(), (std::vector<ClipboardItem>{{"UTF8_STRING", "abc é ж"},
                                                         {"text/plain;charset=utf-8", "abc é ж"},
                                                         {"STRING", "abc \xE9 ?"},
                                                         {"x-kde-passwordManagerHint", "secret"}}));
  EXPECT_TRUE(clipboard_is_own_write(clip->sequence()));
  clipboard_put_text("", false);
  EXPECT_EQ(clip->content().size(), 3u);
  EXPECT_EQ(clip->text(), "");

  // Seventeen writes: the first one's number has left the ring.
  std::vector<std::uint32_t> seqs;
  for (int i = 0; i < 17; ++i) {
    clipboard_put_text("x", false);
    seqs.push_back(clip->sequence());
  }
  EXPECT_FALSE(clipboard_is_own_write(seqs.front()));
  EXPECT_EQ(clipboard_own_writes(), std::vector<std::uint32_t>(seqs.begin() + 1, seqs.end()));
  // Another program's copy is not ours.
  clip->copy_elsewhere({{"UTF8_STRING", "theirs"}});
  EXPECT_FALSE(clipboard_is_own_write(clip->sequence()));

  // A refused write is an error and is not noted.
  clip->fail_writes("the clipboard is busy");
  const auto before = clipboard_own_writes();
  try {
    clipboard_put_text("y", true);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "the clipboard is busy");
  }
  EXPECT_EQ(clipboard_own_writes(), before);
  input_layers_install({});
  EXPECT_THROW(clipboard_put_text("y", true), Error);
}

TEST(OwnWrites, PngWithAnOptionalBmp) {
  auto clip = std::make_shared<platform::fake::FakeClipboard>();
  input_layers_install({clip, nullptr, nullptr, nullptr, nullptr, nullptr});
  clipboard_put_png("\x89PNG", std::string("BM") + std::string(13, '\0'));
  EXPECT_EQ(clip->content().size(), 2u);
  EXPECT_EQ(clip->content()[1].target, "image/bmp");
  clipboard_put_png("\x89PNG", std::string("BM") + std::string(12, '\0'));  // 14 bytes: ignored
  EXPECT_EQ(clip->content(), (std::vector<ClipboardItem>{{"image/png", "\x89PNG"}}));
  clipboard_put_png("\x89PNG", std::string(20, 'x'));  // not a BMP
  EXPECT_EQ(clip->content().size(), 1u);
  input_layers_install({});
}

TEST(Frontmost, NamesFromTheImage) {
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "/usr/bin/zenity", "zenity"},
      {"windows_style", "C:/Windows/System32/mstsc.exe", "mstsc"},
      {"upper", "/opt/Code.EXE", "code"},
      {"two_dots", "/tmp/archive.tar.gz", "archive.tar"},
      {"leading_dot", "/tmp/.hidden", ".hidden"},
      {"dot_dot", "..", ".."},
      {"mixed_case", "/tmp/KeePassXC", "keepassxc"},
      {"unicode", "/tmp/ÄPFEL.bin", "äpfel"},
  };
  platform::fake::FakeForeground fg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fg.set(platform::ForegroundWindow{42, c.path, "T"});
    auto app = frontmost_app(fg, false);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->name, c.want);
    EXPECT_EQ(app->app_id, c.want);
    EXPECT_EQ(app->path, c.path);
    EXPECT_EQ(app->pid, 42u);
    EXPECT_FALSE(app->title);
  }
}

TEST(Frontmost, UnknownProcessesTitlesAndNoWindow) {
  platform::fake::FakeForeground fg;
  EXPECT_FALSE(frontmost_app(fg, true));
  fg.set(platform::ForegroundWindow{0, "/usr/bin/x", "T"});
  EXPECT_FALSE(frontmost_app(fg, true));
  // A process whose image cannot be read: empty names, no path, its pid.
  fg.set(platform::ForegroundWindow{7, std::nullopt, "Title"});
  EXPECT_EQ(frontmost_app(fg, true), (FrontmostApp{"", "", std::nullopt, "Title", 7}));
  fg.set(platform::ForegroundWindow{7, std::nullopt, ""});
  EXPECT_FALSE(frontmost_app(fg, true)->title);
  // Titles are kept to 511 UTF-16 units; a character outside the BMP takes two.
  fg.set(platform::ForegroundWindow{7, std::nullopt, std::string(510, 'a') + "\xF0\x9F\x98\x80"});
  EXPECT_EQ(frontmost_app(fg, true)->title, std::string(510, 'a'));
  fg.set(platform::ForegroundWindow{7, std::nullopt, std::string(600, 'a')});
  EXPECT_EQ(frontmost_app(fg, true)->title->size(), 511u);
}

}  // namespace
}  // namespace vory::input
