// The live transcription client and its Live API sessions against stand-ins, on the manual clock; and the
// walk of one signed-in recording through every cloud link.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/strand.hpp>
#include <vory/testing/http_server.h>

#include "api.h"
#include "live.h"
#include "net_clock_util.h"
#include "net_test_util.h"
#include "stream.h"

namespace vory::core {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::WsConnection;
namespace th = vory::testing;

LiveChunk voiced(std::uint64_t start, std::size_t n = 16'000) {
  return LiveChunk{std::vector<std::int16_t>(n, 1000), start};
}

// Texts received by the stand-in Live API, per connection.
struct LiveInbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> per_connection;
  std::size_t open() {
    std::lock_guard lock(m);
    per_connection.emplace_back();
    return per_connection.size() - 1;
  }
  void add(std::size_t conn, std::string t) {
    std::lock_guard lock(m);
    per_connection[conn].push_back(std::move(t));
    cv.notify_all();
  }
  bool wait_for(std::size_t conn, std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return per_connection.size() > conn && per_connection[conn].size() >= n; });
  }
  std::vector<std::string> of(std::size_t conn) {
    std::lock_guard lock(m);
    return conn < per_connection.size() ? per_connection[conn] : std::vector<std::string>{};
  }
};

class LiveNet : public ::testing::Test {
 protected:
  ApiClient client() {
    Endpoints e{server.base_url(), server.ws_url(), server.base_url(), server.base_url(), server.base_url()};
    return api_client_new(e, "tok", "dev", "5.3.2", pool.executor());
  }
  std::string token_reply() const {
    return json_compact(
        nlohmann::json{{"token", "live-tk"}, {"model", "gemini-x"}, {"ws_url", server.ws_url() + "/live"}});
  }
  void start(LiveSource source = LiveSource::Mic) {
    auto [tx, rx] = bounded_channel<LiveChunk>(kLiveChunkQueue);
    auto [itx, irx] = unbounded_channel<LiveMessage>();
    chunks.emplace(std::move(tx));
    ingest.emplace(std::move(irx));
    done = asio::co_spawn(
        asio::make_strand(io.executor()),
        gemini_live_session(clock, client(), source, std::move(rx), std::move(itx), "ws://127.0.0.1:1/unused"),
        asio::use_future);
  }
  LiveMessage next() {
    auto m = ingest->recv_blocking_for(10s);
    if (!m) {
      ADD_FAILURE() << "no ingest message";
      return LiveState{LiveSource::Mic, false, "none"};
    }
    return *m;
  }
  std::size_t token_requests() { return server.requests_to(std::string(kLiveTokenRoute)).size(); }
  bool ended() { return done.wait_for(10s) == std::future_status::ready; }

  ManualClock clock;
  HttpServer server;
  // The pool ends first: a transfer still on it holds a work guard on the io thread's context.
  test::IoThread io;
  test::IoThread pool;
  LiveInbox inbox;
  std::optional<BoundedSender<LiveChunk>> chunks;
  std::optional<Receiver<LiveMessage>> ingest;
  std::future<void> done;
};

TEST_F(LiveNet, FinalsRotationAndReplayFromTheRing) {
  server.route("POST", std::string(kLiveTokenRoute),
               [&](const th::HttpRequest&) { return th::HttpResponse::json(200, token_reply()); });
  server.websocket("/live", [&](WsConnection& c) {
    const std::size_t conn = inbox.open();
    EXPECT_EQ(c.request().query_param("access_token"), "live-tk");
    auto setup = c.receive();
    if (!setup) return;
    inbox.add(conn, setup->data);
    c.send_text(R"({"setupComplete":{}})");
    bool answered = false;
    while (auto m = c.receive()) {
      inbox.add(conn, m->data);
      if (conn == 0 && !answered && m->data.find("realtimeInput") != std::string::npos) {
        answered = true;
        c.send_text(R"({"serverContent":{"interimInputTranscription":{"text":"  hel"}}})");
        c.send_text(
            R"({"serverContent":{"inputTranscription":{"text":" hello ","startOffset":"0s","endOffset":"1s"}}})");
      }
    }
  });

  start();
  ASSERT_TRUE(inbox.wait_for(0, 1));
  EXPECT_EQ(inbox.of(0)[0], live_setup_message("gemini-x"));
  EXPECT_EQ(next(), LiveMessage(LiveState{LiveSource::Mic, true, std::nullopt}));
  const LiveChunk a = voiced(0), b = voiced(16'000);
  ASSERT_EQ(chunks->try_send(a), SendStatus::sent);
  EXPECT_EQ(next(), LiveMessage(PartialLine{"  hel", LiveSource::Mic}));
  EXPECT_EQ(next(), LiveMessage(FinalLine{"hello", 0, 1000, LiveSource::Mic}));
  ASSERT_EQ(chunks->try_send(b), SendStatus::sent);
  ASSERT_TRUE(inbox.wait_for(0, 3));

  // The rotation: one end of speech, two seconds of drain, a close, at once a new token and session.
  test::advance_expected(clock, 540s);
  ASSERT_TRUE(inbox.wait_for(0, 4));
  EXPECT_EQ(inbox.of(0)[3], live_end_of_speech_message());
  test::advance_expected(clock, 2s);
  ASSERT_TRUE(inbox.wait_for(1, 2));
  EXPECT_EQ(token_requests(), 2u);
  EXPECT_EQ(next(), LiveMessage(LiveState{LiveSource::Mic, true, std::nullopt})) << "no off state in between";
  // Only the chunk after the last final line is replayed.
  const auto second = inbox.of(1);
  EXPECT_EQ(second[1], live_audio_message(b.samples.data(), b.samples.size()));

  // The recording stops: end of speech, two seconds for the last lines, the end.
  chunks.reset();
  ASSERT_TRUE(inbox.wait_for(1, 3));
  EXPECT_EQ(inbox.of(1)[2], live_end_of_speech_message());
  test::advance_expected(clock, 2s);
  EXPECT_TRUE(ended());
  EXPECT_EQ(inbox.of(1).size(), 3u);
}

TEST_F(LiveNet, TokenAndSetupFailuresWaitAndTryAgain) {
  std::atomic<int> token_calls{0};
  server.route("POST", std::string(kLiveTokenRoute), [&](const th::HttpRequest&) {
    switch (++token_calls) {
      case 1:
        return th::HttpResponse::json(503, "{}");
      case 4:
        return th::HttpResponse::json(404, "{}");
      default:
        return th::HttpResponse::json(200, token_reply());
    }
  });
  std::atomic<int> sessions{0};
  server.websocket("/live", [&](WsConnection& c) {
    auto setup = c.receive();
    if (++sessions == 1) c.send_text(R"({"error":{"code":400}})");
    while (c.receive()) {}
  });

  start(LiveSource::System);
  EXPECT_EQ(next(), LiveMessage(LiveState{LiveSource::System, false, std::string(kLiveNotEnabled)}));
  // Chunks that come during the wait go to the ring, nothing is sent.
  ASSERT_EQ(chunks->try_send(voiced(0)), SendStatus::sent);
  test::advance_expected(clock, 30s);
  EXPECT_EQ(next(), LiveMessage(LiveState{LiveSource::System, false, R"(setup error: {"code":400})"}));
  EXPECT_EQ(token_requests(), 2u);
  test::advance_expected(clock, 3s);
  // The second session never confirms its setup.
  test::advance_expected(clock, 10s);
  EXPECT_EQ(next(), LiveMessage(LiveState{LiveSource::System, false, "no setupComplete"}));
  test::advance_expected(clock, 3s);
  EXPECT_EQ(next(), LiveMessage(LiveState{LiveSource::System, false,
                                          "not supported by this backend (404 /api/v1/meetings/live-token)"}));
  EXPECT_EQ(token_requests(), 4u);
  // Stopping while waiting ends the client at once.
  chunks.reset();
  EXPECT_TRUE(ended());
  EXPECT_EQ(token_requests(), 4u);
}

TEST_F(LiveNet, TokenUnavailableIsAskedForEveryThirtySeconds) {
  server.route("POST", std::string(kLiveTokenRoute),
               [](const th::HttpRequest&) { return th::HttpResponse::json(503, "{}"); });
  start();
  for (std::size_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(next(), LiveMessage(LiveState{LiveSource::Mic, false, std::string(kLiveNotEnabled)}));
    EXPECT_EQ(token_requests(), n);
    ASSERT_TRUE(test::wait_for_deadline(clock, 30s));
    clock.advance(29s);
    EXPECT_EQ(token_requests(), n) << "not before thirty seconds";
    clock.advance(1s);
  }
  EXPECT_EQ(next(), LiveMessage(LiveState{LiveSource::Mic, false, std::string(kLiveNotEnabled)}));
  chunks.reset();
  EXPECT_TRUE(ended());
}

// Sign-in check, session start, session events on the meeting stream, a live session returning a final
// line, and a refused token turning into "not signed in".
TEST_F(LiveNet, SignedInRecordingWalk) {
  std::atomic<bool> signed_in{true};
  server.route("GET", "/api/v1/auth/session", [&](const th::HttpRequest& r) {
    if (!signed_in || r.header("X-Session-Token") != "tok") return th::HttpResponse::json(401, "{}");
    return th::HttpResponse::json(200, R"({"data":{"id":"u-1","email":"a@b.c","name":"Ada"}})");
  });
  server.route("POST", "/api/v1/meetings/session/start",
               [](const th::HttpRequest&) { return th::HttpResponse::json(200, R"({"session_id":"s-1"})"); });
  server.route("POST", std::string(kLiveTokenRoute),
               [&](const th::HttpRequest&) { return th::HttpResponse::json(200, token_reply()); });
  LiveInbox stream_inbox;
  server.websocket("/stream", [&](WsConnection& c) {
    const std::size_t conn = stream_inbox.open();
    while (auto m = c.receive()) stream_inbox.add(conn, m->data);
  });
  server.websocket("/live", [&](WsConnection& c) {
    const std::size_t conn = inbox.open();
    if (!c.receive()) return;
    c.send_text(R"({"setupComplete":{}})");
    while (auto m = c.receive()) {
      inbox.add(conn, m->data);
      if (m->data.find("realtimeInput") != std::string::npos && m->data.find("audio") != std::string::npos) {
        c.send_text(R"({"serverContent":{"inputTranscription":{"text":"good morning","endOffset":"1.0s"}}})");
      }
    }
  });

  const ApiClient account = client();
  const User user = io.run(api_get_user(account));
  EXPECT_EQ(user.id, nlohmann::json("u-1"));
  const SessionStart session = io.run(api_start_session(account, "Standup", "Zoom", std::nullopt, std::nullopt));
  ASSERT_EQ(session.session_id, "s-1");

  auto [ltx, lrx] = unbounded_channel<StreamLink>();
  std::optional<Sender<nlohmann::json>> events =
      stream_spawn(io.executor(), clock, account.endpoints.stream_url + "/stream", account.token, std::move(ltx));
  EXPECT_EQ(lrx.recv_blocking_for(10s), StreamLink::Up);
  events->send(nlohmann::json{{"type", "SESSION_STARTED"}, {"session_id", session.session_id}});
  ASSERT_TRUE(stream_inbox.wait_for(0, 1));
  EXPECT_EQ(stream_inbox.of(0)[0], R"({"session_id":"s-1","type":"SESSION_STARTED"})");

  auto [itx, irx] = unbounded_channel<LiveMessage>();
  std::optional<BoundedSender<LiveChunk>> mic =
      live_start(io.executor(), clock, account, LiveSource::Mic, std::move(itx));
  EXPECT_EQ(irx.recv_blocking_for(10s), LiveMessage(LiveState{LiveSource::Mic, true, std::nullopt}));
  ASSERT_EQ(mic->try_send(voiced(160'000)), SendStatus::sent);
  const auto line = irx.recv_blocking_for(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, LiveMessage(FinalLine{"good morning", 10'000, 11'000, LiveSource::Mic}));
  events->send(nlohmann::json{{"type", "TRANSCRIPT_SEGMENT"}, {"text", "good morning"}});
  ASSERT_TRUE(stream_inbox.wait_for(0, 2));

  signed_in = false;
  try {
    io.run(api_get_user(account));
    ADD_FAILURE() << "a refused token must fail";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind(), ApiError::Kind::NotSignedIn);
    EXPECT_EQ(e.display(), "not signed in");
  }

  // The recording and the account end: both links close.
  mic.reset();
  test::advance_expected(clock, 2s);
  events.reset();
  ASSERT_TRUE(inbox.wait_for(0, 2));
  EXPECT_EQ(inbox.of(0).back(), live_end_of_speech_message());
}

}  // namespace
}  // namespace vory::core
