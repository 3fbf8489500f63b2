#include "control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include <vory/base/log.h>
#include <vory/testing/temp_dir.h>

#include "net_test_util.h"

namespace vory::core {
namespace {

using namespace std::chrono_literals;
using test::http_exchange;
using test::IoThread;
using test::reply_body;
using test::status_line;

// The runtime as the control server sees it, scripted by each test.
class TestRuntime final : public ControlRuntime {
 public:
  explicit TestRuntime(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path data_dir() const override { return dir_; }
  std::chrono::steady_clock::time_point start_instant() const override { return started; }
  asio::awaitable<TextOutcome> start_recording(std::optional<std::string> title) override {
    std::lock_guard lock(mutex);
    titles.push_back(title);
    co_return start_result;
  }
  asio::awaitable<void> stop_recording() override {
    std::lock_guard lock(mutex);
    ++stops;
    co_return;
  }
  void pause() override { ++pauses; }
  void resume() override { ++resumes; }
  asio::awaitable<CardOutcome> card_action(std::string id, std::string action) override {
    std::lock_guard lock(mutex);
    cards.emplace_back(id, action);
    if (id.empty()) co_return CardOutcome{false, std::nullopt, "That card is gone."};
    co_return CardOutcome{true, open, {}};
  }
  bool snapshots_set_force(bool on) override {
    if (!has_snapshots) return false;
    force = on;
    return true;
  }
  nlohmann::json status_json() const override { return status; }

  std::filesystem::path dir_;
  std::chrono::steady_clock::time_point started{};
  std::mutex mutex;
  std::vector<std::optional<std::string>> titles;
  TextOutcome start_result{true, "s-1"};
  int stops = 0, pauses = 0, resumes = 0;
  std::vector<std::pair<std::string, std::string>> cards;
  std::optional<std::string> open;
  bool has_snapshots = true;
  std::optional<bool> force;
  nlohmann::json status = nlohmann::json::object();
};

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string req(
    std::string_view method, std::string_view path, std::string_view body = {},
    std::string_view auth = "Authorization: Bearer 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef") {
  std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n";
  if (!auth.empty()) r += std::string(auth) + "\r\n";
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

TEST(LocalRequest, DeclaredLengthAndCompleteness) {
  struct Case {
    const char* name;
    std::string_view head;
    std::size_t length;
  };
  const Case cases[] = {
      {"none", "POST / HTTP/1.1\r\nHost: x", 0},
      {"plain", "POST / HTTP/1.1\r\nContent-Length: 12", 12},
      {"case_and_spaces", "POST / HTTP/1.1\r\ncontent-LENGTH:   7  ", 7},
      {"plus", "POST / HTTP/1.1\r\nContent-Length: +5", 5},
      {"space_before_colon", "POST / HTTP/1.1\r\nContent-Length : 5", 0},
      {"junk", "POST / HTTP/1.1\r\nContent-Length: 5x", 0},
      {"too_large", "POST / HTTP/1.1\r\nContent-Length: 999999999999999999999999", 0},
      {"first_wins", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 9", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(local_declared_length(c.head), c.length);
  }
  EXPECT_FALSE(local_request_complete("GET / HTTP/1.1\r\n"));
  EXPECT_TRUE(local_request_complete("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(local_request_complete("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabc"));
  EXPECT_TRUE(local_request_complete("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd"));
}

TEST(LocalRequest, Parsing) {
  const LocalRequest r = local_parse_request("POST  /a?b=1 HTTP/1.1\r\nX: 1\nNoColon\r\n\r\n{\"k\":\xFF}");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/a?b=1");
  EXPECT_EQ(r.header_lines, (std::vector<std::string>{"X: 1", "NoColon"}));
  EXPECT_EQ(r.body, "{\"k\":\xEF\xBF\xBD}");
  const LocalRequest bare = local_parse_request("GET /vitals HTTP/1.1");
  EXPECT_EQ(bare.target, "/vitals");
  EXPECT_TRUE(bare.header_lines.empty());
  EXPECT_TRUE(local_parse_request("").method.empty());
  EXPECT_EQ(local_header({"Bad", " ORIGIN :  http://x  ", "Origin: second"}, "origin"), "http://x");
}

TEST(ControlAuth, TokenLine) {
  const std::string good = "Authorization: Bearer " + std::string(kToken);
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool ok;
  };
  const Case cases[] = {
      {"exact", {good}, true},
      {"name_case_and_spaces", {"  AUTHORIZATION  :   Bearer " + std::string(kToken) + "  "}, true},
      {"second_line_right", {"Authorization: Bearer nope", good}, true},
      {"missing", {"Host: x"}, false},
      {"lower_bearer", {"Authorization: bearer " + std::string(kToken)}, false},
      {"other_token", {"Authorization: Bearer " + std::string(64, 'a')}, false},
      {"token_prefix", {"Authorization: Bearer " + std::string(kToken.substr(0, 63))}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(control_authorized(c.lines, kToken), c.ok);
  }
}

TEST(ControlPayloads, InfoTokenVitalsAndStatus) {
  EXPECT_EQ(control_info_json(4312, "abc"), R"({"port":4312,"token":"abc"})");
  const std::string a = control_make_token(), b = control_make_token();
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"
                                             "[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
      << a;
  EXPECT_EQ(control_vitals(42, 1.5).dump(), R"({"pid":42,"uptime_seconds":1.5})");
  EXPECT_EQ(control_vitals(42, std::nan("")).dump(), R"({"pid":42,"uptime_seconds":null})");

  nlohmann::ordered_json declared;
  declared["version"] = "1.0";
  declared["auth"] = {{"status", "signed_out"}, {"user", nullptr}};
  declared["recording"] = {{"state", "recording"}, {"elapsed_ms", 1000}, {"running_since_ms", 5000}};
  const nlohmann::json out = control_status_object(nlohmann::json(declared), 7500);
  EXPECT_EQ(out.dump(), R"({"auth":{"status":"signed_out","user":null},)"
                        R"("recording":{"elapsed_ms":3500,"running_since_ms":5000,"state":"recording"},)"
                        R"("version":"1.0"})");
  // A clock behind the stretch's start adds nothing.
  EXPECT_EQ(control_status_object(nlohmann::json(declared), 10)["recording"]["elapsed_ms"], 1000);
  declared["recording"]["running_since_ms"] = nullptr;
  EXPECT_EQ(control_status_object(nlohmann::json(declared), 7500)["recording"]["elapsed_ms"], 1000);
}

TEST(ControlPayloads, ParseOn) {
  EXPECT_EQ(control_parse_on(nlohmann::json::parse(R"({"on":false})")), false);
  EXPECT_EQ(control_parse_on(nlohmann::json::parse(R"({"on":true})")), true);
  EXPECT_EQ(control_parse_on(nlohmann::json::parse(R"({"on":"no"})")), std::nullopt);
  EXPECT_EQ(control_parse_on(nlohmann::json(nullptr)), std::nullopt);
}

TEST(ControlInfoFile, PrivateModesAndWholeContent) {
  testing::TempDir tmp;
  const auto dir = tmp / "data";
  control_write_info(dir, 5000, "t1");
  control_write_info(dir, 5001, "t2");  // replaced, never appended to
  std::ifstream in(dir / "control.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), R"({"port":5001,"token":"t2"})");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "control.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir / "control.json.tmp"));
}

class ControlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = std::make_shared<TestRuntime>(tmp / "data");
    runtime->started = clock.mono_now() - 2500ms;
    auto info = control_server_start(io.executor(), clock, runtime);
    ASSERT_TRUE(info.has_value());
    port = info->port;
    std::ifstream in(tmp / "data" / "control.json");
    std::stringstream ss;
    ss << in.rdbuf();
    token = nlohmann::json::parse(ss.str()).at("token").get<std::string>();
    EXPECT_EQ(nlohmann::json::parse(ss.str()).at("port"), port);
  }
  std::string call(std::string_view method, std::string_view path, std::string_view body = {}) {
    return http_exchange(port, req(method, path, body, "Authorization: Bearer " + token));
  }

  testing::TempDir tmp;
  ManualClock clock;
  IoThread io;
  std::shared_ptr<TestRuntime> runtime;
  std::uint16_t port = 0;
  std::string token;
};

TEST_F(ControlServer, RoutesAndReplies) {
  struct Case {
    const char* name;
    std::string method, path, body;
    std::string status, reply;
  };
  const Case cases[] = {
      {"start", "POST", "/recording/start", R"({"title":"Standup"})", "HTTP/1.1 200 OK", R"({"session_id":"s-1"})"},
      {"stop", "POST", "/recording/stop", "", "HTTP/1.1 200 OK", "{}"},
      {"pause", "POST", "/recording/pause", "", "HTTP/1.1 200 OK", "{}"},
      {"pause_again", "POST", "/recording/pause", "", "HTTP/1.1 200 OK", "{}"},
      {"resume", "POST", "/recording/resume", "", "HTTP/1.1 200 OK", "{}"},
      {"card_gone", "POST", "/card/action", "{}", "HTTP/1.1 409 Conflict", R"({"error":"That card is gone."})"},
      {"card_ok", "POST", "/card/action", R"({"id":"c1","action":"join"})", "HTTP/1.1 200 OK", R"({"open":null})"},
      {"force_default", "POST", "/snapshots/force", "", "HTTP/1.1 200 OK", R"({"force":true})"},
      {"force_junk", "POST", "/snapshots/force", "not json", "HTTP/1.1 200 OK", R"({"force":true})"},
      {"force_string", "POST", "/snapshots/force", R"({"on":"yes"})", "HTTP/1.1 200 OK", R"({"force":true})"},
      {"force_string_no", "POST", "/snapshots/force", R"({"on":"no"})", "HTTP/1.1 200 OK", R"({"force":true})"},
      {"force_no_on", "POST", "/snapshots/force", R"({"other":1})", "HTTP/1.1 200 OK", R"({"force":true})"},
      {"force_off", "POST", "/snapshots/force", R"({"on":false})", "HTTP/1.1 200 OK", R"({"force":false})"},
      {"lower_get", "get", "/vitals", "", "HTTP/1.1 404 Not Found", R"({"error":"no such route"})"},
      {"post_vitals", "POST", "/vitals", "", "HTTP/1.1 404 Not Found", R"({"error":"no such route"})"},
      {"vitals_query", "GET", "/vitals?x=1", "", "HTTP/1.1 404 Not Found", R"({"error":"no such route"})"},
      {"plural", "GET", "/snapshots", "", "HTTP/1.1 404 Not Found", R"({"error":"no such route"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = call(c.method, c.path, c.body);
    EXPECT_EQ(status_line(reply), c.status);
    EXPECT_EQ(reply_body(reply), c.reply);
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(c.reply.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  }
  EXPECT_EQ(runtime->stops, 1);
  EXPECT_EQ(runtime->pauses, 2);
  EXPECT_EQ(runtime->force, false);
  EXPECT_EQ(runtime->cards.front(), (std::pair<std::string, std::string>{"", ""}));
}

TEST_F(ControlServer, StartTitlesAndRefusal) {
  call("POST", "/recording/start", R"({"title":5})");
  call("POST", "/recording/start", R"({"title":""})");
  runtime->start_result = {false, "already recording"};
  const std::string refused = call("POST", "/recording/start", "");
  EXPECT_EQ(status_line(refused), "HTTP/1.1 409 Conflict");
  EXPECT_EQ(reply_body(refused), R"({"error":"already recording"})");
  ASSERT_EQ(runtime->titles.size(), 3u);
  EXPECT_EQ(runtime->titles[0], std::nullopt);
  EXPECT_EQ(runtime->titles[1], std::optional<std::string>(""));
}

TEST_F(ControlServer, TokenIsRequiredEverywhere) {
  for (const char* path : {"/vitals", "/nowhere"}) {
    SCOPED_TRACE(path);
    for (std::string auth : {std::string(), std::string("Authorization: bearer ") + token,
                             std::string("Authorization: Bearer ") + std::string(kToken)}) {
      const std::string reply = http_exchange(port, req("GET", path, {}, auth));
      EXPECT_EQ(status_line(reply), "HTTP/1.1 401 Unauthorized");
      EXPECT_EQ(reply_body(reply), R"({"error":"unauthorized"})");
    }
  }
  // Only a request line, no blank line: answered once the read time is up.
  test::RawClient c(port);
  c.send("GET /vitals HTTP/1.1");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  EXPECT_EQ(status_line(c.read_all()), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(runtime->stops, 0);
}

TEST_F(ControlServer, VitalsAndSnapshot) {
  const auto vitals = nlohmann::json::parse(reply_body(call("GET", "/vitals")));
  EXPECT_EQ(vitals["pid"], ::getpid());
  EXPECT_DOUBLE_EQ(vitals["uptime_seconds"].get<double>(), 2.5);

  runtime->status = {{"version", "5.3.2"},
                     {"recording", {{"elapsed_ms", 100}, {"running_since_ms", clock.now_ms() - 900}}},
                     {"card", {{"title", "Caf\xC3\xA9"}, {"id", "x"}}}};
  const std::string reply = call("GET", "/snapshot");
  const std::string body = reply_body(reply);
  EXPECT_EQ(body, R"({"card":{"id":"x","title":"Café"},"recording":{"elapsed_ms":1000,"running_since_ms":)" +
                      std::to_string(clock.now_ms() - 900) + R"(},"version":"5.3.2"})");
  // Content-Length counts bytes, not characters.
  EXPECT_NE(reply.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
}

TEST_F(ControlServer, BodyInTwoSegmentsMeansTheSame) {
  test::RawClient c(port);
  const std::string whole = req("POST", "/snapshots/force", R"({"on":false})", "Authorization: Bearer " + token);
  const auto split = whole.find("\r\n\r\n") + 4;
  c.send(whole.substr(0, split));
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // the server is waiting for the rest
  c.send(whole.substr(split));
  EXPECT_EQ(reply_body(c.read_all()), R"({"force":false})");
}

TEST_F(ControlServer, SilentClientIsClosedWithoutReply) {
  test::RawClient c(port);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  EXPECT_EQ(c.read_all(), "");
  // The server keeps serving others.
  EXPECT_EQ(status_line(call("POST", "/recording/pause")), "HTTP/1.1 200 OK");
}

TEST_F(ControlServer, NoSnapshotWorker) {
  runtime->has_snapshots = false;
  const std::string reply = call("POST", "/snapshots/force", R"({"on":true})");
  EXPECT_EQ(status_line(reply), "HTTP/1.1 409 Conflict");
  EXPECT_EQ(reply_body(reply), R"({"error":"snapshots unavailable"})");
}

TEST_F(ControlServer, OverlongRequestIsCutAndItsBodyCountsAsNull) {
  const std::string body = R"({"on":false,"pad":")" + std::string(9000, 'x') + "\"}";
  EXPECT_EQ(reply_body(call("POST", "/snapshots/force", body)), R"({"force":true})");
}

TEST(ControlServerStart, EveryStartHasItsOwnTokenAndAFailureIsLogged) {
  testing::TempDir tmp;
  ManualClock clock;
  IoThread io;
  auto runtime = std::make_shared<TestRuntime>(tmp / "data");
  log::LogCapture capture;
  ASSERT_TRUE(control_server_start(io.executor(), clock, runtime));
  std::ifstream first(tmp / "data" / "control.json");
  std::string one((std::istreambuf_iterator<char>(first)), {});
  ASSERT_TRUE(control_server_start(io.executor(), clock, runtime));
  std::ifstream second(tmp / "data" / "control.json");
  std::string two((std::istreambuf_iterator<char>(second)), {});
  EXPECT_NE(nlohmann::json::parse(one)["token"], nlohmann::json::parse(two)["token"]);
  EXPECT_TRUE(capture.contains(log::Level::info, "vory_core::control", "control API on 127.0.0.1:"));
  for (const auto& r : capture.records())
    EXPECT_EQ(r.message.find(nlohmann::json::parse(two)["token"].get<std::string>()), std::string::npos);

  // A data folder that cannot be made: no server, one warning.
  std::ofstream(tmp / "file") << "x";
  auto blocked = std::make_shared<TestRuntime>(tmp / "file" / "sub");
  EXPECT_FALSE(control_server_start(io.executor(), clock, blocked));
  EXPECT_TRUE(capture.contains(log::Level::warn, "vory_core::runtime", "control API unavailable: "));
}

}  // namespace
}  // namespace vory::core
