// File uploads to the chat service against a stand-in on 127.0.0.1.

#include <gtest/gtest.h>

#include "ask/upload.h"
#include "vory/base/runtime.h"
#include "vory/testing/http_server.h"
#include "vory/base/log.h"

namespace vory::core {
namespace {

namespace th = vory::testing;

TEST(AskFileName, Cleaning) {
  EXPECT_EQ(ask_clean_file_name("a\"b/c;d\\e\x01\x7f.png"), "abcde.png");
  EXPECT_EQ(ask_clean_file_name("  ..hidden.txt "), "hidden.txt");
  EXPECT_EQ(ask_clean_file_name("  ...  "), std::nullopt);
  EXPECT_EQ(ask_clean_file_name(""), std::nullopt);
  EXPECT_EQ(ask_clean_file_name("\xc2\x85x"), "x");  // U+0085 is a C1 control
  const std::string long_name = std::string(200, 'n');
  EXPECT_EQ(ask_clean_file_name(long_name), std::string(120, 'n'));
  // 120 characters are kept before trimming, so trailing blanks of the cut go too.
  EXPECT_EQ(ask_clean_file_name(std::string(119, 'x') + "   y"), std::string(119, 'x'));
}

TEST(AskFileName, DefaultsAndBody) {
  EXPECT_EQ(ask_default_file_name("image/png"), "attachment.png");
  EXPECT_EQ(ask_default_file_name("image/jpeg"), "attachment.jpg");
  EXPECT_EQ(ask_default_file_name("application/pdf"), "attachment");
  EXPECT_EQ(ask_multipart_body("vory-b", "a.png", "image/png", "XY"),
            "--vory-b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
            "Content-Type: image/png\r\n\r\nXY\r\n--vory-b--\r\n");
  const std::string b = ask_new_boundary();
  ASSERT_EQ(b.size(), 37u);
  EXPECT_TRUE(b.starts_with("vory-"));
  EXPECT_EQ(b[5 + 12], '4');  // version 4
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_NE(b, ask_new_boundary());
}

struct AskUploadTest : ::testing::Test {
  th::HttpServer server;
  AsyncRuntime async;
  ApiClient account;
  void SetUp() override {
    Endpoints e;
    e.chat_url = server.base_url();
    account = api_client_new(e, "tok", "dev-1", "1.2.3", async.blocking_executor());
  }
  AskUploadResult upload(std::optional<std::string> name, std::string mime, std::string bytes, bool share = false) {
    return async.spawn(ask_upload_file(account, std::move(name), std::move(mime), std::move(bytes), share)).join();
  }
  void reply(int status, std::string body) {
    server.route("POST", "/api/v1/files/upload",
                 [=](const th::HttpRequest&) { return th::HttpResponse::json(status, body); });
  }
};

TEST_F(AskUploadTest, SendsOneMultipartPartAndReadsTheFileId) {
  reply(200, R"({"file_id":"f-1"})");
  const std::string bytes(kAskUploadMaxBytes, 'x');  // exactly the limit passes
  ASSERT_EQ(upload(std::nullopt, "image/png", bytes, true), AskUploadResult(std::string("f-1")));
  const auto sent = server.requests_to("/api/v1/files/upload");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "share=org");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
  const std::string type = sent[0].header("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=vory-")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(sent[0].body, ask_multipart_body(boundary, "attachment.png", "image/png", bytes));

  EXPECT_EQ(upload(std::string("notes.txt"), "text/plain", "hi"), AskUploadResult(std::string("f-1")));
  EXPECT_EQ(server.requests_to("/api/v1/files/upload").back().query, "");
}

TEST_F(AskUploadTest, RefusalsAndFailures) {
  reply(200, R"({"file_id":"f-1"})");
  // Refused before any request: too large (even of a type not taken), a type not in the list.
  EXPECT_EQ(upload(std::nullopt, "x/y", std::string(kAskUploadMaxBytes + 1, 'x')),
            AskUploadResult(AskErrorKind::attachment_too_large));
  for (const char* mime : {"image/jpg", "Image/PNG", ""})
    EXPECT_EQ(upload(std::nullopt, mime, "x"), AskUploadResult(AskErrorKind::attachment_failed)) << mime;
  EXPECT_TRUE(server.requests().empty());

  const std::vector<std::tuple<int, std::string, AskErrorKind>> cases = {
      {401, "{}", AskErrorKind::unauthorized},
      {403, "{}", AskErrorKind::unauthorized},
      {413, "{}", AskErrorKind::attachment_too_large},
      {415, "{}", AskErrorKind::attachment_failed},
      {200, R"({"file_id":""})", AskErrorKind::attachment_failed},
      {200, R"({"file_id":5})", AskErrorKind::attachment_failed},
      {200, "not json", AskErrorKind::attachment_failed},
  };
  for (const auto& [status, body, kind] : cases) {
    reply(status, body);
    EXPECT_EQ(upload(std::nullopt, "text/csv", "a,b"), AskUploadResult(kind)) << status << " " << body;
  }
  log::LogCapture logs;
  reply(500, "boom");
  EXPECT_EQ(upload(std::nullopt, "text/csv", "a,b"), AskUploadResult(AskErrorKind::attachment_failed));
  EXPECT_TRUE(logs.contains(log::Level::warn, "vory_core::ask", "[ask] upload failed: HTTP 500"));
  EXPECT_EQ(ask_error_kind_name(AskErrorKind::attachment_too_large), "attachment-too-large");
}

}  // namespace
}  // namespace vory::core
