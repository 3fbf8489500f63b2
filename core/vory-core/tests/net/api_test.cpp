#include "api.h"

#include <gtest/gtest.h>

#include <string>
#include <vory/base/ascii.h>

namespace vory::core {
namespace {

TEST(ApiError, DisplayTexts) {
  EXPECT_EQ(ApiError::not_signed_in().display(), "not signed in");
  EXPECT_EQ(ApiError::missing_route("404 /api/v1/x").display(), "not supported by this backend (404 /api/v1/x)");
  EXPECT_EQ(ApiError::conflict("").display(), "conflict: ");
  EXPECT_EQ(ApiError::http(500, "boom").display(), "http 500: boom");
  EXPECT_EQ(ApiError::network("connection refused").display(), "network: connection refused");
  EXPECT_EQ(ApiError::http(502, "x").status(), 502);
  EXPECT_EQ(ApiError::missing_route("405 /a").kind(), ApiError::Kind::MissingRoute);
}

HttpResponse reply(std::uint16_t status, std::string body, std::string url = "http://h/api/v1/x?y=1") {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.url = std::move(url);
  return r;
}

ApiError check_fails(HttpResponse r) {
  try {
    api_check_response(std::move(r));
  } catch (const ApiError& e) {
    return e;
  }
  ADD_FAILURE() << "expected an ApiError";
  return ApiError::network("none");
}

TEST(ApiCheckResponse, StatusRule) {
  EXPECT_EQ(api_check_response(reply(204, "")).status, 204);
  EXPECT_EQ(api_check_response(reply(299, "x")).body, "x");

  // The query and fragment are not part of the path that is named.
  for (std::uint16_t s : {404, 405}) {
    SCOPED_TRACE(s);
    const ApiError e = check_fails(reply(s, "body", "http://h:1/api/v1/x?y=1#f"));
    EXPECT_EQ(e.kind(), ApiError::Kind::MissingRoute);
    EXPECT_EQ(e.text(), std::to_string(s) + " /api/v1/x");
  }
  EXPECT_EQ(check_fails(reply(401, R"({"ok":true})")).kind(), ApiError::Kind::NotSignedIn);
  const ApiError conflict = check_fails(reply(409, "already there"));
  EXPECT_EQ(conflict.kind(), ApiError::Kind::Conflict);
  EXPECT_EQ(conflict.text(), "already there");
  EXPECT_EQ(check_fails(reply(409, "")).display(), "conflict: ");
  EXPECT_EQ(check_fails(reply(302, "moved")).display(), "http 302: moved");
}

TEST(ApiCheckResponse, HttpKeepsThreeHundredCharactersNotBytes) {
  const ApiError ascii = check_fails(reply(500, std::string(1000, 'a')));
  EXPECT_EQ(ascii.kind(), ApiError::Kind::Http);
  EXPECT_EQ(ascii.status(), 500);
  EXPECT_EQ(ascii.text(), std::string(300, 'a'));
  EXPECT_EQ(ascii.display(), "http 500: " + std::string(300, 'a'));

  std::string euro;
  for (int i = 0; i < 301; ++i) euro += "\xE2\x82\xAC";  // three bytes each
  const ApiError wide = check_fails(reply(503, euro));
  EXPECT_EQ(wide.text().size(), 900u);
}

TEST(HttpResponseText, DecodesByDeclaredCharset) {
  HttpResponse r = reply(200, "caf\xE9");
  r.headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}};
  EXPECT_EQ(r.text(), "caf\xC3\xA9");
  r.headers = {{"content-type", "text/plain"}};
  EXPECT_EQ(r.text(), "caf\xEF\xBF\xBD");  // UTF-8 by default, invalid bytes replaced
  r.headers = {{"Content-Type", "text/plain; charset=\"utf-8\""}};
  r.body = "ok \xC3\xA9";
  EXPECT_EQ(r.text(), "ok \xC3\xA9");
}

TEST(FormEncoding, BytesAndBack) {
  EXPECT_EQ(form_encode("a+b/c=d e*-._~"), "a%2Bb%2Fc%3Dd+e*-._%7E");
  EXPECT_EQ(form_encode("https://web.example:8080"), "https%3A%2F%2Fweb.example%3A8080");
  EXPECT_EQ(form_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(form_urldecode("a%2Bb+c%2"), "a+b c%2");
  EXPECT_EQ(form_urldecode("%zz%41"), "%zzA");
}

TEST(Utf8Prefix, CountsScalarValues) {
  EXPECT_EQ(utf8_prefix("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  EXPECT_EQ(utf8_prefix("", 3), "");
}

TEST(AuthHeaders, OrderAndDeviceId) {
  ApiClient client{{"http://api", "ws://s", "http://web", "http://auth", "http://chat"}, "tok", "", "5.3.2", nullptr};
  HttpRequest r = api_request_builder(client, "GET", "http://api/x");
  const HeaderList without = {{"Authorization", "Bearer tok"},
                              {"X-Session-Token", "tok"},
                              {"X-Vory-Client-Version", "5.3.2"},
                              {"X-Vory-Platform", "linux"}};
  EXPECT_EQ(r.headers, without);
  client.device_id = "dev-1";
  r = api_request_builder(client, "GET", "http://api/x");
  ASSERT_EQ(r.headers.size(), 5u);
  EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>{"X-Vory-Device-Id", "dev-1"}));
}

TEST(UserFromReply, Cases) {
  const User u = user_from_reply(nlohmann::json::parse(R"({"data":{"id":7,"email":null,"name":"Ana"}})"));
  EXPECT_EQ(u.id, nlohmann::json(7));
  EXPECT_FALSE(u.email.has_value());
  EXPECT_EQ(u.name, "Ana");
  EXPECT_TRUE(u.extra.empty());

  const User bare = user_from_reply(nlohmann::json::parse(R"({"id":"u1","zeta":1,"email":"a@b","alpha":[2]})"));
  EXPECT_EQ(bare.id, nlohmann::json("u1"));
  EXPECT_EQ(bare.email, "a@b");
  EXPECT_EQ(user_to_json(bare).dump(), R"({"id":"u1","email":"a@b","name":null,"alpha":[2],"zeta":1})");

  try {
    user_from_reply(nlohmann::json::parse(R"({"data":null})"));
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind(), ApiError::Kind::NotSignedIn);
  }
  for (const char* bad : {"[1,2]", R"({"email":3})", R"({"name":true})", "\"text\""}) {
    SCOPED_TRACE(bad);
    try {
      user_from_reply(nlohmann::json::parse(bad));
      FAIL();
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind(), ApiError::Kind::Network);
      EXPECT_TRUE(e.text().starts_with("user json: ")) << e.text();
    }
  }
}

TEST(SessionStartBody, MembersInKeyOrder) {
  EXPECT_EQ(json_compact(session_start_body("Standup", std::nullopt, std::nullopt, std::nullopt)),
            R"({"engine":"native","meeting_url":null,"platform":"Unknown","title":"Standup"})");
  EXPECT_EQ(json_compact(session_start_body("T", "Zoom", "https://zoom.us/j/1", "s-9")),
            R"({"engine":"native","meeting_url":"https://zoom.us/j/1","platform":"Zoom",)"
            R"("resume_session_id":"s-9","title":"T"})");
}

TEST(SessionStartReply, Decoding) {
  const SessionStart only = session_start_from_body(R"({"session_id":"s1","other":1})");
  SessionStart expected;
  expected.session_id = "s1";
  EXPECT_EQ(only, expected);

  const SessionStart full =
      session_start_from_body(R"({"session_id":"s2","upload_token":"u","recall_recording_id":null,"created":false,)"
                              R"("next_segment_idx":4294967295,"offset_ms":18446744073709551615})");
  EXPECT_EQ(full.upload_token, "u");
  EXPECT_FALSE(full.recall_recording_id.has_value());
  EXPECT_EQ(full.created, false);
  EXPECT_EQ(full.next_segment_idx, 4294967295u);
  EXPECT_EQ(full.offset_ms, 18446744073709551615ull);

  const SessionStart camel = session_start_from_body(R"({"sessionId":"s3","nextSegmentIdx":2})");
  EXPECT_EQ(camel.session_id, "s3");
  EXPECT_EQ(camel.next_segment_idx, 2u);

  const SessionStart array = session_start_from_body(R"(["s4",null,"r",true])");
  EXPECT_EQ(array.session_id, "s4");
  EXPECT_EQ(array.recall_recording_id, "r");
  EXPECT_EQ(array.created, true);

  for (const char* bad :
       {"", "not json", "{}", R"({"session_id":5})", R"({"session_id":"s","next_segment_idx":4294967296})",
        R"({"session_id":"s","next_segment_idx":-1})", R"({"session_id":"s","next_segment_idx":1.5})",
        R"({"session_id":"s","created":"yes"})", R"({"session_id":"s"} x)", "[]",
        R"(["s",null,null,null,null,null,7])"}) {
    SCOPED_TRACE(bad);
    try {
      session_start_from_body(bad);
      FAIL();
    } catch (const ApiError& e) {
      EXPECT_EQ(e.display(), "network: error decoding response body");
    }
  }
  // Past the depth limit, or cut short by a NUL byte: refused like any other text that is not one value.
  std::string nul = R"({"session_id":"s"})";
  nul += '\0';
  nul += "junk";
  const std::string deep = R"({"session_id":"s","x":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  for (const std::string& bad : {nul, deep}) {
    EXPECT_THROW(session_start_from_body(bad), ApiError);
  }
}

}  // namespace
}  // namespace vory::core
