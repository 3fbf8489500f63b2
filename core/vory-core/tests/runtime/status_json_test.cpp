#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "runtime/runtime_status.h"

namespace vory::core {
namespace {

TEST(StatusJson, InitialSignedOutStatusHasEveryKeyInOrder) {
  RuntimeStatus s;
  s.version = "1.2.3";
  s.shortcuts.dictation_key = "left_ctrl";
  s.shortcuts.ask_shortcut = "Control+Space";
  s.shortcuts.capture_shortcut = "Control+Shift+S";
  EXPECT_EQ(serialize_runtime_status(s),
            R"({"version":"1.2.3","auth":{"status":"signed_out","user":null},)"
            R"("recording":{"state":"idle","session_id":null,"title":null,"platform":null,"started_at_ms":null,)"
            R"("elapsed_ms":0,"running_since_ms":null,"system_audio":"off","live":"down","live_reason":null,)"
            R"("stream_connected":false,"recent":[]},)"
            R"("upload":{"pending_segments":0,"last_error":null,"backend_supports_native":null},)"
            R"("detected":null,"error":null,"card":null,"upcoming":[],)"
            R"("dictation":{"state":"idle","mode":null,"route":null,"model":"missing","model_progress":null,)"
            R"("model_bytes":null,"last_outcome":null,"last_text":null,"needs_accessibility":false},)"
            R"("slides":null,)"
            R"("shortcuts":{"dictation_key":"left_ctrl","handsfree_shortcut":"","ask_shortcut":"Control+Space",)"
            R"("ask_shortcut_active":"","ask_shortcut_fallback":false,"capture_shortcut":"Control+Shift+S"},)"
            R"("capture":{"video":null},"calendar":{"connected":null,"providers":[]}})");
}

TEST(StatusJson, UserExtrasFollowNameInKeyOrder) {
  RuntimeStatus s;
  s.auth.status = "signed_in";
  User u;
  u.id = nlohmann::json(42);
  u.email = "ann@example.com";
  u.extra = nlohmann::json::parse(R"({"zeta":1,"alpha":{"b":2,"a":1}})");
  s.auth.user = u;
  const auto j = runtime_status_json(s);
  EXPECT_EQ(j["auth"].dump(), R"({"status":"signed_in","user":{"id":42,"email":"ann@example.com","name":null,)"
                              R"("alpha":{"a":1,"b":2},"zeta":1}})");
}

TEST(StatusJson, CardWithoutOptionalFieldsHasEightKeysAndOptionalOnesFollowWhenSet) {
  RuntimeStatus s;
  Card c;
  c.id = "detected::zoom";
  c.kind = CardKind::whats_new;
  c.tier = "t1";
  c.title = "Hello";
  s.card = c;
  EXPECT_EQ(runtime_status_json(s)["card"].dump(),
            R"({"id":"detected::zoom","kind":"whats_new","tier":"t1","title":"Hello","body":null,)"
            R"("secondary":null,"primary":null,"at_ms":null})");
  c.primary = CardAction{"record", "Record"};
  c.decisions = 3;
  c.app = "Zoom";
  c.deadline_ms = 9;
  s.card = c;
  EXPECT_EQ(runtime_status_json(s)["card"].dump(),
            R"({"id":"detected::zoom","kind":"whats_new","tier":"t1","title":"Hello","body":null,)"
            R"("secondary":null,"primary":{"id":"record","label":"Record"},"at_ms":null,"app":"Zoom",)"
            R"("decisions":3,"deadline_ms":9})");
}

TEST(StatusJson, ModelProgressAsShortestFloatOrNull) {
  struct Case {
    const char* name;
    std::optional<float> progress;
    const char* json;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "null"},
      {"nan", std::numeric_limits<float>::quiet_NaN(), "null"},
      {"inf", std::numeric_limits<float>::infinity(), "null"},
      {"one", 1.0f, "1.0"},
      {"tenth", 0.1f, "0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeStatus s;
    s.dictation.model_progress = c.progress;
    EXPECT_EQ(nlohmann::json::parse(serialize_runtime_status(s))["dictation"]["model_progress"].dump(), c.json);
    EXPECT_NE(serialize_runtime_status(s).find(std::string("\"model_progress\":") + c.json), std::string::npos);
  }
}

TEST(StatusJson, SlidesVideoCalendarAndRecentInTheirOrder) {
  RuntimeStatus s;
  SlidesStatus slides;
  slides.permission = SlidesPermission::unsupported;
  slides.frames_kept = 4;
  s.slides = slides;
  s.capture.video = VideoCapture{"Demo", 77};
  s.calendar.connected = true;
  s.calendar.providers = {nlohmann::json("google")};
  for (int i = 0; i < 7; ++i) s.recording.push_recent({i % 2 ? "Them" : "You", std::to_string(i)});
  const auto j = runtime_status_json(s);
  EXPECT_EQ(j["slides"].dump(),
            R"({"permission":"unsupported","session_id":null,"window_title":null,"share_detected":false,)"
            R"("slide_like":false,"force":false,"frames_kept":4,"last_error":null})");
  EXPECT_EQ(j["capture"].dump(), R"({"video":{"started_ms":77,"title":"Demo"}})");
  EXPECT_EQ(j["calendar"].dump(), R"({"connected":true,"providers":["google"]})");
  ASSERT_EQ(j["recording"]["recent"].size(), 6u);
  EXPECT_EQ(j["recording"]["recent"][0].dump(), R"({"who":"Them","text":"1"})");
}

}  // namespace
}  // namespace vory::core
