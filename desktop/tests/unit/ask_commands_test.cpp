// The assistant's commands through the dispatcher, signed in at the stand-in backend (which also stands
// in for the chat service): events to the panel only, attachments on their way to a question and to a
// mail, approvals, the ready card and dropped files.

#include "commands/ask_commands.h"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "ask/run.h"
#include "attachments/store.h"
#include "capture/screenshot.h"
#include "meetings/notes.h"
#include "vory/testing/stand_in_backend.h"
#include "core_fixture.h"
#include "vory/base/base64.h"
#include "vory/base/log.h"
#include "vory/platform/identity.h"
#include "vory/testing/chat_stand_in.h"
#include "vory/testing/eventually.h"

namespace vory::desktop {
namespace {

using shell::Json;
using testing::error_of;
namespace th = vory::testing;

constexpr std::string_view kPng = "\x89PNG\r\n\x1a\nfake";

struct AskCommands : ::testing::Test {
  AskCommands() {
    std::vector<Command> rows;
    add_ask_commands(rows);
    harness = std::make_unique<testing::DispatchHarness>(std::move(rows));
    fixture.endpoints =
        core::EndpointBuiltins{backend.url(), backend.url(), backend.server.ws_url() + "/stream", backend.url()};
    shell::WindowProps panel;
    panel.label = "panel";
    panel.page = "panel.html";
    harness->shell().create_window(panel);
    harness->shell().manage(jobs);
    harness->shell().listen([this](const shell::EmittedEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    });
  }
  void open(bool signed_in) {
    if (signed_in) fixture.credentials->write(platform::kApplicationIdentifier, platform::kSessionTokenAccount, "tok");
    core = fixture.manage(harness->shell());
    if (signed_in) {
      ASSERT_TRUE(th::eventually([&] { return core->runtime().status().auth.status == "signed_in"; }));
    }
    backend.server.clear_requests();
  }
  shell::Response call(const std::string& name, Json args = Json::object()) {
    return harness->call(name, std::move(args));
  }
  std::vector<shell::EmittedEvent> seen(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<shell::EmittedEvent> out;
    for (const auto& e : events)
      if (e.event == name) out.push_back(e);
    return out;
  }
  // The requests of the assistant and the mail (the runtime's own polls reach the same stand-in).
  std::size_t assistant_requests() {
    std::size_t n = 0;
    for (const auto& r : backend.server.requests()) {
      for (std::string_view p :
           {"/api/v1/chat/", "/api/v1/files/", "/api/v1/email/", "/api/v1/compose/", "/api/v1/drafts/"})
        n += r.path.starts_with(p);
    }
    return n;
  }
  bool wait_final(std::size_t n) {
    return th::eventually([&] {
      std::size_t finals = 0;
      for (const auto& e : seen("ask:event")) finals += e.payload["kind"] == "done" || e.payload["kind"] == "error";
      return finals >= n;
    });
  }

  core::test::StandInBackend backend;
  th::ChatStandIn chat{backend.server};
  testing::CoreFixture fixture;
  std::unique_ptr<testing::DispatchHarness> harness;
  std::shared_ptr<core::AskJobs> jobs = std::make_shared<core::AskJobs>();
  std::shared_ptr<Core> core;
  std::mutex mutex;
  std::vector<shell::EmittedEvent> events;
};

TEST_F(AskCommands, SignedOutAQuestionAnswersNullWithOneEventToThePanel) {
  open(false);
  const Json args = {{"id", "q1"},
                     {"message", "hi"},
                     {"threadId", nullptr},
                     {"sources", Json::array()},
                     {"attachments", {"att-stale", "shot-1"}}};
  const shell::Response r = call("ask_send", args);
  ASSERT_TRUE(r.is_ok()) << error_of(r);
  EXPECT_EQ(r.value(), nullptr);
  const auto got = seen("ask:event");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].window, "panel");
  EXPECT_EQ(got[0].payload.dump(), R"({"id":"q1","kind":"error","text":null,"card":null,"data":null,"thread_id":null,)"
                                   R"("reason":"not-signed-in","message":"Sign in to ask Vory.","artifact":false})");
  EXPECT_TRUE(call("ask_approve", {{"id", "q1"}, {"runId", "r"}, {"decisions", Json::object()}}).is_ok());
  EXPECT_EQ(seen("ask:event").size(), 2u);
  EXPECT_EQ(error_of(call("attach_upload", {{"id", "att-x"}})), "Sign in to attach files");
  EXPECT_EQ(error_of(call("mail_send", {{"kind", "Draft"}, {"body", Json::object()}})), "That request isn't allowed.");
  EXPECT_EQ(error_of(call("mail_send", {{"kind", "draft"}, {"body", Json::array()}})), "Sign in to Vory first.");
  EXPECT_EQ(assistant_requests(), 0u);
}

TEST_F(AskCommands, APastedPictureGoesUpOnceAndIntoTheQuestion) {
  open(true);
  const shell::Response kept =
      call("attach_bytes", {{"mime", "image/png"}, {"base64", "data:image/png;base64," + base64::encode(kPng)}});
  ASSERT_TRUE(kept.is_ok()) << error_of(kept);
  EXPECT_EQ(kept.value()["name"], "Pasted file.png");
  EXPECT_EQ(kept.value()["mime"], "image/png");
  EXPECT_EQ(kept.value()["size"], kPng.size());
  EXPECT_EQ(kept.value()["preview"], "data:image/png;base64," + base64::encode(kPng));
  const std::string id = kept.value()["id"];

  EXPECT_EQ(
      error_of(call("ask_send",
                    {{"id", "q1"}, {"message", "hi"}, {"sources", Json::array()}, {"attachments", {id, "att-gone"}}})),
      "An attached file is gone. Add it again.");
  EXPECT_EQ(error_of(call("ask_send",
                          {{"id", "q1"}, {"message", "hi"}, {"sources", Json::array()}, {"attachments", {id, "att"}}})),
            "That screenshot is gone. Take it again.");
  EXPECT_EQ(assistant_requests(), 0u);

  chat.script("/api/v1/chat/stream", 200,
              {th::ChatStep::send(th::sse(R"({"type":"meta","thread_id":"t7"})")),
               th::ChatStep::send(th::sse(R"({"type":"text","text":"A cat."})"))});
  ASSERT_TRUE(call("ask_send", {{"id", "q1"},
                                {"message", " what is this? "},
                                {"threadId", nullptr},
                                {"sources", {"org_knowledge"}},
                                {"attachments", {id}}})
                  .is_ok());
  ASSERT_TRUE(wait_final(1));
  const auto uploads = backend.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].name, "Pasted file.png");
  EXPECT_EQ(uploads[0].content_type, "image/png");
  EXPECT_EQ(uploads[0].bytes, kPng);
  EXPECT_FALSE(uploads[0].share_org);
  const auto streams = backend.server.requests_to("/api/v1/chat/stream");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].body, R"({"file_ids":[")" + uploads[0].file_id +
                                 R"("],"message":"what is this?","mode":"speed","sources":["org_knowledge"],)"
                                 R"("surface":"desktop"})");
  const auto done = seen("ask:event").back();
  EXPECT_EQ(done.payload["kind"], "done");
  EXPECT_EQ(done.payload["thread_id"], "t7");

  const shell::Response again = call("attach_upload", {{"id", id}});
  ASSERT_TRUE(again.is_ok()) << error_of(again);
  EXPECT_EQ(again.value(), uploads[0].file_id);
  EXPECT_EQ(backend.uploads().size(), 1u);

  EXPECT_TRUE(call("attach_forget", {{"ids", {id, "att-none"}}}).is_ok());
  EXPECT_EQ(error_of(call("attach_upload", {{"id", id}})), "This file is gone. Add it again");
  EXPECT_FALSE(std::filesystem::exists(fixture.data_dir() / "attachments" / id));
}

TEST_F(AskCommands, ARegisteredScreenshotGoesUpWithItsKeptType) {
  open(true);
  const std::filesystem::path shot = fixture.dir.path() / "cap-1.jpg";
  std::ofstream(shot, std::ios::binary) << std::string("\xff\xd8\xff\0jpeg", 8);
  ScreenshotRegistry::insert("cap-ask-1", {shot, "image/jpeg"});
  const std::filesystem::path deleted = fixture.dir.path() / "cap-2.png";
  ScreenshotRegistry::insert("cap-ask-deleted", {deleted, "image/png"});

  for (const char* id : {"cap-ask-deleted", "cap-ask-unknown"}) {
    EXPECT_EQ(error_of(call(
                  "ask_send",
                  {{"id", "q1"}, {"message", "hi"}, {"sources", Json::array()}, {"attachments", {"cap-ask-1", id}}})),
              "That screenshot is gone. Take it again.")
        << id;
  }
  EXPECT_EQ(assistant_requests(), 0u);

  chat.script("/api/v1/chat/stream", 200, {th::ChatStep::send(th::sse(R"({"type":"text","text":"A chart."})"))});
  ASSERT_TRUE(
      call("ask_send",
           {{"id", "q2"}, {"message", "what is this?"}, {"sources", Json::array()}, {"attachments", {"cap-ask-1"}}})
          .is_ok());
  ASSERT_TRUE(wait_final(1));
  EXPECT_EQ(seen("ask:event").back().payload["kind"], "done");
  const auto uploads = backend.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].bytes, std::string("\xff\xd8\xff\0jpeg", 8));
  EXPECT_EQ(uploads[0].content_type, "image/jpeg");
  EXPECT_EQ(uploads[0].name, "attachment.jpg");
  const auto streams = backend.server.requests_to("/api/v1/chat/stream");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_NE(streams[0].body.find(R"("file_ids":[")" + uploads[0].file_id + "\"]"), std::string::npos)
      << streams[0].body;
}

TEST_F(AskCommands, AHostileFileNameStaysInsideItsPartHeader) {
  open(true);
  const std::string bytes("%PDF\r\n--vory-\r\n\0end", 20);
  const shell::Response kept = call(
      "attach_bytes", {{"name", "a\"\r\nX: 1.pdf"}, {"mime", "application/pdf"}, {"base64", base64::encode(bytes)}});
  ASSERT_TRUE(kept.is_ok()) << error_of(kept);
  const shell::Response up = call("attach_upload", {{"id", kept.value()["id"]}});
  ASSERT_TRUE(up.is_ok()) << error_of(up);
  const auto uploads = backend.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].name, "aX: 1.pdf");
  EXPECT_EQ(uploads[0].bytes, bytes);
  EXPECT_EQ(uploads[0].headers, (std::vector<std::pair<std::string, std::string>>{
                                    {"Content-Disposition", R"(form-data; name="file"; filename="aX: 1.pdf")"},
                                    {"Content-Type", "application/pdf"}}));
}

// The stand-in reads an upload strictly enough that a fault in the client's body shows.
TEST(StandInUpload, ReadsOnlyAWellFormedFilePart) {
  using core::test::StandInBackend;
  constexpr std::string_view kType = "multipart/form-data; boundary=\"b\"";
  std::string why;
  const auto ok = StandInBackend::read_upload(
      kType, "--b\r\nContent-Disposition: form-data; name=file; filename=\"q\\\"uote.txt\"\r\n\r\nx\r\n--b--\r\n", why);
  ASSERT_TRUE(ok) << why;
  EXPECT_EQ(ok->name, "q\"uote.txt");
  EXPECT_EQ(ok->bytes, "x");

  const std::string_view part = "Content-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\nx\r\n";
  const std::pair<std::string_view, std::string> broken[] = {
      {"text/plain; boundary=b", "--b\r\n" + std::string(part) + "--b--"},
      {kType, "--b\r\n" + std::string(part) + "--b"},
      {kType, "--b\r\n" + std::string(part) + "--b--junk"},
      {kType, "--b\r\n" + std::string(part) + "--b\r\n" + std::string(part) + "--b--"},
      {kType, "--b\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"f\"\r\n\r\nx\r\n--b--"},
      {kType, "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--b--"},
      {kType, "--b\r\nContent-Disposition: form-data; name=\"file\"; name=\"file\"; filename=\"f\"\r\n\r\nx\r\n--b--"},
      {kType, "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\r\nX: 1.png\"\r\n\r\nx\r\n--b--"},
      {kType, "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--"},
  };
  for (const auto& [type, body] : broken) EXPECT_FALSE(StandInBackend::read_upload(type, body, why)) << body;
}

TEST_F(AskCommands, PastedTextIsCheckedBeforeItIsDecoded) {
  open(false);
  EXPECT_EQ(error_of(call("attach_bytes", {{"base64", std::string(34'953'557, 'A')}})),
            "Over 25 MB, too large to attach");
  EXPECT_EQ(error_of(call("attach_bytes", {{"base64", "***"}})), "Couldn't read this file");
  EXPECT_EQ(error_of(call("attach_bytes", {{"base64", ""}})), "This file is empty");
  const shell::Response named = call(
      "attach_bytes", {{"name", "shot.png"}, {"mime", "application/octet-stream"}, {"base64", base64::encode("x")}});
  ASSERT_TRUE(named.is_ok());
  EXPECT_EQ(named.value()["mime"], "image/png");
  EXPECT_EQ(named.value()["name"], "shot.png");
}

TEST_F(AskCommands, ApprovalsAreCheckedAndPostedInKeyOrder) {
  open(true);
  Json many = Json::object();
  for (int i = 0; i < 21; ++i) many["k" + std::to_string(i)] = "approve";
  const std::pair<Json, std::string> refused[] = {
      {many, "That request isn't allowed."},
      {{{"a", "Approve"}}, "That request isn't allowed."},
  };
  for (const auto& [decisions, sentence] : refused) {
    EXPECT_EQ(error_of(call("ask_approve", {{"id", "q1"}, {"runId", "r1"}, {"decisions", decisions}})), sentence);
  }
  EXPECT_NE(error_of(call("ask_approve", {{"id", "q1"}, {"runId", "r1"}, {"decisions", {{"a", 1}}}})).find("invalid"),
            std::string::npos);
  EXPECT_TRUE(seen("ask:event").empty());

  chat.script("/api/v1/chat/approve", 409, {});
  Json decisions = Json::object();
  decisions["b"] = "approve";
  decisions["a"] = "reject";
  ASSERT_TRUE(call("ask_approve", {{"id", "q1"}, {"runId", "r1"}, {"decisions", decisions}}).is_ok());
  ASSERT_TRUE(wait_final(1));
  EXPECT_EQ(backend.server.requests_to("/api/v1/chat/approve").at(0).body,
            R"({"decisions":{"a":"reject","b":"approve"},"run_id":"r1"})");
  EXPECT_EQ(seen("ask:event").back().payload["reason"], "approval-gone");
  EXPECT_EQ(assistant_requests(), 1u);
}

TEST_F(AskCommands, CancelStopsTheRunAndTheStandInSeesItsConnectionClose) {
  open(true);
  chat.script("/api/v1/chat/stream", 200,
              {th::ChatStep::send(th::sse(R"({"type":"text","text":"one"})")), th::ChatStep::hold()});
  const Json args = {{"id", "q1"}, {"message", "hi"}, {"sources", Json::array()}};
  ASSERT_TRUE(call("ask_send", args).is_ok());
  ASSERT_TRUE(th::eventually([&] { return seen("ask:event").size() == 1; }));
  EXPECT_TRUE(call("ask_cancel", {{"id", "q1"}}).is_ok());
  EXPECT_TRUE(chat.wait_closed_early(1));
  EXPECT_TRUE(call("ask_cancel", {{"id", "nope"}}).is_ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen("ask:event").size(), 1u);

  // A second question under the same id replaces the first at once.
  ASSERT_TRUE(call("ask_send", args).is_ok());
  ASSERT_TRUE(th::eventually([&] { return seen("ask:event").size() == 2; }));
  chat.script("/api/v1/chat/stream", 200, {th::ChatStep::send(th::sse(R"({"type":"text","text":"two"})"))});
  ASSERT_TRUE(call("ask_send", args).is_ok());
  EXPECT_TRUE(chat.wait_closed_early(2));
  ASSERT_TRUE(wait_final(1));
  EXPECT_EQ(seen("ask:event").back().payload["text"], "two");
}

TEST_F(AskCommands, AFileDropBeforeCoreIsRefusedAndNotHeldForLater) {
  log::LogCapture logs;
  attach_drop_recorder(harness->shell(), "panel");
  shell::WindowEvent drop{shell::WindowEvent::Kind::FileDrop};
  drop.paths = {"/tmp/early.txt"};
  harness->shell().fire_window_event("panel", drop);
  EXPECT_TRUE(
      logs.contains(log::Level::info, "vory_desktop_lib::commands", "a file drop before set-up is refused (1 paths)"));
  EXPECT_FALSE(call("attach_dropped").is_ok());
  EXPECT_FALSE(call("attach_forget", {{"ids", {"att-x"}}}).is_ok());

  open(false);
  EXPECT_EQ(call("attach_dropped").value(), Json::array());
  const std::filesystem::path later = fixture.dir.path() / "later.txt";
  std::ofstream(later) << "later";
  drop.paths = {later.string()};
  harness->shell().fire_window_event("panel", drop);
  const shell::Response taken = call("attach_dropped");
  ASSERT_TRUE(taken.is_ok()) << error_of(taken);
  ASSERT_EQ(taken.value().size(), 1u);
  EXPECT_EQ(taken.value()[0]["name"], "later.txt");
}

TEST_F(AskCommands, MailCarriesTheFilesAsBase64) {
  open(true);
  const std::filesystem::path a = fixture.dir.path() / "notes.txt";
  std::ofstream(a) << "plain notes";
  const std::filesystem::path exe = fixture.dir.path() / "SETUP.EXE";
  std::ofstream(exe) << "MZ";
  core::AttachmentStore& store = core->attachments();
  attach_drop_recorder(harness->shell(), "strip");
  shell::WindowEvent drop{shell::WindowEvent::Kind::FileDrop};
  drop.paths = {a.string(), exe.string()};
  harness->shell().fire_window_event("strip", drop);
  const shell::Response dropped = call("attach_dropped");
  ASSERT_TRUE(dropped.is_ok());
  ASSERT_EQ(dropped.value().size(), 2u);
  EXPECT_EQ(call("attach_dropped").value(), Json::array());
  const std::string notes = dropped.value()[0]["id"];
  const std::string setup = dropped.value()[1]["id"];
  ASSERT_TRUE(store.contains(notes));

  backend.server.route("POST", "/api/v1/email/send",
                       [](const th::HttpRequest&) { return th::HttpResponse::json(200, R"({"sent":true})"); });
  Json body = {{"thread_id", "t"}, {"content", "hi"}, {"attachments", "front end's own"}};
  const shell::Response sent = call("mail_send", {{"kind", "reply"}, {"body", body}, {"attachments", {notes}}});
  ASSERT_TRUE(sent.is_ok()) << error_of(sent);
  EXPECT_EQ(sent.value(), Json::parse(R"({"sent":true})"));
  const nlohmann::json posted = nlohmann::json::parse(backend.server.requests_to("/api/v1/email/send").at(0).body);
  ASSERT_EQ(posted["attachments"].size(), 1u);
  EXPECT_EQ(base64::decode(posted["attachments"][0]["content"].get<std::string>()), "plain notes");
  EXPECT_EQ(posted["attachments"][0]["filename"], "notes.txt");
  EXPECT_EQ(posted["thread_id"], "t");

  EXPECT_EQ(error_of(call("mail_send", {{"kind", "reply"}, {"body", body}, {"attachments", {notes, setup}}})),
            "Mail can't carry SETUP.EXE.");
  EXPECT_EQ(error_of(call("mail_send", {{"kind", "new"}, {"body", Json::array()}})), "That request isn't allowed.");
  backend.server.route("POST", "/api/v1/drafts/",
                       [](const th::HttpRequest&) { return th::HttpResponse::json(400, R"({"x":1})"); });
  EXPECT_EQ(error_of(call("mail_send", {{"kind", "draft"}, {"body", Json::object()}})), "Mail refused an attachment.");
  EXPECT_EQ(backend.server.requests_to("/api/v1/drafts/").size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(backend.server.requests_to("/api/v1/drafts/").at(0).body).count("attachments"), 0u);
}

TEST_F(AskCommands, TheReadyCardIsOneAtATime) {
  open(false);
  ASSERT_TRUE(call("ask_ready_clear").is_ok());
  ASSERT_TRUE(call("ask_ready", {{"threadId", "a::b"}, {"question", "  What \"is\" this?  "}}).is_ok());
  ASSERT_TRUE(call("ask_ready", {{"threadId", "t1"}, {"question", "Second"}, {"artifact", true}}).is_ok());
  // Sent to every window; the panel's copies tell the story.
  std::vector<shell::EmittedEvent> ready;
  for (const auto& e : seen("ask:ready"))
    if (e.window == "panel") ready.push_back(e);
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(seen("ask:ready").size(), 4u);
  EXPECT_EQ(ready[0].payload["thread_id"], nullptr);
  EXPECT_EQ(ready[0].payload["question"], "What 'is' this?");
  EXPECT_TRUE(ready[0].payload["card_id"].get<std::string>().starts_with("ask-ready::::"));
  EXPECT_EQ(ready[1].payload["artifact"], true);
  const std::string second = ready[1].payload["card_id"];
  EXPECT_TRUE(second.starts_with("ask-ready::t1::"));
  std::vector<std::string> ids;
  core->runtime().cards().with_block([&](auto& block) {
    for (const auto& c : block.cards) ids.push_back(c.id);
  });
  EXPECT_EQ(ids, (std::vector<std::string>{second}));
  ASSERT_TRUE(call("ask_ready_clear").is_ok());
  ids.clear();
  core->runtime().cards().with_block([&](auto& block) {
    for (const auto& c : block.cards) ids.push_back(c.id);
  });
  EXPECT_TRUE(ids.empty());
}

}  // namespace
}  // namespace vory::desktop
