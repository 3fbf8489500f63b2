// The cloud dictation stream against a WebSocket stand-in on 127.0.0.1.

#include "dictation/cloud_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vory/base/clock.h"

#include "vory/base/runtime.h"
#include "vory/testing/eventually.h"
#include "vory/testing/http_server.h"

namespace vory::core {
namespace {

using vory::testing::HttpServer;
using vory::testing::WsConnection;
using vory::testing::WsMessage;

TEST(CloudStreamAddress, MapsTheSchemeAndEncodesTheToken) {
  EXPECT_EQ(cloud_stream_address("https://api.example/x", "a b/c"),
            "wss://api.example/x/api/v1/chat/transcribe/stream?session=a+b%2Fc");
  EXPECT_EQ(cloud_stream_address("http://127.0.0.1:9", "t*-._"),
            "ws://127.0.0.1:9/api/v1/chat/transcribe/stream?session=t*-._");
  EXPECT_EQ(cloud_stream_address("api.example", "t"), "api.example/api/v1/chat/transcribe/stream?session=t");
  EXPECT_EQ(cut_session_token("connect: ws://h/x?session=secret failed"), "connect: ws://h/x?session=\u2026");
}

TEST(CloudStreamAddress, OnlyLoopbackHostsGoWithoutTls) {
  const std::pair<const char*, bool> cases[] = {
      {"ws://api.example/s?session=t", true}, {"WS://api.example/s", true},  {"ws://127.example.com/s", true},
      {"ws://127.0.0.1@api.example/s", true}, {"ws://[::2]/s", true},        {"ws://128.0.0.1/s", true},
      {"ws://127.0.0.1:80/s", false},         {"ws://127.255.3.4/s", false}, {"ws://localhost/s", false},
      {"ws://LocalHost:9/s", false},          {"ws://[::1]:4/s", false},     {"wss://api.example/s", false},
  };
  for (const auto& [address, needs] : cases) EXPECT_EQ(cloud_address_needs_tls(address), needs) << address;
}

class CloudStream : public ::testing::Test {
 protected:
  CloudOutcome run(std::vector<std::vector<std::int16_t>> blocks, std::string base = {}) {
    CloudDictationHandle h = cloud_dictation_start(rt.executor(), SystemClock::instance(),
                                                   base.empty() ? server.base_url() : base, "tok en", {"en"});
    for (auto& b : blocks) h.audio->send(std::move(b));
    return rt.spawn(cloud_dictation_finish(std::move(h), SystemClock::instance())).join();
  }
  HttpServer server;
  AsyncRuntime rt;
};

TEST_F(CloudStream, SendsStartEarlyAudioAndStopThenJoinsSegments) {
  std::vector<std::string> seen;
  std::mutex seen_mutex;
  server.websocket("/api/v1/chat/transcribe/stream", [&](WsConnection& c) {
    std::optional<WsMessage> start = c.receive();
    {
      std::lock_guard lock(seen_mutex);
      seen.push_back(c.request().query + " " + (start ? start->data : "none"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the key goes up before "ready"
    c.send_text(R"({"type":"ready"})");
    while (auto m = c.receive()) {
      std::lock_guard lock(seen_mutex);
      if (m->binary) {
        seen.push_back("audio " + std::to_string(m->data.size()));
      } else {
        seen.push_back(m->data);
        if (m->data == R"({"type":"stop"})") break;
      }
    }
    c.send_text("not json");
    c.send_text(R"({"type":"mystery"})");
    c.send_text(R"({"type":"completed","text":"hello","language":"en"})");
    c.send_text(R"({"type":"completed","text":"   "})");
    c.send_text(R"({"type":"completed","text":"  world  "})");
    c.send_text(R"({"type":"error"})");  // after ready: ignored
    c.send_text(R"({"type":"closed"})");
  });
  CloudOutcome got = run({{1, 2, 3}, {4}});
  ASSERT_TRUE(std::holds_alternative<CloudResult>(got)) << std::get<std::string>(got);
  EXPECT_EQ(std::get<CloudResult>(got), (CloudResult{"hello world", "en"}));
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"session=tok+en {\"languages\":[\"en\"],\"type\":\"start\"}", "audio 8",
                                            R"({"type":"stop"})"}));
}

TEST_F(CloudStream, AudioAfterReadyGoesOutInWholeMessagesOfTenMillisecondsOrMore) {
  std::vector<std::size_t> sizes;
  std::mutex seen_mutex;
  std::atomic<bool> early_seen{false};
  server.websocket("/api/v1/chat/transcribe/stream", [&](WsConnection& c) {
    (void)c.receive();
    c.send_text(R"({"type":"ready"})");
    while (auto m = c.receive()) {
      if (!m->binary) break;  // the stop
      std::lock_guard lock(seen_mutex);
      sizes.push_back(m->data.size());
      early_seen = true;
    }
    c.send_text(R"({"type":"completed","text":"ok"})");
    c.send_text(R"({"type":"closed"})");
  });
  CloudDictationHandle h =
      cloud_dictation_start(rt.executor(), SystemClock::instance(), server.base_url(), "tok", {"en"});
  h.audio->send({1});  // kept until "ready", then sent on its own
  ASSERT_TRUE(vory::testing::eventually([&] { return early_seen.load(); }));
  // What the resampler hands over: empty blocks, single samples, a burst.
  for (std::vector<std::int16_t> b :
       {std::vector<std::int16_t>{}, std::vector<std::int16_t>{5}, std::vector<std::int16_t>(300, 7),
        std::vector<std::int16_t>{}, std::vector<std::int16_t>(10, 9)})
    h.audio->send(std::move(b));
  CloudOutcome got = rt.spawn(cloud_dictation_finish(std::move(h), SystemClock::instance())).join();
  ASSERT_TRUE(std::holds_alternative<CloudResult>(got)) << std::get<std::string>(got);
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 602, 20}));  // the rest goes out before the stop
}

// On the manual clock: a server that never says "ready" is given up 8 s after the start message; one that
// says nothing after the stop is given 4 s, and what came before counts.
TEST_F(CloudStream, TheReadyAndFinishDeadlinesEndTheStream) {
  ManualClock clock;
  std::atomic<bool> send_ready{false};
  std::atomic<bool> started{false};
  server.websocket("/api/v1/chat/transcribe/stream", [&](WsConnection& c) {
    (void)c.receive();
    started = true;
    if (send_ready) c.send_text(R"({"type":"ready"})");
    while (c.receive()) {}  // silent until the client goes
  });
  struct Case {
    bool ready;
    Duration deadline;
    CloudOutcome expected;
  };
  const Case cases[] = {
      {false, kCloudReadyLimit, std::string("no ready frame")},
      {true, kCloudFinishLimit, CloudResult{"", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ready ? "finish" : "ready");
    send_ready = c.ready;
    started = false;
    CloudDictationHandle h = cloud_dictation_start(rt.executor(), clock, server.base_url(), "tok", {"en"});
    TaskHandle<CloudOutcome> finishing = rt.spawn(cloud_dictation_finish(std::move(h), clock));
    ASSERT_TRUE(vory::testing::eventually([&] { return started.load(); }));
    // Just short of the deadline the stream still waits; then it ends.
    EXPECT_FALSE(vory::testing::eventually(
        clock, std::chrono::milliseconds(100), [&] { return finishing.is_finished(); },
        c.deadline - std::chrono::milliseconds(100)));
    EXPECT_TRUE(vory::testing::eventually(
        clock, std::chrono::milliseconds(100), [&] { return finishing.is_finished(); }, std::chrono::seconds(2)));
    EXPECT_EQ(finishing.join(), c.expected);
  }
}

TEST_F(CloudStream, ErrorsCarryTheirTexts) {
  server.websocket("/api/v1/chat/transcribe/stream", [&](WsConnection& c) {
    (void)c.receive();
    const std::string q = c.request().query;
    if (q.find("4001") != std::string::npos) {
      c.send_text(R"({"type":"ready"})");
      c.send_text(R"({"type":"completed","text":"some"})");
      c.close(4001, "no");
    } else if (q.find("err") != std::string::npos) {
      c.send_text(R"({"type":"error"})");
    } else if (q.find("big") != std::string::npos) {
      c.send_text(std::string(kCloudFrameLimit + 1, 'x'));
    }
  });
  auto run_with = [&](const char* token) {
    CloudDictationHandle h =
        cloud_dictation_start(rt.executor(), SystemClock::instance(), server.base_url(), token, {});
    return rt.spawn(cloud_dictation_finish(std::move(h), SystemClock::instance())).join();
  };
  EXPECT_EQ(std::get<std::string>(run_with("4001")), "unauthorized");
  EXPECT_EQ(std::get<std::string>(run_with("err")), "server-error");
  const CloudOutcome big = run_with("big");
  ASSERT_TRUE(std::holds_alternative<std::string>(big));
  EXPECT_TRUE(std::get<std::string>(big).starts_with("socket: ")) << std::get<std::string>(big);
  EXPECT_EQ(std::get<std::string>(run({}, "http://192.0.2.1:9")), kCloudNeedsTls);
}

}  // namespace
}  // namespace vory::core
