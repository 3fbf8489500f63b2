// The backend polish of a dictation: when it is asked, its answer, its failures and its deadline, on a
// signed-in runtime against the stand-in backend and the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dictation/controller.h"
#include "dictation/session.h"
#include "settings/prefs.h"
#include "recording_fixture.h"
#include "vory/base/log.h"
#include "vory/testing/eventually.h"

namespace vory::core {
namespace {

using namespace std::chrono_literals;
using vory::testing::HttpRequest;
using vory::testing::HttpResponse;

constexpr std::string_view kPolishPath = "/api/v1/chat/dictation/polish";
const std::string kLong = "so I think we should go to the meeting now and then talk about the plan for next week";

struct DictationPolish : test::RecordingFixture, ::testing::Test {
  void SetUp() override {
    rt = open_runtime();
    controller = DictationController::create(rt, {});
  }
  std::string polish(std::string text, bool cleanup = true) {
    return async.spawn(dictation_polish(*controller, std::move(text), cleanup, prefs_default())).join();
  }
  std::size_t asked() { return backend.server.requests_to(kPolishPath).size(); }

  std::shared_ptr<Runtime> rt;
  std::shared_ptr<DictationController> controller;
};

TEST_F(DictationPolish, AskedOnlyWhenItMayBeAndItsAnswerOrFailureDecides) {
  log::LogCapture logs;
  backend.server.route("POST", std::string(kPolishPath),
                       [](const HttpRequest&) { return HttpResponse::json(200, R"({"text":"\"Polished.\""})"); });
  EXPECT_EQ(polish(kLong), kLong);  // signed out
  sign_in(rt);
  EXPECT_EQ(polish("too few words here"), "too few words here");
  EXPECT_EQ(polish(kLong, /*cleanup=*/false), kLong);
  EXPECT_EQ(asked(), 0u);
  EXPECT_EQ(polish(kLong), "Polished.");
  ASSERT_EQ(asked(), 1u);
  EXPECT_EQ(nlohmann::json::parse(backend.server.requests_to(kPolishPath)[0].body),
            (nlohmann::json{{"text", kLong}, {"style", "message"}}));

  backend.server.inject("POST", std::string(kPolishPath), vory::testing::Fault::respond(500));
  EXPECT_EQ(polish(kLong), kLong);
  EXPECT_TRUE(logs.contains(log::Level::info, kDictationLogTarget, "polish skipped: "));
}

// At the deadline the request is abandoned, connection included: the answer still being written
// finds the client gone.
TEST_F(DictationPolish, AtTheDeadlineTheRequestIsCancelled) {
  sign_in(rt);
  log::LogCapture logs;
  std::atomic<bool> client_gone{false};
  backend.server.route("POST", std::string(kPolishPath), [&](const HttpRequest&) {
    HttpResponse r;
    r.status = 200;
    r.headers.emplace_back("Content-Type", "application/json");
    r.stream = [&](vory::testing::BodyWriter& w) {
      for (int i = 0; i < 200 && !w.stopping(); ++i) {
        if (!w.write(" ")) {
          client_gone = true;
          return;
        }
        std::this_thread::sleep_for(50ms);  // stands for a slow backend
      }
    };
    return r;
  });
  auto task = async.spawn(dictation_polish(*controller, kLong, true, prefs_default()));
  ASSERT_TRUE(vory::testing::eventually([&] { return asked() == 1; }, 10s));
  clock.advance(kPolishDeadline);
  EXPECT_EQ(task.join(), kLong);
  EXPECT_TRUE(logs.contains(log::Level::info, kDictationLogTarget, "polish past its 800 ms deadline"));
  EXPECT_TRUE(vory::testing::eventually([&] { return client_gone.load(); }, 5s));
}

}  // namespace
}  // namespace vory::core
