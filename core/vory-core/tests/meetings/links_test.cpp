#include "meetings/links.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vory::core {
namespace {

using Opt = std::optional<std::string>;

TEST(MeetingLinks, ParsePlatformAndKey) {
  struct Case {
    const char* name;
    std::string text;
    Opt link;
    Opt platform;
    Opt key;
  };
  const std::string zoom = "https://us02web.zoom.us/j/123?pwd=x";
  const Case cases[] = {
      {"zoom_subdomain", zoom, zoom, "Zoom", "Zoom/j/123"},
      {"zoom_http", "http://us02web.zoom.us/j/123", std::nullopt, "Zoom", std::nullopt},
      {"no_dot_before_host", "https://notzoom.us/j/1", std::nullopt, std::nullopt, std::nullopt},
      {"zoom_com", "https://acme.zoom.com/j/9", "https://acme.zoom.com/j/9", "Zoom", "Zoom/j/9"},
      {"zoomgov", "https://x.zoomgov.com/j/9", "https://x.zoomgov.com/j/9", "Zoom", "Zoom/j/9"},
      {"meet_empty_path", "https://meet.google.com", "https://meet.google.com", "Meet", std::nullopt},
      {"meet_trailing_slash", "https://meet.google.com/abc-defg-hij/", "https://meet.google.com/abc-defg-hij/", "Meet",
       "Meet/abc-defg-hij"},
      {"meet_capitals", "https://MEET.GOOGLE.COM/ABC-defg-hij?x=1", "https://MEET.GOOGLE.COM/ABC-defg-hij?x=1", "Meet",
       "Meet/abc-defg-hij"},
      {"jitsi_no_platform", "https://meet.jit.si/MyRoom/", "https://meet.jit.si/MyRoom/", std::nullopt, "/myroom"},
      {"teams_personal", "https://teams.live.com/meet/1", "https://teams.live.com/meet/1", "Teams", "Teams/meet/1"},
      {"webex", "https://acme.webex.com/meet/ana", "https://acme.webex.com/meet/ana", "Webex", "Webex/meet/ana"},
      {"eight_by_eight", "https://8x8.vc/acme/room", "https://8x8.vc/acme/room", std::nullopt, "/acme/room"},
      {"userinfo_trick", "https://zoom.us@evil.example/j/1", std::nullopt, std::nullopt, std::nullopt},
      {"trimmed", " \u00a0https://zoom.us/j/5\n", "https://zoom.us/j/5", std::nullopt, "Zoom/j/5"},
      {"dot_segments", "https://zoom.us/a/../j/1", "https://zoom.us/a/../j/1", "Zoom", "Zoom/j/1"},
      {"encoded_dots", "https://zoom.us/j/%2e%2E/2", "https://zoom.us/j/%2e%2E/2", "Zoom", "Zoom/2"},
      {"single_dot_last", "https://zoom.us/j/./3/.", "https://zoom.us/j/./3/.", "Zoom", "Zoom/j/3"},
      {"double_slashes", "https://zoom.us//x//", "https://zoom.us//x//", "Zoom", "Zoom//x"},
      {"escape_lowered", "https://zoom.us/J/%7E1", "https://zoom.us/J/%7E1", "Zoom", "Zoom/j/%7e1"},
      {"not_a_url", "zoom meeting tomorrow", std::nullopt, std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt, std::nullopt},
      {"idn_host", "https://zoöm.us/j/1", std::nullopt, std::nullopt, std::nullopt},
      {"invalid_utf8", "https://zoom.us/j/\xff\xfe", std::nullopt, std::nullopt, std::nullopt},
      // What a browser takes: the host decoded, blanks in path and query encoded, '\\' as '/'.
      {"percent_host", "https://zo%6Fm.us/j/1", "https://zo%6Fm.us/j/1", "Zoom", "Zoom/j/1"},
      {"space_in_query", "https://zoom.us/j/123?pwd=a b", "https://zoom.us/j/123?pwd=a b", "Zoom", "Zoom/j/123"},
      {"space_in_path", "https://meet.jit.si/My Room", "https://meet.jit.si/My Room", std::nullopt, "/my%20room"},
      {"backslashes", "https:\\\\zoom.us\\j\\4", "https:\\\\zoom.us\\j\\4", "Zoom", "Zoom/j/4"},
      {"tab_inside", "https://zoom.us/j/\t8", "https://zoom.us/j/\t8", "Zoom", "Zoom/j/8"},
      {"port", "https://zoom.us:443/j/6", "https://zoom.us:443/j/6", "Zoom", "Zoom/j/6"},
      {"bad_port", "https://zoom.us:44x/j/6", std::nullopt, std::nullopt, std::nullopt},
      {"capital_scheme", "HTTPS://Zoom.US/j/7", "HTTPS://Zoom.US/j/7", "Zoom", "Zoom/j/7"},
      {"fullwidth_host", "https://\uff5a\uff4f\uff4f\uff4d.us/j/1", "https://\uff5a\uff4f\uff4f\uff4d.us/j/1", "Zoom",
       "Zoom/j/1"},
      {"forbidden_in_host", "https://zo%25om.us/j/1", std::nullopt, std::nullopt, std::nullopt},
      {"empty_host", "https:///j/1", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(meeting_link_parse(c.text), c.link);
    // The platform ignores surrounding blanks only where the text parses without trimming.
    if (std::string(c.name) != "trimmed") {
      EXPECT_EQ(meeting_platform_from_url(c.text), c.platform);
    }
    EXPECT_EQ(meeting_link_key(c.text), c.key);
  }
}

TEST(MeetingLinks, UnwrapsUpToThreeLayers) {
  const std::string zoom = "https://zoom.us/j/77?pwd=a b";
  const std::string safe =
      "https://eur01.safelinks.protection.outlook.com/?url=https%3A%2F%2Fzoom.us%2Fj%2F77%3Fpwd%3Da+b&data=x";
  EXPECT_EQ(meeting_link_unwrap(safe), zoom);
  // A browser opens the unwrapped link with its space encoded.
  EXPECT_EQ(meeting_link_parse(safe), zoom);
  EXPECT_EQ(meeting_link_key(safe), "Zoom/j/77");

  const std::string plain = "https://zoom.us/j/77";
  const std::string google = "https://www.google.com/url?sa=t&q=https%3A%2F%2Fzoom.us%2Fj%2F77";
  const std::string one =
      "https://x.safelinks.protection.outlook.com/?url=" +
      std::string("https%3A%2F%2Fwww.google.com%2Furl%3Fq%3Dhttps%253A%252F%252Fzoom.us%252Fj%252F77");
  EXPECT_EQ(meeting_link_parse(google), plain);
  EXPECT_EQ(meeting_link_parse(one), plain);
  EXPECT_EQ(meeting_platform_from_url(one), "Zoom");

  // Four layers: the fourth stays wrapped.
  std::string wrapped = plain;
  for (int i = 0; i < 4; ++i) {
    std::string enc;
    for (char ch : wrapped) {
      if (std::isalnum(static_cast<unsigned char>(ch))) {
        enc += ch;
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(ch));
        enc += buf;
      }
    }
    wrapped = "https://google.com/url?q=" + enc;
    if (i == 2) {
      EXPECT_EQ(meeting_link_parse(wrapped), plain);
    }
  }
  EXPECT_EQ(meeting_link_parse(wrapped), std::nullopt);
  EXPECT_TRUE(meeting_link_unwrap(wrapped).starts_with("https://google.com/url?q="));

  // Nothing to open: the text comes back as it is.
  EXPECT_EQ(meeting_link_unwrap("https://google.com/search?x=1"), "https://google.com/search?x=1");
  EXPECT_EQ(meeting_link_unwrap("not a url"), "not a url");
  EXPECT_EQ(meeting_link_unwrap("https://google.com/url?qq=1&=2&&q"), "");
}

TEST(MeetingLinks, EqualityNeedsTwoKeys) {
  EXPECT_TRUE(meeting_links_equal("https://meet.google.com/abc-defg-hij/", "https://MEET.GOOGLE.COM/ABC-defg-hij?x"));
  EXPECT_FALSE(meeting_links_equal(std::nullopt, std::nullopt));
  EXPECT_FALSE(meeting_links_equal("https://meet.google.com", "https://meet.google.com/"));
  EXPECT_FALSE(meeting_links_equal("https://zoom.us/j/1", "https://meet.jit.si/j/1"));
}

TEST(MeetingLinks, DisplayNames) {
  EXPECT_EQ(meeting_platform_display_name("Teams"), "Microsoft Teams");
  EXPECT_EQ(meeting_platform_display_name(" Meet "), "Google Meet");
  EXPECT_EQ(meeting_platform_display_name("teams"), "teams");
  EXPECT_EQ(meeting_platform_display_name("Webex"), "Webex");
  EXPECT_EQ(meeting_platform_display_name(" Zoom"), "Zoom");
  EXPECT_EQ(meeting_platform_display_name(""), "");
}

TEST(MeetingLinks, HugeTextIsNoLink) {
  const std::string big = "https://zoom.us/j/" + std::string(4 << 20, 'a');
  EXPECT_TRUE(meeting_link_key(big).has_value());
  EXPECT_EQ(meeting_link_parse(std::string(4 << 20, '%')), std::nullopt);
}

}  // namespace
}  // namespace vory::core
