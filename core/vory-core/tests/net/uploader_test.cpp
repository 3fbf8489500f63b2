// The segment uploader against a stand-in backend, over a real vory.db, on the manual clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <vory/testing/http_server.h>
#include <vory/testing/temp_dir.h>

#include "net_clock_util.h"
#include "net_test_util.h"
#include "upload_store.h"
#include "uploader.h"
#include "vory/base/json_helpers.h"
#include "vory/base/log.h"

namespace vory::core {
namespace {

using namespace std::chrono_literals;
using testing::Fault;
using testing::HttpServer;
namespace th = vory::testing;

TEST(UploaderRules, BackoffDoublesToTwoMinutes) {
  std::vector<long> waits;
  std::chrono::seconds b = kUploadFirstBackoff;
  for (int i = 0; i < 8; ++i) waits.push_back((b = upload_next_backoff(b)).count());
  EXPECT_EQ(waits, (std::vector<long>{4, 8, 16, 32, 64, 120, 120, 120}));
}

TEST(UploaderRules, HeldReply) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::vector<std::uint32_t>> held;
  };
  const Case cases[] = {
      {"object", R"({"held":[0,2]})", std::vector<std::uint32_t>{0, 2}},
      {"sequence", "[[3]]", std::vector<std::uint32_t>{3}},
      {"empty", R"({"held":[],"other":1})", std::vector<std::uint32_t>{}},
      {"largest", R"({"held":[4294967295]})", std::vector<std::uint32_t>{4294967295u}},
      {"too_large", R"({"held":[4294967296]})", std::nullopt},
      {"negative", R"({"held":[-1]})", std::nullopt},
      {"fraction", R"({"held":[1.5]})", std::nullopt},
      {"text", R"({"held":["1"]})", std::nullopt},
      {"missing", R"({"kept":[1]})", std::nullopt},
      {"duplicate", R"({"held":[1],"held":[2]})", std::nullopt},
      {"nested_held_is_no_duplicate", R"({"held":[1],"x":{"held":2}})", std::vector<std::uint32_t>{1}},
      {"not_json", "held", std::nullopt},
      {"two_lists", "[[1],[2]]", std::nullopt},
      {"too_deep", R"({"held":[1],"x":)" + std::string(10000, '[') + std::string(10000, ']') + "}", std::nullopt},
      {"nul", std::string(R"({"held":[1]})") + '\0' + "junk", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upload_parse_held(c.body), c.held);
  }
}

TEST(UploaderRules, FinalizeBodyAndClassification) {
  EXPECT_EQ(vory::json::dump_compact(upload_finalize_body(std::nullopt)), R"({"participants":null})");
  EXPECT_EQ(vory::json::dump_compact(upload_finalize_body("not json")), R"({"participants":null})");
  // The stored attendees go out in the order they were written.
  EXPECT_EQ(vory::json::dump_compact(upload_finalize_body(R"([{"name":"Ann","email":"a@b"}])")),
            R"({"participants":null,"attendees":[{"name":"Ann","email":"a@b"}]})");
  EXPECT_EQ(upload_classify_error(ApiError::conflict("x"), "s"), UploadOutcome::Rejected);
  EXPECT_EQ(upload_classify_error(ApiError::missing_route("404 /a"), "s"), UploadOutcome::NotFound);
  EXPECT_EQ(upload_classify_error(ApiError::not_signed_in(), "s"), std::nullopt);
  EXPECT_EQ(upload_classify_error(ApiError::http(500, ""), "s"), std::nullopt);
  EXPECT_EQ(upload_classify_error(ApiError::network("x"), "s"), std::nullopt);
}

// The backend's side of the audio routes: what it holds, how often each segment was stored.
class FakeBackend {
 public:
  explicit FakeBackend(HttpServer& server) {
    server.route("*", "/api/v1/meetings/*", [this](const th::HttpRequest& r) { return answer(r); });
  }
  void know(const std::string& id, std::set<std::uint32_t> held = {}) {
    std::lock_guard lock(m_);
    known_.insert(id);
    for (auto i : held) held_[id][i] = "held before";
  }
  int stores(const std::string& id, std::uint32_t idx) {
    std::lock_guard lock(m_);
    auto it = stores_.find({id, idx});
    return it == stores_.end() ? 0 : it->second;
  }
  std::string bytes(const std::string& id, std::uint32_t idx) {
    std::lock_guard lock(m_);
    return held_[id][idx];
  }
  bool wait_stored(const std::string& id, std::uint32_t idx) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 10s, [&] { return stores_.count({id, idx}) > 0; });
  }
  int finalized(const std::string& id) {
    std::lock_guard lock(m_);
    return static_cast<int>(std::count(finalized_.begin(), finalized_.end(), id));
  }

 private:
  th::HttpResponse answer(const th::HttpRequest& r) {
    std::lock_guard lock(m_);
    const std::string rest = r.path.substr(std::string("/api/v1/meetings/").size());
    const std::string id = rest.substr(0, rest.find('/'));
    const std::string tail = rest.substr(id.size());
    if (!known_.count(id)) return th::HttpResponse::json(404, R"({"detail":"unknown session"})");
    if (r.method == "GET" && tail == "/audio") {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [i, b] : held_[id]) list.push_back(i);
      return th::HttpResponse::json(200, json_compact(nlohmann::json{{"held", list}}));
    }
    if (r.method == "PUT" && tail.starts_with("/audio/")) {
      const auto idx = static_cast<std::uint32_t>(std::stoul(tail.substr(7)));
      if (held_[id].count(idx)) return th::HttpResponse::json(409, R"({"detail":"already held"})");
      held_[id][idx] = r.body;
      ++stores_[{id, idx}];
      cv_.notify_all();
      return th::HttpResponse::json(200, R"({"ok":true})");
    }
    if (r.method == "POST" && tail == "/finalize") {
      finalized_.push_back(id);
      return th::HttpResponse::json(200, "{}");
    }
    return th::HttpResponse::json(405, "{}");
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::set<std::string> known_;
  std::map<std::string, std::map<std::uint32_t, std::string>> held_;
  std::map<std::pair<std::string, std::uint32_t>, int> stores_;
  std::vector<std::string> finalized_;
};

class UploaderNet : public ::testing::Test {
 protected:
  UploaderNet() : store(Store::open(dir / "vory.db")), backend(server) {}
  ~UploaderNet() override { stop(); }

  void start(std::optional<std::string> user_id = "u-1", std::chrono::milliseconds segment_timeout = 10s) {
    auto [tx, rx] = unbounded_channel<UploadStatus>();
    statuses.emplace(std::move(rx));
    Endpoints e{server.base_url(), server.ws_url(), server.base_url(), server.base_url(), server.base_url()};
    UploaderConfig config{std::make_shared<StoreUploadStore>(store),
                          api_client_new(e, "tok", "dev", "5.3.2", pool.executor()),
                          std::move(tx),
                          std::move(user_id),
                          pool.executor(),
                          segment_timeout};
    handle = upload_loop(io.executor(), clock, std::move(config));
  }
  void stop() {
    if (!handle.task.valid()) return;
    handle.task.abort();
    try {
      handle.task.join();
    } catch (const boost::system::system_error&) {
      EXPECT_TRUE(is_abort(std::current_exception())) << "the loop ends only by the abort";
    }
    handle = {};
  }

  UploadStatus next_status() {
    auto s = statuses->recv_blocking_for(10s);
    if (!s) {
      ADD_FAILURE() << "no status after a pass";
      return {};
    }
    return *s;
  }

  // A session with `segments` segment files of its own bytes.
  void add_session(const std::string& id, std::string_view status, std::uint32_t segments,
                   std::optional<std::string> owner = std::nullopt, std::int64_t ended_ago_ms = 60'000) {
    const std::int64_t now = clock.now_ms();
    store_put_session(*store, SessionRow{id, std::nullopt, "Meeting " + id, "Zoom", std::nullopt, std::string(status),
                                         now - ended_ago_ms - 3'600'000, now - ended_ago_ms, (dir / id).string()});
    std::filesystem::create_directories(dir / id);
    for (std::uint32_t i = 0; i < segments; ++i) add_segment(id, i);
    if (owner) store_put_kv(*store, std::string(upload_keys::kOwner) + id, *owner);
  }
  void add_segment(const std::string& id, std::uint32_t i) {
    const auto path = segment_path(id, i);
    std::ofstream(path, std::ios::binary) << "OggS segment " << id << " " << i;
    store_put_segment(*store, id, SegmentInfo{i, path, "sha-" + std::to_string(i), 20, i * 60'000ll, 60'000});
  }
  std::filesystem::path segment_path(const std::string& id, std::uint32_t i) const {
    return dir / id / ("seg-0000" + std::to_string(i) + ".opus");
  }
  std::string status_of(const std::string& id) { return store_get_session(*store, id)->status; }
  std::vector<std::string> puts() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.method == "PUT") out.push_back(r.path);
    }
    return out;
  }

  th::TempDir dir;
  std::shared_ptr<Store> store;
  ManualClock clock;
  HttpServer server;
  FakeBackend backend;
  test::IoThread pool;
  test::IoThread io;
  std::optional<Receiver<UploadStatus>> statuses;
  UploaderHandle handle;
};

TEST_F(UploaderNet, HeldSegmentsAreMarkedTheOthersSentThenTheSessionFinalized) {
  backend.know("s1", {0, 2});
  backend.know("s0");
  add_session("s0", session_status::kRecording, 0);
  add_session("s1", session_status::kEnded, 4);
  store_put_kv(*store, "attendees:s1", "not json");
  start();

  EXPECT_EQ(next_status(), (UploadStatus{0, std::nullopt, true}));
  EXPECT_EQ(puts(), (std::vector<std::string>{"/api/v1/meetings/s1/audio/1", "/api/v1/meetings/s1/audio/3"}));
  const th::HttpRequest put = server.requests_to("/api/v1/meetings/s1/audio/1").at(0);
  EXPECT_EQ(put.header("Content-Type"), "audio/ogg");
  EXPECT_EQ(put.header("X-Content-SHA256"), "sha-1");
  EXPECT_EQ(put.header("X-Segment-Start-Ms"), "60000");
  EXPECT_EQ(put.header("X-Segment-Duration-Ms"), "60000");
  EXPECT_EQ(put.header("X-Vory-Channel-Layout"), "L=mic,R=system");
  EXPECT_EQ(put.header("Authorization"), "Bearer tok");
  EXPECT_EQ(put.body, "OggS segment s1 1");
  EXPECT_EQ(server.requests_to("/api/v1/meetings/s1/finalize").at(0).body, R"({"participants":null})");
  EXPECT_EQ(status_of("s1"), "finalized");
  EXPECT_FALSE(store_get_kv(*store, "attendees:s1"));
  EXPECT_TRUE(server.requests_to("/api/v1/meetings/s0/audio").empty()) << "nothing pending, nothing asked";

  // A quiet pass a minute later, then a new segment row wakes the task at once.
  test::advance_expected(clock, 60s);
  EXPECT_EQ(next_status(), (UploadStatus{0, std::nullopt, true}));
  ASSERT_TRUE(test::wait_for_deadline(clock, 60s));
  add_segment("s0", 0);
  handle.wake->notify_one();
  EXPECT_EQ(next_status(), (UploadStatus{0, std::nullopt, true}));
  EXPECT_EQ(backend.stores("s0", 0), 1);
  EXPECT_EQ(status_of("s0"), "recording");
}

TEST_F(UploaderNet, FailuresBackOffAndEverySegmentArrivesExactlyOnce) {
  backend.know("s1");
  add_session("s1", session_status::kEnded, 4);
  store_put_kv(*store, "attendees:s1", R"(["a@b.c"])");
  server.inject("PUT", "/api/v1/meetings/*", Fault::respond(500).times(1));
  server.inject("PUT", "/api/v1/meetings/*", Fault::drop().times(1));
  server.inject("PUT", "/api/v1/meetings/*", Fault::hold().times(1));
  server.inject("PUT", "/api/v1/meetings/*", Fault::drop_body_midway().times(1));
  server.inject("GET", "/api/v1/meetings/*", Fault::respond(502).times(1));
  start("u-1", 400ms);

  UploadStatus s = next_status();  // the held query answered 502
  EXPECT_EQ(s.last_error.value_or(""), "http 502: Bad Gateway");
  EXPECT_EQ(s.backend_supports_native, std::nullopt);
  // Then the upload faults, one or more per pass (the HTTP client may take a connection that died
  // before any answer for one to try again): every failed pass waits twice as long as the one before.
  std::chrono::seconds wait = upload_next_backoff(kUploadFirstBackoff);
  int failed_passes = 1;
  while (true) {
    test::advance_expected(clock, wait);
    s = next_status();
    if (!s.last_error) break;
    SCOPED_TRACE(*s.last_error);
    ++failed_passes;
    ASSERT_LT(failed_passes, 7) << "the faults are used up after five passes";
    EXPECT_TRUE(s.last_error->starts_with("http 500: ") || s.last_error->starts_with("network: "));
    EXPECT_EQ(s.backend_supports_native, true);
    server.release_stalled();  // a held upload goes on at the backend after the client gave up
    wait = upload_next_backoff(wait);
  }
  EXPECT_GE(failed_passes, 3);
  EXPECT_EQ(s, (UploadStatus{0, std::nullopt, true}));
  EXPECT_TRUE(test::wait_for_deadline(clock, 60s)) << "a success waits a minute again";

  for (std::uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(backend.stores("s1", i), 1);
    EXPECT_EQ(backend.bytes("s1", i), "OggS segment s1 " + std::to_string(i));
  }
  EXPECT_EQ(backend.finalized("s1"), 1);
  EXPECT_EQ(server.requests_to("/api/v1/meetings/s1/finalize").at(0).body,
            R"({"participants":null,"attendees":["a@b.c"]})");
  EXPECT_EQ(status_of("s1"), "finalized");
}

TEST_F(UploaderNet, NotSignedInEndsTheTask) {
  add_session("s1", session_status::kEnded, 1);
  server.route("GET", "/api/v1/meetings/s1/audio",
               [](const th::HttpRequest&) { return th::HttpResponse::json(401, "{}"); });
  start();
  EXPECT_EQ(next_status(), (UploadStatus{0, "not signed in", std::nullopt}));
  handle.task.join();  // ended by itself, without an abort
  EXPECT_EQ(status_of("s1"), "ended");
}

TEST_F(UploaderNet, RejectedSessionIsAbandonedAndConflictingSegmentCountsAsSent) {
  backend.know("s1", {});
  add_session("s1", session_status::kEnded, 2);
  add_session("s2", session_status::kEnded, 1);
  server.route("PUT", "/api/v1/meetings/s1/audio/0",
               [](const th::HttpRequest&) { return th::HttpResponse::json(409, "{}"); });
  server.route("GET", "/api/v1/meetings/s2/audio",
               [](const th::HttpRequest&) { return th::HttpResponse::json(409, "closed"); });
  start();
  EXPECT_EQ(next_status(), (UploadStatus{0, std::nullopt, true}));
  EXPECT_EQ(status_of("s1"), "finalized");
  EXPECT_EQ(backend.stores("s1", 1), 1);
  EXPECT_EQ(status_of("s2"), "abandoned");
}

// A file that cannot be read is given up (-1) in the pass that finds it: no retry, no failed pass, and
// the rest of the session goes on and is finalized.
TEST_F(UploaderNet, UnreadableSegmentIsGivenUpAtOnce) {
  vory::log::LogCapture logs;
  backend.know("s-1");
  add_session("s-1", session_status::kEnded, 3);
  std::filesystem::remove(segment_path("s-1", 1));
  start();
  EXPECT_EQ(next_status(), (UploadStatus{0, std::nullopt, true}));
  EXPECT_TRUE(logs.contains(vory::log::Level::warn, "vory_core::uploader", "segment 1 of s-1 unreadable: "));
  EXPECT_EQ(backend.stores("s-1", 0), 1);
  EXPECT_EQ(backend.stores("s-1", 1), 0);
  EXPECT_EQ(backend.stores("s-1", 2), 1);
  EXPECT_EQ(backend.finalized("s-1"), 1);
  EXPECT_EQ(status_of("s-1"), "finalized");
  EXPECT_TRUE(store_pending_segments(*store, "s-1").empty());
  auto lock = store->lock();
  auto row = lock.db().query("SELECT uploaded_at_ms FROM segment WHERE session_id = 's-1' AND idx = 1");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.int64(0), -1);
}

TEST_F(UploaderNet, UnknownSessionsAreCountedAndAbandonedOnlyWhenOldAndOwn) {
  backend.know("k");
  add_session("k", session_status::kRecording, 1);
  add_session("mine", session_status::kEnded, 1, "u-1", 2 * kUploadNotFoundAgeMs);
  add_session("recent", session_status::kEnded, 1, "u-1", 1000);
  add_session("nobody", session_status::kEnded, 1, std::nullopt, 2 * kUploadNotFoundAgeMs);
  add_session("theirs", session_status::kEnded, 1, "u-2", 2 * kUploadNotFoundAgeMs);
  start();
  for (int pass = 1; pass <= 6; ++pass) {
    SCOPED_TRACE(pass);
    const UploadStatus s = next_status();
    EXPECT_EQ(s.last_error, std::nullopt);
    EXPECT_EQ(s.backend_supports_native, true);
    EXPECT_EQ(s.pending_segments, pass < 5 ? 3u : 2u) << "an abandoned session no longer counts";
    EXPECT_EQ(status_of("mine"), pass < 5 ? "ended" : "abandoned");
    if (pass < 6) test::advance_expected(clock, 60s);
  }
  EXPECT_EQ(store_get_kv(*store, "abandoned404:mine"), "1");
  EXPECT_FALSE(store_get_kv(*store, "up404:mine"));
  EXPECT_EQ(store_get_kv(*store, "up404:recent"), "6");
  EXPECT_EQ(store_get_kv(*store, "up404:nobody"), "6");
  EXPECT_EQ(status_of("nobody"), "ended");
  EXPECT_TRUE(server.requests_to("/api/v1/meetings/theirs/audio").empty());
  EXPECT_FALSE(store_get_kv(*store, "up404:k")) << "a known session has no count";

  // The next start looks again at the session abandoned for being unknown: its file is still there.
  stop();
  start();
  next_status();
  EXPECT_EQ(status_of("mine"), "ended");
  EXPECT_FALSE(store_get_kv(*store, "abandoned404:mine"));
  EXPECT_EQ(store_get_kv(*store, "up404:mine"), "1");
  EXPECT_EQ(store_get_kv(*store, "uploader.unabandon.v1"), "1");
}

TEST_F(UploaderNet, OnlyUnknownAnswersMeanTheBackendLacksTheRoutes) {
  add_session("a", session_status::kEnded, 1, "u-1", 2 * kUploadNotFoundAgeMs);
  start();
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(next_status(), (UploadStatus{1, std::nullopt, false}));
    EXPECT_FALSE(store_get_kv(*store, "up404:a")) << "nothing is counted against an unsure backend";
    if (pass < 2) test::advance_expected(clock, 60s);
  }
}

}  // namespace
}  // namespace vory::core
