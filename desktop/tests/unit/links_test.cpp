#include "commands/links.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace vory::desktop {
namespace {

using shell::Json;
using testing::DispatchHarness;
using testing::error_of;

TEST(WebLinks, OnlyAbsoluteWebAddressesAreTaken) {
  struct Case {
    const char* name;
    const char* text;
    const char* url;  // what is opened, or null
    std::string_view failure;
  };
  const Case cases[] = {
      {"secure_with_blanks", "  https://example.com/notes?id=4#top \n", "https://example.com/notes?id=4#top", {}},
      {"capital_scheme_and_host", "HTTPS://Example.COM/Path", "https://example.com/Path", {}},
      {"plain_web", "http://example.com", "http://example.com/", {}},
      {"default_port_dropped", "https://example.com:443/a", "https://example.com/a", {}},
      {"other_port_kept", "http://example.com:8080", "http://example.com:8080/", {}},
      {"address_with_user", "https://me@example.com/", "https://me@example.com/", {}},
      {"ipv6_host", "http://[::1]:80", "http://[::1]/", {}},
      {"ip_host", "http://127.0.0.1:9001/status", "http://127.0.0.1:9001/status", {}},
      {"blank_in_path", "https://example.com/a b?q=c d", "https://example.com/a%20b?q=c%20d", {}},
      {"unicode_in_path", "https://example.com/caf\xC3\xA9", "https://example.com/caf%C3%A9", {}},
      {"line_break_inside", "https://exa\nmple.com/", "https://example.com/", {}},
      {"mail", "mailto:someone@example.com", nullptr, kOnlyWebLinks},
      {"file", "file:///etc/passwd", nullptr, kOnlyWebLinks},
      {"script", "javascript:alert(1)", nullptr, kOnlyWebLinks},
      {"other_scheme", "ftp://example.com/", nullptr, kOnlyWebLinks},
      {"bare_host", "example.com", nullptr, kNotALink},
      {"relative", "/api/v1/meetings", nullptr, kNotALink},
      {"empty", "   ", nullptr, kNotALink},
      {"no_host", "https://", nullptr, kNotALink},
      {"blank_inside", "https://exa mple.com/", nullptr, kNotALink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebLink link = parse_web_link(c.text);
    if (c.url) {
      ASSERT_TRUE(link.url.has_value()) << link.failure;
      EXPECT_EQ(*link.url, c.url);
    } else {
      EXPECT_FALSE(link.url.has_value()) << *link.url;
      EXPECT_EQ(link.failure, c.failure);
    }
  }
}

class LinkCommands : public ::testing::Test {
 protected:
  LinkCommands()
      : harness([] {
          std::vector<Command> rows;
          add_link_commands(rows);
          return rows;
        }()) {}
  DispatchHarness harness;
  std::vector<std::string> opened;
};

TEST_F(LinkCommands, OpenLinkHandsTheCleanAddressToTheOpener) {
  harness.shell().set_opener([this](std::string_view url) {
    opened.emplace_back(url);
    return shell::Outcome::success();
  });
  shell::Response r = harness.call("open_link", Json{{"url", " HTTPS://Example.com "}});
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r.value(), nullptr);
  EXPECT_EQ(error_of(harness.call("open_link", Json{{"url", "mailto:a@example.com"}})), kOnlyWebLinks);
  EXPECT_EQ(error_of(harness.call("open_link", Json{{"url", "example.com"}})), kNotALink);
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/"}) << "refused links are not opened";
}

TEST_F(LinkCommands, OpenerFailuresReachThePageUnchanged) {
  EXPECT_EQ(error_of(harness.call("open_link", Json{{"url", "https://example.com/"}})),
            shell::HeadlessShell::kNoDesktop);
  harness.shell().set_opener([this](std::string_view url) {
    opened.emplace_back(url);
    return shell::Outcome::failure("no handler for x-apple.systempreferences");
  });
  EXPECT_EQ(error_of(harness.call("tray_open_menubar_settings")), "no handler for x-apple.systempreferences");
  EXPECT_EQ(opened, std::vector<std::string>{std::string(kMenubarSettingsAddress)});
}

}  // namespace
}  // namespace vory::desktop
