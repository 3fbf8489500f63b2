// Ask runs and approval continuations against a chat stand-in on 127.0.0.1.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "ask/run.h"
#include "ask/stream.h"
#include "attachments/intake.h"
#include "vory/testing/chat_stand_in.h"
#include "vory/testing/eventually.h"
#include "vory/testing/http_server.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

namespace th = vory::testing;
using nlohmann::json;

struct AskRunTest : ::testing::Test {
  th::HttpServer server;
  th::ChatStandIn chat{server};
  AsyncRuntime async;
  ApiClient account;
  std::mutex mutex;
  std::vector<json> events;

  void SetUp() override {
    Endpoints e;
    e.chat_url = server.base_url();
    account = api_client_new(e, "tok", "dev-1", "1.2.3", async.blocking_executor());
  }
  AskEmitter emitter() {
    return [this](const AskEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(json::parse(ask_event_json(e).dump()));
    };
  }
  std::vector<json> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  AskRunInputs inputs(std::string message, std::string id = "q1") {
    AskRunInputs in;
    in.id = std::move(id);
    in.emit = emitter();
    in.account = account;
    in.message = std::move(message);
    in.blocking = async.blocking_executor();
    return in;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const json& e : seen())
      out.push_back(e["kind"].get<std::string>() + ":" + e["text"].dump() + ":" + e["reason"].dump());
    return out;
  }
};

TEST_F(AskRunTest, AByteSplitStreamGivesExactlyTheExpectedEvents) {
  // "é" split between chunks, a CRLF event, an event without its blank line at the end.
  chat.script("/api/v1/chat/stream", 200,
              {th::ChatStep::send("data: {\"type\":\"meta\",\"thread_id\":\"th-9\"}\n"), th::ChatStep::send("\n"),
               th::ChatStep::send("data: {\"type\":\"text\",\"text\":\"caf\xC3"),
               th::ChatStep::send("\xA9\"}\r\n\r\nevent: x\ndata: [DONE]\n\n"),
               th::ChatStep::send("data: {\"type\":\"tool_call\",\"tool_name\":\"look_up\"}\n\n"),
               th::ChatStep::send("data: {\"type\":\"text\",\"text\":\"ok\"}")});
  async.spawn(ask_run(inputs("hello"))).join();
  const std::vector<std::string> want = {
      R"(text:"café":null)",
      R"(progress:"Look up":null)",
      R"(text:"café\n\nok":null)",
      R"(done:"café\n\nok":null)",
  };
  EXPECT_EQ(kinds(), want);
  EXPECT_EQ(seen().back()["thread_id"], "th-9");
  const auto req = server.requests_to("/api/v1/chat/stream");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(req[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(req[0].body, R"({"message":"hello","mode":"speed","sources":[],"surface":"desktop"})");
}

TEST_F(AskRunTest, StatusesAndBreaksEndWithTheirReasons) {
  struct Case {
    int status;
    std::vector<th::ChatStep> steps;
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {401, {}, "/api/v1/chat/stream", "unauthorized"},
      {403, {}, "/api/v1/chat/stream", "unauthorized"},
      {404, {}, "/api/v1/chat/stream", "server-error"},
      {500, {}, "/api/v1/chat/stream", "server-error"},
      {409, {}, "/api/v1/chat/approve", "approval-gone"},
      {404, {}, "/api/v1/chat/approve", "approval-gone"},
      // An event too large to take would leave a hole in the answer: the answer ends as failed.
      {200,
       {th::ChatStep::send(th::sse(R"({"type":"text","text":"part"})")),
        th::ChatStep::send("data: {\"type\":\"text\",\"text\":\"" + std::string(kAskMaxEventBytes, 'x')),
        th::ChatStep::send("\"}\n\n" + th::sse(R"({"type":"text","text":"after"})"))},
       "/api/v1/chat/stream",
       "server-error"},
      {200,
       {th::ChatStep::send(th::sse(R"({"type":"text","text":"part"})")), th::ChatStep::cut()},
       "/api/v1/chat/stream",
       "network-error"},
  };
  for (const Case& c : cases) {
    chat.script(c.path, c.status, c.steps);
    {
      std::lock_guard lock(mutex);
      events.clear();
    }
    if (c.path.ends_with("approve")) {
      AskApprovalInputs in{"q1", emitter(), account, "r1", {{"a", "approve"}}, std::nullopt};
      async.spawn(ask_approval_run(std::move(in))).join();
    } else {
      async.spawn(ask_run(inputs("hi"))).join();
    }
    const auto got = seen();
    ASSERT_FALSE(got.empty()) << c.status;
    EXPECT_EQ(got.back()["reason"], c.reason) << c.status << " " << c.path;
    EXPECT_EQ(got.back()["thread_id"], nullptr);
  }
  // Text sent before the break stays with the front end.
  EXPECT_EQ(seen().front()["text"], "part");
}

TEST_F(AskRunTest, AStreamPastItsTimeLimitEndsWithTimeout) {
  // The client's own limit stands in for the 120 s one: the exchange code reads is_timeout().
  chat.script("/api/v1/chat/stream", 200,
              {th::ChatStep::send(th::sse(R"({"type":"text","text":"a"})")), th::ChatStep::hold()});
  HttpRequest r = api_request_builder(account, "POST", server.base_url() + "/api/v1/chat/stream");
  r.body = "{}";
  r.timeout = std::chrono::milliseconds(300);
  try {
    account.http->perform(r);
    FAIL() << "no time-out";
  } catch (const ApiError& e) {
    EXPECT_TRUE(e.is_timeout()) << e.what();
  }
  server.stop();
  HttpRequest refused = api_request_builder(account, "GET", server.base_url() + "/x");
  try {
    account.http->perform(refused);
    FAIL() << "no failure";
  } catch (const ApiError& e) {
    EXPECT_FALSE(e.is_timeout());
  }
}

TEST_F(AskRunTest, CancellingStopsTheTransferAtOnceAndSendsNothingMore) {
  chat.script("/api/v1/chat/stream", 200,
              {th::ChatStep::send(th::sse(R"({"type":"text","text":"first"})")), th::ChatStep::hold()});
  AskJobs jobs;
  jobs.start("q1", async.spawn(ask_run(inputs("hi"))));
  ASSERT_TRUE(th::eventually([&] { return seen().size() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(jobs.cancel("q1"));
  ASSERT_TRUE(chat.wait_closed_early(1));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_FALSE(jobs.cancel("q1"));
  EXPECT_FALSE(jobs.cancel("unknown"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing may trail in
  EXPECT_EQ(seen().size(), 1u);

  // A second run under the same id replaces the first, which stops silently.
  jobs.start("q2", async.spawn(ask_run(inputs("hi", "q2"))));
  ASSERT_TRUE(th::eventually([&] { return seen().size() == 2; }));
  chat.script("/api/v1/chat/stream", 200, {th::ChatStep::send(th::sse(R"({"type":"text","text":"new"})"))});
  auto second = async.spawn(ask_run(inputs("hi", "q2")));
  jobs.start("q2", second);
  second.join();
  ASSERT_TRUE(chat.wait_closed_early(2));
  std::vector<std::string> texts;
  for (const json& e : seen()) texts.push_back(e["kind"].get<std::string>() + ":" + e["text"].get<std::string>());
  EXPECT_EQ(texts, (std::vector<std::string>{"text:first", "text:first", "text:new", "done:new"}));
}

TEST_F(AskRunTest, TwentyConcurrentAsksKeepTheirOwnEventsInOrder) {
  std::vector<th::ChatStep> steps;
  for (int i = 0; i < 10; ++i) steps.push_back(th::ChatStep::send(th::sse(R"({"type":"text","text":"x"})")));
  chat.script("/api/v1/chat/stream", 200, steps);
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 20; ++i) tasks.push_back(async.spawn(ask_run(inputs("hi", "q" + std::to_string(i)))));
  for (auto& t : tasks) t.join();
  std::map<std::string, std::vector<std::string>> by_id;
  for (const json& e : seen()) by_id[e["id"]].push_back(e["kind"].get<std::string>() + e["text"].get<std::string>());
  ASSERT_EQ(by_id.size(), 20u);
  std::vector<std::string> want;
  for (int i = 1; i <= 10; ++i) want.push_back("text" + std::string(i, 'x'));
  want.push_back("done" + std::string(10, 'x'));
  for (const auto& [id, got] : by_id) EXPECT_EQ(got, want) << id;
}

TEST_F(AskRunTest, BlankQuestionAndAttachmentsAndPictures) {
  // Blank: no request at all, even with a capture.
  auto in = inputs("  \n ");
  in.want_capture = true;
  in.capture = [](bool) { return AskCapture{"JPEG", {}}; };
  async.spawn(ask_run(std::move(in))).join();
  EXPECT_EQ(kinds(), (std::vector<std::string>{"error:null:\"empty\""}));
  EXPECT_EQ(server.request_count(), 0u);

  th::TempDir dir;
  auto store = std::make_shared<AttachmentStore>();
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) {
    const auto path = dir.path() / ("f" + std::to_string(i) + ".txt");
    std::ofstream(path) << "text " << i;
    ids.push_back(attach_paths(*store, {path}).at(0).id);
  }
  int uploads = 0;
  server.route("POST", "/api/v1/files/upload", [&](const th::HttpRequest& r) {
    const bool picture = r.body.find("Content-Type: image/") != std::string::npos;
    return th::HttpResponse::json(200, json{{"file_id", (picture ? "pic" : "att") + std::to_string(++uploads)}}.dump());
  });
  chat.script("/api/v1/chat/stream", 200, {th::ChatStep::send(th::sse(R"({"type":"text","text":"y"})"))});
  auto full = inputs("[Window behind Vory x]\nwhat's open?");
  full.want_capture = true;
  full.want_windows = true;
  full.capture = [](bool windows) {
    AskCapture c;
    c.jpeg = "JPEG";
    if (windows) c.windows = {{"xterm", "shell"}};
    return c;
  };
  full.pictures = {{"PNG", "image/png"}};
  full.kept_attachments = ids;
  full.store = store;
  full.thread_id = "t1";
  async.spawn(ask_run(std::move(full))).join();
  EXPECT_EQ(server.requests_to("/api/v1/files/upload").size(), 12u);  // ten kept, two pictures
  const json body = json::parse(server.requests_to("/api/v1/chat/stream").at(0).body);
  ASSERT_EQ(body["file_ids"].size(), 12u);
  EXPECT_EQ(body["file_ids"][0], "pic11");
  EXPECT_EQ(body["file_ids"][1], "pic12");
  EXPECT_EQ(body["file_ids"][2], "att1");
  EXPECT_EQ(body["thread_id"], "t1");
  EXPECT_NE(body["client_context"].get<std::string>().find("- xterm: shell\n"), std::string::npos);

  // Kept ids reuse their file id: the second run uploads only its pictures.
  server.clear_requests();
  auto again = inputs("q");
  again.kept_attachments = {ids[0]};
  again.store = store;
  async.spawn(ask_run(std::move(again))).join();
  EXPECT_EQ(server.requests_to("/api/v1/files/upload").size(), 0u);

  // A forgotten attachment ends with attachment-failed before anything reaches the chat service.
  server.clear_requests();
  store->forget({ids[0]});
  auto gone = inputs("q");
  gone.kept_attachments = {ids[0]};
  gone.store = store;
  async.spawn(ask_run(std::move(gone))).join();
  EXPECT_EQ(seen().back()["reason"], "attachment-failed");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AskRunTest, AFailureOutsideTheStreamRulesStillEndsTheRunWithOneFinalEvent) {
  // A capture that fails with an error of the system (not an abort) costs the picture, not the run; a
  // panel that throws on an answer event ends the run with one error instead of unwinding through the
  // transfer.
  struct Case {
    std::string name;
    bool capture_throws;
    bool emit_throws;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"capture", true, false, "done:\"y\":null"},
      {"emitter", false, true, "error:null:\"network-error\""},
  };
  for (const Case& c : cases) {
    chat.script("/api/v1/chat/stream", 200, {th::ChatStep::send(th::sse(R"({"type":"text","text":"y"})"))});
    {
      std::lock_guard lock(mutex);
      events.clear();
    }
    auto in = inputs("hi");
    if (c.capture_throws) {
      in.want_capture = true;
      in.capture = [](bool) -> AskCapture {
        throw boost::system::system_error(make_error_code(boost::system::errc::io_error));
      };
    }
    if (c.emit_throws) {
      auto inner = emitter();
      in.emit = [inner, thrown = std::make_shared<bool>(false)](const AskEvent& e) {
        if (e.kind == "text" && !std::exchange(*thrown, true)) throw std::runtime_error("panel gone");
        inner(e);
      };
    }
    async.spawn(ask_run(std::move(in))).join();
    const auto got = kinds();
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.back(), c.last) << c.name;
    int finals = 0;
    for (const json& e : seen()) finals += e["kind"] == "done" || e["kind"] == "error";
    EXPECT_EQ(finals, 1) << c.name;
  }
}

TEST_F(AskRunTest, ApprovalsPostTheDecisionsInKeyOrder) {
  EXPECT_TRUE(ask_decisions_allowed({}));
  std::map<std::string, std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty["k" + std::to_string(i)] = i % 2 ? "approve" : "reject";
  EXPECT_TRUE(ask_decisions_allowed(twenty));
  twenty["k20"] = "reject";
  EXPECT_FALSE(ask_decisions_allowed(twenty));
  EXPECT_FALSE(ask_decisions_allowed({{"a", "Approve"}}));
  EXPECT_FALSE(ask_decisions_allowed({{"a", "approve "}}));

  chat.script(
      "/api/v1/chat/approve", 200,
      {th::ChatStep::send(th::sse(R"({"type":"approval_required","run_id":"r2","actions":[{"tool_use_id":"u9"}]})"))});
  AskApprovalInputs in{"q1", emitter(), account, "r1", {{"b", "approve"}, {"a", "reject"}}, "t1"};
  async.spawn(ask_approval_run(std::move(in))).join();
  EXPECT_EQ(server.requests_to("/api/v1/chat/approve").at(0).body,
            R"({"decisions":{"a":"reject","b":"approve"},"run_id":"r1"})");
  const auto got = seen();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["card"], "approval");
  EXPECT_EQ(got[1]["kind"], "done");
  EXPECT_EQ(got[1]["text"], "");
  EXPECT_EQ(got[1]["thread_id"], "t1");

  server.clear_requests();
  for (const std::string& run_id : {std::string(129, 'r'), std::string()}) {
    AskApprovalInputs bad{"q1", emitter(), account, run_id, {{"a", "approve"}}, std::nullopt};
    async.spawn(ask_approval_run(std::move(bad))).join();
    EXPECT_EQ(seen().back()["reason"], "empty");
  }
  AskApprovalInputs none{"q1", emitter(), account, "r1", {}, std::nullopt};
  async.spawn(ask_approval_run(std::move(none))).join();
  EXPECT_EQ(seen().back()["reason"], "empty");
  EXPECT_EQ(server.request_count(), 0u);
  AskApprovalInputs max{"q1", emitter(), account, std::string(128, 'r'), {{"a", "approve"}}, std::nullopt};
  async.spawn(ask_approval_run(std::move(max))).join();
  EXPECT_EQ(server.requests_to("/api/v1/chat/approve").size(), 1u);
}

}  // namespace
}  // namespace vory::core
