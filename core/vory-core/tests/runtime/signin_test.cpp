#include <future>

#include <gtest/gtest.h>

#include "fixture.h"
#include "runtime/front_end_commands.h"
#include "account/signin.h"
#include "vory/base/log.h"
#include "vory/platform/identity.h"
#include "vory/testing/http_server.h"

namespace vory::core {
namespace {

using test::kv;
using test::RuntimeFixture;
using testing::HttpRequest;
using testing::HttpResponse;

constexpr std::string_view kService = platform::kApplicationIdentifier;
constexpr std::string_view kAccount = platform::kSessionTokenAccount;

// The stand-in backend: "good" is Ann, "other" is Bob, "slow" is Sam once released, anything else is
// refused.
struct Backend {
  Backend() {
    server.route("GET", "/api/v1/auth/session", [this](const HttpRequest& r) {
      const std::string auth = r.header("Authorization").value_or("");
      if (auth == "Bearer good")
        return HttpResponse::json(200, R"({"id":42,"email":"ann@example.com","name":"Ann","team":"x"})");
      if (auth == "Bearer other")
        return HttpResponse::json(200, R"({"id":"b","email":"bob@example.com","name":"Bob"})");
      if (auth == "Bearer slow") {
        release_slow.wait();
        return HttpResponse::json(200, R"({"id":"s","name":"Sam"})");
      }
      return HttpResponse::json(401, R"({"detail":"no"})");
    });
    server.route("POST", "/api/v1/auth/logout", [](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
  }
  std::size_t session_checks() const { return server.requests_to("/api/v1/auth/session").size(); }

  std::promise<void> slow_gate;
  std::shared_future<void> release_slow = slow_gate.get_future().share();
  testing::HttpServer server;
};

struct SignInFixture : RuntimeFixture {
  SignInFixture() { homes.env().set("VORY_API_URL", backend.server.base_url()); }
  ~SignInFixture() {
    try {
      backend.slow_gate.set_value();
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::future_errc::promise_already_satisfied) << "the test released the gate itself";
    }
  }
  bool wait_auth(const std::shared_ptr<Runtime>& rt, std::string_view status) {
    return wait_status(rt, [&](const RuntimeStatus& s) { return s.auth.status == status; });
  }
  Backend backend;
};

TEST(SignIn, StoredTokenSignsInAndTheSnapshotShowsTheUser) {
  SignInFixture f;
  f.credentials->set_entry(kService, kAccount, "good");
  auto rt = f.open();
  ASSERT_TRUE(f.wait_auth(rt, "signed_in"));
  const auto snap = snapshot_command(*rt);
  EXPECT_EQ(snap["auth"].dump(),
            R"({"status":"signed_in","user":{"id":42,"email":"ann@example.com","name":"Ann","team":"x"}})");
  EXPECT_TRUE(rt->is_signed_in());
  ASSERT_TRUE(rt->account().account_context());
  EXPECT_EQ(rt->account().account_context()->token, "good");
  EXPECT_TRUE(rt->account().same_session("good"));
  // Already in the store: not written again.
  EXPECT_EQ(f.credentials->calls(platform::fake::CredentialOp::write), 0u);
}

TEST(SignIn, NoStoredTokenSendsNothing) {
  SignInFixture f;
  log::LogCapture capture;
  auto rt = f.open();
  f.async.shutdown();
  EXPECT_EQ(rt->status().auth.status, "signed_out");
  EXPECT_EQ(f.backend.session_checks(), 0u);
  EXPECT_FALSE(capture.contains(log::Level::warn, "vory_core::runtime", ""));
}

TEST(SignIn, KeychainReadFailureIsLoggedAndNothingIsSent) {
  SignInFixture f;
  f.credentials->set_entry(kService, kAccount, "good");
  f.credentials->fail(platform::fake::CredentialOp::read,
                      platform::CredentialError(platform::CredentialError::Kind::unavailable, "locked"));
  log::LogCapture capture;
  auto rt = f.open();
  ASSERT_TRUE(capture.wait_for(log::Level::warn, "vory_core::runtime", "keychain read failed: locked"));
  EXPECT_EQ(f.backend.session_checks(), 0u);
}

TEST(SignIn, RefusedStoredTokenSignsOutAndForgetsIt) {
  SignInFixture f;
  f.credentials->set_entry(kService, kAccount, "stale");
  log::LogCapture capture;
  auto rt = f.open();
  ASSERT_TRUE(
      capture.wait_for(log::Level::warn, "vory_core::runtime",
                       "sign-in token refused (401) by " + f.backend.server.base_url() + "/api/v1/auth/session"));
  ASSERT_TRUE(f.wait_auth(rt, "signed_out"));
  EXPECT_FALSE(rt->account().account_context());
  EXPECT_EQ(f.credentials->entry(kService, kAccount), std::nullopt);
}

TEST(SignIn, UnreachableBackendGoesOfflineAndRetriesEvery20Seconds) {
  SignInFixture f;
  f.backend.server.inject(testing::Fault::drop());
  f.credentials->set_entry(kService, kAccount, "good");
  log::LogCapture capture;
  auto rt = f.open();
  ASSERT_TRUE(f.wait_auth(rt, "offline"));
  EXPECT_TRUE(capture.contains(log::Level::warn, "vory_core::runtime", "token validation failed: "));
  EXPECT_TRUE(rt->is_signed_in());  // offline counts as signed in
  EXPECT_EQ(f.backend.session_checks(), 1u);

  // Three sleepers: the retry, meeting detection and the calendar poll (the silence watchdog and the level
  // meter wait on no timer without a recording).
  ASSERT_TRUE(f.clock.wait_for_sleepers(3));
  f.clock.advance(std::chrono::seconds(19));
  EXPECT_EQ(f.backend.session_checks(), 1u);
  f.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(f.backend.server.wait_for_requests(2));
  ASSERT_TRUE(f.clock.wait_for_sleepers(3));  // offline again, waiting for the next round
  EXPECT_EQ(f.backend.session_checks(), 2u);
  EXPECT_EQ(f.credentials->entry(kService, kAccount), "good");

  f.backend.server.clear_faults();
  f.clock.advance(std::chrono::seconds(20));
  ASSERT_TRUE(f.wait_auth(rt, "signed_in"));
  EXPECT_EQ(f.backend.session_checks(), 3u);
}

TEST(SignIn, HandOverStoresTokenAndDeviceId) {
  SignInFixture f;
  auto rt = f.open();
  rt->sign_in_with_token("good", "dev-1");
  ASSERT_TRUE(f.wait_auth(rt, "signed_in"));
  EXPECT_EQ(kv(*rt, "device_id"), "dev-1");
  EXPECT_EQ(f.credentials->entry(kService, kAccount), "good");
  EXPECT_EQ(f.backend.server.requests_to("/api/v1/auth/session").back().header("X-Vory-Device-Id"), "dev-1");
  EXPECT_EQ(rt->account().account_context()->device_id, "dev-1");

  // The same token again: no new check, but a new device id is kept.
  auto again = f.async.spawn(runtime_sign_in(rt, "good", std::string("dev-2")));
  again.join();
  EXPECT_EQ(f.backend.session_checks(), 1u);
  EXPECT_EQ(kv(*rt, "device_id"), "dev-2");
  EXPECT_EQ(rt->account().account_context()->device_id, "dev-1");
}

TEST(SignIn, RefusedHandOverKeepsTheEarlierAcceptedToken) {
  SignInFixture f;
  f.credentials->set_entry(kService, kAccount, "good");
  auto rt = f.open();
  ASSERT_TRUE(f.wait_auth(rt, "signed_in"));
  auto run = f.async.spawn(runtime_sign_in(rt, "forged", std::nullopt));
  run.join();
  EXPECT_EQ(rt->status().auth.status, "signed_in");
  EXPECT_EQ(rt->status().auth.user->name, "Ann");
  EXPECT_EQ(rt->account().account_context()->token, "good");
  EXPECT_EQ(f.credentials->entry(kService, kAccount), "good");
}

TEST(SignIn, SignOutEndsAWaitingRetryAndTheSameTokenCanSignInAgain) {
  SignInFixture f;
  f.backend.server.inject(testing::Fault::drop());
  f.credentials->set_entry(kService, kAccount, "good");
  auto rt = f.open();
  ASSERT_TRUE(f.wait_auth(rt, "offline"));
  ASSERT_TRUE(f.clock.wait_for_sleepers(3));  // the retry, detection, calendar

  auto out = f.async.spawn(sign_out_command(rt));
  EXPECT_TRUE(out.join().is_ok());
  EXPECT_EQ(rt->status().auth.status, "signed_out");
  EXPECT_EQ(f.credentials->entry(kService, kAccount), std::nullopt);
  EXPECT_FALSE(rt->account().same_session("good"));

  f.backend.server.clear_faults();
  auto again = f.async.spawn(runtime_sign_in(rt, "good", std::nullopt));
  again.join();
  EXPECT_EQ(rt->status().auth.status, "signed_in");
  EXPECT_EQ(f.backend.session_checks(), 2u);

  // The old run wakes, finds itself replaced and asks nothing.
  f.clock.advance(std::chrono::seconds(20));
  EXPECT_EQ(rt->status().auth.status, "signed_in");
  EXPECT_EQ(f.backend.session_checks(), 2u);
}

TEST(SignIn, NewestSignInWins) {
  SignInFixture f;
  auto rt = f.open();
  auto slow = f.async.spawn(runtime_sign_in(rt, "slow", std::nullopt));
  ASSERT_TRUE(f.backend.server.wait_for_requests(1));
  EXPECT_TRUE(rt->account().same_session("slow"));
  auto newer = f.async.spawn(runtime_sign_in(rt, "other", std::nullopt));
  newer.join();
  ASSERT_EQ(rt->status().auth.status, "signed_in");
  f.backend.slow_gate.set_value();
  slow.join();
  EXPECT_EQ(rt->status().auth.user->name, "Bob");
  EXPECT_EQ(rt->account().account_context()->token, "other");
  EXPECT_EQ(f.credentials->entry(kService, kAccount), "other");
}

TEST(SignIn, SignOutSendsLogoutAndForgetsEverything) {
  SignInFixture f;
  f.credentials->set_entry(kService, kAccount, "good");
  auto rt = f.open();
  ASSERT_TRUE(f.wait_auth(rt, "signed_in"));
  auto out = f.async.spawn(runtime_sign_out(rt));
  out.join();
  EXPECT_EQ(f.backend.server.requests_to("/api/v1/auth/logout").size(), 1u);
  EXPECT_EQ(snapshot_command(*rt)["auth"].dump(), R"({"status":"signed_out","user":null})");
  EXPECT_FALSE(rt->account().account_context());
  EXPECT_EQ(f.credentials->entry(kService, kAccount), std::nullopt);
}

TEST(SignIn, SuccessClearsTheErrorAndAFailedKeychainWriteStillSignsIn) {
  SignInFixture f;
  auto rt = f.open();
  rt->set_error(std::string("Something went wrong."));
  f.credentials->fail(platform::fake::CredentialOp::write,
                      platform::CredentialError(platform::CredentialError::Kind::failed, "no keyring"));
  log::LogCapture capture;
  rt->sign_in_with_token("good", std::nullopt);
  ASSERT_TRUE(f.wait_auth(rt, "signed_in"));
  EXPECT_EQ(rt->status().error, std::nullopt);
  EXPECT_TRUE(capture.contains(log::Level::warn, "vory_core::runtime", "keychain write failed: no keyring"));
  EXPECT_EQ(f.credentials->entry(kService, kAccount), std::nullopt);
}

TEST(SignInCommand, OpensTheSignInPage) {
  SignInFixture f;
  f.homes.env().set("VORY_WEB_URL", "http://127.0.0.1:1/");
  auto rt = f.open();
  std::string opened;
  log::LogCapture capture;
  CommandReply ok = sign_in_command(
      *rt, [] { return std::optional<std::string>("no handler"); },
      [&](const std::string& url) {
        opened = url;
        return std::optional<std::string>();
      });
  EXPECT_TRUE(ok.is_ok());
  EXPECT_EQ(opened, "http://127.0.0.1:1/login?from=desktop");
  EXPECT_TRUE(capture.contains(log::Level::warn, "vory_desktop_lib", "deep link register before sign-in: no handler"));
  CommandReply failed = sign_in_command(
      *rt, [] { return std::optional<std::string>(); },
      [](const std::string&) { return std::optional<std::string>("no browser"); });
  EXPECT_EQ(failed.error, "no browser");
}

TEST(RuntimeStatusSetters, ChangeOnlyWritersAndTheAlwaysWakingError) {
  RuntimeFixture f;
  auto rt = f.open();
  auto w = rt->status_watcher();
  rt->set_capture_status(std::nullopt);
  rt->set_shortcut_status("", false);
  EXPECT_FALSE(w.has_changed());
  rt->set_capture_status(VideoCapture{"Demo", 5});
  EXPECT_TRUE(w.has_changed());
  (void)w.borrow_and_update();
  rt->set_capture_status(VideoCapture{"Demo", 5});
  EXPECT_FALSE(w.has_changed());
  rt->set_error(std::string("Same."));
  (void)w.borrow_and_update();
  rt->set_error(std::string("Same."));
  EXPECT_TRUE(w.has_changed());

  rt->set_speech_region(std::string("https://eu.example//"));
  EXPECT_EQ(rt->speech_region(), "https://eu.example");
  rt->set_speech_region(std::string("/"));
  EXPECT_EQ(rt->speech_region(), std::nullopt);
}

}  // namespace
}  // namespace vory::core
