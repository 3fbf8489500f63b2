// The sign-in command through the desktop shell (GTK, so it runs inside Xvfb): it makes the program the
// handler of its link scheme again, as the desktop's start does, and logs no warning.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/xdg_links.h"
#include "app_context.h"
#include "commands/store_commands.h"
#include "core_fixture.h"
#include "vory/base/log.h"
#include "vory/shell/gtk_shell.h"

namespace vory::desktop {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DesktopSignIn, RenewsTheSchemeHandlerWithoutAWarning) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run inside Xvfb)";
  testing::TempDir home;
  // A desktop of the test's own: its entries go here, and no system browser is found for the sign-in
  // page, so nothing is really opened.
  for (const char* sub : {"data", "config", "system-data", "system-config"}) fs::create_directories(home.path() / sub);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (home.path() / "system-data").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (home.path() / "system-config").c_str(), 1);

  const AppConfig config = app_config();
  shell::ShellConfig shell_config;
  shell_config.app = {config.product_name, config.identifier, config.version};
  auto shell = shell::make_gtk_shell(shell_config, shell::GtkShellOptions{});

  testing::CoreFixture fixture;
  fixture.endpoints.web_url = "http://127.0.0.1:9";
  std::shared_ptr<Core> core = fixture.manage(*shell);
  AppPlatform platform;
  const fs::path exe = "/opt/vory/vory";
  platform.register_schemes = [&config, exe] { return xdg_register_link_schemes(config, exe); };
  App app(*shell, fixture.async, SystemClock::instance(), std::move(platform), config.version);
  shell->manage(std::shared_ptr<App>(&app, [](App*) {}));

  log::LogCapture logs;
  // No browser here: the answer says what to do, with the address to copy.
  const shell::Response reply = sign_in(CommandCall{*shell, "sign_in", "strip"}, *core);
  EXPECT_EQ(reply.error_text(), "Open this address in a browser yourself: http://127.0.0.1:9/login?from=desktop");

  const fs::path entry = home.path() / "data" / "applications" / (config.identifier + ".desktop");
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(read(entry).find("/opt/vory/vory"), std::string::npos) << read(entry);
  EXPECT_NE(read(entry).find("MimeType=x-scheme-handler/deredodadoz;"), std::string::npos) << read(entry);
  EXPECT_NE(read(home.path() / "config" / "mimeapps.list")
                .find("x-scheme-handler/deredodadoz=" + config.identifier + ".desktop"),
            std::string::npos);
  for (const auto& r : logs.records()) EXPECT_NE(r.level, log::Level::warn) << r.target << ": " << r.message;
  fixture.async.shutdown();
}

}  // namespace
}  // namespace vory::desktop
