// The clip filter, the kind of a copied text, the bitmap header, and the listener on the fake layers.
#include "clip_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "clipboard.h"
#include "layers.h"
#include "vory/base/error.h"
#include "vory/platform/fake_clipboard.h"

namespace vory::input {
namespace {

using platform::ClipboardItem;

FrontmostApp app_named(std::string name, std::uint32_t pid = 4242) {
  FrontmostApp a;
  a.name = name;
  a.app_id = std::move(name);
  a.pid = pid;
  return a;
}

TEST(ClipFilter, ExcludedPrograms) {
  EXPECT_EQ(clipfilter_is_excluded_app(std::nullopt), ClipSkipReason::SourceUnknown);
  const struct {
    const char* name;
    bool excluded;
  } cases[] = {{"1password", true},    {"KeePassXC", true},    {"keepassxc-cli", true}, {"passwordsafe", true},
               {"mypasswords", false}, {"  Bitwarden ", true}, {"firefox", false},      {"", false},
               {"Authy Desktop", true}};
  for (const auto& c : cases) {
    FrontmostApp a = app_named("x");
    a.name = c.name;
    EXPECT_EQ(clipfilter_is_excluded_app(a).has_value(), c.excluded) << c.name;
  }
  FrontmostApp id = app_named("something");
  id.app_id = "ORG.KeePassXC.KeePassXC";
  EXPECT_EQ(clipfilter_is_excluded_app(id), ClipSkipReason::ExcludedApp);
}

TEST(ClipFilter, CodeScore) {
  const struct {
    const char* text;
    std::size_t score;
  } cases[] = {{"const x = 1", 1},
               {"constant = 1", 0},
               {"fn(x)", 1},
               {"fnord", 0},
               {"@Override", 1},
               {"@ 1", 0},
               {"  \tfunction", 1},
               {"", 0},
               {"let x\r\nlet y\r\nplain", 2},
               {"const\u00e9 = 1", 0},  // a letter outside ASCII continues the word
               {"def f():\n    return 1\nclass A:", 2}};
  for (const auto& c : cases) EXPECT_EQ(clip_code_score(c.text), c.score) << c.text;
}

TEST(ClipKind, TextLinkAndCode) {
  const struct {
    const char* text;
    ClipKind kind;
  } cases[] = {
      {"https://example.com", ClipKind::Link},
      {"  HTTPS://EXAMPLE.COM/a?b=c \n", ClipKind::Link},
      {"see https://example.com", ClipKind::Text},
      {"ftp://example.com", ClipKind::Text},
      // As a browser parses them: slashes after the colon are optional, backslashes count as slashes.
      {"http:example.com", ClipKind::Link},
      {"https:/\\example.com/a", ClipKind::Link},
      {"http://user@example.com:8080/x", ClipKind::Link},
      {"http://[::1]:9/", ClipKind::Link},
      {"http://", ClipKind::Text},
      {"http://exa|mple.com", ClipKind::Text},
      {"http://example.com:99999", ClipKind::Text},
      {"http://example.com:8x", ClipKind::Text},
      {"mailto:a@b.c", ClipKind::Text},
      {"example.com", ClipKind::Text},
      {"a = 1;\nb = 2;  ", ClipKind::Code},
      {"#!  /bin/sh", ClipKind::Code},
      {"#! sh", ClipKind::Text},
      {"if (x) { y }", ClipKind::Text},
      {"if (x) {\n y }", ClipKind::Code},
      {"const f = () => { return 1 };", ClipKind::Code},
      {"x = { a };", ClipKind::Text},  // a brace and a semicolon, but no keyword
      {"only one line;", ClipKind::Text},
      {"import a\nimport b", ClipKind::Code},
      {"one\ntwo", ClipKind::Text},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_text_kind(c.text), c.kind) << c.text;
}

std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

std::string dib(std::uint32_t header, std::uint16_t bits, std::uint32_t compression, std::uint32_t used,
                std::size_t size) {
  std::string d(size, '\0');
  d.replace(0, 4, le32(header));
  d[14] = static_cast<char>(bits & 0xFF);
  d[15] = static_cast<char>(bits >> 8);
  d.replace(16, 4, le32(compression));
  d.replace(32, 4, le32(used));
  return d;
}

TEST(ClipBitmap, FileHeaderForABareBitmap) {
  const struct {
    std::string dib;
    std::optional<std::uint32_t> offset;  // nothing: no image
  } cases[] = {
      {dib(40, 32, 0, 0, 44), 54},           {dib(40, 32, 3, 0, 60), 66},  // masks after a 40-byte header
      {dib(108, 32, 3, 0, 120), 122},                                      // masks inside a V4 header
      {dib(40, 8, 0, 0, 1100), 54 + 1024},                                 // a full palette
      {dib(40, 4, 0, 3, 100), 54 + 12},                                    // the used colours only
      {dib(40, 32, 0, 0, 39), std::nullopt}, {dib(11, 32, 0, 0, 44), std::nullopt},
      {dib(45, 32, 0, 0, 44), std::nullopt},
  };
  for (const auto& c : cases) {
    auto bmp = bmp_from_dib(c.dib);
    ASSERT_EQ(bmp.has_value(), c.offset.has_value()) << c.dib.size();
    if (!bmp) continue;
    EXPECT_EQ(bmp->substr(0, 2), "BM");
    EXPECT_EQ(bmp->substr(2, 4), le32(static_cast<std::uint32_t>(c.dib.size() + 14)));
    EXPECT_EQ(bmp->substr(6, 4), le32(0));
    EXPECT_EQ(bmp->substr(10, 4), le32(*c.offset));
    EXPECT_EQ(bmp->substr(14), c.dib);
  }
}

struct Fixture : ::testing::Test {
  std::shared_ptr<platform::fake::FakeClipboard> clip = std::make_shared<platform::fake::FakeClipboard>();
  std::shared_ptr<platform::fake::FakeForeground> fg = std::make_shared<platform::fake::FakeForeground>();
  void SetUp() override {
    input_layers_install({clip, fg, nullptr, nullptr, nullptr, nullptr});
    fg->set(platform::ForegroundWindow{4242, "/usr/bin/gedit", std::nullopt});
    // The ring is process-wide and every fake counts from 1: fill it with this clipboard's numbers.
    for (std::size_t i = 0; i < kOwnWritesKept; ++i) clipboard_put_text("setup", false);
  }
  void TearDown() override { input_layers_install({}); }
  std::optional<ClipChange> copy(std::vector<ClipboardItem> items, std::uint32_t self = 1) {
    clip->copy_elsewhere(std::move(items));
    return clipboard_read_change({*clip, fg.get(), self, 1234}, {clip->sequence(), false});
  }
};

TEST_F(Fixture, WhatACopyBecomes) {
  auto text = copy({{"STRING", "caf\xE9"}, {"UTF8_STRING", "ok\xFF"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "ok\uFFFD");  // a careless owner's bytes are mended
  EXPECT_EQ(text->source->name, "gedit");
  EXPECT_EQ(text->at_ms, 1234);
  EXPECT_FALSE(text->image);
  EXPECT_EQ(copy({{"STRING", "caf\xE9"}})->text, "caf\u00e9");
  EXPECT_EQ(copy({{"text/plain;charset=utf-8", "u8"}, {"STRING", "l1"}})->text, "u8");

  auto png = copy({{"image/png", "\x89PNG"}});
  ASSERT_TRUE(png);
  EXPECT_EQ(png->kind, ClipKind::Image);
  EXPECT_EQ(png->image, "\x89PNG");
  EXPECT_FALSE(png->image_is_dib);
  auto whole_bmp = copy({{"image/bmp", "BM" + std::string(60, '\0')}});
  EXPECT_TRUE(whole_bmp->image_is_dib);
  EXPECT_EQ(whole_bmp->image->size(), 62u);
  auto bare = copy({{"image/bmp", dib(40, 32, 0, 0, 44)}});
  EXPECT_TRUE(bare->image->starts_with("BM"));
  EXPECT_FALSE(copy({{"image/bmp", "junk"}}));
  EXPECT_FALSE(copy({{"application/x-other", "x"}}));
}

TEST_F(Fixture, WhatIsNotRecorded) {
  EXPECT_FALSE(copy({{"UTF8_STRING", " \t\u3000\n"}}));                                   // Empty
  EXPECT_TRUE(copy({{"UTF8_STRING", std::string(kClipTextLimit - 1, 'a') + "\u00e9"}}));  // exactly the limit
  EXPECT_FALSE(copy({{"UTF8_STRING", std::string(kClipTextLimit + 1, 'a')}}));            // TooLarge
  EXPECT_FALSE(copy({{"image/png", std::string(kClipReadLimit + 1, 'p')}}));              // TooLarge
  EXPECT_FALSE(copy({{"UTF8_STRING", "pw"}, {"x-kde-passwordManagerHint", "secret"}}));   // marked
  EXPECT_TRUE(copy({{"UTF8_STRING", "pw"}, {"x-kde-passwordManagerHint", "other"}}));
  EXPECT_FALSE(copy({{"UTF8_STRING", "mine"}}, /*self=*/4242));  // our own window
  fg->set(platform::ForegroundWindow{77, "/usr/bin/keepassxc", std::nullopt});
  EXPECT_FALSE(copy({{"UTF8_STRING", "pw"}}));
  EXPECT_FALSE(copy({{"image/png", "\x89PNG"}}));
  fg->set(std::nullopt);
  EXPECT_FALSE(copy({{"UTF8_STRING", "who"}}));  // SourceUnknown

  fg->set(platform::ForegroundWindow{4242, "/usr/bin/gedit", std::nullopt});
  clip->set_busy(true);
  EXPECT_FALSE(copy({{"UTF8_STRING", "busy"}}));
  clip->set_busy(false);
  // A copy read after the next one took over is left to the next one.
  clip->copy_elsewhere({{"UTF8_STRING", "first"}});
  const std::uint32_t first = clip->sequence();
  clip->copy_elsewhere({{"UTF8_STRING", "second"}});
  EXPECT_FALSE(clipboard_read_change({*clip, fg.get(), 1, 0}, {first, false}));
  // The program's own writes, by the ring or by the layer's word.
  clipboard_put_text("own", false);
  EXPECT_FALSE(clipboard_read_change({*clip, fg.get(), 1, 0}, {clip->sequence(), false}));
  clip->copy_elsewhere({{"UTF8_STRING", "x"}});
  EXPECT_FALSE(clipboard_read_change({*clip, fg.get(), 1, 0}, {clip->sequence(), true}));
}

TEST_F(Fixture, ListenerHandsChangesToItsHandlerInOrderUntilStopped) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto handler = [&](ClipChange c) {
    std::lock_guard lock(mu);
    seen.push_back(*c.text);
    cv.notify_all();
  };
  for (int round = 0; round < 3; ++round) {
    RunningClipboardListener listener = clipboard_listener_start(handler);
    EXPECT_THROW(clipboard_listener_start(handler), Error);  // one watcher per process
    for (int i = 0; i < 5; ++i) clip->copy_elsewhere({{"UTF8_STRING", std::to_string(round * 10 + i)}});
    clipboard_put_text("own write", false);
    const std::string last = "last" + std::to_string(round);
    clip->copy_elsewhere({{"UTF8_STRING", last}});
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !seen.empty() && seen.back() == last; }));
    }
    clipboard_listener_stop(listener);
    clipboard_listener_stop(listener);
  }
  // Each round's copies were handled once and in order; some may be superseded by the time they are read.
  int previous = -1;
  for (const auto& s : seen) {
    EXPECT_NE(s, "own write");
    if (s.starts_with("last")) continue;
    EXPECT_GT(std::stoi(s), previous);
    previous = std::stoi(s);
  }
  for (const char* last : {"last0", "last1", "last2"}) EXPECT_EQ(std::count(seen.begin(), seen.end(), last), 1);
  // After the stop nothing is handled.
  const std::size_t before = seen.size();
  clip->copy_elsewhere({{"UTF8_STRING", "after"}});
  EXPECT_EQ(seen.size(), before);
}

}  // namespace
}  // namespace vory::input
