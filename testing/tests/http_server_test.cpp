#include "vory/testing/http_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

namespace vory::testing {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

struct CurlOptions {
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  std::string range;
  long timeout_ms = 10000;
  std::function<void(std::string_view)> on_data;
};

CurlOptions with(const std::function<void(CurlOptions&)>& set) {
  CurlOptions o;
  set(o);
  return o;
}

CurlResult fetch(const std::string& url, const CurlOptions& o = {}) {
  CurlResult r;
  CURL* c = curl_easy_init();
  curl_slist* hs = nullptr;
  for (const auto& h : o.headers) hs = curl_slist_append(hs, h.c_str());
  struct Sink {
    CurlResult* r;
    const CurlOptions* o;
  } sink{&r, &o};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  if (!o.body.empty() || o.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(o.body.size()));
  }
  if (!o.range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, o.range.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
        auto* k = static_cast<Sink*>(u);
        k->r->body.append(p, s * n);
        if (k->o->on_data) k->o->on_data(std::string_view(p, s * n));
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(
      c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
      });
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return r;
}

TEST(HttpServer, RouteAnswersAndEveryRequestIsRecorded) {
  HttpServer server(HttpServer::Options{[] { return int64_t{1234}; }});
  server.route("POST", "/api/v1/things", [](const HttpRequest& r) {
    return HttpResponse::json(
        201, "{\"q\":\"" + r.query_param("name").value_or("?") + "\",\"len\":" + std::to_string(r.body.size()) + "}");
  });
  server.route("GET", "/files/*", [](const HttpRequest& r) { return HttpResponse::text(200, "file " + r.path); });

  auto a = fetch(server.base_url() + "/api/v1/things?name=a%20b+c&x", with([](CurlOptions& o) {
                   o.method = "POST";
                   o.body = "payload";
                   o.headers = {"X-Session-Token: tok"};
                 }));
  EXPECT_EQ(a.code, CURLE_OK);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, R"({"q":"a b c","len":7})");
  EXPECT_EQ(fetch(server.base_url() + "/files/x/y.bin").body, "file /files/x/y.bin");
  const auto missing = fetch(server.base_url() + "/nowhere");
  EXPECT_EQ(missing.status, 404);

  ASSERT_EQ(server.request_count(), 3u);
  const auto recorded = server.requests_to("/api/v1/things");
  ASSERT_EQ(recorded.size(), 1u);
  const HttpRequest& r = recorded[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/things?name=a%20b+c&x");
  EXPECT_EQ(r.query, "name=a%20b+c&x");
  EXPECT_EQ(r.query_param("x"), "");
  EXPECT_EQ(r.query_param("y"), std::nullopt);
  EXPECT_EQ(r.header("x-session-token"), "tok");
  EXPECT_EQ(r.body, "payload");
  EXPECT_EQ(r.at_ms, 1234);
  server.clear_requests();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpServer, LargeUploadGetsContinueAndIsReadWhole) {
  HttpServer server;
  server.route("PUT", "/up",
               [](const HttpRequest& r) { return HttpResponse::text(200, std::to_string(r.body.size())); });
  const std::string big(3u << 20, 'x');
  auto r = fetch(server.base_url() + "/up", with([&](CurlOptions& o) {
                   o.method = "PUT";
                   o.body = big;
                   o.headers = {"Expect: 100-continue"};
                 }));
  EXPECT_EQ(r.body, std::to_string(big.size()));
  // Without the interim answer curl would sit out its one-second wait before sending the body.
  EXPECT_NE(r.headers.find("HTTP/1.1 100 Continue"), std::string::npos);
}

TEST(HttpServer, InjectedFaultsAreSeenByTheClient) {
  struct Case {
    const char* name;
    Fault fault;
    CURLcode code;
    long status;
  };
  const Case kCases[] = {
      {"status", Fault::respond(503), CURLE_OK, 503},
      {"drop_before_response", Fault::drop(), CURLE_GOT_NOTHING, 0},
      {"drop_mid_body", Fault::drop_body_midway(), CURLE_PARTIAL_FILE, 200},
      {"close_inside_head", Fault::close_after(10), CURLE_GOT_NOTHING, 0},
      {"close_inside_body", Fault::close_after(80), CURLE_PARTIAL_FILE, 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    server.route("GET", "/r", [](const HttpRequest&) { return HttpResponse::text(200, std::string(1000, 'b')); });
    server.inject("GET", "/r", Fault(c.fault).times(1));
    const auto faulty = fetch(server.base_url() + "/r");
    EXPECT_EQ(faulty.code, c.code) << curl_easy_strerror(faulty.code);
    EXPECT_EQ(faulty.status, c.status);
    const auto next = fetch(server.base_url() + "/r");
    EXPECT_EQ(next.code, CURLE_OK);
    EXPECT_EQ(next.body.size(), 1000u);
    EXPECT_EQ(server.request_count(), 2u);
  }
}

TEST(HttpServer, GlobalFaultsCountDownAndRouteFaultsComeFirst) {
  HttpServer server;
  server.route("*", "/a", [](const HttpRequest&) { return HttpResponse::text(200, "a"); });
  server.inject(Fault::respond(500).times(2));
  server.inject("*", "/a", Fault::respond(429).times(1));
  EXPECT_EQ(fetch(server.base_url() + "/a").status, 429);
  EXPECT_EQ(fetch(server.base_url() + "/a").status, 500);
  EXPECT_EQ(fetch(server.base_url() + "/b").status, 500);
  EXPECT_EQ(fetch(server.base_url() + "/a").status, 200);
  server.inject(Fault::respond(502));
  server.clear_faults();
  EXPECT_EQ(fetch(server.base_url() + "/a").status, 200);
}

TEST(HttpServer, HeldAnswerWaitsForRelease) {
  HttpServer server;
  server.route("GET", "/slow", [](const HttpRequest&) { return HttpResponse::text(200, "done"); });
  server.inject("GET", "/slow", Fault::hold().times(1));
  auto pending = std::async(std::launch::async, [&] { return fetch(server.base_url() + "/slow"); });
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
  server.release_stalled();
  const auto r = pending.get();
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, "done");
}

TEST(HttpServer, DelayHoldsTheAnswerBack) {
  HttpServer server;
  server.route("GET", "/d", [](const HttpRequest&) { return HttpResponse::text(200, "late"); });
  server.inject("GET", "/d", Fault::delay_by(300ms));
  EXPECT_EQ(fetch(server.base_url() + "/d", with([](CurlOptions& o) { o.timeout_ms = 50; })).code,
            CURLE_OPERATION_TIMEDOUT);
}

TEST(HttpServer, StreamedBodyGoesOutPieceByPiece) {
  HttpServer server;
  std::promise<void> client_saw_first;
  auto saw = client_saw_first.get_future().share();
  server.route("GET", "/stream", [saw](const HttpRequest&) {
    HttpResponse r;
    r.with_header("Content-Type", "text/event-stream");
    r.stream = [saw](BodyWriter& w) {
      w.write("data: one\n\n");
      // Only a body that really leaves piece by piece gets past this wait.
      if (saw.wait_for(5s) != std::future_status::ready) return;
      w.write("data: two\n\n");
    };
    return r;
  });
  server.route("GET", "/chunks", [](const HttpRequest&) { return HttpResponse::chunked(200, {"ab", "", "cd"}); });

  bool first = true;
  const auto r = fetch(server.base_url() + "/stream", with([&](CurlOptions& o) {
                         o.on_data = [&](std::string_view) {
                           if (first) client_saw_first.set_value();
                           first = false;
                         };
                       }));
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, "data: one\n\ndata: two\n\n");
  EXPECT_NE(r.headers.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(fetch(server.base_url() + "/chunks").body, "abcd");
}

TEST(HttpServer, RangesAreServedAsPartialContent) {
  struct Case {
    const char* name;
    const char* range;  // nullptr: no Range header
    int status;
    const char* body;
    const char* content_range;
  };
  const Case kCases[] = {
      {"none", nullptr, 200, "abcdefghij", nullptr},
      {"closed", "bytes=2-5", 206, "cdef", "bytes 2-5/10"},
      {"open_end", "bytes=7-", 206, "hij", "bytes 7-9/10"},
      {"suffix", "bytes=-3", 206, "hij", "bytes 7-9/10"},
      {"suffix_longer_than_file", "bytes=-50", 206, "abcdefghij", "bytes 0-9/10"},
      {"end_past_size", "bytes=8-99", 206, "ij", "bytes 8-9/10"},
      {"start_past_end", "bytes=10-", 416, "", "bytes */10"},
      {"reversed", "bytes=5-2", 200, "abcdefghij", nullptr},
      {"several", "bytes=0-1,4-5", 200, "abcdefghij", nullptr},
      {"other_unit", "items=0-1", 200, "abcdefghij", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    if (c.range) req.headers.emplace_back("Range", c.range);
    const HttpResponse r = serve_bytes(req, "abcdefghij");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(find_header(r.headers, "Content-Range"),
              c.content_range ? std::optional<std::string>(c.content_range) : std::nullopt);
  }

  // And over the wire, as a resumed download asks for it.
  HttpServer server;
  const std::string file(5000, 'z');
  server.route("GET", "/model.gguf", [&file](const HttpRequest& r) { return serve_bytes(r, file); });
  const auto resumed = fetch(server.base_url() + "/model.gguf", with([](CurlOptions& o) { o.range = "4000-"; }));
  EXPECT_EQ(resumed.status, 206);
  EXPECT_EQ(resumed.body.size(), 1000u);
  EXPECT_NE(resumed.headers.find("Content-Range: bytes 4000-4999/5000"), std::string::npos);
}

// A plain Beast client, as the program's own WebSocket code will be.
struct WsClient {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;

  beast::error_code connect(uint16_t port, const std::string& target, websocket::response_type* response = nullptr) {
    beast::error_code ec;
    beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return ec;
    websocket::response_type res;
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    if (response) *response = res;
    return ec;
  }
  std::pair<beast::error_code, std::string> read() {
    beast::error_code ec;
    buffer.clear();
    ws.read(buffer, ec);
    return {ec, beast::buffers_to_string(buffer.data())};
  }
};

TEST(HttpServer, WebSocketEchoesAndSeesTheClientsCloseCode) {
  HttpServer server;
  std::promise<std::pair<std::string, std::optional<uint16_t>>> seen;
  server.websocket("/api/v1/meetings/stream", [&](WsConnection& c) {
    while (auto m = c.receive()) {
      if (m->binary) {
        c.send_binary(m->data);
      } else {
        c.send_text("echo:" + m->data);
      }
    }
    seen.set_value({c.request().query_param("session").value_or(""), c.peer_close_code()});
  });

  WsClient client;
  ASSERT_FALSE(client.connect(server.port(), "/api/v1/meetings/stream?session=s1"));
  client.ws.text(true);
  client.ws.write(net::buffer(std::string("hello")));
  EXPECT_EQ(client.read().second, "echo:hello");
  EXPECT_TRUE(client.ws.got_text());
  client.ws.binary(true);
  client.ws.write(net::buffer(std::string("\x01\x02", 2)));
  EXPECT_EQ(client.read().second, std::string("\x01\x02", 2));
  EXPECT_TRUE(client.ws.got_binary());
  websocket::close_reason reason;
  reason.code = 4001;
  reason.reason = "done";
  client.ws.close(reason);

  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  const auto [session, code] = f.get();
  EXPECT_EQ(session, "s1");
  EXPECT_EQ(code, 4001);
  ASSERT_EQ(server.requests_to("/api/v1/meetings/stream").size(), 1u);
  EXPECT_TRUE(server.requests_to("/api/v1/meetings/stream")[0].websocket);
}

TEST(HttpServer, WebSocketServerClosesWithItsCodeOrDrops) {
  HttpServer server;
  server.websocket("/close", [](WsConnection& c) {
    c.send_text("bye soon");
    c.close(4002, "policy");
  });
  server.websocket("/drop", [](WsConnection& c) { c.drop(); });

  WsClient a;
  ASSERT_FALSE(a.connect(server.port(), "/close"));
  EXPECT_EQ(a.read().second, "bye soon");
  EXPECT_EQ(a.read().first, websocket::error::closed);
  EXPECT_EQ(a.ws.reason().code, 4002);
  EXPECT_EQ(std::string(a.ws.reason().reason.data(), a.ws.reason().reason.size()), "policy");

  WsClient b;
  ASSERT_FALSE(b.connect(server.port(), "/drop"));
  const auto [ec, text] = b.read();
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, websocket::error::closed);  // no close frame came
}

TEST(HttpServer, WebSocketUpgradeCanBeRefused) {
  HttpServer server;
  server.websocket("/ws", [](WsConnection&) {});
  server.inject("GET", "/ws", Fault::respond(401).times(1));
  WsClient refused;
  websocket::response_type res;
  EXPECT_TRUE(refused.connect(server.port(), "/ws", &res));
  EXPECT_EQ(res.result_int(), 401);
  EXPECT_EQ(fetch(server.base_url() + "/ws").status, 426);  // plain HTTP on a WebSocket route
  WsClient accepted;
  EXPECT_FALSE(accepted.connect(server.port(), "/ws"));
}

TEST(HttpServer, StopsWhileConnectionsAreHeldOrWaiting) {
  auto server = std::make_unique<HttpServer>();
  std::promise<void> handler_ended;
  server->websocket("/ws", [&](WsConnection& c) {
    while (c.receive()) {}
    handler_ended.set_value();
  });
  server->route("GET", "/held", [](const HttpRequest&) { return HttpResponse::text(200, "x"); });
  server->inject("GET", "/held", Fault::hold());
  WsClient client;
  ASSERT_FALSE(client.connect(server->port(), "/ws"));
  auto held = std::async(std::launch::async, [url = server->base_url()] { return fetch(url + "/held"); });
  ASSERT_TRUE(server->wait_for_requests(2));
  server.reset();  // must not hang
  EXPECT_EQ(handler_ended.get_future().wait_for(0s), std::future_status::ready);
  EXPECT_NE(held.get().code, CURLE_OK);
}

TEST(HttpServer, AStoppedServerRefusesConnectionsAtOnce) {
  // The stop races the accept loop's own close; repeat so a lost close shows up as a held connection.
  for (int i = 0; i < 50; ++i) {
    HttpServer server;
    const std::string url = server.base_url() + "/x";
    server.stop();
    const CurlResult r = fetch(url, with([](CurlOptions& o) { o.timeout_ms = 2000; }));
    ASSERT_EQ(r.code, CURLE_COULDNT_CONNECT) << "attempt " << i << ": " << curl_easy_strerror(r.code);
  }
}

}  // namespace
}  // namespace vory::testing
