#include "handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <vory/base/log.h>

#include "net_test_util.h"
#include "vory/testing/eventually.h"

namespace vory::core {
namespace {

using namespace std::chrono_literals;
using test::http_exchange;
using test::IoThread;
using test::reply_body;
using test::status_line;

class TestHost final : public HandoffHost {
 public:
  bool is_signed_in() override { return signed_in; }
  bool is_recording() override { return recording; }
  bool same_session(const std::string& token) override { return token == current; }
  void hand_over_session(std::string token, std::optional<std::string> device_id) override {
    std::lock_guard lock(mutex);
    handed.emplace_back(std::move(token), std::move(device_id));
  }
  asio::awaitable<TextOutcome> start_recording(std::optional<std::string> title, RecordLink link) override {
    std::lock_guard lock(mutex);
    starts.emplace_back(std::move(title), std::move(link));
    co_return TextOutcome{true, "s-1"};
  }
  std::optional<std::string> meeting_link_parse(std::string_view text) override {
    if (text.starts_with("https://zoom.us/")) return std::string(text);
    return std::nullopt;
  }
  std::optional<std::string> open_url(const std::string& url) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    return open_error;
  }
  std::optional<std::string> register_schemes() override { return std::nullopt; }

  std::atomic<bool> signed_in{true}, recording{false};
  std::string current = "held-token";
  std::mutex mutex;
  std::vector<std::pair<std::string, std::optional<std::string>>> handed;
  std::vector<std::pair<std::optional<std::string>, RecordLink>> starts;
  std::vector<std::string> opened;
  std::optional<std::string> open_error;
};

auto zoom = [](std::string_view u) -> std::optional<std::string> {
  if (u.starts_with("https://zoom.us/")) return std::string(u);
  return std::nullopt;
};

TEST(DeepLinkUrl, WhatwgEnoughForLinks) {
  auto u = deep_link_parse_url("  DEREDODADOZ://record?url=x#frag ");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "deredodadoz");
  EXPECT_EQ(u->host, "record");
  EXPECT_EQ(u->query, "url=x");
  EXPECT_EQ(deep_link_parse_url("deredodadoz://Record")->host, "Record");
  EXPECT_FALSE(deep_link_parse_url("deredodadoz:?token=a")->host.has_value());
  EXPECT_FALSE(deep_link_parse_url("no scheme here").has_value());
  EXPECT_FALSE(deep_link_parse_url("deredodadoz://ho st/").has_value());
  EXPECT_FALSE(deep_link_parse_url("deredodadoz://host:12x/").has_value());
}

TEST(RecordLinkRead, Cases) {
  const std::string title400(400, 't'), event600(600, 'e');
  std::string title_multibyte;
  for (int i = 0; i < 301; ++i) title_multibyte += "\xC3\xA9";
  struct Case {
    const char* name;
    std::string link;
    std::variant<RecordLink, RecordLinkRefusal> want;
  };
  const Case cases[] = {
      {"taken", "deredodadoz://record?url=https%3A%2F%2Fzoom.us%2Fj%2F1&title=Standup+call",
       RecordLink{"https://zoom.us/j/1", std::nullopt, "Standup call", std::nullopt}},
      {"scheme_in_capitals", "DEREDODADOZ://record?url=https://zoom.us/j/2",
       RecordLink{"https://zoom.us/j/2", std::nullopt, std::nullopt, std::nullopt}},
      {"host_capital", "deredodadoz://Record?url=https://zoom.us/j/2", RecordLinkRefusal::NotARecordLink},
      {"other_scheme", "https://record?url=https://zoom.us/j/2", RecordLinkRefusal::NotARecordLink},
      {"spaces_only_url", "deredodadoz://record?url=%20%20", RecordLinkRefusal::NoUrl},
      {"no_url", "deredodadoz://record?title=x", RecordLinkRefusal::NoUrl},
      {"bad_url", "deredodadoz://record?url=https://evil.example/", RecordLinkRefusal::BadUrl},
      {"second_url_counts", "deredodadoz://record?url=https://zoom.us/a&url=https://zoom.us/b",
       RecordLink{"https://zoom.us/b", std::nullopt, std::nullopt, std::nullopt}},
      {"cut_title_event", "deredodadoz://record?url=https://zoom.us/a&title=" + title400 + "&event=" + event600,
       RecordLink{"https://zoom.us/a", std::string(512, 'e'), std::string(300, 't'), std::nullopt}},
      {"title_counts_characters", "deredodadoz://record?url=https://zoom.us/a&title=" + title_multibyte,
       RecordLink{"https://zoom.us/a", std::nullopt, title_multibyte.substr(0, 600), std::nullopt}},
      {"start_64", "deredodadoz://record?url=https://zoom.us/a&start=" + std::string(64, '1'),
       RecordLink{"https://zoom.us/a", std::nullopt, std::nullopt, std::string(64, '1')}},
      {"start_65_clears", "deredodadoz://record?url=https://zoom.us/a&start=1&start=" + std::string(65, '1'),
       RecordLink{"https://zoom.us/a", std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(record_link_read(c.link, zoom), c.want);
  }
}

TEST(SigninLink, Cases) {
  struct Case {
    const char* name;
    std::string link;
    std::optional<SigninLink> want;
  };
  const Case cases[] = {
      {"plus_forms", "deredodadoz://signin?token=a%2Bb+c&device_id=d1", SigninLink{"a+b c", "d1"}},
      {"no_device", "deredodadoz://auth?token=t", SigninLink{"t", std::nullopt}},
      {"no_host", "deredodadoz:?token=t&device_id=", SigninLink{"t", ""}},
      {"untrimmed", "deredodadoz://x?token=%20t%20", SigninLink{" t ", std::nullopt}},
      {"only_device", "deredodadoz://x?device_id=d", std::nullopt},
      {"empty_token", "deredodadoz://x?token=", std::nullopt},
      {"record_host", "deredodadoz://record?token=t", std::nullopt},
      {"capital_record_without_token", "deredodadoz://Record?url=https://zoom.us/a", std::nullopt},
      {"other_scheme", "https://x?token=t", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handoff_signin_link(c.link), c.want);
  }
}

class DeepLinksTest : public ::testing::Test {
 protected:
  // Declared first: the io thread may still log while the members after it go away.
  log::LogCapture logs;
  ManualClock clock;
  IoThread io;
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
  DeepLinks links{io.executor(), clock, host};

  std::size_t starts() {
    std::lock_guard lock(host->mutex);
    return host->starts.size();
  }
};

TEST_F(DeepLinksTest, TakenLinkOpensTheCallAndRecords) {
  ASSERT_TRUE(links.handoff_record_link("deredodadoz://record?url=https://zoom.us/j/1&title=Plan"));
  // The taken link's task was posted first on the one io thread, so it has run once this one has.
  io.run(links.apply_record_link(RecordLink{"https://zoom.us/j/9", std::nullopt, "T", std::nullopt}));
  std::lock_guard lock(host->mutex);
  ASSERT_EQ(host->starts.size(), 2u);
  EXPECT_EQ(host->opened.size(), 2u);
  EXPECT_TRUE(logs.contains(log::Level::info, "vory_desktop_lib::handoff", "record link: recording s-1"));
}

TEST_F(DeepLinksTest, RepeatsWithinTenSecondsAreDropped) {
  const std::string link = "deredodadoz://record?url=https://zoom.us/j/1";
  EXPECT_TRUE(links.handoff_record_link(link));
  clock.advance(9s);
  EXPECT_TRUE(links.handoff_record_link(link));
  EXPECT_TRUE(logs.contains(log::Level::info, "vory_desktop_lib::handoff", "record link repeated; ignored"));
  EXPECT_TRUE(links.handoff_record_link(link + "&title=other"));  // another text: not a repeat
  clock.advance(2s);                                              // 11 s after the first
  EXPECT_TRUE(links.handoff_record_link(link));
  EXPECT_FALSE(links.handoff_record_link("deredodadoz://Record?url=https://zoom.us/j/1"));
  EXPECT_TRUE(links.handoff_record_link("deredodadoz://record?url=https://evil/"));
  EXPECT_TRUE(logs.contains(log::Level::warn, "vory_desktop_lib::handoff", "record link refused: BadUrl"));
}

TEST_F(DeepLinksTest, WaitsForSignInThenGivesUp) {
  host->signed_in = false;
  auto done =
      asio::co_spawn(io.io(), links.apply_record_link(RecordLink{"https://zoom.us/j/1", {}, {}, {}}), asio::use_future);
  for (int i = 0; i < 12; ++i) {  // 3 s of polls
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(250ms);
  }
  host->signed_in = true;  // a sign-in 3 s after the link lets it go on
  // The poll that looked just before the sign-in is asleep again: let it wake and see it.
  testing::eventually([&] {
    if (clock.sleeper_count() > 0) clock.advance(250ms);
    return done.wait_for(0ms) == std::future_status::ready;
  });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(starts(), 1u);

  host->signed_in = false;
  auto dropped =
      asio::co_spawn(io.io(), links.apply_record_link(RecordLink{"https://zoom.us/j/2", {}, {}, {}}), asio::use_future);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(250ms);
  }
  ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(starts(), 1u);
  std::lock_guard lock(host->mutex);
  EXPECT_EQ(host->opened.size(), 1u);  // the dropped link's call was not opened
  EXPECT_TRUE(logs.contains(log::Level::info, "vory_desktop_lib::handoff", "record link ignored: signed out"));
}

TEST_F(DeepLinksTest, DuringARecordingOnlyTheCallOpens) {
  host->recording = true;
  host->open_error = "no browser";
  io.run(links.apply_record_link(RecordLink{"https://zoom.us/j/1", {}, {}, {}}));
  EXPECT_EQ(starts(), 0u);
  EXPECT_TRUE(
      logs.contains(log::Level::warn, "vory_desktop_lib::handoff", "record link: opening the call failed: no browser"));
  EXPECT_TRUE(logs.contains(log::Level::info, "vory_desktop_lib::handoff",
                            "record link: a recording is already live; opened the call only"));
}

TEST(LoopbackOrigins, Derived) {
  EXPECT_EQ(handoff_allowed_origins("http://localhost:5173/"),
            (std::vector<std::string>{"http://localhost:5173", "http://127.0.0.1:5173"}));
  EXPECT_EQ(handoff_allowed_origins("http://127.0.0.1:8080//"),
            (std::vector<std::string>{"http://127.0.0.1:8080", "http://localhost:8080"}));
  EXPECT_EQ(handoff_allowed_origins("https://app.vory.example"),
            (std::vector<std::string>{"https://app.vory.example"}));
}

LocalRequest request(std::string text) { return local_parse_request(text); }

TEST(LoopbackRespond, RoutesAndOrigins) {
  TestHost host;
  const auto allowed = handoff_allowed_origins("http://localhost:5173/");
  const std::string origin = "Origin: http://127.0.0.1:5173\r\n";
  struct Case {
    const char* name;
    std::string req;
    std::string status;
    bool cors;
  };
  const Case cases[] = {
      {"status", "GET /status?x=1 HTTP/1.1\r\n" + origin + "\r\n", "HTTP/1.1 200 OK", true},
      {"status_no_origin", "GET /status HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden", false},
      {"status_other_origin", "GET /status HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n", "HTTP/1.1 403 Forbidden",
       false},
      {"health_any_origin", "GET /health HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"lower_method", "get /status HTTP/1.1\r\n" + origin + "\r\n", "HTTP/1.1 403 Forbidden", true},
      {"path_case", "GET /Status HTTP/1.1\r\n" + origin + "\r\n", "HTTP/1.1 403 Forbidden", true},
      {"options", "OPTIONS /anything HTTP/1.1\r\n" + origin + "\r\n", "HTTP/1.1 204 No Content", true},
      {"origin_name_caps", "GET /status HTTP/1.1\r\nORIGIN:   http://localhost:5173  \r\nOrigin: x\r\n\r\n",
       "HTTP/1.1 200 OK", true},
      {"token_number", "POST /set-session HTTP/1.1\r\n" + origin + "\r\n{\"token\":5}", "HTTP/1.1 400 Bad Request",
       true},
      {"token_empty", "POST /set-session HTTP/1.1\r\n" + origin + "\r\n{\"token\":\"\"}", "HTTP/1.1 400 Bad Request",
       true},
      {"not_json", "POST /set-session HTTP/1.1\r\n" + origin + "\r\n{\"token\":\"a\"} x", "HTTP/1.1 400 Bad Request",
       true},
      {"held_token", "POST /set-session HTTP/1.1\r\n" + origin + "\r\n{\"token\":\"held-token\"}", "HTTP/1.1 200 OK",
       true},
      {"new_token", "POST /set-session HTTP/1.1\r\n" + origin + "\r\n{\"token\":\"new\",\"device_id\":\"\"}",
       "HTTP/1.1 200 OK", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = handoff_respond(request(c.req), allowed, "5.3.2", host);
    EXPECT_EQ(status_line(reply), c.status);
    EXPECT_EQ(reply.find("Access-Control-Allow-Origin: ") != std::string::npos, c.cors);
    EXPECT_NE(reply.find("Connection: close\r\n\r\n"), std::string::npos);
  }
  ASSERT_EQ(host.handed.size(), 1u);
  EXPECT_EQ(host.handed[0], (std::pair<std::string, std::optional<std::string>>{"new", ""}));

  host.recording = true;
  const std::string status =
      handoff_respond(request("GET /status HTTP/1.1\r\n" + origin + "\r\n"), allowed, "5.3.2", host);
  EXPECT_EQ(reply_body(status), R"({"app":"vory-desktop","recording":true,"signed_in":true,"version":"5.3.2"})");
  EXPECT_NE(
      status.find("Access-Control-Allow-Origin: http://127.0.0.1:5173\r\nVary: Origin\r\n"
                  "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type\r\n"
                  "Access-Control-Allow-Private-Network: true\r\nAccess-Control-Max-Age: 600\r\n"
                  "Content-Type: application/json\r\nCache-Control: no-store\r\n"),
      std::string::npos);
}

TEST(LoopbackListener, BindsOnceThePortIsFreeAndServes) {
  ManualClock clock;
  IoThread io;
  auto host = std::make_shared<TestHost>();
  log::LogCapture logs;
  // Hold a port so the first binds fail.
  asio::io_context holder_io;
  auto holder = std::make_unique<asio::ip::tcp::acceptor>(holder_io,
                                                          asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = holder->local_endpoint().port();
  asio::co_spawn(io.io(), handoff_listen("http://localhost:5173", "5.3.2", host, clock, port), asio::detached);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  std::size_t warnings = 0;
  for (const auto& r : logs.records()) warnings += r.message.starts_with("loopback handoff unavailable");
  EXPECT_EQ(warnings, 1u);
  EXPECT_FALSE(loopback_up());

  holder.reset();
  clock.advance(5s);
  // The rebind runs on the io thread once the clock has moved; it sets the flag before accepting.
  testing::eventually([] { return loopback_up(); }, 5s);
  const std::string reply = http_exchange(port, "GET /health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_TRUE(loopback_up());
  EXPECT_EQ(handoff_status_json(), R"({"loopback":true})");
  EXPECT_TRUE(logs.contains(log::Level::info, "vory_desktop_lib::handoff", "loopback handoff listening on 127.0.0.1:"));

  // A body in two segments means the same as one that arrived whole.
  test::RawClient c(port);
  c.send("POST /set-session HTTP/1.1\r\nOrigin: http://localhost:5173\r\nContent-Length: 17\r\n\r\n");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  c.send("{\"token\":\"split\"}");
  EXPECT_EQ(status_line(c.read_all()), "HTTP/1.1 200 OK");
  std::lock_guard lock(host->mutex);
  ASSERT_EQ(host->handed.size(), 1u);
  EXPECT_EQ(host->handed[0].first, "split");
}

TEST(OpenWeb, PathRules) {
  TestHost host;
  EXPECT_EQ(open_web(host, "https://web.example", "settings"), std::nullopt);
  open_web(host, "https://web.example", "");
  open_web(host, "https://web.example/", "/a?b=1");
  EXPECT_EQ(host.opened, (std::vector<std::string>{"https://web.example/settings", "https://web.example/",
                                                   "https://web.example//a?b=1"}));
  host.open_error = "no handler";
  EXPECT_EQ(open_web(host, "https://web.example", "/x"), "no handler");
}

}  // namespace
}  // namespace vory::core
