// The meeting stream against the stand-in WebSocket service, on the manual clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/strand.hpp>
#include <vory/testing/eventually.h>
#include <vory/testing/http_server.h>

#include "api.h"
#include "net_clock_util.h"
#include "net_test_util.h"
#include "stream.h"

namespace vory::core {
namespace {

using namespace std::chrono_literals;
using testing::Fault;
using testing::HttpServer;
using testing::WsConnection;

// What the service received, readable from the test thread.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> texts;
  void add(std::string t) {
    std::lock_guard lock(m);
    texts.push_back(std::move(t));
    cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return texts.size() >= n; });
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(m);
    return texts;
  }
};

std::string event(int n) { return json_compact(nlohmann::json{{"type", "TRANSCRIPT_SEGMENT"}, {"n", n}}); }

class StreamNet : public ::testing::Test {
 protected:
  void start() {
    auto [tx, rx] = unbounded_channel<nlohmann::json>();
    auto [ltx, lrx] = unbounded_channel<StreamLink>();
    events.emplace(std::move(tx));
    links.emplace(std::move(lrx));
    probe.emplace(rx);
    done = asio::co_spawn(
        asio::make_strand(io.executor()),
        stream_run(clock, stream_address(server.ws_url() + "/stream", "a b+/="), std::move(rx), std::move(ltx)),
        asio::use_future);
  }
  void push(int n) { events->send(nlohmann::json::parse(event(n))); }
  StreamLink next_link() {
    auto l = links->recv_blocking_for(10s);
    if (!l) {
      ADD_FAILURE() << "no link state";
      return StreamLink::Refused;
    }
    return *l;
  }
  bool ended() { return done.wait_for(10s) == std::future_status::ready; }
  // True once the task has taken every event pushed so far (into its backlog, or onto the wire).
  bool events_taken() {
    return testing::eventually([&] { return probe->size() == 0; });
  }

  // The service: every text it receives goes to the inbox; `script` runs first.
  void serve(std::function<void(WsConnection&)> script = {}) {
    server.websocket("/stream", [this, script](WsConnection& c) {
      tokens.add(c.request().query_param("session").value_or("?"));
      if (script) script(c);
      while (auto m = c.receive()) {
        if (!m->binary) inbox.add(m->data);
      }
    });
  }

  ManualClock clock;
  HttpServer server;
  test::IoThread io;
  Inbox inbox, tokens;
  std::optional<Sender<nlohmann::json>> events;
  std::optional<Receiver<StreamLink>> links;
  // Looks at the event queue without taking from it.
  std::optional<Receiver<nlohmann::json>> probe;
  std::future<void> done;
};

TEST_F(StreamNet, BacklogCrossesAnOutageInOrderAndKeepsTheNewest500) {
  start();  // no WebSocket route yet: the upgrade is answered 404
  EXPECT_EQ(next_link(), StreamLink::Down);
  for (int n = 0; n <= 500; ++n) push(n);
  serve();
  // While it waits the task moves them to its backlog, which keeps the newest 500.
  ASSERT_TRUE(events_taken());
  test::advance_expected(clock, 3s);
  EXPECT_EQ(next_link(), StreamLink::Up);
  ASSERT_TRUE(inbox.wait_for(500));
  push(501);
  ASSERT_TRUE(inbox.wait_for(501));
  const auto got = inbox.copy();
  ASSERT_EQ(got.size(), 501u);
  for (int n = 1; n <= 501; ++n) EXPECT_EQ(got[n - 1], event(n));
  EXPECT_EQ(tokens.copy().at(0), "a b+/=");  // the token survives its form encoding
  EXPECT_EQ(server.requests_to("/stream").back().query, "session=a+b%2B%2F%3D");

  // Every sender gone while connected: a closing handshake, then the task ends.
  events.reset();
  probe.reset();
  EXPECT_TRUE(ended());
}

TEST_F(StreamNet, StopRequestKeepsTheLinkAndCode4001EndsIt) {
  std::promise<void> close_now;
  auto close_signal = close_now.get_future().share();
  server.websocket("/stream", [&, close_signal](WsConnection& c) {
    c.send_text(R"({"type":"STOP_RECORDING"})");
    c.send_text(R"({"type":"stop_recording"})");
    c.send_binary(R"({"type":"STOP_RECORDING"})");
    c.send_text("not json");
    if (auto m = c.receive()) inbox.add(m->data);
    close_signal.wait();
    c.close(4001, "refused");
  });
  start();
  EXPECT_EQ(next_link(), StreamLink::Up);
  EXPECT_EQ(next_link(), StreamLink::StopRequested);
  push(1);
  ASSERT_TRUE(inbox.wait_for(1));  // the connection stayed up after the stop request
  close_now.set_value();
  EXPECT_EQ(next_link(), StreamLink::Down);
  EXPECT_EQ(next_link(), StreamLink::Refused);
  push(2);  // discarded
  clock.advance(60s);
  EXPECT_FALSE(links->recv_blocking_for(100ms)) << "nothing after the refusal";
  EXPECT_EQ(server.connections_accepted(), 1u);
  events.reset();
  EXPECT_TRUE(ended());
  EXPECT_EQ(inbox.copy().size(), 1u);
}

TEST_F(StreamNet, OrdinaryCloseReconnectsAfterThreeSeconds) {
  int connection = 0;
  serve([&](WsConnection& c) {
    if (++connection == 1) c.close(4000);
  });
  start();
  EXPECT_EQ(next_link(), StreamLink::Up);
  EXPECT_EQ(next_link(), StreamLink::Down);
  // Queued during the pause, delivered on the next connection.
  push(1);
  events->send(nlohmann::json{{"type", "HEARTBEAT"}});
  test::advance_expected(clock, 3s);
  EXPECT_EQ(next_link(), StreamLink::Up);
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.copy(), (std::vector<std::string>{event(1), R"({"type":"HEARTBEAT"})"}));
  events.reset();
  EXPECT_TRUE(ended());
}

TEST_F(StreamNet, HandshakeThatNeverAnswersIsRetriedForEver) {
  serve();
  server.inject("GET", "/stream", Fault::hold());
  start();
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(server.wait_for_requests(attempt));
    test::advance_expected(clock, 15s);
    EXPECT_EQ(next_link(), StreamLink::Down);
    test::advance_expected(clock, 3s);
  }
  ASSERT_TRUE(server.wait_for_requests(4));
  // The sender dropped while connecting: the attempt runs out, then the task ends without another.
  events.reset();
  test::advance_expected(clock, 15s);
  EXPECT_EQ(next_link(), StreamLink::Down);
  EXPECT_TRUE(ended());
  EXPECT_EQ(server.requests_to("/stream").size(), 4u);
  // The held handshakes are let go by the server's stop: releasing them here would have the stand-in
  // upgrade connections whose client left long ago, which it does not survive reliably.
}

TEST(StreamBacklogRules, LossDropsOnlyLiveEvents) {
  StreamBacklog b;
  for (const char* t : {R"({"type":"HEARTBEAT"})", R"({"type":"SESSION_ENDED"})", R"({"type":"SESSION_STARTED"})",
                        "not json", R"({"type":7})", R"(["HEARTBEAT"])"}) {
    b.push_back(t);
  }
  b.filter_after_loss();
  EXPECT_EQ(std::vector<std::string>(b.texts().begin(), b.texts().end()),
            (std::vector<std::string>{R"({"type":"SESSION_ENDED"})", "not json", R"({"type":7})", R"(["HEARTBEAT"])"}));
  EXPECT_EQ(stream_message_type(R"({"type":"HEARTBEAT","x":1})"), BacklogVerdict::Drop);
  EXPECT_EQ(stream_message_type(R"({"type":"heartbeat"})"), BacklogVerdict::Keep);
}

}  // namespace
}  // namespace vory::core
