// The sentences the front end shows for backend failures.

#include "commands/sentences.h"

#include <string>

#include <gtest/gtest.h>

#include "vory/base/log.h"

namespace vory::desktop {
namespace {

using core::ApiError;
using core::CommandAnswer;
using nlohmann::json;

std::string sentence_of(const CommandAnswer& a) { return a.value ? "<json " + a.value->dump() + ">" : a.sentence; }

TEST(FailureSentences, ByKindOfError) {
  const struct {
    const char* name;
    ApiError error;
    const char* sentence;
    const char* logged;  // the warning's text, or null when nothing is logged
  } cases[] = {
      {"not_signed_in", ApiError::not_signed_in(), "Your sign-in expired. Sign in again.", nullptr},
      {"missing_route", ApiError::missing_route("404 /api/v1/x"), "Vory doesn't have that meeting.", nullptr},
      {"network", ApiError::network("connection refused"), "Can't reach Vory. Check the connection.", nullptr},
      {"conflict", ApiError::conflict("busy"), "Vory couldn't load that. Try again.", "[commands] api: conflict: busy"},
      {"http", ApiError::http(500, "boom"), "Vory couldn't load that. Try again.", "[commands] api: http 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::LogCapture capture;
    EXPECT_EQ(commands_error_sentence(c.error), c.sentence);
    if (c.logged) {
      EXPECT_TRUE(capture.contains(log::Level::warn, kCommandsLogTarget, c.logged));
    } else {
      EXPECT_TRUE(capture.records().empty());
    }
  }
}

TEST(FailureSentences, DetailOfABody) {
  const std::string long_text(300, 'd');
  std::string multibyte;
  for (int i = 0; i < 250; ++i) multibyte += "\xC3\xA9";  // é, two bytes each
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> detail;
  } cases[] = {
      {"detail_string", R"({"detail":"  Slot taken \n"})", "Slot taken"},
      {"detail_list_msg", R"({"detail":[{"msg":"bad field","loc":["x"]}]})", "bad field"},
      {"detail_empty_list_hides_message", R"({"detail":[],"message":"usable"})", std::nullopt},
      {"detail_number_hides_message", R"({"detail":5,"message":"usable"})", std::nullopt},
      {"detail_list_of_strings", R"({"detail":["x"]})", std::nullopt},
      {"detail_list_msg_not_text", R"({"detail":[{"msg":3}]})", std::nullopt},
      {"message_only", R"({"message":"from message"})", "from message"},
      {"message_list", R"({"message":[{"msg":"m"}]})", "m"},
      {"message_blank", R"({"message":"   "})", std::nullopt},
      {"unicode_blank", "{\"detail\":\"\\u3000x\\u00a0\"}", "x"},
      {"not_json", "Service Unavailable", std::nullopt},
      {"not_an_object", R"(["detail"])", std::nullopt},
      {"empty", "", std::nullopt},
      {"cut_to_200", json{{"detail", long_text}}.dump(), std::string(200, 'd')},
      {"cut_after_200_characters", json{{"detail", multibyte}}.dump(), multibyte.substr(0, 400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commands_error_detail(c.body), c.detail);
  }
}

TEST(FailureSentences, ByStatusOfAResponse) {
  const struct {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string answer;  // a sentence, or "<json …>" for a success
    const char* logged;  // the warning's text, or null
  } cases[] = {
      {"ok_empty", 200, "", "<json null>", nullptr},
      {"ok_blank", 204, " \n\t ", "<json null>", nullptr},
      {"ok_text", 200, "plain words", "<json \"plain words\">", nullptr},
      {"ok_object", 201, R"({"b":1,"a":[true]})", R"(<json {"a":[true],"b":1}>)", nullptr},
      {"ok_number", 299, "42", "<json 42>", nullptr},
      {"401_not_connected", 401, R"({"detail":"Gmail is NOT Connected"})",
       "Not connected. Connect it in Vory on the web.", nullptr},
      {"401_empty", 401, "", "Your sign-in expired. Sign in again.", nullptr},
      {"401_other_detail", 401, R"({"detail":"token expired"})", "Your sign-in expired. Sign in again.", nullptr},
      {"403_not_json", 403, "<html>Forbidden</html>", "You don't have access to that.", nullptr},
      {"403_reconnect", 403, R"({"message":"Please Reconnect Slack"})", "Not connected. Connect it in Vory on the web.",
       nullptr},
      {"404", 404, R"({"detail":"no such thing"})", "Vory couldn't find that.", nullptr},
      {"409_detail", 409, R"({"detail":"  Already sent. "})", "Already sent.", nullptr},
      {"409_msg", 409, R"({"detail":[{"msg":"title is required"}]})", "title is required", nullptr},
      {"409_empty_list", 409, R"({"detail":[],"message":"usable"})", "Vory couldn't do that. Try again.", nullptr},
      {"409_number", 409, R"({"detail":3})", "Vory couldn't do that. Try again.", nullptr},
      {"422_blank_message", 422, R"({"message":"   "})", "Vory couldn't do that. Try again.", nullptr},
      {"503_detail", 503, R"({"detail":"Down for upkeep"})", "Down for upkeep", nullptr},
      {"503_plain", 503, "", "Vory couldn't load that. Try again.", "[commands] api_request: http 503"},
      {"500", 500, R"({"detail":"internal"})", "Vory couldn't load that. Try again.",
       "[commands] api_request: http 500"},
      {"400", 400, R"({"detail":"bad"})", "Vory couldn't load that. Try again.", "[commands] api_request: http 400"},
      {"302", 302, "", "Vory couldn't load that. Try again.", "[commands] api_request: http 302"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::LogCapture capture;
    EXPECT_EQ(sentence_of(commands_backend_error_text(c.status, c.body)), c.answer);
    if (c.logged) {
      EXPECT_TRUE(capture.contains(log::Level::warn, kCommandsLogTarget, c.logged));
    } else {
      EXPECT_TRUE(capture.records().empty());
    }
  }
}

}  // namespace
}  // namespace vory::desktop
