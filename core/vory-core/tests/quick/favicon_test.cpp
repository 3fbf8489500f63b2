#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "favicon/favicon.h"
#include "quick/replace_file.h"
#include "vory/base/base64.h"
#include "vory/base/runtime.h"
#include "vory/testing/https_site_server.h"
#include "vory/testing/temp_dir.h"

namespace vory::favicon {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HttpsSiteServer;
using ::testing::Optional;
using testing::SiteRequest;
using testing::SiteResponse;

std::string png_bytes(std::size_t size = 64) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  while (b.size() < size) b.push_back(static_cast<char>('a' + b.size() % 26));
  b.resize(size);
  return b;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FaviconNames, NormalisationRefusesWhatIsNoPublicSite) {
  EXPECT_THAT(favicon_normalise(" Shop.Example.COM. "), Optional(std::string("shop.example.com")));
  EXPECT_THAT(favicon_normalise(" Shop.Vorytest.COM. "), Optional(std::string("shop.vorytest.com")));
  for (const char* refused : {"localhost", "printer.lan", "nas.local", "site.test", "a.example", "10.0.0.1",
                              "example.com:8080", "https://vorytest.com", "a..com", "-a.com", "a-.com", "gmail.com",
                              "outlook.com", "", " . ", "münchen.de", "a b.com"})
    EXPECT_EQ(favicon_normalise(refused), std::nullopt) << refused;
  EXPECT_THAT(favicon_normalise("mail.gmail.com"), Optional(std::string("mail.gmail.com")));
  EXPECT_EQ(favicon_normalise(std::string(64, 'a') + ".com"), std::nullopt);
  std::string name;
  while (name.size() < 249) name += std::string(62, 'a') + ".";
  name.resize(249);
  name += ".com";  // 253 bytes
  ASSERT_EQ(name.size(), 253u);
  EXPECT_THAT(favicon_normalise(name), Optional(name));
  EXPECT_EQ(favicon_normalise("a" + name), std::nullopt);
  EXPECT_EQ(favicon_normalise(std::string(289, ' ') + "vorytest.com"), std::nullopt) << "301 raw bytes";
  EXPECT_THAT(favicon_normalise(std::string(288, ' ') + "vorytest.com"), Optional(std::string("vorytest.com")));
}

TEST(FaviconNames, BaseDomainsAndRedirectPolicy) {
  EXPECT_EQ(favicon_base_domain("shop.example.co.uk"), "example.co.uk");
  EXPECT_EQ(favicon_base_domain("static.example.co.uk"), "example.co.uk");
  EXPECT_EQ(favicon_base_domain("a.b.example.com"), "example.com");
  EXPECT_EQ(favicon_base_domain("example.de"), "example.de");
  EXPECT_EQ(favicon_base_domain("Example.DE."), "example.de");
  const std::vector<std::string> one = {"https://shop.vorytest.com/favicon.ico"};
  EXPECT_TRUE(favicon_redirect_policy("https://cdn.vorytest.com/i.ico", one));
  EXPECT_FALSE(favicon_redirect_policy("http://cdn.vorytest.com/i.ico", one));
  EXPECT_FALSE(favicon_redirect_policy("https://other.net/i.ico", one));
  EXPECT_FALSE(favicon_redirect_policy("https://cdn.vorytest.com/i.ico", {}));
  EXPECT_TRUE(favicon_redirect_policy("https://a.vorytest.com/", {one[0], "https://b.vorytest.com/"}));
  EXPECT_FALSE(favicon_redirect_policy("https://a.vorytest.com/", {one[0], one[0], one[0]}));
}

TEST(FaviconNames, PeersWithPrivateOrReservedAddressesAreRefused) {
  for (const char* refused : {"127.0.0.1",
                              "10.1.2.3",
                              "172.16.0.1",
                              "192.168.1.1",
                              "169.254.169.254",
                              "100.64.0.1",
                              "0.0.0.0",
                              "224.0.0.1",
                              "240.0.0.1",
                              "255.255.255.255",
                              "::1",
                              "::",
                              "fe80::1",
                              "fc00::1",
                              "fd12::1",
                              "ff02::1",
                              "::ffff:127.0.0.1",
                              "::ffff:10.0.0.1",
                              "64:ff9b::a00:1",
                              "2002:7f00:1::",
                              "2001:db8::1",
                              "198.18.0.1",
                              "not an address"})
    EXPECT_FALSE(favicon_peer_allowed(refused)) << refused;
  for (const char* allowed : {"93.184.216.34", "8.8.8.8", "2606:4700::1111", "::ffff:8.8.8.8", "172.32.0.1"})
    EXPECT_TRUE(favicon_peer_allowed(allowed)) << allowed;
}

TEST(FaviconPage, PicksTheFirstQualifyingLink) {
  const std::string page = "https://shop.vorytest.co.uk/";
  struct Case {
    std::string html;
    std::optional<std::string> picked;
  };
  for (const Case& c : std::vector<Case>{
           {"<LINK REL='Shortcut Icon' HREF='/img/fav.png'>", "https://shop.vorytest.co.uk/img/fav.png"},
           {"<link rel=icon href='icon.svg'><link rel=icon href='/icon.png'>", "https://shop.vorytest.co.uk/icon.png"},
           {"<link rel=icon href=//static.vorytest.co.uk/i.png>", "https://static.vorytest.co.uk/i.png"},
           {"<link rel=icon href='//cdn.other.net/i.png'><link rel=apple-touch-icon href=a.png>",
            "https://shop.vorytest.co.uk/a.png"},
           {"<link rel = 'icon' href='/x.png'>", std::nullopt},
           {"<link rel=mask-icon href='/m.png'><link rel=preload href='/p.png'>", std::nullopt},
           {"<link rel=apple-touch-icon-precomposed href='/p.png'>", std::nullopt},
           {"<link rel=icon href='data:image/png;base64,AAAA'><link rel=icon href='http://shop.vorytest.co.uk/a.png'>",
            std::nullopt},
           {"<link rel=icon href='/a.png'", std::nullopt},
           {"<link data-rel=icon href=/d.png>", "https://shop.vorytest.co.uk/d.png"},
           {"<link rel=\"stylesheet icon\" href=\"../x/./y.ico\">", "https://shop.vorytest.co.uk/x/y.ico"},
           {"<link rel=icon href='https://[bad'><link rel=icon href=/ok.png>", std::nullopt},
       })
    EXPECT_EQ(favicon_pick_icon(c.html, page), c.picked) << c.html;
  EXPECT_EQ(favicon_tag_attr("<link rel=\"x", "<link rel=\"x", "rel"), std::nullopt);
  EXPECT_EQ(favicon_tag_attr("<link rel=", "<link rel=", "rel"), std::nullopt);
  EXPECT_THAT(favicon_tag_attr("<link HREF=A.png x", "<link href=a.png x", "href"), Optional(std::string("A.png")));
}

TEST(FaviconPage, MimeSniffingAndDataUrls) {
  EXPECT_EQ(favicon_sniff_mime("application/octet-stream", png_bytes()), "image/png");
  EXPECT_EQ(favicon_sniff_mime("image/vnd.microsoft.icon", std::string("\0\0\1\0rest", 8)), "image/x-icon");
  EXPECT_EQ(favicon_sniff_mime("text/html", "<html>"), "text/html");
  EXPECT_THAT(favicon_data_url("IMAGE/GIF; charset=x", "GIF89a"),
              Optional(std::string("data:image/gif;base64,R0lGODlh")));
  for (const char* refused : {"image/jpg", "image/svg+xml", "text/html", "application/octet-stream"})
    EXPECT_EQ(favicon_data_url(refused, "bytes"), std::nullopt) << refused;
  EXPECT_EQ(favicon_data_url("image/png", ""), std::nullopt);
  EXPECT_NE(favicon_data_url("image/png", std::string(kIconLimit, 'a')), std::nullopt);
  EXPECT_EQ(favicon_data_url("image/png", std::string(kIconLimit + 1, 'a')), std::nullopt);
}

TEST(FaviconCache, AgesDecideHitsAndNegatives) {
  vory::testing::TempDir dir;
  const auto now = std::chrono::system_clock::now();
  auto put = [&](const char* name, const std::string& text, std::chrono::hours age) {
    std::ofstream(dir.path() / name) << text;
    fs::last_write_time(dir.path() / name, fs::file_time_type::clock::now() - age);
  };
  const std::string url = "data:image/png;base64,AAAAAAAA";
  put("neg23.com", "", std::chrono::hours(23));
  put("neg25.com", "", std::chrono::hours(25));
  put("pos29.com", url, std::chrono::hours(29 * 24));
  put("pos31.com", url, std::chrono::hours(31 * 24));
  put("hello.com", "hello", std::chrono::hours(1));
  put("future.com", url, std::chrono::hours(-5));
  EXPECT_EQ(favicon_cache_read(dir.path(), "neg23.com", now).kind, CacheEntry::Kind::KnownAbsent);
  EXPECT_EQ(favicon_cache_read(dir.path(), "neg25.com", now).kind, CacheEntry::Kind::Miss);
  EXPECT_EQ(favicon_cache_read(dir.path(), "pos29.com", now).data_url, url);
  EXPECT_EQ(favicon_cache_read(dir.path(), "pos31.com", now).kind, CacheEntry::Kind::Miss);
  EXPECT_EQ(favicon_cache_read(dir.path(), "hello.com", now).kind, CacheEntry::Kind::Miss);
  EXPECT_EQ(favicon_cache_read(dir.path(), "future.com", now).kind, CacheEntry::Kind::Hit);
  EXPECT_EQ(favicon_cache_read(dir.path(), "none.com", now).kind, CacheEntry::Kind::Miss);
  favicon_cache_write(dir.path() / "new", "a.com", std::nullopt);
  EXPECT_EQ(favicon_cache_read(dir.path() / "new", "a.com", now).kind, CacheEntry::Kind::KnownAbsent);
}

// A writer killed in the middle of writes leaves the old file or the new one, never a torn one.
TEST(FaviconCache, AKilledWriterLeavesAWholeFile) {
  vory::testing::TempDir dir;
  const fs::path target = dir.path() / "favicons" / "a.com";
  const std::string a(200'000, 'a'), b(300'000, 'b');
  ASSERT_TRUE(quick::replace_file(target, a));
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (int i = 0;; ++i) quick::replace_file(target, i % 2 ? a : b);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + round * 7));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::string now = read(target);
    EXPECT_TRUE(now == a || now == b) << "torn file of " << now.size() << " bytes";
  }
}

class FaviconNetTest : public ::testing::Test {
 protected:
  FaviconNetTest() : sites_({"vorytest.com", "*.vorytest.com", "*.vorytest.co.uk", "*.otherplace.net"}) {
    env_.set("VORY_FAVICON_CONNECT_TO", "::127.0.0.1:" + std::to_string(sites_.port()));
    env_.set("VORY_TLS_CA_FILE", sites_.ca_file().string());
  }

  std::optional<std::string> look_up(const std::string& domain) {
    return rt_.spawn(favicon_for_domain(FaviconServices{dir_.path(), rt_.blocking_executor()}, domain)).join();
  }
  fs::path cache(const std::string& name) const { return dir_.path() / "favicons" / name; }

  vory::testing::ScopedEnv env_;
  HttpsSiteServer sites_;
  vory::testing::TempDir dir_;
  AsyncRuntime rt_;
};

TEST_F(FaviconNetTest, FaviconIcoServedAsPngBecomesADataUrlAndACacheFile) {
  const std::string png = png_bytes(300);
  sites_.route("shop.vorytest.com", "/favicon.ico",
               [&](const SiteRequest&) { return SiteResponse::of(200, "application/octet-stream", png); });
  const auto url = look_up(" Shop.Vorytest.COM. ");
  ASSERT_TRUE(url.has_value());
  ASSERT_THAT(*url, ::testing::StartsWith("data:image/png;base64,"));
  EXPECT_EQ(base64::decode(url->substr(22)).value(), png);
  EXPECT_EQ(read(cache("shop.vorytest.com")), *url);
  const auto reqs = sites_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("User-Agent"), std::nullopt);
  EXPECT_EQ(reqs[0].header("Referer"), std::nullopt);
  // The second call is answered from the file.
  EXPECT_EQ(look_up("shop.vorytest.com"), url);
  EXPECT_EQ(sites_.requests().size(), 1u);
}

TEST_F(FaviconNetTest, PageScanAfterAMissingIcon) {
  sites_.route("a.vorytest.com", "/", [](const SiteRequest&) {
    return SiteResponse::of(200, "text/html; charset=utf-8",
                            "<html><link rel=icon href='icon.svg'><LINK REL='Shortcut Icon' HREF='/img/fav.gif'>");
  });
  sites_.route("a.vorytest.com", "/img/fav.gif",
               [](const SiteRequest&) { return SiteResponse::of(200, "IMAGE/GIF; charset=x", "GIF89a...."); });
  EXPECT_THAT(look_up("a.vorytest.com"), Optional(::testing::StartsWith("data:image/gif;base64,")));
  EXPECT_EQ(sites_.requests_to("a.vorytest.com", "/favicon.ico").size(), 1u);
  EXPECT_EQ(sites_.requests_to("a.vorytest.com", "/icon.svg").size(), 0u);
}

TEST_F(FaviconNetTest, OutcomesDecideWhatIsStored) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> serve;
    bool stored_empty;  // else nothing stored
  };
  const std::string big_page = "<link rel=icon href=/i.png>" + std::string(kPageLimit, ' ');
  std::vector<Case> cases = {
      {"e500.vorytest.com",
       [&](const std::string& h) {
         sites_.route(h, "/favicon.ico", [](auto&) { return SiteResponse::of(500, "", "x"); });
       },
       false},
      {"other.vorytest.com",
       [&](const std::string& h) {
         sites_.route(h, "/favicon.ico",
                      [](auto&) { return SiteResponse::redirect(302, "https://x.otherplace.net/favicon.ico"); });
       },
       false},
      {"plain.vorytest.com",
       [&](const std::string& h) {
         sites_.route(h, "/favicon.ico",
                      [](auto&) { return SiteResponse::redirect(301, "http://plain.vorytest.com/i.ico"); });
       },
       false},
      {"hops.vorytest.com",
       [&](const std::string& h) {
         sites_.route(h, "/favicon.ico", [](auto&) { return SiteResponse::redirect(302, "/r1"); });
         sites_.route(h, "/r1", [](auto&) { return SiteResponse::redirect(302, "/r2"); });
         sites_.route(h, "/r2", [](auto&) { return SiteResponse::redirect(302, "/r3"); });
         sites_.route(h, "/r3", [](auto&) { return SiteResponse::of(200, "image/png", png_bytes()); });
       },
       false},
      {"bigpage.vorytest.com",
       [&](const std::string& h) {
         sites_.route(h, "/", [big_page](auto&) { return SiteResponse::of(200, "text/html", big_page); });
         sites_.route(h, "/i.png", [](auto&) { return SiteResponse::of(200, "image/png", png_bytes()); });
       },
       true},
      {"chunkedpage.vorytest.com",
       [&](const std::string& h) {
         sites_.route(h, "/", [big_page](auto&) {
           SiteResponse r = SiteResponse::of(200, "text/html", big_page);
           r.chunked = true;
           return r;
         });
       },
       true},
      {"notag.vorytest.com",
       [&](const std::string& h) {
         sites_.route(h, "/", [](auto&) { return SiteResponse::of(200, "text/html", "<link rel=icon href=/a.png"); });
       },
       true},
      {"nothtml.vorytest.com",
       [&](const std::string& h) {
         sites_.route(h, "/", [](auto&) { return SiteResponse::of(200, "", "<link rel=icon href=/a.png>"); });
       },
       true},
      {"iconfails.vorytest.com",
       [&](const std::string& h) {
         sites_.route(h, "/", [](auto&) { return SiteResponse::of(200, "text/html", "<link rel=icon href=/a.png>"); });
         sites_.route(h, "/a.png", [](auto&) { return SiteResponse::of(502, "", ""); });
       },
       false},
      {"bigicon.vorytest.com",
       [&](const std::string& h) {
         sites_.route(h, "/favicon.ico",
                      [](auto&) { return SiteResponse::of(200, "image/png", png_bytes(kIconLimit + 1)); });
       },
       true},
  };
  for (const Case& c : cases) {
    c.serve(c.name);
    EXPECT_EQ(look_up(c.name), std::nullopt) << c.name;
    EXPECT_EQ(fs::exists(cache(c.name)), c.stored_empty) << c.name;
    if (c.stored_empty) EXPECT_EQ(read(cache(c.name)), "") << c.name;
  }
  EXPECT_EQ(sites_.requests_to("e500.vorytest.com", "/").size(), 0u) << "a failed icon stops the look-up";
  EXPECT_EQ(sites_.requests_to("hops.vorytest.com", "/r3").size(), 0u) << "a third redirect is not followed";
}

TEST_F(FaviconNetTest, LimitsAreInclusiveAndRedirectsWithinTheSiteAreFollowed) {
  sites_.route("exact.vorytest.com", "/favicon.ico", [](auto&) {
    SiteResponse r = SiteResponse::of(200, "image/png", png_bytes(kIconLimit));
    r.chunked = true;
    return r;
  });
  EXPECT_NE(look_up("exact.vorytest.com"), std::nullopt);
  sites_.route("moved.vorytest.com", "/favicon.ico",
               [](auto&) { return SiteResponse::redirect(302, "https://cdn.vorytest.com/m.ico"); });
  sites_.route("cdn.vorytest.com", "/m.ico",
               [](auto&) { return SiteResponse::of(200, "", std::string("\0\0\1\0icon", 8)); });
  EXPECT_THAT(look_up("moved.vorytest.com"), Optional(::testing::StartsWith("data:image/x-icon;base64,")));
}

TEST_F(FaviconNetTest, RefusedNamesAndPeersMakeNoConnectionAndNoFile) {
  for (const char* name : {"localhost", "printer.lan", "10.0.0.1", "gmail.com"}) {
    EXPECT_EQ(look_up(name), std::nullopt);
    EXPECT_FALSE(fs::exists(cache(name))) << name;
  }
  EXPECT_EQ(sites_.connections_accepted(), 0u);
  // A name whose connect-to host is a name resolving to loopback: the peer address is checked, not the name.
  env_.set("VORY_FAVICON_CONNECT_TO", "::localhost:" + std::to_string(sites_.port()));
  EXPECT_EQ(look_up("private.vorytest.com"), std::nullopt);
  EXPECT_FALSE(fs::exists(cache("private.vorytest.com")));
  EXPECT_EQ(sites_.connections_accepted(), 0u);
}

TEST_F(FaviconNetTest, AtMostFourLookUpsAtTheNetwork) {
  sites_.route("*", "/favicon.ico", [](auto&) {
    SiteResponse r = SiteResponse::of(200, "image/png", png_bytes());
    r.delay = std::chrono::milliseconds(30);
    return r;
  });
  std::vector<TaskHandle<std::optional<std::string>>> tasks;
  for (int i = 0; i < 100; ++i)
    tasks.push_back(rt_.spawn(favicon_for_domain(FaviconServices{dir_.path(), rt_.blocking_executor()},
                                                 "d" + std::to_string(i % 10) + ".vorytest.com")));
  int answered = 0;
  for (auto& t : tasks) answered += t.join().has_value() ? 1 : 0;
  EXPECT_EQ(answered, 100);
  EXPECT_LE(sites_.max_requests_at_once(), 4u);
  EXPECT_GE(sites_.connections_accepted(), 10u);
  EXPECT_LT(sites_.connections_accepted(), 100u) << "the second cache check spares most fetches";
}

}  // namespace
}  // namespace vory::favicon
