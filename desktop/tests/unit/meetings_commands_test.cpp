// The meeting screens' commands against the stand-in backend: the three reads in their key orders,
// the refusals made before any request, the notes save, and an image's road through upload, inlining
// and save.

#include "commands/meetings.h"

#include <gtest/gtest.h>

#include "ask/upload.h"
#include "meetings/notes.h"
#include "net/api.h"
#include "vory/testing/stand_in_backend.h"
#include "core_fixture.h"
#include "vory/base/base64.h"
#include "vory/platform/identity.h"
#include "vory/testing/eventually.h"

namespace vory::desktop {
namespace {

using shell::Json;
using testing::error_of;

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

struct MeetingCommands : ::testing::Test {
  MeetingCommands() {
    std::vector<Command> rows;
    add_meeting_commands(rows);
    harness = std::make_unique<testing::DispatchHarness>(std::move(rows));
    fixture.endpoints =
        core::EndpointBuiltins{backend.url(), backend.url(), backend.server.ws_url() + "/stream", backend.url()};
  }
  void open(bool signed_in) {
    if (signed_in) fixture.credentials->write(platform::kApplicationIdentifier, platform::kSessionTokenAccount, "tok");
    core = fixture.manage(harness->shell());
    if (signed_in) {
      ASSERT_TRUE(vory::testing::eventually([&] { return core->runtime().status().auth.status == "signed_in"; }));
    }
    backend.server.clear_requests();
  }
  shell::Response call(const std::string& name, Json args) { return harness->call(name, std::move(args)); }
  std::size_t requests_under(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : backend.server.requests()) n += r.path.starts_with(prefix);
    return n;
  }

  core::test::StandInBackend backend;
  testing::CoreFixture fixture;
  std::unique_ptr<testing::DispatchHarness> harness;
  std::shared_ptr<Core> core;
};

TEST_F(MeetingCommands, SignedOutEveryCommandAsksForASignInFirst) {
  open(false);
  const std::string bad(65, 'x');
  const std::pair<const char*, Json> calls[] = {
      {"meetings_list", {{"folder", bad}}},
      {"meeting_folders", Json::object()},
      {"meeting_get", {{"id", bad}}},
      {"meeting_save_notes", {{"id", bad}}},
      {"notes_inline_images", {{"html", ""}}},
      {"image_data", {{"url", "x"}}},
      {"notes_image_upload", {{"mime", "x"}, {"base64", ""}}},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(call(name, args)), "Sign in to Vory first.");
  }
  EXPECT_EQ(
      requests_under("/api/v1/intelligence") + requests_under("/api/v1/folders") + requests_under("/api/v1/files"), 0u);
}

TEST_F(MeetingCommands, TheThreeReadsAnswerInTheirKeyOrders) {
  open(true);
  backend.set_meetings(200, R"({"data":[
      {"id":"old","title":"Old","startTime":"2024-01-01T00:00:00Z"},
      {"title":"no id"},
      {"sessionId":"new","title":"New","started_at":"2024-05-01T00:00:00Z","summaryText":"Short",
       "participants":[{"name":"Ann","isHost":true}],"folderIds":["f1"]}]})");
  const shell::Response list = call("meetings_list", Json::object());
  ASSERT_TRUE(list.is_ok()) << error_of(list);
  ASSERT_EQ(list.value().size(), 2u);
  EXPECT_EQ(list.value()[0]["id"], "new");
  EXPECT_EQ(keys_of(list.value()[0]),
            (std::vector<std::string>{"id", "title", "platform", "started_at", "ended_at", "updated_at", "status",
                                      "summary", "participants", "folder_ids"}));
  EXPECT_EQ(keys_of(list.value()[1]),
            (std::vector<std::string>{"id", "title", "platform", "started_at", "ended_at", "updated_at", "status"}));
  auto lists = backend.server.requests_to("/api/v1/intelligence/meetings");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].query, "include_transcript=false&limit=50");
  EXPECT_EQ(lists[0].header("Authorization"), "Bearer tok");

  ASSERT_TRUE(call("meetings_list", {{"folder", "f-1.a_B"}}).is_ok());
  ASSERT_TRUE(call("meetings_list", {{"folder", ""}}).is_ok());
  lists = backend.server.requests_to("/api/v1/intelligence/meetings");
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[1].query, "folder_id=f-1.a_B&include_transcript=false");
  EXPECT_EQ(lists[2].query, "include_transcript=false&limit=50");

  backend.set_folders(200, R"([{"id":"one","name":"One","position":1},{"id":"three","name":"Three","position":3,
      "pinned":true,"color":"#f00","meetingCount":4},{"id":"two","name":"Two","position":2},{"id":"nameless"}])");
  const shell::Response folders = call("meeting_folders", Json::object());
  ASSERT_TRUE(folders.is_ok()) << error_of(folders);
  EXPECT_EQ(folders.value().dump(),
            R"([{"id":"three","name":"Three","color":"#f00","pinned":true,"position":3,"meeting_count":4},)"
            R"({"id":"one","name":"One","pinned":false,"position":1,"meeting_count":0},)"
            R"({"id":"two","name":"Two","pinned":false,"position":2,"meeting_count":0}])");

  backend.script_meeting("m-1", {{200, R"({"data":{"id":"m-1","title":"Sync","transcript":"T","summaryText":"S",
      "privateNotes":"<p>a</p>","detailedSummary":{"actionItems":["x"]}}})"}});
  const shell::Response detail = call("meeting_get", {{"id", "m-1"}});
  ASSERT_TRUE(detail.is_ok()) << error_of(detail);
  EXPECT_EQ(keys_of(detail.value()),
            (std::vector<std::string>{"id", "title", "platform", "started_at", "ended_at", "updated_at", "status",
                                      "processing", "transcript", "summary", "action_items", "notes", "notes_html",
                                      "notes_editable", "record"}));
  EXPECT_EQ(detail.value()["summary"], "S");
  EXPECT_EQ(detail.value()["action_items"], Json::array({"x"}));
  EXPECT_EQ(detail.value()["notes"], "a");
  // The record keeps the backend's member order.
  EXPECT_EQ(detail.value()["record"].dump(), R"({"id":"m-1","title":"Sync","detailedSummary":{"actionItems":["x"]}})");
}

TEST_F(MeetingCommands, BadIdsAndBackendFailuresGiveTheirSentences) {
  open(true);
  for (const std::string& bad : {std::string(65, 'a'), std::string("a b"), std::string("a/b"), std::string("")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of(call("meeting_get", {{"id", bad}})), "Vory doesn't have that meeting.");
    EXPECT_EQ(error_of(call("meeting_save_notes", {{"id", bad}, {"text", "x"}})), "Vory doesn't have that meeting.");
    if (!bad.empty()) {
      EXPECT_EQ(error_of(call("meetings_list", {{"folder", bad}})), "Vory doesn't have that meeting.");
    }
  }
  EXPECT_EQ(requests_under("/api/v1/intelligence"), 0u);
  EXPECT_EQ(error_of(call("meeting_save_notes", {{"id", "a b"}})), "Nothing to save.");

  backend.script_meeting("str", {{200, R"({"data":"text","id":"str"})"}});
  EXPECT_EQ(call("meeting_get", {{"id", "str"}}).value()["id"], "str");
  backend.script_meeting("arr", {{200, R"([{"id":"arr"}])"}});
  EXPECT_EQ(error_of(call("meeting_get", {{"id", "arr"}})), "Can't reach Vory. Check the connection.");
  EXPECT_EQ(error_of(call("meeting_get", {{"id", "missing"}})), "Vory doesn't have that meeting.");
  backend.script_meeting("auth", {{401, "{}"}});
  EXPECT_EQ(error_of(call("meeting_get", {{"id", "auth"}})), "Your sign-in expired. Sign in again.");
  backend.script_meeting("busy", {{409, "{}"}});
  EXPECT_EQ(error_of(call("meeting_get", {{"id", "busy"}})), "Vory couldn't load that. Try again.");
  backend.set_folders(200, R"({"data":{"id":"x"}})");
  EXPECT_EQ(call("meeting_folders", Json::object()).value(), Json::array());
}

TEST_F(MeetingCommands, SavingNotes) {
  open(true);
  ASSERT_TRUE(call("meeting_save_notes", {{"id", "m-1"}, {"text", "a\r\nb\rc\n"}}).is_ok());
  EXPECT_EQ(backend.saved_notes()["m-1"], "<p>a</p><p>b</p><p>c</p><p><br></p>");
  ASSERT_TRUE(call("meeting_save_notes", {{"id", "m-2"}, {"html", ""}, {"text", "ignored"}}).is_ok());
  EXPECT_EQ(backend.saved_notes()["m-2"], "");
  ASSERT_TRUE(call("meeting_save_notes", {{"id", "m-3"}, {"text", "  \n "}}).is_ok());
  EXPECT_EQ(backend.saved_notes()["m-3"], "");
  backend.server.clear_requests();
  EXPECT_EQ(error_of(call("meeting_save_notes", {{"id", "m-4"}, {"html", std::string(core::kNotesBytesMax + 1, 'x')}})),
            "These notes are too large to save. Remove an image and try again.");
  EXPECT_EQ(requests_under("/api/v1/intelligence"), 0u);
}

TEST_F(MeetingCommands, AnUploadedPictureInlinesToItsDataUrlAndSavesBackAsItsReference) {
  open(true);
  const std::string png = "\x89PNG\r\n\x1a\n picture bytes";
  const std::string b64 = base64::encode(png);
  const shell::Response up =
      call("notes_image_upload", {{"name", "shot.png"}, {"mime", " Image/PNG"}, {"base64", b64}});
  ASSERT_TRUE(up.is_ok()) << error_of(up);
  EXPECT_EQ(keys_of(up.value()), (std::vector<std::string>{"url", "file_id", "src"}));
  const std::string url = up.value()["url"];
  const std::string src = up.value()["src"];
  EXPECT_EQ(url, "/api/v1/files/" + up.value()["file_id"].get<std::string>() + "/content");
  EXPECT_EQ(src, "data:image/png;base64," + b64);
  const auto uploads = backend.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].share_org);
  EXPECT_EQ(uploads[0].bytes, png);
  EXPECT_EQ(uploads[0].name, "shot.png");
  EXPECT_EQ(uploads[0].content_type, "image/png");

  const std::string html = "<p>see</p><img src=\"" + url + "\">";
  const shell::Response inlined = call("notes_inline_images", {{"html", html}});
  ASSERT_TRUE(inlined.is_ok()) << error_of(inlined);
  EXPECT_EQ(inlined.value(), "<p>see</p><img src=\"" + src + "\">");
  ASSERT_TRUE(call("meeting_save_notes", {{"id", "m-1"}, {"html", inlined.value()}}).is_ok());
  EXPECT_EQ(backend.saved_notes()["m-1"], html);
  EXPECT_EQ(call("image_data", {{"url", url}}).value(), src);

  // A whole data URL is taken; a type without a picture form has no src.
  const shell::Response doc =
      call("notes_image_upload", {{"mime", "image/heic"}, {"base64", "data:image/heic;base64," + b64}});
  ASSERT_TRUE(doc.is_ok()) << error_of(doc);
  EXPECT_TRUE(doc.value()["src"].is_null());
}

TEST_F(MeetingCommands, UploadAndImageRefusals) {
  open(true);
  EXPECT_EQ(error_of(call("notes_image_upload", {{"mime", "application/zip"}, {"base64", "aGk="}})),
            "Vory can't store that kind of file in notes.");
  EXPECT_EQ(error_of(call("notes_image_upload", {{"mime", "image/png"}, {"base64", "not base64!"}})),
            "Couldn't read that file.");
  EXPECT_EQ(error_of(call("notes_image_upload",
                          {{"mime", "image/png"}, {"base64", std::string(core::kUploadBase64Max + 1, 'A')}})),
            "That file is over 25 MB.");
  EXPECT_EQ(error_of(call(
                "notes_image_upload",
                {{"mime", "text/plain"}, {"base64", base64::encode(std::string(core::kAskUploadMaxBytes + 1, 'x'))}})),
            "That file is too large to upload.");
  EXPECT_EQ(requests_under("/api/v1/files"), 0u);

  // The upload's own failures, after the command's checks passed.
  const struct {
    int status;
    const char* sentence;
  } upload_failures[] = {
      {413, "That file is too large to upload."},
      {415, "Couldn't upload the file."},
      {500, "Couldn't upload the file."},
      {401, "Your sign-in expired. Sign in again."},
  };
  for (const auto& f : upload_failures) {
    SCOPED_TRACE(f.status);
    backend.server.inject("POST", "/api/v1/files/upload", vory::testing::Fault::respond(f.status).times(1));
    EXPECT_EQ(error_of(call("notes_image_upload", {{"mime", "text/plain"}, {"base64", "aGk="}})), f.sentence);
  }
  EXPECT_EQ(requests_under("/api/v1/files/upload"), 4u);

  EXPECT_EQ(error_of(call("image_data", {{"url", "https://evil.example/api/v1/files/f/content"}})),
            "That image isn't available.");
  EXPECT_EQ(error_of(call("image_data", {{"url", "/api/v1/files/none/content"}})), "That image isn't available.");
  backend.put_file("svg", "image/svg+xml", "<svg/>");
  EXPECT_EQ(error_of(call("image_data", {{"url", "/api/v1/files/svg/content"}})), "That image isn't available.");
  backend.server.inject("GET", "/api/v1/files/boom/content", vory::testing::Fault::respond(500));
  EXPECT_EQ(error_of(call("image_data", {{"url", "/api/v1/files/boom/content"}})),
            "Vory couldn't load that. Try again.");
}

}  // namespace
}  // namespace vory::desktop
