// The backend client against the local stand-in: what goes on the wire and how every answer is judged.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <vory/testing/http_server.h>

#include "api.h"
#include "net_test_util.h"

namespace vory::core {
namespace {

using testing::Fault;
using testing::HttpServer;
namespace th = vory::testing;

class ApiNet : public ::testing::Test {
 protected:
  ApiClient client(std::string device_id = "dev-1", std::string token = "tok-secret") {
    Endpoints e{server.base_url(), server.ws_url(), server.base_url(), server.base_url(), server.base_url()};
    return api_client_new(e, std::move(token), std::move(device_id), "5.3.2", pool.executor());
  }

  // The ApiError a call ends with (a failure is reported when it succeeds).
  template <typename T>
  ApiError fails(asio::awaitable<T> call) {
    try {
      io.run(std::move(call));
    } catch (const ApiError& e) {
      return e;
    }
    ADD_FAILURE() << "expected an ApiError";
    return ApiError::network("none");
  }

  HttpServer server;
  test::IoThread io;
  test::IoThread pool;
};

TEST_F(ApiNet, IdentificationHeaders) {
  server.route("GET", "/api/v1/x", [](const th::HttpRequest&) { return th::HttpResponse::json(200, "{}"); });
  server.route("POST", "/api/v1/s", [](const th::HttpRequest&) { return th::HttpResponse::json(200, "1"); });

  EXPECT_EQ(io.run(api_get_json(client(), "/api/v1/x")), nlohmann::json::object());
  const th::HttpRequest get = server.requests_to("/api/v1/x").at(0);
  EXPECT_EQ(get.header("Authorization"), "Bearer tok-secret");
  EXPECT_EQ(get.header("X-Session-Token"), "tok-secret");
  EXPECT_EQ(get.header("X-Vory-Client-Version"), "5.3.2");
  EXPECT_EQ(get.header("X-Vory-Platform"), "linux");
  EXPECT_EQ(get.header("X-Vory-Device-Id"), "dev-1");
  EXPECT_EQ(get.header("Accept"), "*/*");
  EXPECT_EQ(get.body, "");

  // No device id: no device header; api_send asks for JSON and sends its body as JSON.
  const ApiReply reply = io.run(api_send(client(""), std::chrono::seconds(5), "POST", "/api/v1/s", std::nullopt,
                                         nlohmann::json{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "1");
  const th::HttpRequest post = server.requests_to("/api/v1/s").at(0);
  EXPECT_FALSE(post.header("X-Vory-Device-Id"));
  EXPECT_EQ(post.header("Accept"), "application/json");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.body, R"({"a":2,"b":1})");
}

TEST_F(ApiNet, StatusRuleOnTheWire) {
  const std::string long_body(1000, 'x');
  server.route("*", "/api/v1/s/*", [&](const th::HttpRequest& r) {
    const int status = std::stoi(r.path.substr(std::string("/api/v1/s/").size()));
    std::string body = status == 500 ? long_body : status == 409 ? "" : "refused";
    if (status == 204) body.clear();
    if (status == 299) body = " \r\n\t ";
    return th::HttpResponse::text(status, body);
  });

  struct Case {
    const char* name;
    int status;
    ApiError::Kind kind;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"unauthorised", 401, ApiError::Kind::NotSignedIn, "not signed in"},
      {"missing", 404, ApiError::Kind::MissingRoute, "not supported by this backend (404 /api/v1/s/404)"},
      {"method", 405, ApiError::Kind::MissingRoute, "not supported by this backend (405 /api/v1/s/405)"},
      {"conflict_empty", 409, ApiError::Kind::Conflict, "conflict: "},
      {"server", 500, ApiError::Kind::Http, "http 500: " + long_body.substr(0, 300)},
      {"bad_gateway", 502, ApiError::Kind::Http, "http 502: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string route = "/api/v1/s/" + std::to_string(c.status) + "?y=1";
    const ApiError e = fails(api_get_json(client(), route));
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.display(), c.display);
    // api_send answers every status that arrives.
    const ApiReply r = io.run(api_send(client(), std::chrono::seconds(5), "GET", route));
    EXPECT_EQ(r.status, c.status);
  }

  // 204 and white space: nothing to decode for a GET, JSON null for a POST.
  EXPECT_EQ(fails(api_get_json(client(), "/api/v1/s/204")).display(), "network: error decoding response body");
  EXPECT_EQ(io.run(api_post_json(client(), "POST", "/api/v1/s/204", nlohmann::json::object())), nullptr);
  EXPECT_EQ(io.run(api_post_json(client(), "POST", "/api/v1/s/299", nlohmann::json::object())), nullptr);
  const ApiError bad = fails(api_post_json(client(), "POST", "/api/v1/s/200", nlohmann::json::object()));
  EXPECT_EQ(bad.kind(), ApiError::Kind::Network);
  EXPECT_TRUE(bad.display().starts_with("network: json: ")) << bad.display();
}

TEST_F(ApiNet, RedirectToAnotherOriginLeavesTheTokenBehind) {
  HttpServer other;
  other.route("GET", "/api/v1/landing", [](const th::HttpRequest&) { return th::HttpResponse::json(200, "{}"); });
  server.route("GET", "/api/v1/away", [&](const th::HttpRequest&) {
    return th::HttpResponse::text(302, "").with_header("Location", other.base_url() + "/api/v1/landing");
  });
  server.route("GET", "/api/v1/home", [](const th::HttpRequest&) {
    return th::HttpResponse::text(307, "").with_header("Location", "/api/v1/landing");
  });
  server.route("GET", "/api/v1/landing", [](const th::HttpRequest&) { return th::HttpResponse::json(200, "{}"); });

  io.run(api_get_json(client(), "/api/v1/away"));
  const th::HttpRequest abroad = other.requests_to("/api/v1/landing").at(0);
  EXPECT_FALSE(abroad.header("Authorization"));
  EXPECT_FALSE(abroad.header("X-Session-Token"));
  EXPECT_EQ(abroad.header("X-Vory-Client-Version"), "5.3.2");

  // Within the same origin the credentials go along.
  io.run(api_get_json(client(), "/api/v1/home"));
  const th::HttpRequest at_home = server.requests_to("/api/v1/landing").at(0);
  EXPECT_EQ(at_home.header("Authorization"), "Bearer tok-secret");
  EXPECT_EQ(at_home.header("X-Session-Token"), "tok-secret");

  // A missing route names the path of the address that answered, after the redirect.
  server.route("GET", "/api/v1/moved", [&](const th::HttpRequest&) {
    return th::HttpResponse::text(301, "").with_header("Location", other.base_url() + "/api/v2/gone?q=1");
  });
  EXPECT_EQ(fails(api_get_json(client(), "/api/v1/moved")).display(),
            "not supported by this backend (404 /api/v2/gone)");
  // Back on the first origin after a detour the token stays off: it was shown one foreign host already.
  other.route("GET", "/api/v1/bounce", [&](const th::HttpRequest&) {
    return th::HttpResponse::text(302, "").with_header("Location", server.base_url() + "/api/v1/landing");
  });
  server.route("GET", "/api/v1/detour", [&](const th::HttpRequest&) {
    return th::HttpResponse::text(302, "").with_header("Location", other.base_url() + "/api/v1/bounce");
  });
  io.run(api_get_json(client(), "/api/v1/detour"));
  EXPECT_FALSE(server.requests_to("/api/v1/landing").at(1).header("Authorization"));
}

TEST_F(ApiNet, TransportFailuresAreNetworkErrors) {
  server.route("GET", "/api/v1/x", [](const th::HttpRequest&) { return th::HttpResponse::json(200, "{}"); });

  // A token with a line break never leaves: the request is refused before it is built.
  const ApiError header = fails(api_get_json(client("dev", "tok\r\nX-Evil: 1"), "/api/v1/x"));
  EXPECT_EQ(header.kind(), ApiError::Kind::Network);
  EXPECT_EQ(header.display().find("tok"), std::string::npos) << "the token is not shown";
  EXPECT_EQ(fails(api_get_json(client("dev\n"), "/api/v1/x")).kind(), ApiError::Kind::Network);
  EXPECT_EQ(fails(api_get_json(client(std::string("d\0v", 3)), "/api/v1/x")).kind(), ApiError::Kind::Network);
  EXPECT_EQ(server.request_count(), 0u);

  // The time limit of api_send covers the whole exchange.
  server.inject("GET", "/api/v1/x", Fault::hold().times(1));
  const ApiError late = fails(api_send(client(), std::chrono::milliseconds(300), "GET", "/api/v1/x"));
  EXPECT_EQ(late.kind(), ApiError::Kind::Network);
  server.release_stalled();

  server.inject("GET", "/api/v1/x", Fault::drop().times(1));
  EXPECT_EQ(fails(api_get_json(client(), "/api/v1/x")).kind(), ApiError::Kind::Network);
  server.inject("GET", "/api/v1/x", Fault::drop_body_midway().times(1));
  EXPECT_EQ(fails(api_get_json(client(), "/api/v1/x")).kind(), ApiError::Kind::Network);

  // Nothing listens there (port 1 is privileged and unused).
  const std::string url = "http://127.0.0.1:1";
  Endpoints gone{url, url, url, url, url};
  EXPECT_EQ(fails(api_get_json(api_client_new(gone, "t", "", "1", pool.executor()), "/api/v1/x")).kind(),
            ApiError::Kind::Network);
  Endpoints junk{"not a url", "", "", "", ""};
  EXPECT_EQ(fails(api_get_json(api_client_new(junk, "t", "", "1", pool.executor()), "/api/v1/x")).kind(),
            ApiError::Kind::Network);
}

// A listener whose accept queue is full: the kernel drops further connection attempts, so a client
// waits in its connect phase until its own limit.
class FullListener {
 public:
  FullListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listener");
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 2; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(ApiNet, TheConnectLimitIsUnreachableNotLate) {
  FullListener full;
  auto fails_with = [&](HttpClient::Options options, std::optional<std::chrono::milliseconds> timeout) {
    HttpClient http(pool.executor(), options);
    HttpRequest request;
    request.url = full.url();
    request.timeout = timeout;
    return fails([&]() -> asio::awaitable<HttpResponse> { co_return co_await http.send(request); }());
  };
  HttpClient::Options quick_connect;
  quick_connect.connect_timeout = std::chrono::milliseconds(200);
  const ApiError unreachable = fails_with(quick_connect, std::chrono::seconds(10));
  EXPECT_EQ(unreachable.kind(), ApiError::Kind::Network);
  EXPECT_FALSE(unreachable.is_timeout()) << unreachable.display();
  // The request's own limit ending first, still in the connect phase, is the time-out.
  const ApiError late = fails_with(HttpClient::Options{}, std::chrono::milliseconds(200));
  EXPECT_TRUE(late.is_timeout()) << late.display();
}

TEST_F(ApiNet, APostIsNeverSentTwiceWhenItsConnectionDies) {
  server.route("GET", "/api/v1/x", [](const th::HttpRequest&) { return th::HttpResponse::json(200, "{}"); });
  server.route("POST", "/api/v1/s", [](const th::HttpRequest&) { return th::HttpResponse::json(200, "1"); });
  server.route("PUT", "/api/v1/p", [](const th::HttpRequest&) { return th::HttpResponse::json(200, "1"); });
  ApiClient c = client();

  // A first exchange leaves a connection in the pool; the server then reads the POST and hangs up.
  io.run(api_get_json(c, "/api/v1/x"));
  server.inject("POST", "/api/v1/s", Fault::drop().times(1));
  EXPECT_EQ(
      fails(api_send(c, std::chrono::seconds(5), "POST", "/api/v1/s", std::nullopt, nlohmann::json{{"a", 1}})).kind(),
      ApiError::Kind::Network);
  EXPECT_EQ(server.requests_to("/api/v1/s").size(), 1u);

  // Idempotent requests still use the pool, so a dead pooled connection is retried by libcurl.
  io.run(api_get_json(c, "/api/v1/x"));
  server.inject("PUT", "/api/v1/p", Fault::drop().times(1));
  const ApiReply put =
      io.run(api_send(c, std::chrono::seconds(5), "PUT", "/api/v1/p", std::nullopt, nlohmann::json{{"a", 1}}));
  EXPECT_EQ(put.status, 200);
}

TEST_F(ApiNet, UserAndSessionStart) {
  std::string user_reply = R"({"data":{"id":7,"email":null,"name":"Ada","plan":"pro"}})";
  int user_status = 200;
  server.route("GET", "/api/v1/auth/session",
               [&](const th::HttpRequest&) { return th::HttpResponse::json(user_status, user_reply); });
  server.route("POST", "/api/v1/meetings/session/start", [](const th::HttpRequest& r) {
    if (r.body.find("resume_session_id") != std::string::npos) return th::HttpResponse::json(404, "{}");
    return th::HttpResponse::json(200, R"({"session_id":"s-1","next_segment_idx":3,"extra":true})");
  });

  const User u = io.run(api_get_user(client()));
  EXPECT_EQ(u.id, nlohmann::json(7));
  EXPECT_FALSE(u.email);
  EXPECT_EQ(u.name, "Ada");
  EXPECT_EQ(u.extra, (nlohmann::json{{"plan", "pro"}}));

  user_reply = R"({"data":null})";
  EXPECT_EQ(fails(api_get_user(client())).kind(), ApiError::Kind::NotSignedIn);
  user_reply = "[1]";
  EXPECT_TRUE(fails(api_get_user(client())).display().starts_with("network: user json: "));
  user_status = 401;
  user_reply = R"({"data":{"id":1}})";
  EXPECT_EQ(fails(api_get_user(client())).display(), "not signed in");

  const SessionStart s = io.run(api_start_session(client(), "Standup", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(s.session_id, "s-1");
  EXPECT_EQ(s.next_segment_idx, 3u);
  EXPECT_EQ(server.requests_to("/api/v1/meetings/session/start").at(0).body,
            R"({"engine":"native","meeting_url":null,"platform":"Unknown","title":"Standup"})");
  EXPECT_EQ(fails(api_start_session(client(), "T", "Zoom", "https://z", "s-0")).display(),
            "not supported by this backend (404 /api/v1/meetings/session/start)");
}

}  // namespace
}  // namespace vory::core
