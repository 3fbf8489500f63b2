#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "app_context.h"

namespace vory::desktop {
namespace {

TEST(AppContext, OneHiddenFramelessStripWindowAtStart) {
  const AppContext ctx = build_app_context(AssetBundle::embedded());
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowConfig& strip = ctx.config.windows[0];
  EXPECT_EQ(strip.props.label, "strip");
  EXPECT_EQ(strip.props.page, "index.html");
  EXPECT_EQ(strip.props.title, "Vory");
  EXPECT_EQ(strip.props.size, (shell::Size{660, 200}));
  EXPECT_FALSE(strip.props.position);
  EXPECT_FALSE(strip.props.visible);
  EXPECT_FALSE(strip.props.focused);
  EXPECT_FALSE(strip.props.decorations);
  EXPECT_TRUE(strip.props.transparent);
  EXPECT_TRUE(strip.props.always_on_top);
  EXPECT_TRUE(strip.props.skip_taskbar);
  EXPECT_FALSE(strip.props.resizable);
  EXPECT_TRUE(strip.props.visible_on_all_workspaces);
  EXPECT_FALSE(strip.shadow);

  const shell::ShellConfig sc = shell_config(ctx);
  EXPECT_EQ(sc.app.name, "Vory");
  EXPECT_EQ(sc.app.version, "5.3.2");
  EXPECT_EQ(sc.app.identifier.size(), 33u);
  ASSERT_EQ(sc.windows.size(), 1u);
  EXPECT_EQ(sc.windows[0], strip.props);
}

TEST(AppContext, IdentityPackageAndPlugins) {
  const AppContext ctx = build_app_context(AssetBundle::embedded());
  EXPECT_EQ(ctx.config.product_name, "Vory");
  EXPECT_EQ(ctx.config.version, "5.3.2");
  EXPECT_TRUE(ctx.config.identifier.ends_with(".vory-meeting"));
  EXPECT_EQ(ctx.package_info.name, "Vory");
  EXPECT_EQ(ctx.package_info.version, (SemVer{5, 3, 2, "", ""}));
  EXPECT_EQ(ctx.package_info.package_name, "vory-desktop");
  EXPECT_TRUE(ctx.package_info.authors.empty());
  EXPECT_EQ(ctx.assets, &AssetBundle::embedded());

  const auto& plugins = ctx.config.plugins;
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins["deep-link"].dump(), R"({"desktop":{"schemes":["deredodadoz"]}})");
  const auto& updater = plugins["updater"];
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_THAT(endpoint, ::testing::HasSubstr("/desktop/"));
  EXPECT_TRUE(endpoint.ends_with("/latest.json"));
  const std::string key = updater["pubkey"];
  EXPECT_EQ(key.size(), 152u);
  EXPECT_TRUE(is_minisign_pubkey(key));
}

TEST(AppContext, MinisignKeysAreRecognised) {
  const std::string good = updater_pubkey();
  EXPECT_TRUE(is_minisign_pubkey(good));
  EXPECT_FALSE(is_minisign_pubkey(""));
  EXPECT_FALSE(is_minisign_pubkey(good.substr(0, 148)));
  // The key line alone, without its comment line.
  EXPECT_FALSE(is_minisign_pubkey("UldTc1dCWUNWQUIvZVdIWEpLZ3hiYXdLRzd1T283R0p1RzRRczFmUWVsL1cxdWtZN29DYTgyQTgK"));
  // "untrusted comment: x\nhello\n": a second line that is no key.
  EXPECT_FALSE(is_minisign_pubkey("dW50cnVzdGVkIGNvbW1lbnQ6IHgKaGVsbG8K"));
}

TEST(AppContext, SemVerParsing) {
  EXPECT_EQ(parse_semver("5.3.2"), (SemVer{5, 3, 2, "", ""}));
  EXPECT_EQ(parse_semver("1.0.0-rc.1+build.7"), (SemVer{1, 0, 0, "rc.1", "build.7"}));
  for (const char* bad : {"", "5.3", "5.3.2.1", "05.3.2", "5.3.x", "5.3.2-", "5.3.2+", "v5.3.2", "5..2"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(AppContext, PermissionSets) {
  const Permissions p = window_permissions();
  EXPECT_TRUE(p.allows("strip", "process:restart"));
  EXPECT_FALSE(p.allows("cards", "process:restart"));
  for (const char* w : {"strip", "capture", "capture-select", "cards", "panel", "strip-menu"}) {
    SCOPED_TRACE(w);
    EXPECT_TRUE(p.allows(w, "window:start_dragging"));
    for (const std::string& c : core_default_commands()) EXPECT_TRUE(p.allows(w, c)) << c;
    // What no window gets: the plugins' commands, exiting, and changing windows.
    for (const char* c : {"updater:check", "dialog:open", "autostart:enable", "process:exit", "window:show",
                          "window:hide", "window:set_size", "window:close", "opener:open_url", "log:log"})
      EXPECT_FALSE(p.allows(w, c)) << c;
  }
  EXPECT_FALSE(p.allows("some-other-window", "app:version"));
  EXPECT_FALSE(p.allows("", "app:version"));
}

TEST(AppContext, DefaultIconFollowsTheMetric) {
  struct Case {
    int metric;
    int size;
  };
  for (const Case c :
       {Case{48, 48}, Case{0, 32}, Case{-5, 32}, Case{40, 48}, Case{20, 24}, Case{1000, 256}, Case{1, 16}}) {
    const RgbaImage img = load_default_window_icon(c.metric);
    EXPECT_EQ(img.width, c.size) << c.metric;
    EXPECT_EQ(img.height, c.size);
    ASSERT_EQ(img.rgba.size(), static_cast<std::size_t>(c.size * c.size * 4));
  }
  const RgbaImage img = icon_image(48);
  auto alpha = [&](int x, int y) { return img.rgba[(y * 48 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);      // rounded corner: transparent
  EXPECT_EQ(alpha(24, 24), 255);  // the middle: opaque
  const std::uint8_t* centre = &img.rgba[(24 * 48 + 24) * 4];
  EXPECT_GT(centre[2], centre[0]);  // indigo there, not the white mark
}

}  // namespace
}  // namespace vory::desktop
