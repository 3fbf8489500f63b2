// The web app and backend commands, against a local stand-in backend.

#include "commands/web_app.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vory/testing/http_server.h>

#include "account/signin.h"
#include "core_fixture.h"
#include "vory/base/thread_annotations.h"

namespace vory::desktop {
namespace {

namespace th = vory::testing;
using shell::Json;
using testing::error_of;

class WebAppCommands : public ::testing::Test {
 protected:
  WebAppCommands() : harness_(rows()) {
    fixture_.endpoints.api_url = server_.base_url();
    fixture_.endpoints.web_url = server_.base_url();
    fixture_.endpoints.auth_url = server_.base_url();
    fixture_.endpoints.stream_url = server_.ws_url();
    core_ = fixture_.manage(harness_.shell());
    harness_.shell().set_opener([this](std::string_view url) {
      MutexLock lock(opened_mutex_);
      opened_.emplace_back(url);
      return shell::Outcome::success();
    });
  }

  static std::vector<Command> rows() {
    std::vector<Command> r;
    add_web_app_commands(r);
    return r;
  }
  void sign_in() {
    const core::Endpoints& e = core_->runtime().endpoints();
    core::SignedInConnection connection;
    connection.account = core::api_client_new(e, "tok-secret", "", "1.2.3", fixture_.async.blocking_executor());
    core::runtime_set_connection(core_->runtime(), std::move(connection));
  }
  shell::Response call(const std::string& command, Json args) { return harness_.call(command, std::move(args)); }
  Json request(std::string method, std::string base, std::string path) {
    return Json{{"method", std::move(method)}, {"base", std::move(base)}, {"path", std::move(path)}};
  }

  th::HttpServer server_;
  testing::CoreFixture fixture_;
  testing::DispatchHarness harness_;
  std::shared_ptr<Core> core_;
  Mutex opened_mutex_;
  std::vector<std::string> opened_ VORY_GUARDED_BY(opened_mutex_);
};

TEST_F(WebAppCommands, RequestsNeedTheListAndASignIn) {
  server_.route("*", "/*", [](const th::HttpRequest&) { return th::HttpResponse::json(200, "{}"); });
  EXPECT_EQ(error_of(call("api_request", request("GET", "api", "/api/v1/admin"))), "That request isn't allowed.");
  EXPECT_EQ(error_of(call("api_request", request("GET", "api", "//evil.example/api/v1/intelligence/x"))),
            "That request isn't allowed.");
  EXPECT_EQ(error_of(call("api_request", request("GET", "api", "/api/v1/calendar/upcoming"))),
            "Sign in to Vory first.");
  EXPECT_EQ(error_of(call("connect_app", {{"app", "gmail"}})), "Sign in to Vory first.");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(WebAppCommands, SignedInRequestsAnswerTheBackendsReplyOrASentence) {
  server_.route("GET", "/api/v1/calendar/upcoming",
                [](const th::HttpRequest&) { return th::HttpResponse::json(200, R"({"events":[1,2]})"); });
  server_.route("POST", "/api/v1/tasks/7",
                [](const th::HttpRequest&) { return th::HttpResponse::json(409, R"({"detail":" Task is locked "})"); });
  server_.route("GET", "/api/v1/intelligence/x",
                [](const th::HttpRequest&) { return th::HttpResponse::json(500, "{}"); });
  sign_in();

  shell::Response got = call("api_request", request("get", "api", "/api/v1/calendar/upcoming?days=2"));
  ASSERT_TRUE(got.is_ok()) << error_of(got);
  EXPECT_EQ(got.value(), Json::parse(R"({"events":[1,2]})"));
  const th::HttpRequest sent = server_.requests_to("/api/v1/calendar/upcoming").at(0);
  EXPECT_EQ(sent.method, "GET");

  Json post = request("POST", "chat", "/api/v1/tasks/7");
  post["body"] = Json{{"done", true}};
  EXPECT_EQ(error_of(call("api_request", post)), "Task is locked");
  EXPECT_EQ(server_.requests_to("/api/v1/tasks/7").at(0).body, R"({"done":true})");

  EXPECT_EQ(error_of(call("api_request", request("GET", "api", "/api/v1/intelligence/x"))),
            "Vory couldn't load that. Try again.");
}

TEST_F(WebAppCommands, OpenWebPutsTheSlashInFront) {
  ASSERT_TRUE(call("open_web", {{"path", "settings"}}).is_ok());
  ASSERT_TRUE(call("open_web", {{"path", ""}}).is_ok());
  ASSERT_TRUE(call("open_web", {{"path", "/m/1?tab=notes"}}).is_ok());
  MutexLock lock(opened_mutex_);
  EXPECT_EQ(opened_, (std::vector<std::string>{server_.base_url() + "/settings", server_.base_url() + "/",
                                               server_.base_url() + "/m/1?tab=notes"}));
}

TEST_F(WebAppCommands, OpenWebPassesTheOpenersText) {
  harness_.shell().set_opener([](std::string_view) { return shell::Outcome::failure("no browser"); });
  EXPECT_EQ(error_of(call("open_web", {{"path", "x"}})), "no browser");
}

TEST_F(WebAppCommands, HandoffStatusTellsWhetherTheListenerHoldsItsPort) {
  // Nothing in this process has started the listener.
  EXPECT_EQ(call("handoff_status", Json::object()).value().dump(), R"({"loopback":false})");
}

}  // namespace
}  // namespace vory::desktop
